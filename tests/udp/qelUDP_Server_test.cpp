#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/udp/qelUDP_Server.h"
#include "udp_test_util.h"

namespace qel {
namespace {

using test::DrainUntil;
using test::Peer;
using namespace std::chrono_literals;

// A clock the test moves on, for a server's watchdog monitor. It outlives the server.
struct TestClock {
  std::atomic<std::uint64_t> now{1'000'000};
};

// The watchdog on, its timer ticking once an hour: the test runs the ticks, and the
// monitor (when on) gives a probe one second on the test's clock.
void WatchByHand(TqelUDPServer_Base& s, TestClock& clock, bool monitor) {
  s.SetClock([&clock] { return clock.now.load(); });
  s.WatchDog().SetEnabled(true);
  s.WatchDog().SetInterval(3600);
  s.WatchDog().Monitor().SetEnabled(monitor);
  s.WatchDog().Monitor().SetTimeOut(1);
}

// One watchdog tick, here on the main thread (in every mode, then, it has run when this
// returns). The tick is protected: it is reached through a class derived from the server's,
// never made (a subclass object would race its threads' virtual calls on destruction).
struct WatchDogTick : TqelUDPServer_Base {
  static void On(TqelUDPServer_Base& s) { (s.*&WatchDogTick::OnWatchDogTimer)(); }
};

// An echo server: answers every datagram with its own bytes.
struct Echo {
  std::atomic<int> reads{0};
  std::atomic<int> errors{0};
  std::mutex m;
  std::vector<TqelBytes> seen;
  TestClock clock;
  TqelUDPServer_Base server;  // last: destroyed first, while what its handlers use still exists
  explicit Echo(TwsNotifyEvent mode = neNoSync) {
    server.SetNotifyEvents(mode);
    server.SetOnUDPRead([this](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) {
      {
        std::lock_guard lock(m);
        seen.push_back(b);
      }
      ++reads;
      s->WriteData(ByteSpan(b));
    });
    server.SetOnUDPException([this](TqelUDPComponent*, TqelUDPSocket*, const Exception&) { ++errors; });
  }
  std::uint16_t PortOf(std::size_t binding) { return server.Bindings().Items(binding).Port; }
};

void Bind(TqelUDPServer_Base& s, const char* ip, TIdIPVersion family = Id_IPv4) {
  auto& b = s.Bindings().Add();
  b.IP = ip;
  b.Port = 0;
  b.IPVersion = family;
}

TEST(UdpServer, EchoesInEachModeAndReportsThePeer) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    Echo e(mode);
    Bind(e.server, "127.0.0.1");
    std::string peerIP, guid;
    int peerPort = 0;
    int localPort = 0;
    e.server.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) {
      guid = s->Guid();  // in the queued modes, asked of the copy
      peerIP = s->IP();
      peerPort = s->Port();
      localPort = s->LocalPort();
      ++e.reads;
      s->WriteData(ByteSpan(b));
    });
    e.server.SetActive(true);
    ASSERT_TRUE(e.server.Active());
    Peer peer;
    std::thread client([&] { peer.SendTo(e.PortOf(0), ToBytes("ping")); });
    client.join();
    ASSERT_TRUE(DrainUntil([&] { return e.reads.load() == 1; })) << mode;
    auto got = peer.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(ToText(*got), "ping");
    EXPECT_EQ(peerIP, "127.0.0.1");
    EXPECT_EQ(peerPort, peer.Port());
    EXPECT_EQ(localPort, e.PortOf(0));  // the port actually bound, not 0
    EXPECT_EQ(guid, UdpSocketGuid("127.0.0.1", peer.Port())) << mode;
  }
}

TEST(UdpServer, NoBindingsListenOnDefaultPortOfBothFamilies) {
  // Find a free port, then let the server take it as its default.
  std::uint16_t port;
  {
    DatagramSocket probe;
    probe.Open(Id_IPv4);
    probe.Bind("", 0);
    port = probe.LocalAddress().Port();
  }
  Echo e;
  e.server.SetPort(port);
  e.server.SetActive(true);
  ASSERT_TRUE(e.server.Active());
  const std::size_t expected = IPv6Available() ? 2u : 1u;
  ASSERT_EQ(e.server.Bindings().Count(), expected);
  EXPECT_EQ(e.PortOf(0), port);
  Peer v4;
  v4.SendTo(port, ToBytes("four"));
  ASSERT_TRUE(v4.Receive());
  if (IPv6Available()) {
    Peer v6(Id_IPv6);
    v6.SendTo(port, ToBytes("six"), "::1");
    auto got = v6.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(ToText(*got), "six");
  }
}

