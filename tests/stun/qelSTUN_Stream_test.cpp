// The STUN server over TCP and TLS: framing by the header's length, answers in order on
// the connection they came on, the bounds a hostile peer meets (connection cap, idle and
// handshake timeouts, what is not STUN), and TLS end to end with our own client, including
// the certificates and ports a client must refuse.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../stalled_listener.h"
#include "../test_wait.h"
#include "velotrix/platform/app/main_thread.h"
#include "velotrix/net/tcp.h"
#include "velotrix/stun/qelP2P.h"
#include "tls_test_util.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::DrainUntil;

TqelBytes Request(std::uint8_t id) {
  TqelBytes r = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) r.push_back(static_cast<std::uint8_t>(id + i));
  return r;
}

// A raw TCP client on loopback.
class StreamPeer {
 public:
  explicit StreamPeer(std::uint16_t port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int on = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::getsockname(FFd, FLocal.Raw(), &FLocal.SizeRef());
  }
  ~StreamPeer() { ::close(FFd); }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;
  bool Connected() const { return FConnected; }
  const SocketAddress& Local() const { return FLocal; }
  void Send(ByteSpan bytes) { ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // One segment per byte, with a pause between, so the server meets every partial header.
  void SendByteByByte(ByteSpan bytes) {
    for (auto b : bytes) {
      ::send(FFd, &b, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(2ms);
    }
  }
  // Whole STUN messages, until count arrived, the server closed, or the bound passed; the
  // main queue is drained meanwhile (the queued modes answer from there).
  std::vector<TqelBytes> Read(std::size_t count, std::chrono::milliseconds bound = 3000ms) {
    std::vector<TqelBytes> out;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (out.size() < count && !FClosed && std::chrono::steady_clock::now() < end) {
      app::WaitWhileDraining([] { return false; }, 1ms);
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 2) != 1) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) {
        FClosed = true;
        break;
      }
      FBuffer.insert(FBuffer.end(), buf, buf + n);
      while (FBuffer.size() >= 20) {
        const std::size_t length = 20 + ((std::size_t{FBuffer[2]} << 8) | FBuffer[3]);
        if (FBuffer.size() < length) break;
        out.emplace_back(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(length));
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(length));
      }
    }
    return out;
  }
  // Whether the server closed the connection within the bound (nothing else arriving).
  bool ClosedWithin(std::chrono::milliseconds bound) {
    Read(1000, bound);
    return FClosed;
  }

 private:
  int FFd = -1;
  bool FConnected = false;
  bool FClosed = false;
  SocketAddress FLocal;
  TqelBytes FBuffer;
};

// A STUN server with a TCP listener beside its UDP binding and, given a certificate, a
// TLS listener.
struct StreamServer {
  explicit StreamServer(TwsNotifyEvent mode = neNoSync, StreamLimits limits = {},
                        const test::TestCertificate* certificate = nullptr) {
    auto& b = server.Bindings().Add();
    b.IP = "127.0.0.1";
    b.TCP = true;
    if (certificate) {
      auto& t = server.UDPServer().StreamBindings().Add();
      t.IP = "127.0.0.1";
      t.TLS = true;
      server.UDPServer().SetTlsContext(TlsServerContext::FromFiles(certificate->CertFile(), certificate->KeyFile()));
    }
    server.UDPServer().SetStreamLimits(limits);
    server.SetNotifyEvents(mode);
    server.SetActive(true);
    EXPECT_TRUE(server.Active()) << server.LastStartError();
    for (const auto& l : server.UDPServer().StreamListeners()) (l.TLS ? tlsPort : tcpPort) = l.Port;
  }
  StreamServerCounters Counters() { return server.UDPServer().StreamCounters(); }
  TqelSTUNServer server;
  std::uint16_t tcpPort = 0, tlsPort = 0;
};

std::string Mapped(const TqelBytes& answer) {
  TqelSTUN_Message m;
  m.Read(answer);
  const auto* x = m.Attributes().Get<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  return x ? x->Address() + ":" + std::to_string(x->Port()) : "none";
}

std::uint8_t FirstIdByte(const TqelBytes& answer) { return answer.size() >= 20 ? answer[8] : 0; }

