// NAT behaviour discovery: against our server on loopback (no NAT), against a server
// without an alternate address, against silence, and against a responder that plays each
// kind of NAT, so every verdict is reached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/stun/qelP2P.h"
#include "velotrix/stun/qelSTUN_NatBehavior.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Short schedules: a test that gets no answer gives up after 50 + 100 ms.
void Configure(TqelSTUNNatBehavior& d, int port) {
  d.SetHost("127.0.0.1");
  d.SetPort(port);
  d.RetransmissionOptions().SetRTO(50);
  d.RetransmissionOptions().SetMaxRetries(2);
}

// A server on 127.0.0.1 with 127.0.0.2 as its alternate address: its four sockets open.
void StartWithAlternate(TqelSTUNServer& server) {
  server.Bindings().Add().IP = "127.0.0.1";
  server.STUNOptions().AlternateAddress().SetIPAddress("127.0.0.2");
  server.SetActive(true);
  ASSERT_TRUE(server.Active()) << server.LastStartError();
}

TEST(NatBehavior, NoNatOnLoopbackReadsEndpointIndependentBoth) {
  TqelSTUNServer server;
  ASSERT_NO_FATAL_FAILURE(StartWithAlternate(server));
  TqelSTUNNatBehavior d;
  Configure(d, server.Bindings().Items(0).Port);
  const auto r = d.Discover();
  ASSERT_EQ(r.Status, ndsComplete) << r.Message;
  EXPECT_EQ(r.Mapping, nbEndpointIndependent);
  EXPECT_EQ(r.Filtering, nbEndpointIndependent);
  EXPECT_FALSE(r.NatPresent);
  EXPECT_EQ(r.OtherAddress, "127.0.0.2:" + std::to_string(server.Bindings().Items(3).Port));
  ASSERT_EQ(r.Mapped.size(), 3u);
  EXPECT_EQ(r.Mapped[0].first, "mapping test I");
  EXPECT_EQ(r.Mapped[0].second, r.LocalAddress);
  EXPECT_EQ(r.LocalAddress.rfind("127.0.0.1:", 0), 0u) << r.LocalAddress;
  EXPECT_EQ(r.Mapped[2].first, "filtering test I");
  EXPECT_NE(r.Mapped[2].second, r.Mapped[0].second) << "the filtering tests run from a socket of their own";
}

TEST(NatBehavior, ServerWithoutAnAlternateAddressIsUnsupported) {
  TqelSTUNServer server;
  auto& b = server.Bindings().Add();
  b.IP = "127.0.0.1";
  server.SetActive(true);
  ASSERT_TRUE(server.Active()) << server.LastStartError();
  TqelSTUNNatBehavior d;
  Configure(d, server.Bindings().Items(0).Port);
  const auto r = d.Discover();
  EXPECT_EQ(r.Status, ndsUnsupported);
  EXPECT_NE(r.Message.find("does not support behaviour discovery"), std::string::npos) << r.Message;
  EXPECT_EQ(r.Mapping, nbUnknown);
  ASSERT_EQ(r.Mapped.size(), 1u);
}

TEST(NatBehavior, SilenceIsNoResponse) {
  int port;
  {
    DatagramSocket quiet;  // bound and never read: nothing answers, nothing refuses
    quiet.Open(Id_IPv4);
    quiet.Bind("127.0.0.1", 0);
    port = quiet.LocalAddress().Port();
    TqelSTUNNatBehavior d;
    Configure(d, port);
    const auto r = d.Discover();
    EXPECT_EQ(r.Status, ndsNoResponse);
    EXPECT_EQ(r.Message, "no response from 127.0.0.1:" + std::to_string(port));
  }
}