// Bindings set from another server's are copied into this server's own list: what each
// asked for (address, port, family, a TCP listener beside it) and the default port, never
// what the other bound (a copied bound address would make this server's binding look
// active, or wildcard, before it ever opened).
TEST(UdpServerOptions, SetBindingsCopiesWhatEachBindingAskedFor) {
  Echo from;
  auto& a = from.server.Bindings().Add();
  a.IP = "127.0.0.1";
  a.TCP = true;
  auto& b = from.server.Bindings().Add();  // the any address
  b.IPVersion = IPv6Available() ? Id_IPv6 : Id_IPv4;
  from.server.SetActive(true);
  ASSERT_TRUE(from.server.Active());
  from.server.Bindings().SetDefaultPort(3478);  // activation sets it from the server's port
  TqelUDPServer_Base to;
  to.Bindings().Add().IP = "10.0.0.1";  // replaced, not kept
  to.SetBindings(from.server.Bindings());
  ASSERT_EQ(to.Bindings().Count(), 2u);
  EXPECT_EQ(to.Bindings().DefaultPort(), 3478);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& src = from.server.Bindings().Items(i);
    const auto& got = to.Bindings().Items(i);
    EXPECT_NE(&got, &src);
    EXPECT_EQ(got.IP, src.IP) << i;
    EXPECT_EQ(got.Port, src.Port) << i;  // the port the other server got
    EXPECT_NE(got.Port, 0) << i;
    EXPECT_EQ(got.IPVersion, src.IPVersion) << i;
    EXPECT_EQ(got.TCP, src.TCP) << i;
    EXPECT_TRUE(got.BoundAddress().Empty()) << i;
  }
}

// Every answer leaves from the address and port its request was sent to: a client whose
// socket is connected to that address (or that sits behind an address-dependent filter)
// hears nothing from anywhere else. Both send paths: the worker's batch (nosync) and a
// send from the main thread (async).
TEST(UdpServer, AnswersLeaveFromTheReceivingSocket) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, TIdIPVersion>> bindings;
    std::size_t target;
    const char* sendTo;
  };
  const std::vector<Case> cases = {
      {"first of two ports", {{"127.0.0.1", Id_IPv4}, {"127.0.0.1", Id_IPv4}}, 0, "127.0.0.1"},
      {"second of two ports", {{"127.0.0.1", Id_IPv4}, {"127.0.0.1", Id_IPv4}}, 1, "127.0.0.1"},
      {"second loopback address", {{"127.0.0.1", Id_IPv4}, {"127.0.0.2", Id_IPv4}}, 1, "127.0.0.2"},
      {"IPv4 wildcard reached at 127.0.0.1", {{"0.0.0.0", Id_IPv4}}, 0, "127.0.0.1"},
      {"IPv4 wildcard reached at 127.0.0.2", {{"0.0.0.0", Id_IPv4}}, 0, "127.0.0.2"},
      {"IPv6 wildcard reached at ::1", {{"::", Id_IPv6}}, 0, "::1"},
      // "::" takes IPv6 only: IPv4 is served by a binding of its own on the same port.
      {"IPv4 wildcard beside an IPv6 one", {{"::", Id_IPv6}, {"0.0.0.0", Id_IPv4}}, 1, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    bool needsV6 = false;
    for (const auto& b : c.bindings) needsV6 |= b.second == Id_IPv6;
    if (needsV6 && !IPv6Available()) continue;
    for (auto mode : {neNoSync, neAsynchronous}) {
      SCOPED_TRACE(std::string(c.name) + (mode == neNoSync ? " (nosync)" : " (async)"));
      Echo e(mode);
      std::mutex m;
      std::string localIP;
      int localPort = 0;
      e.server.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) {
        {
          std::lock_guard lock(m);
          localIP = s->LocalIP();
          localPort = s->LocalPort();
        }
        ++e.reads;
        s->WriteData(ByteSpan(b));
      });
      for (const auto& b : c.bindings) Bind(e.server, b.first, b.second);
      if (c.bindings.size() == 2 && std::string(c.bindings[0].first) == "::") {
        e.server.SetActive(true);  // the IPv6 binding takes an ephemeral port; IPv4 shares it
        ASSERT_TRUE(e.server.Active());
        const auto port = e.PortOf(0);
        e.server.SetActive(false);
        e.server.Bindings().Items(0).Port = port;
        e.server.Bindings().Items(1).Port = port;
      }
      e.server.SetActive(true);
      ASSERT_TRUE(e.server.Active()) << e.server.LastStartError();
      const auto family = std::string(c.sendTo).find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
      test::ConnectedPeer peer(c.sendTo, e.PortOf(c.target), family);
      peer.Send(ToBytes("where from?"));
      ASSERT_TRUE(DrainUntil([&] { return e.reads.load() == 1; }));
      auto got = peer.Receive();
      ASSERT_TRUE(got) << "no answer from " << c.sendTo << ":" << e.PortOf(c.target);
      EXPECT_EQ(ToText(*got), "where from?");
      std::lock_guard lock(m);
      EXPECT_EQ(localIP, c.sendTo);
      EXPECT_EQ(localPort, e.PortOf(c.target));
    }
  }
}