// Every request to s is answered with a 300 naming port on loopback.
void RedirectTo(StreamServer& s, std::uint16_t port) {
  auto& alt = s.server.STUNOptions().BindingAttributes().AlternateServer();
  alt.SetEnabled(true);
  alt.SetIPAddress("127.0.0.1");
  alt.SetPort(port);
}

TEST(StunOverTcp, FramesByLengthAndAnswersInOrderOnTheConnection) {
  struct Case {
    const char* name;
    int requests;
    bool oneSegment;
    bool byteByByte;
  };
  const Case cases[] = {
      {"two requests in one segment", 2, true, false},
      {"one request split byte by byte", 1, false, true},
      {"thirty pipelined in one segment", 30, true, false},
      {"three requests one after another", 3, false, false},
  };
  for (auto mode : {neNoSync, neAsynchronous}) {
    StreamServer s(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == neNoSync ? " (nosync)" : " (async)"));
      StreamPeer peer(s.tcpPort);
      ASSERT_TRUE(peer.Connected());
      TqelBytes all;
      for (int i = 0; i < c.requests; ++i) {
        const auto r = Request(static_cast<std::uint8_t>(i * 3 + 1));
        all.insert(all.end(), r.begin(), r.end());
      }
      if (c.byteByByte) {
        peer.SendByteByByte(all);
      } else if (c.oneSegment) {
        peer.Send(all);
      } else {
        for (int i = 0; i < c.requests; ++i) {
          peer.Send(Request(static_cast<std::uint8_t>(i * 3 + 1)));
          ASSERT_EQ(peer.Read(1).size(), 1u) << "request " << i;
        }
        continue;
      }
      const auto answers = peer.Read(static_cast<std::size_t>(c.requests));
      ASSERT_EQ(answers.size(), static_cast<std::size_t>(c.requests));
      for (int i = 0; i < c.requests; ++i) {
        EXPECT_EQ(FirstIdByte(answers[static_cast<std::size_t>(i)]), i * 3 + 1) << "answer " << i << " out of order";
        EXPECT_EQ(Mapped(answers[static_cast<std::size_t>(i)]),
                  peer.Local().IP() + ":" + std::to_string(peer.Local().Port()));
      }
    }
  }
}

// The same request processing as a datagram: counters, refusals, and what goes unanswered.
TEST(StunOverTcp, SharesTheRequestPathWithUdp) {
  StreamServer s;
  s.server.STUNOptions().Authentication().SetEnabled(true);  // every request: 401
  StreamPeer peer(s.tcpPort);
  TqelBytes indication = Request(7);
  indication[1] = 0x11;  // a Binding indication: never answered
  peer.Send(indication);
  peer.Send(Request(9));
  const auto answers = peer.Read(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(FirstIdByte(answers[0]), 9);
  EXPECT_EQ(answers[0][0] << 8 | answers[0][1], 0x0111);  // Binding error response
  EXPECT_EQ(s.server.Counters().Requests.load(), 1u);
  EXPECT_EQ(s.server.Counters().NonStunDrops.load(), 1u);
  EXPECT_EQ(s.Counters().MessagesIn, 2u);
}

// A redirect answered over TCP connects to the next server off the thread that delivered
// the answer (the reader here): a slow connect or handshake never holds that thread.
TEST(StunOverTcp, RedirectConnectsOffTheDeliveringThread) {
  StreamServer next;
  StreamServer first;
  RedirectTo(first, next.tcpPort);
  TqelSTUNClient c;
  c.SetNotifyEvents(neNoSync);
  c.SetTransport(stunTCP);
  c.SetHost("127.0.0.1");
  c.SetPort(first.tcpPort);
  std::mutex m;
  std::vector<std::pair<TqelSTUNTrafficDirection, std::thread::id>> traffic;
  std::atomic<int> answers{0};
  c.SetOnSTUNTraffic([&](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
    std::lock_guard lock(m);
    traffic.emplace_back(t.Direction, std::this_thread::get_id());
  });
  c.SetOnSTUNResponseSuccess(
      [&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseBinding&) { ++answers; });
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return answers.load() == 1; }));
  std::lock_guard lock(m);
  // Sent, the redirect received, sent to the next server, its answer received.
  ASSERT_EQ(traffic.size(), 4u);
  EXPECT_EQ(traffic[1].first, sttReceived);
  EXPECT_EQ(traffic[2].first, sttSent);
  EXPECT_NE(traffic[2].second, traffic[1].second) << "the redirect connected on the thread that delivered it";
}