// Four sockets on 127.0.0.1 and 127.0.0.2 (two ports each) answering as if a NAT sat in
// front of the client: the mapped port shifts with the destination the way the mapping
// kind says, and answers asked to come from elsewhere are sent or "filtered" (dropped)
// the way the filtering kind says.
class NatPlayer {
 public:
  NatPlayer(TqelNatBehavior mapping, TqelNatBehavior filtering) : FMapping(mapping), FFiltering(filtering) {
    for (int i = 0; i < 4; ++i) {
      FSockets[i].Open(Id_IPv4);
      FSockets[i].Bind(i & 2 ? "127.0.0.2" : "127.0.0.1", i < 2 ? 0 : FPorts[i & 1]);
      if (i < 2) FPorts[i] = FSockets[i].LocalAddress().Port();
    }
    FThread = std::thread([this] { Run(); });
  }
  ~NatPlayer() {
    FStop = true;
    FThread.join();
  }
  int Port() const { return FPorts[0]; }

 private:
  void Run() {
    while (!FStop) {
      pollfd p[4];
      for (int i = 0; i < 4; ++i) p[i] = {FSockets[i].Fd(), POLLIN, 0};
      if (::poll(p, 4, 20) <= 0) continue;
      for (int i = 0; i < 4; ++i)
        if (p[i].revents & POLLIN) Answer(i);
    }
  }
  void Answer(int at) {
    std::uint8_t buffer[2048];
    SocketAddress from;
    const auto n = FSockets[at].TryReceiveFrom(buffer, from);
    if (!n) return;
    TqelSTUN_Message request;
    request.Read(ByteSpan(buffer, *n));
    std::uint32_t flags = 0;
    if (const auto* c = request.Attributes().Get<TqelSTUN_Attribute_CHANGE_REQUEST>()) flags = c->Flags();
    const int changeIP = flags & TqelSTUN_Attribute_CHANGE_REQUEST::kChangeIP ? 2 : 0;
    const int changePort = flags & TqelSTUN_Attribute_CHANGE_REQUEST::kChangePort ? 1 : 0;
    if (changeIP && FFiltering != nbEndpointIndependent) return;
    if (changePort && FFiltering == nbAddressAndPortDependent) return;
    // The port the "NAT" would have mapped to: the same for every destination, per
    // destination address, or per destination address and port.
    int shift = 0;
    if (FMapping != nbEndpointIndependent) shift += (at & 2) ? 7 : 0;
    if (FMapping == nbAddressAndPortDependent) shift += (at & 1) ? 13 : 0;
    TqelSTUN_Message response;
    response.Header().SetMessageType_Class(stmcResponseSuccess);
    response.Header().SetMessageType_Method(stmmBinding);
    response.Header().SetMagicCookie(kStunMagicCookie);
    response.Header().SetTransactionId(request.Header().TransactionId());
    auto& mapped = response.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    mapped.SetTransactionId(request.Header().TransactionId());
    mapped.SetAddress(from.IP());
    mapped.SetPort(static_cast<std::uint16_t>(from.Port() + shift));
    mapped.SetFamily(1);
    auto& other = response.Attributes().Add<TqelSTUN_Attribute_OTHER_ADDRESS>();
    other.SetAddress("127.0.0.2");
    other.SetPort(static_cast<std::uint16_t>(FPorts[1]));
    other.SetFamily(1);
    response.Header().SetMessageLength(static_cast<std::uint16_t>(response.Attributes().PaddedLength()));
    FSockets[at ^ changeIP ^ changePort].SendTo(from, response.Write());
  }