// A datagram longer than the receive buffer is dropped and counted, never delivered cut,
// reported one by one or paid for with a pause; what follows is answered at once.
TEST(UdpServer, OversizedDatagramsAreDroppedAndCounted) {
  Echo e;
  Bind(e.server, "127.0.0.1");
  e.server.SetActive(true);
  Peer peer;
  const TqelBytes big(kUdpBufferSize + 1, 0x55);
  for (int i = 0; i < 10; ++i) peer.SendTo(e.PortOf(0), big);
  peer.SendTo(e.PortOf(0), ToBytes("small"));
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(ToText(*got), "small");
  EXPECT_EQ(e.reads.load(), 1);
  EXPECT_EQ(e.errors.load(), 0);
  // The answer may reach the peer a moment before the worker has counted it.
  ASSERT_TRUE(DrainUntil([&] { return e.server.Counters().DatagramsOut == 1; }));
  const auto c = e.server.Counters();
  EXPECT_EQ(c.TruncatedDrops, 10u);
  EXPECT_EQ(c.DatagramsIn, 1u);
  EXPECT_EQ(c.BytesIn, 5u);
  EXPECT_EQ(c.DatagramsOut, 1u);
  EXPECT_EQ(c.BytesOut, 5u);
}

// With two workers each binding has two sockets; the kernel spreads peers over them, both
// loops answer, and stopping ends both.
TEST(UdpServer, TwoWorkersBothAnswerAndStopCleanly) {
  Echo e;
  std::mutex m;
  std::set<std::thread::id> threads;
  e.server.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) {
    {
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    }
    ++e.reads;
    s->WriteData(ByteSpan(b));
  });
  e.server.SetThreads(2);
  Bind(e.server, "127.0.0.1");
  e.server.SetActive(true);
  ASSERT_TRUE(e.server.Active());
  // 64 source ports: the chance that all of them hash to one socket is 2^-63.
  std::vector<std::unique_ptr<test::ConnectedPeer>> peers;
  for (int i = 0; i < 64; ++i) {
    peers.push_back(std::make_unique<test::ConnectedPeer>("127.0.0.1", e.PortOf(0)));
    peers.back()->Send(ToBytes("hello"));
  }
  for (auto& p : peers) ASSERT_TRUE(p->Receive());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(threads.size(), 2u);
  }
  e.server.SetActive(false);
  EXPECT_FALSE(e.server.Active());
  peers.front()->Send(ToBytes("anyone?"));
  bool answered = false;
  try {
    answered = peers.front()->Receive(200).has_value();
  } catch (const ESocketError&) {
    // refused: nothing listens on the port any more
  }
  EXPECT_FALSE(answered);
  EXPECT_EQ(e.reads.load(), 64);
}

// A handler that raises in the asynchronous mode has its error reported on the main thread
// and its datagram dropped; later datagrams are still delivered (a datagram kept at the
// head of the list would fail again on every run and leave the server deaf).
// Queued datagrams reuse the buffers of those delivered before them: each handler still
// sees exactly its own bytes, a short datagram after a long one included.
TEST(UdpServer, QueuedDatagramsKeepTheirOwnBytesWhenBuffersAreReused) {
  Echo e(neAsynchronous);
  Bind(e.server, "127.0.0.1");
  e.server.SetActive(true);
  Peer peer;
  std::vector<TqelBytes> sent;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : {1200u, 20u, 1u}) {
      TqelBytes d(size);
      for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(round * 31 + i);
      sent.push_back(d);
      peer.SendTo(e.PortOf(0), d);
      ASSERT_TRUE(DrainUntil([&] { return e.reads.load() == static_cast<int>(sent.size()); }));
      auto got = peer.Receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, d);
    }
  }
  std::lock_guard lock(e.m);
  EXPECT_EQ(e.seen, sent);
}