// A client freed while its exchange thread connects to a redirect's server that never
// answers ends that connect at once instead of waiting out its time-out.
TEST(StunOverTcp, FreedWhileARedirectConnectsDoesNotWaitForTheConnect) {
  test::StalledListener stalled;
  StreamServer first;
  RedirectTo(first, stalled.Port());
  auto c = std::make_unique<TqelSTUNClient>();
  c->SetNotifyEvents(neNoSync);
  c->SetTransport(stunTCP);
  c->SetHost("127.0.0.1");
  c->SetPort(first.tcpPort);
  std::atomic<int> received{0};
  c->SetOnSTUNTraffic([&](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
    if (t.Direction == sttReceived) ++received;
  });
  c->SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return received.load() == 1; }));  // the redirect
  std::this_thread::sleep_for(50ms);  // the exchange thread is connecting by now
  const auto start = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Requests sent from the main thread while the exchange thread follows another exchange's
// redirect: each reaches the server it was sent to and ends in its own outcome. The
// transport is used by one exchange at a time; what asks meanwhile waits its turn.
TEST(StunOverTcp, RequestsSentWhileARedirectIsFollowedReachTheirOwnServer) {
  for (const auto mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    StreamServer next;
    StreamServer redirecting;
    StreamServer other;
    RedirectTo(redirecting, next.tcpPort);
    TqelSTUNClient c;
    c.SetNotifyEvents(mode);
    c.SetTransport(stunTCP);
    c.SetHost("127.0.0.1");
    c.SetTransactionTimeout(3000);
    std::atomic<int> redirects{0};
    c.SetOnSTUNTraffic([&](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
      // The only answers from the redirecting server's port are its 300s.
      if (t.Direction == sttReceived && t.PeerPort == redirecting.tcpPort) ++redirects;
    });
    std::mutex m;
    std::map<TqelTransactionId, TqelSTUNOutcome> outcomes;
    c.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
      std::lock_guard lock(m);
      outcomes.emplace(o.TransactionId, o);
    });
    std::vector<TqelTransactionId> ids;
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
      c.SetPort(redirecting.tcpPort);
      ids.push_back(c.SendRequest());
      ASSERT_TRUE(DrainUntil([&] { return redirects.load() == i + 1; })) << "round " << i;
      // The exchange thread connects to the alternate now.
      c.SetPort(other.tcpPort);
      ids.push_back(c.SendRequest());
    }
    ASSERT_TRUE(DrainUntil([&] {
      std::lock_guard lock(m);
      return outcomes.size() == ids.size();
    }, 20000ms));
    {
      std::lock_guard lock(m);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& o = outcomes[ids[i]];
        EXPECT_EQ(o.Kind, stokSuccess) << "request " << i << ": " << o.Text;
      }
    }
    // Every redirected request reached the alternate; every other one its own server.
    EXPECT_EQ(redirecting.server.Counters().Requests.load(), std::uint64_t{kRounds});
    EXPECT_EQ(next.server.Counters().Requests.load(), std::uint64_t{kRounds});
    EXPECT_EQ(other.server.Counters().Requests.load(), std::uint64_t{kRounds});
  }
}

TEST(StunOverTcp, WhatCannotBeStunClosesTheConnectionUnanswered) {
  struct Case {
    const char* name;
    TqelBytes bytes;
  };
  TqelBytes tooLong = Request(1);
  tooLong[2] = 0x20;  // announces 8192 bytes of attributes: more than a message may carry
  TqelBytes odd = Request(1);
  odd[3] = 0x03;  // a length no STUN message has
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"http", TqelBytes(http.begin(), http.end())},
      {"too long", tooLong},
      {"length not a multiple of four", odd},
      {"tls hello on a plain port", TqelBytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03}},
  };
  StreamServer s;
  std::uint64_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPeer peer(s.tcpPort);
    peer.Send(c.bytes);
    EXPECT_TRUE(peer.ClosedWithin(3000ms));
    EXPECT_EQ(s.Counters().FramingErrors, ++errors);
    StreamPeer good(s.tcpPort);
    good.Send(Request(5));
    EXPECT_EQ(good.Read(1).size(), 1u);
  }
  EXPECT_EQ(s.server.Counters().Requests.load(), std::size(cases));  // only the good ones
}