  TqelNatBehavior FMapping, FFiltering;
  DatagramSocket FSockets[4];
  std::uint16_t FPorts[2] = {0, 0};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST(NatBehavior, EveryMappingAndFilteringVerdict) {
  for (auto mapping : {nbEndpointIndependent, nbAddressDependent, nbAddressAndPortDependent}) {
    for (auto filtering : {nbEndpointIndependent, nbAddressDependent, nbAddressAndPortDependent}) {
      const std::string what = std::string(NatBehaviorText(mapping)) + " / " + std::string(NatBehaviorText(filtering));
      NatPlayer player(mapping, filtering);
      TqelSTUNNatBehavior d;
      Configure(d, player.Port());
      const auto r = d.Discover();
      ASSERT_EQ(r.Status, ndsComplete) << what << ": " << r.Message;
      EXPECT_EQ(r.Mapping, mapping) << what;
      EXPECT_EQ(r.Filtering, filtering) << what;
      EXPECT_EQ(r.Mapped.size(), mapping == nbEndpointIndependent ? 3u : 4u) << what;
    }
  }
}

// Start runs the discovery on a thread of its own and hands the result to the main
// thread; destroying the component while a discovery waits ends it at once.
TEST(NatBehavior, StartDeliversOnTheMainThreadAndDestructionStopsAWait) {
  TqelSTUNServer server;
  ASSERT_NO_FATAL_FAILURE(StartWithAlternate(server));
  TqelSTUNNatBehavior d;
  Configure(d, server.Bindings().Items(0).Port);
  std::optional<TqelSTUNNatBehaviorResult> got;
  std::thread::id where;
  d.SetOnNatBehavior([&](TqelSTUNNatBehavior*, const TqelSTUNNatBehaviorResult& r) {
    got = r;
    where = std::this_thread::get_id();
  });
  d.Start();
  ASSERT_TRUE(app::WaitWhileDraining([&] { return got.has_value(); }, 10s));
  EXPECT_EQ(got->Status, ndsComplete);
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_FALSE(d.Running());

  DatagramSocket quiet;
  quiet.Open(Id_IPv4);
  quiet.Bind("127.0.0.1", 0);
  const auto started = std::chrono::steady_clock::now();
  {
    TqelSTUNNatBehavior slow;
    slow.SetHost("127.0.0.1");
    slow.SetPort(quiet.LocalAddress().Port());  // default schedule: 500 ms x 127 per test
    slow.Start();
    EXPECT_TRUE(slow.Running());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the wait was not ended";
}

// A no-sync handler that starts the discovery again while another thread destroys the
// component: the handler's Start must return, not wait for the lock the destructor holds
// while it joins the handler's own thread.
TEST(NatBehavior, DestroyedWhileItsNoSyncHandlerStartsAgain) {
  TqelSTUNServer server;
  ASSERT_NO_FATAL_FAILURE(StartWithAlternate(server));
  auto d = std::make_unique<TqelSTUNNatBehavior>();
  Configure(*d, server.Bindings().Items(0).Port);
  d->SetNotifyEvents(neNoSync);
  std::atomic<bool> inHandler{false}, startReturned{false};
  d->SetOnNatBehavior([&](TqelSTUNNatBehavior* sender, const TqelSTUNNatBehaviorResult&) {
    inHandler = true;
    std::this_thread::sleep_for(200ms);  // the destructor is waiting for this thread by now
    sender->Start();
    startReturned = true;
  });
  d->Start();
  for (int i = 0; i < 1000 && !inHandler; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inHandler);
  d.reset();
  EXPECT_TRUE(startReturned);
}

// Freed from its own no-sync handler, on the discovery's own thread: the destructor cannot
// join the thread it runs on; the thread is let go and ends by itself. A raising handler
// ends its own call, not the process.
TEST(NatBehavior, FreedOrRaisingInItsOwnNoSyncHandler) {
  DatagramSocket quiet;  // bound and never read: the discovery ends quickly with no answer
  quiet.Open(Id_IPv4);
  quiet.Bind("127.0.0.1", 0);
  for (bool raise : {false, true}) {
    std::atomic<bool> done{false};
    auto* d = new TqelSTUNNatBehavior;
    Configure(*d, quiet.LocalAddress().Port());
    d->SetNotifyEvents(neNoSync);
    d->SetOnNatBehavior([&, raise](TqelSTUNNatBehavior* sender, const TqelSTUNNatBehaviorResult&) {
      if (raise) {
        done = true;
        throw std::runtime_error("handler failed");
      }
      delete sender;
      done = true;
    });
    d->Start();
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done) << raise;
    if (raise) {
      for (int i = 0; i < 1000 && d->Running(); ++i) std::this_thread::sleep_for(10ms);
      delete d;  // joins the thread the handler raised on
    }
  }
}

}  // namespace
}  // namespace qel