// The answers of a run of queued datagrams wait for the end of the run: an answer given
// before its handler raised still leaves, and so do all that follow.
TEST(UdpServer, RaisingHandlerDoesNotDeafenTheServer) {
  Echo e(neAsynchronous);
  int reported = 0;
  app::SetExceptionHandler([&](std::exception_ptr) { ++reported; });
  e.server.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) {
    if (ToText(b) == "poison") throw Exception("a handler that fails");
    ++e.reads;
    s->WriteData(ByteSpan(b));
    if (ToText(b) == "answered, then poison") throw Exception("a handler that fails after answering");
  });
  Bind(e.server, "127.0.0.1");
  e.server.SetActive(true);
  Peer peer;
  peer.SendTo(e.PortOf(0), ToBytes("poison"));
  EXPECT_TRUE(DrainUntil([&] { return reported == 1; }));
  peer.SendTo(e.PortOf(0), ToBytes("answered, then poison"));
  EXPECT_TRUE(DrainUntil([&] { return reported == 2; }));
  auto answered = peer.Receive();
  ASSERT_TRUE(answered);
  EXPECT_EQ(ToText(*answered), "answered, then poison");
  for (int i = 2; i <= 4; ++i) {
    peer.SendTo(e.PortOf(0), ToBytes("fine"));
    ASSERT_TRUE(DrainUntil([&] { return e.reads.load() == i; })) << i;
    EXPECT_TRUE(peer.Receive());
  }
  app::SetExceptionHandler(nullptr);
  EXPECT_EQ(reported, 2);
}

// Answers given on the main thread inside an open batch are held until the outermost batch
// closes (a full batch leaves at once), then go out together, each from the socket of the
// binding it names; one whose server stopped meanwhile is reported and counted, never lost
// unheard. A server not held by a shared_ptr sends at once.
TEST(UdpSendBatch, HoldsAnswersUntilTheOutermostCloses) {
  auto server = std::make_shared<UdpServer>();
  for (int i = 0; i < 2; ++i) {
    auto& b = server->Bindings().Add();
    b.IP = "127.0.0.1";
  }
  std::atomic<int> failed{0};
  server->SetOnException([&](std::size_t, const SocketAddress* peer, const std::string&, const std::string&) {
    if (peer != nullptr) ++failed;
  });
  server->Activate();
  test::ConnectedPeer first("127.0.0.1", server->Bindings().Items(0).Port);
  test::ConnectedPeer second("127.0.0.1", server->Bindings().Items(1).Port);
  first.Send(ToBytes("x"));  // both peers now have their local address
  second.Send(ToBytes("x"));
  const std::array<SocketAddress, 2> to{first.Local(), second.Local()};
  const auto out = [&] { return server->Counters().DatagramsOut; };
  {
    UdpSendBatch outer;
    {
      UdpSendBatch inner;
      for (int i = 0; i < 40; ++i) {
        const auto b = static_cast<std::size_t>(i % 2);
        server->SendFrom(b, to[b], {}, 0, AsBytes(std::to_string(i)));
      }
    }
    EXPECT_EQ(out(), kUdpBatchSize);  // the first full batch, sent when the next came
  }
  EXPECT_EQ(out(), 40u);
  for (int i = 0; i < 40; ++i) {
    auto got = (i % 2 == 0 ? first : second).Receive();
    ASSERT_TRUE(got) << i;  // a connected peer hears only the address it sent to
    EXPECT_EQ(ToText(*got), std::to_string(i));
  }
  {
    UdpSendBatch batch;
    server->SendFrom(0, to[0], {}, 0, ToBytes("too late"));
    std::thread([&] { server->Deactivate(); }).join();  // stopped elsewhere meanwhile
  }
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(server->Counters().SendErrors, 1u);
  EXPECT_EQ(out(), 40u);
  server->Activate();  // the same ports again
  {
    UdpSendBatch batch;
    server->SendFrom(0, to[0], {}, 0, ToBytes("answered, then stopped"));
    server->Deactivate();  // by the thread that answered: its answers leave first
  }
  auto last = first.Receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(ToText(*last), "answered, then stopped");
  EXPECT_EQ(failed.load(), 1);

  UdpServer unshared;
  auto& b = unshared.Bindings().Add();
  b.IP = "127.0.0.1";
  unshared.Activate();
  UdpSendBatch batch;
  unshared.SendFrom(0, to[0], {}, 0, ToBytes("now"));
  EXPECT_EQ(unshared.Counters().DatagramsOut, 1u);
}

// An idle worker sleeps in the kernel: its loop does not come round on a clock.
TEST(UdpServer, IdleWorkersDoNotWakeUp) {
  Echo e;
  e.server.SetThreads(2);
  Bind(e.server, "127.0.0.1");
  e.server.SetActive(true);
  Peer peer;
  peer.SendTo(e.PortOf(0), ToBytes("x"));
  ASSERT_TRUE(peer.Receive());
  std::this_thread::sleep_for(50ms);  // the answering round ends
  const auto before = e.server.Counters().Loops;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(e.server.Counters().Loops, before);
}

