#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/tcp/qelTCP_Client.h"
#include "../stalled_listener.h"
#include "../test_wait.h"
#include "../loopback_listener.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

using test::DrainUntil;

// A loopback TCP server for the tests: accepts one peer at a time, records what it
// receives, sends and closes on request.
class TestServer {
 public:
  TestServer() {
    FListen = test::ListenOnLoopback(8, FPort);
    FThread = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    FStop = true;
    FThread.join();
    const int fd = FPeer.exchange(-1);
    if (fd >= 0) ::close(fd);
    ::close(FListen);
  }
  int Port() const { return FPort; }
  bool WaitPeer() {
    return DrainUntil([this] { return FPeer.load() >= 0; });
  }
  void Send(ByteSpan b) {
    std::size_t sent = 0;
    while (sent < b.size()) {
      const ssize_t n = ::send(FPeer.load(), b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Closes the peer's connection (the loop thread does the close; this waits for it); with
  // reset, abortively (the client meets a reset, not an end of stream).
  void ClosePeer(bool reset = false) {
    FReset = reset;
    FCloseRequested = true;
    while (FCloseRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Received() {
    std::lock_guard lock(FMutex);
    return FReceived;
  }

 private:
  void Loop() {
    while (!FStop) {
      if (FCloseRequested.load()) {
        const int fd = FPeer.exchange(-1);
        if (fd >= 0 && FReset.load()) {
          const linger abort{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (fd >= 0) ::close(fd);
        FCloseRequested = false;
      }
      pollfd fds[2] = {{FListen, POLLIN, 0}, {FPeer.load(), POLLIN, 0}};
      if (::poll(fds, FPeer.load() >= 0 ? 2 : 1, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        const int old = FPeer.exchange(fd);
        if (old >= 0) ::close(old);
      }
      if (FPeer.load() >= 0 && (fds[1].revents & POLLIN)) {
        char buf[4096];
        const ssize_t n = ::recv(FPeer.load(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          std::lock_guard lock(FMutex);
          FReceived.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
  }
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<int> FPeer{-1};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FCloseRequested{false};
  std::atomic<bool> FReset{false};
  std::mutex FMutex;
  std::string FReceived;
  std::thread FThread;
};

// Records every event of a client.
struct Events {
  std::mutex m;
  std::vector<std::string> log;  // "connect", "disconnect", "exception:<text>", "binary:<n>"
  std::string data;
  std::vector<std::thread::id> threads;
  void Add(std::string e) {
    std::lock_guard lock(m);
    log.push_back(std::move(e));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(m);
    return log;
  }
  std::size_t DataSize() {
    std::lock_guard lock(m);
    return data.size();
  }
  bool Has(const std::string& prefix) {
    for (auto& e : Log())
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

void Wire(TqelTCPCLient_Base& c, Events& ev) {
  c.SetOnConnect([&](TqelTCPConnection* conn) {
    EXPECT_NE(conn, nullptr);
    ev.Add("connect");
  });
  c.SetOnDisconnect([&](TqelTCPConnection* conn) {
    EXPECT_NE(conn, nullptr);
    EXPECT_FALSE(conn->Freed());  // usable in the handler; freed after it
    ev.Add("disconnect");
  });
  c.SetOnException([&](TqelTCPConnection*, const Exception& e) { ev.Add(std::string("exception:") + e.ClassName()); });
  c.SetOnBinary([&](TqelTCPConnection*, const TqelBytes& d) {
    {
      std::lock_guard lock(ev.m);
      ev.data.append(d.begin(), d.end());
    }
    ev.Add("binary");
  });
}

// Points a client at the test server with a delivery mode.
template <typename Server>
void Aim(TqelTCPCLient_Base& c, const Server& server, TwsNotifyEvent mode) {
  c.SetNotifyEvents(mode);
  c.SetHost("127.0.0.1");
  c.SetPort(server.Port());
}

TEST(TcpClient, ConnectWriteReadDisconnectInEachMode) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TestServer server;
    Events ev;  // before the client: its reader may still be in a handler as the client goes
    TqelTCPCLient_Base c;
    Wire(c, ev);
    Aim(c, server, mode);
    c.SetActive(true);
    ASSERT_TRUE(c.Active()) << mode;
    // The connect event comes before Active returns, in every mode, on the activating thread.
    ASSERT_EQ(ev.Log(), (std::vector<std::string>{"connect"})) << mode;
    c.SetActive(true);  // twice: nothing more
    EXPECT_EQ(ev.Log().size(), 1u);
    ASSERT_TRUE(server.WaitPeer());
    c.WriteData(std::string_view("hello"));
    ASSERT_TRUE(DrainUntil([&] { return server.Received() == "hello"; }));
    EXPECT_EQ(c.Connection()->SendBytes(), 5);
    server.Send(AsBytes("world"));
    ASSERT_TRUE(DrainUntil([&] { return ev.DataSize() == 5; })) << mode;
    EXPECT_EQ(c.Connection()->RecBytes(), 5);
    c.SetActive(false);
    ASSERT_TRUE(DrainUntil([&] { return ev.Has("disconnect"); })) << mode;
    EXPECT_EQ(c.Connection(), nullptr);
    std::lock_guard lock(ev.m);
    EXPECT_EQ(ev.data, "world");
  }
}

TEST(TcpClient, ClosedPortReportsBeforeActiveReturns) {
  int port;
  {
    TestServer s;
    port = s.Port();
  }
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  TqelTCPConnection* reported = reinterpret_cast<TqelTCPConnection*>(1);
  c.SetOnException([&](TqelTCPConnection* conn, const Exception& e) {
    reported = conn;
    ev.Add(std::string("exception:") + e.Message());
  });
  c.SetHost("127.0.0.1");
  c.SetPort(port);
  c.SetActive(true);
  ASSERT_EQ(ev.Log().size(), 1u);  // already there, whatever the mode
  EXPECT_NE(ev.Log()[0].find("Connection refused"), std::string::npos) << ev.Log()[0];
  EXPECT_EQ(reported, nullptr);
  EXPECT_FALSE(c.Active());
  EXPECT_FALSE(c.Connect(10000));
}

TEST(TcpClient, ConnectZeroIsFalseEvenWhenConnected) {
  TestServer server;
  TqelTCPCLient_Base c;
  c.SetHost("127.0.0.1");
  c.SetPort(server.Port());
  EXPECT_FALSE(c.Connect(0));
  EXPECT_TRUE(c.Active());
  EXPECT_TRUE(c.Disconnect(1000));
}

TEST(TcpClient, PeerCloseGivesGracefulExceptionThenDisconnect) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TestServer server;
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    Aim(c, server, mode);
    c.SetActive(true);
    ASSERT_TRUE(server.WaitPeer());
    std::weak_ptr<TqelTCPConnectionClient> watch = c.Connection();
    c.SetOnDisconnect([&](TqelTCPConnection* conn) {
      EXPECT_FALSE(conn->Freed());
      ev.Add("disconnect");
    });
    server.ClosePeer();
    ASSERT_TRUE(DrainUntil([&] { return ev.Has("disconnect"); })) << mode;
    EXPECT_EQ(ev.Log(), (std::vector<std::string>{"connect", "exception:EIdConnClosedGracefully", "disconnect"})) << mode;
    EXPECT_EQ(c.Connection(), nullptr);
    // Freed after the handler: marked, dropped by the transport, and released once the
    // reader's last local reference goes.
    EXPECT_TRUE(DrainUntil([&] { return watch.expired(); })) << mode;
  }
}

// A reset connection is gone: the failure and the disconnect are reported, Active says so,
// and the next activation connects again instead of keeping the broken socket.
TEST(TcpClient, PeerResetEndsTheConnectionAndTheNextActivationConnectsAgain) {
  for (auto mode : {neNoSync, neAsynchronous}) {
    TestServer server;
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    Aim(c, server, mode);
    c.SetActive(true);
    ASSERT_TRUE(server.WaitPeer());
    server.ClosePeer(true);
    ASSERT_TRUE(DrainUntil([&] { return ev.Has("disconnect"); })) << mode;
    EXPECT_TRUE(ev.Has("exception:")) << mode;
    EXPECT_FALSE(c.Active()) << mode;
    c.SetActive(true);
    EXPECT_TRUE(c.Active()) << mode;
    ASSERT_TRUE(server.WaitPeer()) << mode;
    c.WriteData(std::string_view("again"));
    EXPECT_TRUE(DrainUntil([&] { return server.Received() == "again"; })) << mode;
  }
}

TEST(TcpClient, WriteWithoutConnectionDoesNothing) {
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  c.WriteData(std::string_view("x"));
  EXPECT_TRUE(ev.Log().empty());
}

TEST(TcpClient, ProxyIsRefusedAndNothingConnects) {
  TestServer server;
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  c.SetHost("127.0.0.1");
  c.SetPort(server.Port());
  c.Proxy().SetEnabled(true);
  c.SetActive(true);
  EXPECT_FALSE(c.Active());
  ASSERT_EQ(ev.Log().size(), 1u);
  EXPECT_EQ(ev.Log()[0], "exception:EqelTCPError");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Received(), "");
}

// A TLS connection to a server that never answers the handshake fails within the connect
// time, reports a TLS error and never counts as connected.
TEST(TcpClient, TlsHandshakeWithoutAnswerFailsInTime) {
  TestServer server;
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  c.SetHost("127.0.0.1");
  c.SetPort(server.Port());
  c.SetTLS(true);
  c.SetTLSInsecure(true);
  c.SetConnectTimeout(300);
  const auto started = std::chrono::steady_clock::now();
  c.SetActive(true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(c.Active());
  ASSERT_EQ(ev.Log().size(), 1u);
  EXPECT_EQ(ev.Log()[0], "exception:ETlsError");
}

TEST(TcpClient, HeldMessagesWaitUntilReleasedOrCleared) {
  TestServer server;
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  Aim(c, server, neNoSync);
  c.SetQueueMessagesProperty(true);
  c.SetActive(true);
  ASSERT_TRUE(server.WaitPeer());
  server.Send(AsBytes("one"));
  ASSERT_TRUE(DrainUntil([&] { return c.Connection()->RecBytes() == 3; }));
  std::this_thread::sleep_for(30ms);
  server.Send(AsBytes("two"));
  ASSERT_TRUE(DrainUntil([&] { return c.Connection()->RecBytes() == 6; }));
  EXPECT_EQ(ev.DataSize(), 0u);  // held
  c.SetQueueMessagesProperty(false);
  EXPECT_EQ(ev.DataSize(), 6u);  // delivered before returning, in order
  {
    std::lock_guard lock(ev.m);
    EXPECT_EQ(ev.data, "onetwo");
  }
  c.SetQueueMessagesProperty(true);
  server.Send(AsBytes("dropped"));
  ASSERT_TRUE(DrainUntil([&] { return c.Connection()->RecBytes() == 13; }));
  c.QueueClear();
  c.SetQueueMessagesProperty(false);
  EXPECT_EQ(ev.DataSize(), 6u);
}

TEST(TcpClient, EndOfFrameModes) {
  struct Case {
    TtcpEOFScanBuffer mode;
    std::string marker;
    std::vector<std::string> sends;
    std::string expected;
  } cases[] = {
      {eofScanLatestBytes, "\r\n", {"line\r\n"}, "line\r\n"},
      {eofScanLatestBytes, "\r\n", {"no end"}, ""},
      {eofScanLatestBytes, "", {"anything"}, ""},
      {eofScanAllBytes, "M", {"abMcdMe", "fM"}, "abMcdMefM"},  // after a marker, bytes wait for the next
      {eofScanAllBytes, "M", {"abc"}, ""},
      // Unmarked bytes wait no longer than the longest frame: then they are dropped, and
      // the next frame comes alone.
      {eofScanAllBytes, "M", {std::string(kTcpMaxFrameSize + 1, 'x'), "abM"}, "abM"},
  };
  for (const auto& cs : cases) {
    TestServer server;
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    c.SetNotifyEvents(neNoSync);
    c.SetOnConnect([&](TqelTCPConnection* conn) {
      conn->SetTCPEndOfFrameScanBuffer(cs.mode);
      for (char ch : cs.marker) conn->AddTCPEndOfFrame(static_cast<std::uint8_t>(ch));
    });
    c.SetHost("127.0.0.1");
    c.SetPort(server.Port());
    c.SetActive(true);
    ASSERT_TRUE(server.WaitPeer());
    std::size_t total = 0;
    for (const auto& s : cs.sends) {
      server.Send(AsBytes(s));
      total += s.size();
      ASSERT_TRUE(DrainUntil([&] { return c.Connection()->RecBytes() == static_cast<std::int64_t>(total); }));
    }
    // The bytes are counted as they are read, and handed on after: a frame due is waited for.
    EXPECT_TRUE(DrainUntil([&] { return ev.DataSize() >= cs.expected.size(); }));
    std::lock_guard lock(ev.m);
    EXPECT_EQ(ev.data, cs.expected) << cs.marker << " " << cs.sends[0].substr(0, 20);
  }
}

TEST(TcpClient, LogFileLinesWithRawBytes) {
  const std::string path = ::testing::TempDir() + "qel_tcp.log";
  std::remove(path.c_str());
  {
    TestServer server;
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    c.SetNotifyEvents(neNoSync);
    c.LogFile().SetEnabled(true);
    c.LogFile().SetFileName(path);
    c.SetHost("127.0.0.1");
    c.SetPort(server.Port());
    c.SetActive(true);
    ASSERT_TRUE(server.WaitPeer());
    c.WriteData(std::string_view("a\r\nb"));
    server.Send(AsBytes("c\nd"));
    ASSERT_TRUE(DrainUntil([&] { return ev.DataSize() == 3; }));
    c.SetActive(false);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  EXPECT_EQ(log.rfind("Stat Connected.\r\n", 0), 0u) << log;
  EXPECT_NE(log.find(": a<0D><0A>b\r\n"), std::string::npos) << log;  // line breaks escaped, never written
  EXPECT_NE(log.find("Recv "), std::string::npos);
  EXPECT_NE(log.find(": c<0A>d\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Stat Disconnected.\r\n"), std::string::npos) << log;
  std::remove(path.c_str());
}

TEST(TcpClient, WatchdogCountsTicksAndStops) {
  TqelManualTimerClock clock;
  int port;
  {
    TestServer s;
    port = s.Port();
  }
  TqelTCPCLient_Base c;
  c.SetHost("127.0.0.1");
  c.SetPort(port);
  c.WatchDog().SetEnabled(true);
  c.WatchDog().SetInterval(1);
  c.WatchDog().SetAttempts(2);
  c.SetActive(true);
  for (int attempts = 1; attempts <= 2; ++attempts) {
    EXPECT_TRUE(c.WatchDogRunning());
    ASSERT_TRUE(test::AdvanceAndSettle(clock, 1000));
    EXPECT_EQ(c.WatchDogAttempts(), attempts);
  }
  EXPECT_FALSE(c.WatchDogRunning());
  // The count is never reset: the next failed start lasts one tick.
  c.SetActive(true);
  EXPECT_TRUE(c.WatchDogRunning());
  ASSERT_TRUE(test::AdvanceAndSettle(clock, 1000));
  EXPECT_FALSE(c.WatchDogRunning());
  EXPECT_EQ(c.WatchDogAttempts(), 3);
}

// An idle client sleeps in the kernel: connected with nothing to read (a reader that
// waits in 10 ms slices wakes 40 times in the window), and in command mode with no
// connection (a reader that sleeps 1 ms per cycle, 400 times).
TEST(TcpClient, IdleClientSleeps) {
  // A bare listening socket: the kernel completes the connects, no thread of the test wakes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  {
    TqelTCPCLient_Base c;
    c.SetNotifyEvents(neNoSync);
    c.SetHost("127.0.0.1");
    c.SetPort(ntohs(a.sin_port));
    c.SetActive(true);
    ASSERT_TRUE(c.Active());
    const auto cost = test::CostWhileIdle();
    EXPECT_LT(cost.switches, 15u);
    EXPECT_LT(cost.cpuMs, 100.0);
  }
  {
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    c.SetNotifyEvents(neNoSync);
    c.SetTCPMode(tcpmCommands);
    c.SetHost("127.0.0.1");
    c.SetPort(ntohs(a.sin_port));
    c.AddCommand(tcp::tcmActive);
    c.AddCommand(tcp::tcmNotActive);
    ASSERT_TRUE(DrainUntil([&] { return ev.Has("disconnect"); }));
    const auto cost = test::CostWhileIdle();
    EXPECT_LT(cost.switches, 15u);
    EXPECT_LT(cost.cpuMs, 100.0);
  }
  ::close(listener);
}

TEST(TcpClient, CommandModeConnectsWritesAndDisconnects) {
  TestServer server;
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  c.SetNotifyEvents(neNoSync);
  c.SetTCPMode(tcpmCommands);
  c.SetHost("127.0.0.1");
  c.SetPort(server.Port());
  c.AddCommand(tcp::tcmActive);
  c.AddBytes(AsBytes("queued"));
  ASSERT_TRUE(DrainUntil([&] { return server.Received() == "queued"; }));
  EXPECT_TRUE(ev.Has("connect"));
  c.AddCommand(tcp::tcmNotActive);
  ASSERT_TRUE(DrainUntil([&] { return ev.Has("disconnect"); }));
}

TEST(TcpClient, OneMebibyteBurstArrivesWhole) {
  std::string burst(1 << 20, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 131 + 7);
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TestServer server;
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    Aim(c, server, mode);
    c.SetActive(true);
    ASSERT_TRUE(server.WaitPeer());
    std::thread sender([&] { server.Send(AsBytes(burst)); });
    ASSERT_TRUE(DrainUntil([&] { return ev.DataSize() == burst.size(); }, 20000ms)) << mode;
    sender.join();
    std::lock_guard lock(ev.m);
    EXPECT_TRUE(ev.data == burst) << mode;
  }
}

// Connect(ms) bounds the connect by its argument (a shorter ConnectTimeout still wins), and
// Shutdown ends a connect in progress on another thread at once instead of waiting it out.
TEST(TcpClient, ConnectIsBoundedByItsArgumentAndEndedByShutdown) {
  test::StalledListener stalled;
  struct Case {
    int connectTimeout, argument;
  };
  for (const Case& k : {Case{0, 300}, Case{300, 20000}}) {
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    c.SetHost("127.0.0.1");
    c.SetPort(stalled.Port());
    c.SetConnectTimeout(k.connectTimeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Connect(k.argument));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << k.connectTimeout << " " << k.argument;
    EXPECT_TRUE(ev.Has("exception:")) << k.connectTimeout << " " << k.argument;
  }
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  c.SetHost("127.0.0.1");
  c.SetPort(stalled.Port());
  std::atomic<bool> connected{true};
  std::thread connecting([&] { connected = c.Connect(20000); });
  std::this_thread::sleep_for(100ms);  // inside the connect (earlier, it refuses to begin)
  const auto start = std::chrono::steady_clock::now();
  c.Shutdown();
  connecting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(connected);
  EXPECT_FALSE(ev.Has("exception:"));  // nobody is told of a connect ended by the shutdown
}

// A peer that takes nothing ends a write after the write timeout, plain or over TLS, and
// the connection is still there afterwards; with a write timeout of 0 a write still has a
// bound (and a Shutdown ends it at once).
TEST(TcpClient, WriteToAPeerThatTakesNothingIsBounded) {
  test::StalledListener deaf(false);
  const TqelBytes chunk(256 * 1024, 'x');
  {
    Events ev;
    TqelTCPCLient_Base c;
    Wire(c, ev);
    c.SetHost("127.0.0.1");
    c.SetPort(deaf.Port());
    c.SetWriteTimeout(200);
    c.SetActive(true);
    ASSERT_TRUE(c.Active());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 400 && !ev.Has("exception:"); ++i) c.WriteData(ByteSpan(chunk));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(ev.Has("exception:"));
  }
  Events ev;
  TqelTCPCLient_Base c;
  Wire(c, ev);
  c.SetHost("127.0.0.1");
  c.SetPort(deaf.Port());
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 400 && !ev.Has("exception:") && c.Connection(); ++i) c.WriteData(ByteSpan(chunk));
    writing = false;
  });
  std::this_thread::sleep_for(200ms);  // the buffers are full by now; the write waits
  EXPECT_TRUE(writing);
  const auto start = std::chrono::steady_clock::now();
  c.Shutdown();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A disconnect handler that connects again replaces the reader it runs on; the client freed
// from another thread meanwhile waits for that handler instead of leaving it to run on in
// freed memory.
TEST(TcpClient, FreedWhileAReaderReplacedFromItsHandlerIsStillInIt) {
  TestServer server;
  auto c = std::make_unique<TqelTCPCLient_Base>();
  std::atomic<bool> reconnected{false};
  std::atomic<bool> freeing{false};
  std::atomic<bool> handlerDone{false};
  Aim(*c, server, neNoSync);
  c->SetOnDisconnect([&](TqelTCPConnection*) {
    if (reconnected.load()) return;
    EXPECT_FALSE(app::IsMainThread());
    c->SetActive(true);
    reconnected = true;
    for (int i = 0; i < 2000 && !freeing.load(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // still inside, on the replaced reader
    handlerDone = true;
  });
  c->SetActive(true);
  ASSERT_TRUE(server.WaitPeer());
  server.ClosePeer();
  ASSERT_TRUE(DrainUntil([&] { return reconnected.load(); }));
  freeing = true;
  c.reset();
  EXPECT_TRUE(handlerDone);
  app::Drain();
}

TEST(TcpClient, DestroyedWhileConnectedAndWhileReading) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TestServer server;
    auto c = std::make_unique<TqelTCPCLient_Base>();
    std::atomic<int> chunks{0};
    c->SetNotifyEvents(mode);
    c->SetOnBinary([&](TqelTCPConnection*, const TqelBytes&) { ++chunks; });
    c->SetHost("127.0.0.1");
    c->SetPort(server.Port());
    c->SetActive(true);
    ASSERT_TRUE(server.WaitPeer());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const TqelBytes chunk(512, 'x');
      while (!stop) server.Send(chunk);
    });
    DrainUntil([&] { return chunks.load() > 5; }, 2000ms);
    c.reset();
    stop = true;
    sender.join();
    server.ClosePeer();
    app::Drain();
  }
}

}  // namespace
}  // namespace qel
