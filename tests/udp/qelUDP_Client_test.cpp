#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "velotrix/udp/qelUDP_Client.h"
#include "udp_test_util.h"

namespace qel {
namespace {

using test::DrainUntil;
using test::Peer;

struct Received {
  std::mutex m;
  std::vector<TqelBytes> datagrams;
  std::vector<std::thread::id> threads;
  std::vector<std::string> guids;
  std::vector<std::string> errors;
  std::size_t Count() {
    std::lock_guard lock(m);
    return datagrams.size();
  }
};

void Listen(TqelUDPCLient_Base& c, Received& r) {
  c.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) {
    std::lock_guard lock(r.m);
    r.datagrams.push_back(b);
    r.threads.push_back(std::this_thread::get_id());
    r.guids.push_back(s->Guid());
    EXPECT_EQ(s->IP(), "");  // the client reports no sender
    EXPECT_EQ(s->Port(), 0);
  });
  c.SetOnUDPException([&](TqelUDPComponent*, TqelUDPSocket*, const Exception& e) {
    std::lock_guard lock(r.m);
    r.errors.push_back(e.Message());
  });
}

TEST(UdpClient, FreshClientIsBoundAndReading) {
  TqelUDPCLient_Base c;
  EXPECT_GT(c.LocalPort(), 0);
  EXPECT_EQ(c.Host(), "127.0.0.1");
  EXPECT_EQ(c.Port(), 80);
  EXPECT_EQ(c.NotifyEvents(), neAsynchronous);
  EXPECT_EQ(c.Proxy().ProxyType(), pxySocks5);
  EXPECT_FALSE(c.RetransmissionOptions().Enabled());
  c.SetPort(65536 + 7);
  EXPECT_EQ(c.Port(), 7);
}

TEST(UdpClient, SendsAndReceivesInEachMode) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    Peer peer;
    TqelUDPCLient_Base c;
    Received r;
    Listen(c, r);
    c.SetNotifyEvents(mode);
    c.SetPort(peer.Port());
    c.WriteData(ByteSpan(ToBytes("hello")));
    SocketAddress from;
    auto got = peer.Receive(3000, &from);
    ASSERT_TRUE(got) << mode;
    EXPECT_EQ(ToText(*got), "hello");
    EXPECT_EQ(from.Port(), c.LocalPort());
    // Two senders, both delivered, in order from one of them.
    Peer other;
    for (int i = 0; i < 5; ++i) peer.SendTo(c.LocalPort(), ToBytes("a" + std::to_string(i)));
    other.SendTo(c.LocalPort(), ToBytes("b"));
    ASSERT_TRUE(DrainUntil([&] { return r.Count() == 6; })) << mode;
    std::lock_guard lock(r.m);
    std::vector<std::string> fromPeer;
    for (auto& d : r.datagrams)
      if (ToText(d)[0] == 'a') fromPeer.push_back(ToText(d));
    EXPECT_EQ(fromPeer, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
    for (auto id : r.threads) {
      if (mode == neNoSync) {
        EXPECT_NE(id, std::this_thread::get_id());
      } else {
        EXPECT_EQ(id, std::this_thread::get_id());
      }
    }
    EXPECT_TRUE(r.errors.empty());
  }
}

TEST(UdpClient, GuidFollowsHostAndPort) {
  TqelUDPCLient_Base c;
  c.SetPort(3478);
  EXPECT_EQ(c.GetUDPSocket()->Guid(), "MTI3LjAuMC4xOjM0Nzg=");  // "127.0.0.1:3478"
  c.SetPort(3479);
  EXPECT_EQ(c.GetUDPSocket()->Guid(), "MTI3LjAuMC4xOjM0Nzk=");
}

TEST(UdpClient, ZeroLengthIsNotDeliveredAndOversizeIsAnError) {
  TqelUDPCLient_Base c;
  Received r;
  Listen(c, r);
  c.SetNotifyEvents(neNoSync);
  Peer peer;
  peer.SendTo(c.LocalPort(), {});
  peer.SendTo(c.LocalPort(), TqelBytes(9000, 1));
  peer.SendTo(c.LocalPort(), ToBytes("after"));
  ASSERT_TRUE(DrainUntil([&] { return r.Count() == 1; }));
  std::lock_guard lock(r.m);
  EXPECT_EQ(ToText(r.datagrams[0]), "after");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("exceeds the receive buffer of 8192 bytes"), std::string::npos) << r.errors[0];
}

TEST(UdpClient, SendFailureReachesOnUDPExceptionNotTheCaller) {
  TqelUDPCLient_Base c;
  Received r;
  Listen(c, r);
  c.SetNotifyEvents(neNoSync);
  c.SetHost("no.such.host.invalid");
  c.SetPort(9);
  c.WriteData(ByteSpan(ToBytes("x")));
  std::lock_guard lock(r.m);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("Cannot resolve no.such.host.invalid"), std::string::npos) << r.errors[0];
}