// A bounded flood of connections that never ask anything: the cap holds (the one idle the
// longest goes first), a client that asks is still answered, a client that trickles a
// message byte by byte is closed on time like any idle one, and all of them go.
TEST(StunOverTcp, IdleFloodMeetsTheCapAndTheIdleTimeout) {
  StreamLimits limits;
  limits.MaxConnections = 16;
  limits.IdleTimeoutMs = 600;
  StreamServer s(neNoSync, limits);
  std::vector<std::unique_ptr<StreamPeer>> idle;
  for (int i = 0; i < 48; ++i) {
    idle.push_back(std::make_unique<StreamPeer>(s.tcpPort));
    ASSERT_TRUE(idle.back()->Connected());
  }
  ASSERT_TRUE(DrainUntil([&] { return s.Counters().Accepted >= 48; }));
  EXPECT_LE(s.Counters().Open, 16u);
  EXPECT_GE(s.Counters().Evicted, 32u);
  // The oldest went first: the first connections are closed, the last ones are open.
  EXPECT_TRUE(idle.front()->ClosedWithin(200ms));
  EXPECT_FALSE(idle.back()->ClosedWithin(50ms));

  StreamPeer good(s.tcpPort);
  good.Send(Request(3));
  ASSERT_EQ(good.Read(1).size(), 1u);
  EXPECT_LE(s.Counters().Open, 16u);

  StreamPeer trickle(s.tcpPort);
  const auto started = std::chrono::steady_clock::now();
  const TqelBytes r = Request(1);
  bool closed = false;
  for (std::size_t i = 0; i < r.size() - 1 && !closed; ++i) {  // never the last byte
    trickle.Send(ByteSpan(&r[i], 1));
    closed = trickle.ClosedWithin(100ms);
  }
  EXPECT_TRUE(closed) << "a byte now and then kept the connection open";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // not before its time

  ASSERT_TRUE(DrainUntil([&] { return s.Counters().Open == 0; }, 5000ms));
  EXPECT_GE(s.Counters().IdleClosed, 16u);
}

// A loopback socket to port, not yet connected to it, with a small receive buffer (set
// before the connect, so the window the peer offers stays small).
int SmallWindowSocket(int receiveBuffer = 4096) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  return fd;
}