TEST(UdpServer, ZeroLengthIsDeliveredButNotLogged) {
  const std::string path = ::testing::TempDir() + "qel_udp_server.log";
  std::remove(path.c_str());
  {
    Echo e;
    Bind(e.server, "127.0.0.1");
    e.server.LogFile().SetEnabled(true);
    e.server.LogFile().SetFileName(path);
    e.server.SetActive(true);
    Peer peer;
    peer.SendTo(e.PortOf(0), {});
    ASSERT_TRUE(DrainUntil([&] { return e.reads.load() == 1; }));
    peer.SendTo(e.PortOf(0), ToBytes("logged"));
    ASSERT_TRUE(DrainUntil([&] { return e.reads.load() == 2; }));
    std::lock_guard lock(e.m);
    EXPECT_TRUE(e.seen[0].empty());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  // Received "logged" and sent it back; the empty datagram is not logged when received
  // (its empty echo is, as an empty send line).
  EXPECT_NE(log.find("Recv "), std::string::npos);
  EXPECT_EQ(log.find("Recv "), log.rfind("Recv ")) << log;
  EXPECT_NE(log.find(": logged\r\n"), std::string::npos) << log;
  std::remove(path.c_str());
}

TEST(UdpServer, ActiveTwiceStartsOnceAndShutdownAlwaysRaised) {
  TqelUDPServer_Base s;
  int startups = 0, shutdowns = 0;
  s.SetOnStartup([&](TqelUDPServer_Base*) { ++startups; });
  s.SetOnShutdown([&](TqelUDPServer_Base*) { ++shutdowns; });
  s.SetActive(false);  // never ran: still raised
  EXPECT_EQ(shutdowns, 1);
  Bind(s, "127.0.0.1");
  s.SetActive(true);
  s.SetActive(true);
  EXPECT_EQ(startups, 1);
  s.SetActive(false);
  EXPECT_EQ(shutdowns, 2);
  EXPECT_FALSE(s.Active());
}

TEST(UdpServer, TakenPortFailsQuietlyWithAReason) {
  Peer holder;
  TqelUDPServer_Base s;
  auto& b = s.Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = holder.Port();
  s.SetActive(true);
  EXPECT_FALSE(s.Active());
  EXPECT_NE(s.LastStartError().find("Address already in use"), std::string::npos) << s.LastStartError();
}

TEST(UdpServer, WatchdogRestartsAServerWhosePortWasFreed) {
  TqelManualTimerClock clock;
  auto holder = std::make_unique<Peer>();
  const auto port = holder->Port();
  TqelUDPServer_Base s;
  auto& b = s.Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = port;
  std::atomic<int> ticks{0};
  s.SetOnBeforeWatchDog([&](TqelUDPServer_Base*, bool&) { ++ticks; });
  s.WatchDog().SetEnabled(true);
  s.WatchDog().SetInterval(1);
  s.SetActive(true);
  EXPECT_FALSE(s.Active());
  EXPECT_TRUE(s.WatchDogRunning());
  ASSERT_TRUE(test::AdvanceAndSettle(clock, 1000));
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_FALSE(DrainUntil([&] { return s.Active(); }, std::chrono::milliseconds(50)));  // still taken
  holder.reset();  // now it is free
  ASSERT_TRUE(test::AdvanceAndSettle(clock, 999));
  EXPECT_EQ(ticks.load(), 1);  // the next tick is a whole second after the last
  ASSERT_TRUE(test::AdvanceAndSettle(clock, 1));
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_TRUE(DrainUntil([&] { return s.Active(); }));
}

TEST(UdpServer, BeforeWatchDogCanSuppressATickAndAttemptsCountTicks) {
  TqelManualTimerClock clock;
  Peer holder;
  TqelUDPServer_Base s;
  auto& b = s.Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = holder.Port();  // stays taken: the watchdog keeps trying
  std::atomic<int> ticks{0};
  s.SetOnBeforeWatchDog([&](TqelUDPServer_Base*, bool& handled) {
    handled = ++ticks <= 1;  // the first tick is suppressed
  });
  s.WatchDog().SetEnabled(true);
  s.WatchDog().SetInterval(1);
  s.WatchDog().SetAttempts(2);
  s.SetActive(true);
  // The suppressed tick is not counted; each counted one starts the server, which fails
  // again; the second counted tick stops the watchdog.
  const struct {
    int ticks, attempts;
  } steps[] = {{1, 0}, {2, 1}, {3, 2}};
  for (const auto& step : steps) {
    ASSERT_EQ(clock.Waiting(), 1u);  // the watchdog's next tick
    ASSERT_TRUE(test::AdvanceAndSettle(clock, 1000));
    EXPECT_EQ(ticks.load(), step.ticks);
    EXPECT_EQ(s.WatchDogAttempts(), step.attempts);
  }
  EXPECT_FALSE(s.Active());
}

TEST(UdpServer, WatchdogIntervalZeroDoesNotArm) {
  Peer holder;
  TqelUDPServer_Base s;
  auto& b = s.Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = holder.Port();
  s.WatchDog().SetEnabled(true);
  s.WatchDog().SetInterval(0);
  s.SetActive(true);
  EXPECT_FALSE(s.WatchDogRunning());
}

// The server's watchdog options copy their monitor with the rest: a copy that left it out
// turned the monitor off in any server configured by assigning options.
TEST(UdpServerOptions, WatchDogAssignCopiesTheMonitor) {
  TqelUDPWatchDogServer_Options a;
  a.SetEnabled(true), a.SetInterval(5), a.SetAttempts(3);
  a.Monitor().SetEnabled(true), a.Monitor().SetTimeOut(42);
  TqelUDPServer_Base s;
  const auto* monitorBefore = &s.WatchDog().Monitor();
  s.SetWatchDog(a);
  const auto& w = s.WatchDog();
  EXPECT_TRUE(w.Enabled());
  EXPECT_EQ(w.Interval(), 5);
  EXPECT_EQ(w.Attempts(), 3);
  EXPECT_TRUE(w.Monitor().Enabled());
  EXPECT_EQ(w.Monitor().TimeOut(), 42);
  EXPECT_EQ(&w.Monitor(), monitorBefore);  // copied into, never replaced
  a.Monitor().SetTimeOut(7);
  EXPECT_EQ(w.Monitor().TimeOut(), 42);  // a copy, not shared

  // From plain watchdog options the three common fields come, the monitor stays.
  TqelUDPWatchDog_Options plain;
  plain.SetInterval(9);
  s.SetWatchDog(plain);
  EXPECT_EQ(w.Interval(), 9);
  EXPECT_FALSE(w.Enabled());
  EXPECT_TRUE(w.Monitor().Enabled());
  EXPECT_THROW(s.WatchDog().Assign(TqelUDPWatchDogMonitorServer_Options()), EConvertError);
}

TEST(UdpServer, ProbeIsConsumedOnlyWithTheMonitorOn) {
  for (bool monitor : {false, true}) {
    Echo e(neAsynchronous);
    Bind(e.server, "0.0.0.0");
    WatchByHand(e.server, e.clock, monitor);
    std::atomic<int> startups{0};
    e.server.SetOnStartup([&](TqelUDPServer_Base*) { ++startups; });
    e.server.SetActive(true);
    e.server.SetPort(e.PortOf(0));  // the probe goes to the server's Port
    // Two ticks a time-out apart: with the monitor, probes are sent to 127.0.0.1 and
    // consumed.
    for (int tick = 0; tick < 2; ++tick) {
      WatchDogTick::On(e.server);
      ASSERT_TRUE(DrainUntil([&] { return !e.server.WatchDogWaiting(); })) << monitor;
      e.clock.now += 1000;
    }
    EXPECT_EQ(e.reads.load(), 0) << monitor;  // a probe is never delivered
    EXPECT_EQ(e.server.WatchDogProbesAnswered(), monitor ? 2u : 0u) << monitor;
    EXPECT_EQ(startups.load(), 1) << monitor;  // answered in time: no restart
    EXPECT_EQ(e.server.WatchDogRestarts(), 0u) << monitor;
  }
}

// A worker stuck in a handler is noticed even while the other worker answers the probe
// datagram: every worker must run its own probe within the monitor's time-out.
TEST(UdpServer, MonitorRestartsAServerWithAHungWorker) {
  TestClock clock;
  TqelUDPServer_Base s;
  s.SetNotifyEvents(neNoSync);
  s.SetThreads(2);
  Bind(s, "127.0.0.1");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> hung{0};
  s.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket*, const TqelBytes& b) {
    if (ToText(b) != "hang" || hung.exchange(1) != 0) return;
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] { return release; });
  });
  WatchByHand(s, clock, true);
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  Peer p;
  p.SendTo(s.Bindings().Items(0).Port, ToBytes("hang"));
  ASSERT_TRUE(DrainUntil([&] { return hung.load() == 1; }));
  // The round no hung worker can answer. Its datagram reaches one worker, by a hash of the
  // probe's source: sent again (from a new source) until the other worker has answered it.
  for (int i = 0; i < 30 && s.WatchDogProbesAnswered() == 0; ++i) {
    WatchDogTick::On(s);
    DrainUntil([&] { return s.WatchDogProbesAnswered() > 0; }, 200ms);
  }
  ASSERT_GT(s.WatchDogProbesAnswered(), 0u);
  clock.now += 999;
  WatchDogTick::On(s);
  EXPECT_EQ(s.WatchDogRestarts(), 0u) << "restarted before the time-out";
  EXPECT_TRUE(s.WatchDogWaiting());
  clock.now += 1;
  WatchDogTick::On(s);
  EXPECT_EQ(s.WatchDogRestarts(), 1u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(DrainUntil([&] { return s.Active(); }));
}