TEST(UdpClient, ProxyIsRefusedNotBypassed) {
  Peer peer;
  TqelUDPCLient_Base c;
  Received r;
  Listen(c, r);
  c.SetNotifyEvents(neNoSync);
  c.SetPort(peer.Port());
  c.Proxy().SetEnabled(true);
  c.WriteData(ByteSpan(ToBytes("secret")));
  EXPECT_FALSE(peer.Receive(200));
  std::lock_guard lock(r.m);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("UDP through a proxy is not supported"), std::string::npos);
}

TEST(UdpClient, CommandModeSendsQueuedBytesOnlyInThatMode) {
  Peer peer;
  TqelUDPCLient_Base c;
  c.SetPort(peer.Port());
  c.AddBytes(ToBytes("queued"));
  c.AddCommand(tcmActive);  // removed without effect
  EXPECT_FALSE(peer.Receive(100));
  c.SetUDPMode(udpmCommands);
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(ToText(*got), "queued");
  EXPECT_FALSE(peer.Receive(100));
}

// A client that waits sleeps in the kernel: for an answer that does not come (its first
// resend due later), and with reading switched off in command mode. It neither wakes on a
// clock (a 10 ms receive timeout is 40 wake-ups in the window) nor spins (a yield loop is
// the whole window's processor time).
TEST(UdpClient, WaitingClientSleeps) {
  {
    Peer silent;
    TqelUDPCLient_Base c;
    c.SetPort(silent.Port());
    c.RetransmissionOptions().SetEnabled(true);
    c.RetransmissionOptions().SetRTO(5000);
    c.WriteData(std::string_view("request"));
    auto item = std::make_unique<TqelUDPRetransmissionItem>();
    item->SetID("tx");
    item->SetBytes(ToBytes("request"));
    c.GetRetransmissions().AddItem(std::move(item));
    const auto cost = test::CostWhileIdle();
    EXPECT_LT(cost.switches, 15u);
    EXPECT_LT(cost.cpuMs, 100.0);
  }
  // The socket layer's reader told not to read (what the component's command mode does).
  auto layer = std::make_shared<TqelIdUDPClient>();
  layer->EnsureBound();
  layer->StartReader();
  layer->UDPRead()->SetReadSocket(false);
  const auto cost = test::CostWhileIdle();
  EXPECT_LT(cost.switches, 15u);
  EXPECT_LT(cost.cpuMs, 100.0);
}

TEST(UdpClient, TextIsSentAsAsciiAndLogged) {
  const std::string path = ::testing::TempDir() + "qel_udp_client.log";
  std::remove(path.c_str());
  Peer peer;
  {
    TqelUDPCLient_Base c;
    c.SetPort(peer.Port());
    c.LogFile().SetEnabled(true);
    c.LogFile().SetFileName(path);
    c.WriteData(std::string_view("caf\xC3\xA9!"));
    auto got = peer.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(ToText(*got), "caf?!");
    Received r;
    Listen(c, r);
    peer.SendTo(c.LocalPort(), TqelBytes{'o', 'k', 0xFF});
    ASSERT_TRUE(DrainUntil([&] { return r.Count() == 1; }));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  EXPECT_NE(log.find(": caf\xC3\xA9!\r\n"), std::string::npos) << log;  // the text as given
  EXPECT_NE(log.find("Recv "), std::string::npos);
  EXPECT_NE(log.find(": ok?\r\n"), std::string::npos) << log;
  std::remove(path.c_str());
}

TEST(UdpClient, QueuedCopyStillAnswersThePeerAfterTheClientMoved) {
  Peer peer;
  TqelUDPCLient_Base c;
  c.SetPort(peer.Port());
  std::shared_ptr<TqelUDPSocket> kept;
  c.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes&) { kept = SharedSocket(s); });
  peer.SendTo(c.LocalPort(), ToBytes("q"));
  ASSERT_TRUE(DrainUntil([&] { return kept != nullptr; }));
  EXPECT_NE(kept.get(), c.GetUDPSocket().get());  // a copy
  kept->WriteData(ByteSpan(ToBytes("via copy")));
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(ToText(*got), "via copy");
}

// Destroyed while datagrams stream in, in every mode: no crash, no hang, no leak.
TEST(UdpClient, DestroyedWhileDatagramsAreInFlight) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    Peer peer;
    std::atomic<bool> stop{false};
    auto c = std::make_unique<TqelUDPCLient_Base>();
    std::atomic<int> got{0};
    c->SetNotifyEvents(mode);
    c->SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket*, const TqelBytes&) { ++got; });
    const auto port = c->LocalPort();
    std::thread sender([&] {
      for (int i = 0; i < 20000 && !stop; ++i) peer.SendTo(port, ToBytes("flood"));
    });
    DrainUntil([&] { return got.load() > 50; }, std::chrono::milliseconds(2000));
    c.reset();
    stop = true;
    sender.join();
    app::Drain();
    EXPECT_GT(got.load(), 0) << mode;
  }
}

}  // namespace
}  // namespace qel