bool ConnectTo(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A peer that sends requests and never reads its answers: the server stops reading from it
// once answers wait for it (or closes it past the output bound), so what it holds for that
// peer stays bounded however much the peer sends, and other peers are served meanwhile.
TEST(StunOverTcp, APeerThatDoesNotReadIsHeldAtTheOutputBound) {
  StreamServer s;
  StreamPeer probe(s.tcpPort);
  probe.Send(Request(1));
  const auto first = probe.Read(1);
  ASSERT_EQ(first.size(), 1u);
  const std::size_t answerSize = first[0].size();

  const int deaf = SmallWindowSocket();
  ASSERT_TRUE(ConnectTo(deaf, s.tcpPort));
  ::fcntl(deaf, F_SETFL, ::fcntl(deaf, F_GETFL) | O_NONBLOCK);
  TqelBytes batch;
  for (int i = 0; i < 512; ++i) {
    const auto r = Request(static_cast<std::uint8_t>(i));
    batch.insert(batch.end(), r.begin(), r.end());
  }
  std::uint64_t sent = 0;
  auto blockedSince = std::chrono::steady_clock::now();
  const auto end = blockedSince + 5s;
  while (std::chrono::steady_clock::now() < end && sent < 64u * 1024 * 1024) {
    const ssize_t n = ::send(deaf, batch.data(), batch.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      blockedSince = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed at the bound
    if (std::chrono::steady_clock::now() - blockedSince > 300ms) break;  // no longer read
    std::this_thread::sleep_for(1ms);
  }
  // The worker may still be working through what it read (slowly, under a sanitizer on a
  // loaded machine): held means it stops reading for good, so wait for a quiet interval.
  auto held = s.Counters();
  auto later = held;
  for (const auto quietEnd = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < quietEnd;) {
    std::this_thread::sleep_for(300ms);
    later = s.Counters();
    if (later.BytesIn == held.BytesIn) break;
    held = later;
  }
  EXPECT_EQ(later.BytesIn, held.BytesIn) << "still reading from a peer that takes no answers";
  EXPECT_GT(sent, later.BytesIn) << "the peer was never held up";
  if (later.OutputOverflows == 0) {
    // Answers made and not yet taken by the kernel: at most the bound and one read's worth.
    const std::uint64_t pending = later.MessagesIn * answerSize - later.BytesOut;
    EXPECT_LE(pending, 256u * 1024 + 4 * 16384 / 20 * answerSize) << "sent " << sent;
  }

  probe.Send(Request(2));
  EXPECT_EQ(probe.Read(1, 10000ms).size(), 1u);  // the worker is not stuck on the deaf peer
  ::close(deaf);
}

// Answers to a TLS peer that reads only later leave in pieces (the session writes what the
// socket takes and goes on when it can take more): all arrive, whole and in order.
TEST(StunOverTls, AnswersHeldUpByAPeerThatReadsLateArriveWholeAndInOrder) {
  test::TestCertificate cert("localhost");
  StreamServer s(neNoSync, {}, &cert);
  TlsClientSettings settings;
  settings.ServerName = "localhost";
  settings.CAFile = cert.CertFile();
  const auto tls = TlsClientContext::Make(settings);
  TcpClientSocket peer;
  peer.Connect("127.0.0.1", s.tlsPort, Id_IPv4, 3000, false, tls.get());
  constexpr std::uint32_t kRequests = 20000;
  TqelBytes all;
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    auto r = Request(0);
    for (int b = 0; b < 4; ++b) r[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    all.insert(all.end(), r.begin(), r.end());
  }
  std::thread writer([&] { peer.Write(all); });  // blocks while the server holds off
  std::this_thread::sleep_for(300ms);  // the answers pile up in the session and the kernel
  std::uint32_t next = 0;
  TqelBytes buffer;
  bool inOrder = true;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (next < kRequests && std::chrono::steady_clock::now() < end && peer.Connected()) {
    peer.CheckForDataOnSource(50);
    peer.ReadBytes(buffer, peer.InputBufferSize());
    std::size_t used = 0;
    while (buffer.size() - used >= 20) {
      const std::size_t length = 20 + ((std::size_t{buffer[used + 2]} << 8) | buffer[used + 3]);
      if (buffer.size() - used < length) break;
      std::uint32_t id = 0;
      for (int b = 0; b < 4; ++b) id |= std::uint32_t{buffer[used + 8 + static_cast<std::size_t>(b)]} << (8 * b);
      if (id != next) inOrder = false;
      ++next;
      used += length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  }
  writer.join();
  EXPECT_EQ(next, kRequests);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(s.Counters().OutputOverflows, 0u);
}

// Soft descriptor limit lowered for one test, restored after it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &FSaved);
    rlimit lowered = FSaved;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &FSaved); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit FSaved{};
};

// Out of descriptors with no connection of its own to close, the server takes a waiting
// connection off the queue with its reserve descriptor and refuses it (the listener does
// not stay ready for ever); once descriptors are free again it serves.
TEST(StunOverTcp, OutOfDescriptorsRefusesAndServesAgainOnceTheyAreFree) {
  StreamServer s;
  {
    // One connection served before the descriptors run out: the paths the refusal takes
    // have run once, so a sanitizer's runtime (which needs a descriptor to check a type the
    // first time it meets it) does not report a false fault while none is left.
    StreamPeer warm(s.tcpPort);
    warm.Send(Request(6));
    ASSERT_EQ(warm.Read(1).size(), 1u);
  }
  // Its descriptor free again before the rest are taken.
  ASSERT_TRUE(DrainUntil([&] { return s.Counters().Open == 0; }, 3000ms));
  const auto acceptedBefore = s.Counters().Accepted;
  const int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int later = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> filler;
  {
    DescriptorLimit limit(static_cast<rlim_t>(std::max(refused, later) + 64));
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_TRUE(ConnectTo(refused, s.tcpPort));
    ASSERT_TRUE(DrainUntil([&] { return s.Counters().Refused >= 1; }, 3000ms));
    pollfd p{refused, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    std::uint8_t b;
    EXPECT_LE(::recv(refused, &b, 1, 0), 0);  // closed by the server
    EXPECT_EQ(s.Counters().Accepted, acceptedBefore);
    for (int fd : filler) ::close(fd);
  }
  ASSERT_TRUE(ConnectTo(later, s.tcpPort));
  const auto r = Request(7);
  ::send(later, r.data(), r.size(), MSG_NOSIGNAL);
  pollfd p{later, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 3000), 1);
  std::uint8_t answer[512];
  EXPECT_GE(::recv(later, answer, sizeof answer, 0), 20);
  EXPECT_EQ(s.Counters().Accepted, acceptedBefore + 1);
  ::close(refused);
  ::close(later);
}

// Stopping the server closes its connections and its listeners; starting it again serves.
TEST(StunOverTcp, StopClosesConnectionsAndRestartServes) {
  StreamServer s;
  StreamPeer before(s.tcpPort);
  before.Send(Request(1));
  ASSERT_EQ(before.Read(1).size(), 1u);
  s.server.SetActive(false);
  EXPECT_TRUE(before.ClosedWithin(2000ms));
  EXPECT_EQ(s.Counters().Open, 0u);
  s.server.SetActive(true);
  ASSERT_TRUE(s.server.Active());
  const auto listeners = s.server.UDPServer().StreamListeners();
  ASSERT_EQ(listeners.size(), 1u);
  StreamPeer after(listeners[0].Port);
  after.Send(Request(2));
  EXPECT_EQ(after.Read(1).size(), 1u);
}

// With the four sockets of behaviour discovery, the primary keeps its TCP listener; a
// connection cannot change its address or port, so a CHANGE-REQUEST asking for it is
// refused (420) on the connection, and a plain request names the connection's end.
TEST(StunOverTcp, AlternateAddressKeepsTheListenerAndChangeRequestsAnswerOnTheConnection) {
  TqelSTUNServer server;
  auto& b = server.Bindings().Add();
  b.IP = "127.0.0.1";
  b.TCP = true;
  server.STUNOptions().AlternateAddress().SetIPAddress("127.0.0.2");
  server.SetActive(true);
  ASSERT_TRUE(server.Active()) << server.LastStartError();
  const auto listeners = server.UDPServer().StreamListeners();
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].Port, server.Bindings().Items(0).Port);
  StreamPeer peer(listeners[0].Port);
  TqelBytes r = Request(1);
  const TqelBytes change = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06};  // change address and port
  r[3] = static_cast<std::uint8_t>(change.size());
  r.insert(r.end(), change.begin(), change.end());
  peer.Send(r);
  peer.Send(Request(2));
  const auto answers = peer.Read(2);
  ASSERT_EQ(answers.size(), 2u);
  TqelSTUN_Message refused;
  refused.Read(answers[0]);
  const auto* error = refused.Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Code(), 420);
  TqelSTUN_Message m;
  m.Read(answers[1]);
  const auto* origin = m.Attributes().Get<TqelSTUN_Attribute_RESPONSE_ORIGIN>();
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->Address() + ":" + std::to_string(origin->Port()),
            "127.0.0.1:" + std::to_string(listeners[0].Port));
}