// The probe goes to the first binding's own address in its own family: an IPv6 server that
// answers is never restarted, whether it is bound to ::1 or to every address.
TEST(UdpServer, MonitorOfAnIPv6ServerLeavesItAlone) {
  if (!IPv6Available()) GTEST_SKIP() << "no IPv6";
  struct Watched {
    std::atomic<int> startups{0};
    TestClock clock;
    TqelUDPServer_Base server;
  };
  std::array<Watched, 2> w;
  const char* ips[] = {"::1", "::"};
  for (std::size_t i = 0; i < w.size(); ++i) {
    auto& s = w[i].server;
    s.SetNotifyEvents(neNoSync);
    Bind(s, ips[i], Id_IPv6);
    WatchByHand(s, w[i].clock, true);
    auto& started = w[i].startups;
    s.SetOnStartup([&started](TqelUDPServer_Base*) { ++started; });
    s.SetActive(true);
    ASSERT_TRUE(s.Active()) << s.LastStartError();
  }
  // Five rounds, each a time-out after the one before: every probe comes back.
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      auto& s = w[i].server;
      WatchDogTick::On(s);
      ASSERT_TRUE(DrainUntil([&] { return !s.WatchDogWaiting(); })) << ips[i] << " round " << round;
      w[i].clock.now += 1000;
    }
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].server.WatchDogRestarts(), 0u) << ips[i];
    EXPECT_EQ(w[i].startups.load(), 1) << ips[i];
  }
}

TEST(UdpServer, ActiveToggledFromTwoThreadsWhileTrafficFlows) {
  Echo e;
  Bind(e.server, "127.0.0.1");
  e.server.SetActive(true);
  const auto port = e.PortOf(0);
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    Peer p;
    while (!stop) p.SendTo(port, ToBytes("t"));
  });
  std::vector<std::thread> togglers;
  for (int t = 0; t < 2; ++t)
    togglers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) e.server.SetActive((i + t) % 2 == 0);
    });
  for (auto& t : togglers) t.join();
  e.server.Start();
  e.server.ReStart();
  e.server.Stop();
  stop = true;
  traffic.join();
}

TEST(UdpServer, DestroyedWhileDatagramsAreInFlight) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    auto e = std::make_unique<Echo>(mode);
    Bind(e->server, "127.0.0.1");
    e->server.SetActive(true);
    const auto port = e->PortOf(0);
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
      Peer p;
      for (int i = 0; i < 50000 && !stop; ++i) p.SendTo(port, ToBytes("t"));
    });
    DrainUntil([&] { return e->reads.load() > 20; }, std::chrono::milliseconds(2000));
    e->server.ReStart();  // a restart thread in flight too
    e.reset();
    stop = true;
    traffic.join();
    app::Drain();
  }
}

// A handler may stop the server while other threads stop and start it, in every delivery
// mode: no lock is held while the workers are waited for, none while a handler runs.
TEST(UdpServer, StoppedFromAHandlerWhileAnotherThreadStopsAndStarts) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TqelUDPServer_Base s;
    s.SetNotifyEvents(mode);
    Bind(s, "127.0.0.1");
    std::atomic<int> stopsFromHandler{0};
    s.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket*, const TqelBytes&) {
      s.SetActive(false);
      ++stopsFromHandler;
    });
    std::atomic<int> startups{0};
    s.SetOnStartup([&](TqelUDPServer_Base* sender) {
      ++startups;
      if (startups % 7 == 0) sender->SetActive(false);  // a startup handler may stop it too
    });
    s.SetActive(true);
    ASSERT_TRUE(s.Active()) << s.LastStartError();
    const auto port = s.Bindings().Items(0).Port;
    std::atomic<bool> done{false};
    std::thread toggler([&] {
      // At least 200 rounds, and on until a handler has stopped the server among them (a
      // loaded machine may deliver no datagram in the first 200).
      for (int i = 0; i < 200 || (stopsFromHandler == 0 && i < 20000); ++i) {
        s.SetActive(true);
        // Every other round leaves a handler time to stop it first (bounded), so that
        // both kinds of stop happen whatever the machine's pace.
        for (int k = 0; i % 2 == 1 && k < 200 && s.Active(); ++k) std::this_thread::sleep_for(100us);
        s.SetActive(i % 4 == 0);
      }
      done = true;
      app::Kick();
    });
    std::thread traffic([&] {
      Peer p;
      for (int i = 0; i < 100000 && !done; ++i) {
        p.SendTo(port, ToBytes("stop"));
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
    const bool finished = DrainUntil([&] { return done.load(); }, std::chrono::milliseconds(60000));
    if (!finished) {
      ADD_FAILURE() << "deadlock in mode " << int(mode);
      std::fflush(nullptr);
      std::_Exit(1);  // the threads cannot be joined
    }
    toggler.join();
    traffic.join();
    s.SetActive(false);
    app::Drain();
    EXPECT_GT(stopsFromHandler.load(), 0) << int(mode);
  }
}

// Two workers, each inside its handler, stop the server at the same time: each returns,
// the server ends stopped.
TEST(UdpServer, TwoWorkersStopTheServerAtOnce) {
  TqelUDPServer_Base s;
  s.SetNotifyEvents(neNoSync);
  s.SetThreads(2);
  Bind(s, "127.0.0.1");
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> inside;
  std::atomic<int> returned{0};
  s.SetOnUDPRead([&](TqelUDPComponent*, TqelUDPSocket*, const TqelBytes&) {
    {
      std::unique_lock lock(m);
      if (inside.size() >= 2) return;
      inside.insert(std::this_thread::get_id());
      cv.notify_all();
      // Both workers inside before either stops (bounded: a test that fails must end).
      cv.wait_for(lock, 5s, [&] { return inside.size() >= 2; });
    }
    s.SetActive(false);
    ++returned;
  });
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  const auto port = s.Bindings().Items(0).Port;
  // From many source ports: the kernel spreads them over both workers' sockets.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 64; ++i) {
    peers.push_back(std::make_unique<Peer>());
    peers.back()->SendTo(port, ToBytes("stop"));
  }
  ASSERT_TRUE(DrainUntil([&] { return returned.load() >= 2; }, std::chrono::milliseconds(15000)))
      << "a worker's stop waited for the other's";
  EXPECT_TRUE(DrainUntil([&] { return !s.Active(); }));
}