// A port free for datagrams but taken for TCP: the start fails, says why, and leaves
// nothing bound (an ephemeral port is chosen again instead, which no test can force).
TEST(StunOverTcp, APortTakenForTcpFailsTheStartAndReleasesTheDatagramSocket) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &n);
  TqelSTUNServer server;
  auto& b = server.Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = ntohs(a.sin_port);
  b.TCP = true;
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  EXPECT_NE(server.LastStartError().find("Address already in use"), std::string::npos) << server.LastStartError();
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the datagram socket was kept";
  ::close(udp);
  ::close(taken);
}

// What the client saw of one exchange.
struct Outcome {
  std::mutex m;
  std::vector<std::string> bindings, errors;
  std::size_t Count() {
    std::lock_guard lock(m);
    return bindings.size() + errors.size();
  }
};

void AskOverTls(std::uint16_t port, const std::string& host, const std::string& caFile, bool insecure, bool tls,
                Outcome& out) {
  TqelSTUNClient c;
  c.SetNotifyEvents(neAsynchronous);
  c.SetTransport(stunTCP);
  c.SetHost(host);
  c.SetPort(port);
  c.GetTCPClient().SetTLS(tls);
  c.GetTCPClient().SetConnectTimeout(3000);
  c.GetTCPClient().TLSOptions().SetRootCertFile(caFile);
  c.GetTCPClient().SetTLSInsecure(insecure);
  c.SetOnSTUNResponseSuccess([&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseBinding& b) {
    std::lock_guard lock(out.m);
    out.bindings.push_back(b.RemoteIP());
  });
  c.SetOnSTUNException([&](TqelSTUN_Component*, const Exception& e) {
    std::lock_guard lock(out.m);
    out.errors.push_back(e.Message());
  });
  c.SetOnSTUNResponseError([&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseError& e) {
    std::lock_guard lock(out.m);
    out.errors.push_back("error response " + std::to_string(e.Code()));
  });
  c.SendRequest();
  DrainUntil([&] { return out.Count() > 0; }, 8000ms);
}

TEST(StunOverTls, EndToEndAndTheCertificatesAClientRefuses) {
  test::TestCertificate good("localhost");
  test::TestCertificate expired("localhost", -7200, -3600);
  test::TestCertificate otherName("other.example");
  struct Case {
    const char* name;
    const test::TestCertificate* served;
    std::string host;
    bool tls;
    bool insecure;
    const char* expected;  // in the client's error; empty: a binding
  };
  const Case cases[] = {
      {"good, by name", &good, "localhost", true, false, ""},
      {"good, by address", &good, "127.0.0.1", true, false, ""},
      {"expired", &expired, "localhost", true, false, "certificate has expired"},
      {"wrong host", &otherName, "localhost", true, false, "mismatch"},
      {"wrong host, insecure", &otherName, "localhost", true, true, ""},
      {"plain TCP to the TLS port", &good, "127.0.0.1", false, false, "reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamServer s(neNoSync, {}, c.served);
    ASSERT_NE(s.tlsPort, 0);
    Outcome out;
    AskOverTls(s.tlsPort, c.host, c.served->CertFile(), c.insecure, c.tls, out);
    std::vector<std::string> bindings, errors;
    {
      std::lock_guard lock(out.m);
      bindings = out.bindings;
      errors = out.errors;
    }
    if (*c.expected == '\0') {
      ASSERT_EQ(bindings.size(), 1u) << (errors.empty() ? "" : errors[0]);
      EXPECT_EQ(bindings[0], "127.0.0.1");
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.expected), std::string::npos) << errors[0];
      EXPECT_TRUE(bindings.empty());
      // The server keeps serving whoever speaks TLS properly.
      Outcome after;
      AskOverTls(s.tlsPort, "127.0.0.1", c.served->CertFile(), true, true, after);
      std::lock_guard lock2(after.m);
      EXPECT_EQ(after.bindings.size(), 1u) << (after.errors.empty() ? "" : after.errors[0]);
    }
  }
}

// A new certificate takes effect for the connections accepted after it, with no restart
// (what a reload does).
TEST(StunOverTls, ReplacedCertificateServesTheNextConnections) {
  test::TestCertificate first("localhost");
  test::TestCertificate second("localhost");
  StreamServer s(neNoSync, {}, &first);
  const auto ask = [&](const test::TestCertificate& trusted) {
    Outcome out;
    AskOverTls(s.tlsPort, "localhost", trusted.CertFile(), false, true, out);
    std::lock_guard lock(out.m);
    return out.bindings.size() == 1;
  };
  EXPECT_TRUE(ask(first));
  EXPECT_FALSE(ask(second));
  s.server.UDPServer().SetTlsContext(TlsServerContext::FromFiles(second.CertFile(), second.KeyFile()));
  EXPECT_TRUE(ask(second));
  EXPECT_FALSE(ask(first));
}

TEST(StunOverTls, ClientRefusesAPlainPortAndTheServerEndsSilentHandshakes) {
  test::TestCertificate cert("localhost");
  StreamLimits limits;
  limits.HandshakeTimeoutMs = 300;
  StreamServer s(neNoSync, limits, &cert);
  Outcome out;
  AskOverTls(s.tcpPort, "127.0.0.1", cert.CertFile(), false, true, out);
  {
    std::lock_guard lock(out.m);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_NE(out.errors[0].find("TLS handshake with 127.0.0.1"), std::string::npos) << out.errors[0];
  }
  StreamPeer silent(s.tlsPort);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedWithin(3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(s.Counters().HandshakeTimeouts, 1u);
}

}  // namespace
}  // namespace qel