// An exception that escapes a worker's round (here from the socket layer's read handler)
// is reported and counted, and the worker goes on serving.
TEST(UdpServer, WorkerSurvivesAnExceptionThatEscapesItsRound) {
  auto server = std::make_shared<UdpServer>();
  auto& b = server->Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = 0;
  std::mutex m;
  std::vector<std::string> reported;
  server->SetOnException([&](std::size_t, const SocketAddress*, const std::string& message, const std::string&) {
    std::lock_guard lock(m);
    reported.push_back(message);
  });
  server->SetOnRead([](UdpServer::Worker& w, const UdpDatagram& d) {
    if (ToText(TqelBytes(d.Data.begin(), d.Data.end())) == "boom") throw std::runtime_error("read handler failed");
    w.Reply(d.Binding, d.Peer, d.Local, d.InterfaceIndex, d.Data);
  });
  server->Activate();
  Peer p;
  p.SendTo(server->Bindings().Items(0).Port, ToBytes("boom"));
  ASSERT_TRUE(DrainUntil([&] {
    std::lock_guard lock(m);
    return !reported.empty();
  }));
  p.SendTo(server->Bindings().Items(0).Port, ToBytes("ok"));
  const auto echo = p.Receive(3000);
  ASSERT_TRUE(echo) << "the worker died";
  EXPECT_EQ(ToText(*echo), "ok");
  EXPECT_EQ(server->Counters().WorkerFailures, 1u);
  std::lock_guard lock(m);
  EXPECT_EQ(reported.front(), "Worker 0 failed: read handler failed");
  server->Deactivate();
}

// Startup and shutdown handlers run with no lock held: one that raises is reported (the
// start stands), one that frees the server on its start thread is let be.
TEST(UdpServer, StartupAndShutdownHandlersMayRaiseOrFreeTheServer) {
  {
    TqelUDPServer_Base s;
    s.SetNotifyEvents(neNoSync);
    Bind(s, "127.0.0.1");
    std::atomic<int> reported{0};
    s.SetOnUDPException([&](TqelUDPComponent*, TqelUDPSocket*, const Exception&) {
      ++reported;
      throw std::runtime_error("exception handler failed");
    });
    s.SetOnStartup([](TqelUDPServer_Base*) { throw std::runtime_error("startup handler failed"); });
    s.SetOnShutdown([](TqelUDPServer_Base*) { throw std::runtime_error("shutdown handler failed"); });
    s.SetActive(true);
    EXPECT_TRUE(s.Active());
    EXPECT_EQ(s.LastStartError(), "");
    s.SetActive(false);
    EXPECT_EQ(reported.load(), 2);
    EXPECT_EQ(s.ExceptionsDropped(), 2u);
  }
  for (const char* when : {"startup", "shutdown"}) {
    auto* s = new TqelUDPServer_Base;
    Bind(*s, "127.0.0.1");
    std::atomic<bool> freed{false};
    auto free = [&freed](TqelUDPServer_Base* sender) {
      delete sender;
      freed = true;
    };
    if (std::string(when) == "startup") {
      s->SetOnStartup(free);
      s->Start();
    } else {
      s->SetActive(true);
      s->SetOnShutdown(free);
      s->ReStart();
    }
    EXPECT_TRUE(DrainUntil([&] { return freed.load(); })) << when;
  }
}

}  // namespace
}  // namespace qel
