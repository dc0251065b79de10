// Every request ends in one outcome: success, error response or a failure with its reason,
// exactly once, with the transaction id SendRequest returned, in every delivery mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/stun/qelP2P.h"
#include "stun_responder.h"
#include "tls_test_util.h"
#include "../test_wait.h"
#include "../loopback_listener.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::DrainUntil;
using test::Reply;
using test::Responder;

// What one client reported: every outcome, and which thread each came on.
struct Outcomes {
  std::mutex m;
  std::vector<TqelSTUNOutcome> all;
  std::vector<bool> onMain;
  std::size_t Count() {
    std::lock_guard lock(m);
    return all.size();
  }
};

// A port on loopback where nothing listens (UDP and TCP).
std::uint16_t ClosedPort() {
  DatagramSocket s;
  s.Open(Id_IPv4);
  s.Bind("127.0.0.1", 0);
  return s.LocalAddress().Port();  // closed when s goes
}

// A STUN server on loopback with a TLS listener serving cert.
struct TlsServer {
  explicit TlsServer(const test::TestCertificate& cert) {
    auto& b = server.Bindings().Add();
    b.IP = "127.0.0.1";
    auto& t = server.UDPServer().StreamBindings().Add();
    t.IP = "127.0.0.1";
    t.TLS = true;
    server.UDPServer().SetTlsContext(TlsServerContext::FromFiles(cert.CertFile(), cert.KeyFile()));
    server.SetNotifyEvents(neNoSync);
    server.SetActive(true);
    for (const auto& l : server.UDPServer().StreamListeners()) port = l.Port;
  }
  TqelSTUNServer server;
  std::uint16_t port = 0;
};

// A TCP server on loopback that sends whoever connects bytes that cannot start a STUN
// message, and keeps the connection open.
struct NotStunOverTcp {
  NotStunOverTcp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const std::uint8_t bytes[20] = {0xFF};  // a STUN message's first two bits are 0
        (void)::send(c, bytes, sizeof bytes, MSG_NOSIGNAL);
        accepted.push_back(c);
      }
    });
  }
  ~NotStunOverTcp() {
    stop = true;
    thread.join();
    for (int c : accepted) ::close(c);
    ::close(listener);
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::vector<int> accepted;  // the thread's own
  std::thread thread;
};

struct Case {
  const char* name;
  // Aims the client; returns what must stay alive while it asks.
  std::function<std::shared_ptr<void>(TqelSTUNClient&)> setUp;
  TqelSTUNOutcomeKind kind;
  TqelSTUNFailure failure;
  const char* text;  // in the failure text, or the error code for an error response
};

std::shared_ptr<void> Serve(TqelSTUNClient& c, std::size_t servers, Responder::Answer answer) {
  auto r = std::make_shared<Responder>(servers, std::move(answer));
  c.SetPort(r->Port(0));
  return r;
}

const Case kCases[] = {
    {"success", [](TqelSTUNClient& c) {
       return Serve(c, 1, [](Responder& self, const Responder::Request& q) { self.SendFrom(0, q.from, Reply{}.For(q)); });
     }, stokSuccess, stfNone, ""},
    {"error response", [](TqelSTUNClient& c) {
       return Serve(c, 1, [](Responder& self, const Responder::Request& q) {
         self.SendFrom(0, q.from, Reply{stmcResponseError, 400, "", "", 0, {}}.For(q));
       });
     }, stokErrorResponse, stfNone, "400"},
    {"closed port", [](TqelSTUNClient& c) {
       c.SetPort(ClosedPort());
       return std::shared_ptr<void>();
     }, stokFailure, stfTimeout, "no response from 127.0.0.1:"},
    {"silent server", [](TqelSTUNClient& c) {
       return Serve(c, 1, [](Responder&, const Responder::Request&) {});
     }, stokFailure, stfTimeout, "no response"},
    // Challenged, then every answer to the authenticated request is signed with another key.
    {"all answers with bad integrity", [](TqelSTUNClient& c) {
       c.STUNOptions().SetFingerprint(true);
       auto& a = c.STUNOptions().Authentication();
       a.SetCredentials(stauLongTermCredential);
       a.SetUsername("alice");
       a.SetPassword("secret");
       return Serve(c, 1, [](Responder& self, const Responder::Request& q) {
         if (!test::Authenticated(q)) {
           self.SendFrom(0, q.from, Reply{stmcResponseError, 401, "Velotrix", "n", 0, {}}.For(q));
         } else {
           self.SendFrom(0, q.from, Reply{stmcResponseSuccess, 0, "", "", 0, GetMD5(AsBytes("x"))}.For(q));
         }
       });
     }, stokFailure, stfIntegrity, "integrity"},
    {"unresolvable host", [](TqelSTUNClient& c) {
       c.SetHost("no-such-host.invalid");
       return std::shared_ptr<void>();
     }, stokFailure, stfResolution, "no-such-host.invalid"},
    {"TCP connect refused", [](TqelSTUNClient& c) {
       c.SetTransport(stunTCP);
       c.SetPort(ClosedPort());
       return std::shared_ptr<void>();
     }, stokFailure, stfTransport, "refused"},
    // The stream's framing fails: the exchange ends at once, not at its deadline.
    {"TCP stream that is not STUN", [](TqelSTUNClient& c) {
       auto server = std::make_shared<NotStunOverTcp>();
       c.SetTransport(stunTCP);
       c.SetPort(server->port);
       return std::shared_ptr<void>(server);
     }, stokFailure, stfTransport, "Invalid Header Format"},
    {"TLS verification failure", [](TqelSTUNClient& c) {
       struct Held {
         test::TestCertificate cert{"other.example"};
         std::unique_ptr<TlsServer> server;
       };
       auto held = std::make_shared<Held>();
       held->server = std::make_unique<TlsServer>(held->cert);
       c.SetTransport(stunTCP);
       c.SetHost("localhost");
       c.SetPort(held->server->port);
       c.GetTCPClient().SetTLS(true);
       c.GetTCPClient().SetConnectTimeout(3000);
       c.GetTCPClient().TLSOptions().SetRootCertFile(held->cert.CertFile());
       return std::shared_ptr<void>(held);
     }, stokFailure, stfTransport, "mismatch"},
    // Each server redirects to the next: the last 300 is the outcome.
    {"redirect chain past its bound", [](TqelSTUNClient& c) {
       constexpr std::size_t kServers = TqelSTUNClient::kMaxRedirects + 2;
       return Serve(c, kServers, [](Responder& self, const Responder::Request& q) {
         Reply reply{stmcResponseError, 300, "", "", 0, {}};
         reply.alternatePort = self.Port(std::min(q.server + 1, kServers - 1));
         self.SendFrom(q.server, q.from, reply.For(q));
       });
     }, stokErrorResponse, stfNone, "300"},
};

// Every case in every mode at once, each on a client of its own: the wait for what must
// not follow an outcome (a resend's answer, the deadline) is waited once for them all.
TEST(StunClientOutcome, OnePerRequestForEveryReasonInEveryMode) {
  struct Run {
    const Case* c = nullptr;
    TwsNotifyEvent mode = neNoSync;
    Outcomes out;
    std::vector<std::string> exceptions;  // under out.m
    std::shared_ptr<void> held;
    TqelTransactionId id{};
    std::unique_ptr<TqelSTUNClient> client;  // last: freed first
  };
  std::vector<std::unique_ptr<Run>> runs;
  int longest = 0;
  for (const auto& c : kCases) {
    for (const auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
      auto run = std::make_unique<Run>();
      run->c = &c;
      run->mode = mode;
      run->client = std::make_unique<TqelSTUNClient>();
      auto& client = *run->client;
      auto* r = run.get();
      client.SetNotifyEvents(mode);
      client.SetHost("127.0.0.1");
      // A short schedule: 3 sends 20 ms apart at first, given up after 1 s (27 clients
      // start at once; the queued modes' answers wait for the main thread).
      client.RetransmissionOptions().SetRTO(20);
      client.RetransmissionOptions().SetMaxRetries(3);
      client.SetTransactionTimeout(1000);  // over TCP too
      client.SetOnSTUNOutcome([r, self = &client](TqelSTUNClient_Base* sender, const TqelSTUNOutcome& o) {
        EXPECT_EQ(sender, self);
        const bool onMain = app::IsMainThread();  // before out.m: never the queue's lock under ours
        std::lock_guard lock(r->out.m);
        r->out.all.push_back(o);
        r->out.onMain.push_back(onMain);
      });
      client.SetOnSTUNException([r](TqelSTUN_Component*, const Exception& e) {
        std::lock_guard lock(r->out.m);
        r->exceptions.push_back(e.Message());
      });
      run->held = c.setUp(client);
      longest = std::max(longest, client.EffectiveTransactionTimeout());
      runs.push_back(std::move(run));
    }
  }
  // Every client is set up before the first request goes: an answer to be delivered on
  // the main thread must not wait in its queue behind the next setup beyond its deadline.
  for (auto& run : runs) run->id = run->client->SendRequest();
  const auto allHeard = [&] {
    for (const auto& run : runs)
      if (run->out.Count() == 0) return false;
    return true;
  };
  EXPECT_TRUE(DrainUntil(allHeard, 15000ms));
  // Nothing follows: not a resend's answer, not the deadline.
  DrainUntil([] { return false; }, 2 * std::chrono::milliseconds(longest));
  for (auto& run : runs) run->client.reset();
  for (const auto& run : runs) {
    const Case& c = *run->c;
    SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(run->mode));
    std::lock_guard lock(run->out.m);
    const auto& out = run->out;
    ASSERT_EQ(out.all.size(), 1u);
    const auto& o = out.all[0];
    EXPECT_EQ(o.TransactionId, run->id);
    EXPECT_EQ(o.Kind, c.kind) << o.Text;
    EXPECT_EQ(o.Failure, c.failure) << o.Text;
    if (run->mode != neNoSync) {
      EXPECT_TRUE(out.onMain[0]);
    }
    switch (c.kind) {
      case stokSuccess:
        EXPECT_EQ(o.Binding.RemoteIP(), "127.0.0.1");
        EXPECT_EQ(o.Binding.Address().IP(), "127.0.0.1");
        EXPECT_EQ(o.Binding.Address().Port(), o.Binding.RemotePort());
        EXPECT_EQ(o.Binding.Address().Family(), Id_IPv4);
        break;
      case stokErrorResponse:
        EXPECT_EQ(std::to_string(o.Error.Code()), c.text);
        break;
      case stokFailure:
        EXPECT_NE(o.Text.find(c.text), std::string::npos) << o.Text;
        break;
    }
    // A failure that an exception stands behind was reported as one too, first.
    if (c.failure == stfTransport || c.failure == stfResolution) {
      EXPECT_EQ(run->exceptions.size(), 1u);
    }
  }
}

// The id SendRequest returns is the one its first request carries on the wire.
TEST(StunClientOutcome, TheReturnedIdIsTheWireId) {
  std::mutex m;
  std::vector<TqelTransactionId> seen;
  Responder r(1, [&](Responder& self, const Responder::Request& q) {
    {
      std::lock_guard lock(m);
      seen.push_back(q.message.Header().TransactionId());
    }
    self.SendFrom(0, q.from, Reply{}.For(q));
  });
  Outcomes out;
  TqelSTUNClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetPort(r.Port(0));
  client.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
    std::lock_guard lock(out.m);
    out.all.push_back(o);
  });
  const auto first = client.SendRequest();
  const auto second = client.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return out.Count() == 2; }));
  EXPECT_NE(first, second);
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE((seen[0] == first && seen[1] == second) || (seen[0] == second && seen[1] == first));
}

// Each exchange ends at its own deadline: one answered early leaves the next still timed,
// and a shorter deadline set later ends first.
TEST(StunClientOutcome, DeadlinesEndEachExchangeInItsOwnTime) {
  std::atomic<int> requests{0};
  Responder r(1, [&](Responder& self, const Responder::Request& q) {
    if (requests++ == 0) self.SendFrom(0, q.from, Reply{}.For(q));  // only the first is answered
  });
  Outcomes out;
  TqelSTUNClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetPort(r.Port(0));
  client.RetransmissionOptions().SetEnabled(false);
  client.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
    std::lock_guard lock(out.m);
    out.all.push_back(o);
  });
  client.SetTransactionTimeout(1000);
  const auto answered = client.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return out.Count() == 1; }));
  const auto longer = client.SendRequest();
  client.SetTransactionTimeout(300);
  const auto shorter = client.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return out.Count() == 3; }, 15000ms));
  std::lock_guard lock(out.m);
  EXPECT_EQ(out.all[0].TransactionId, answered);
  EXPECT_TRUE(out.all[0].Succeeded());
  EXPECT_EQ(out.all[1].TransactionId, shorter);
  EXPECT_EQ(out.all[2].TransactionId, longer);
  EXPECT_EQ(out.all[1].Failure, stfTimeout);
  EXPECT_EQ(out.all[2].Failure, stfTimeout);
}

// Over TLS the answers are decrypted straight into the receive buffer and framed where they
// lie: a few exchanges in a row, each on its own connection, all succeed.
TEST(StunClientOutcome, AnswersOverTlsSucceed) {
  test::TestCertificate cert{"localhost"};
  TlsServer server(cert);
  Outcomes out;
  TqelSTUNClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetTransport(stunTCP);
  client.SetHost("localhost");
  client.SetPort(server.port);
  client.GetTCPClient().SetTLS(true);
  client.GetTCPClient().SetConnectTimeout(5000);
  client.GetTCPClient().TLSOptions().SetRootCertFile(cert.CertFile());
  client.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
    std::lock_guard lock(out.m);
    out.all.push_back(o);
  });
  for (std::size_t i = 1; i <= 3; ++i) {
    client.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return out.Count() == i; }, 10000ms));
  }
  std::lock_guard lock(out.m);
  for (const auto& o : out.all) EXPECT_TRUE(o.Succeeded()) << o.Text;
}

// A TCP STUN server on loopback that answers each connection's first request, follows the
// answer with `trailing` bytes, and then ends the connection, up to `connections` times:
// the client's reader then reports the end, always after the answer.
class AnswerThenClose {
 public:
  explicit AnswerThenClose(int connections, std::string trailing = {}) : FTrailing(std::move(trailing)) {
    FListener = test::ListenOnLoopback(8, FPort);
    FThread = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) Serve();
    });
  }
  ~AnswerThenClose() {
    ::shutdown(FListener, SHUT_RDWR);  // ends an accept still waiting
    FThread.join();
    ::close(FListener);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  void Serve() {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(FListener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    TqelBytes request(kStunHeaderSize);
    std::size_t have = 0, want = kStunHeaderSize;
    while (have < want) {
      const auto n = ::recv(fd, request.data() + have, want - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (have == kStunHeaderSize && want == kStunHeaderSize) {
        want += static_cast<std::size_t>(request[2]) << 8 | request[3];
        request.resize(want);
      }
    }
    if (have == want) {
      test::Responder::Request q;
      std::memcpy(q.from.Raw(), &from, len);
      q.from.SizeRef() = len;
      q.message.Read(request);
      auto answer = Reply{}.For(q);
      answer.insert(answer.end(), FTrailing.begin(), FTrailing.end());
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    // The end of the stream comes after the answer, always read after it.
    ::shutdown(fd, SHUT_WR);
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
  }

  std::string FTrailing;
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
};

// What ends one exchange's connection belongs to that exchange alone: queued behind its
// answer, it reached the client after the next exchange had taken its turn, and that
// exchange failed with the error of a connection it never used, or had the connection it
// had just made closed under it. The same for bytes after the answer that cannot start a
// message: a whole header's worth (a framing error) or less (the start of a message that
// the next connection's bytes must not complete).
TEST(StunClientOutcome, AnOldConnectionsErrorDoesNotEndTheNextTcpExchange) {
  const struct {
    TwsNotifyEvent mode;
    std::string trailing;
  } cases[] = {{neAsynchronous, ""}, {neSynchronous, ""}, {neNoSync, ""},
               {neAsynchronous, "not STUN"}, {neSynchronous, "not STUN"}, {neNoSync, "not STUN"},
               {neAsynchronous, "not a STUN message at all"}, {neSynchronous, "not a STUN message at all"},
               {neNoSync, "not a STUN message at all"}};
  for (const auto& [mode, trailing] : cases) {
    SCOPED_TRACE(trailing);
    AnswerThenClose server(3, trailing);
    Outcomes out;
    TqelSTUNClient client;
    client.SetNotifyEvents(mode);
    client.SetTransport(stunTCP);
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetTransactionTimeout(5000);
    client.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
      std::lock_guard lock(out.m);
      out.all.push_back(o);
    });
    for (int i = 0; i < 3; ++i) client.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return out.Count() == 3; }, 15000ms)) << mode;
    std::lock_guard lock(out.m);
    for (std::size_t i = 0; i < out.all.size(); ++i)
      EXPECT_TRUE(out.all[i].Succeeded()) << "mode " << int(mode) << ", exchange " << i << ": " << out.all[i].Text;
  }
}

// A request taken out of the queue by the caller (cleared, deleted, taken) is answered by
// nothing any more: its exchange still ends at its deadline. Over TCP it held the transport,
// and every request after it waited behind it for good.
TEST(StunClientOutcome, ARequestDroppedFromTheQueueStillEndsItsExchange) {
  struct Drop {
    const char* name;
    std::function<void(TqelSTUNRequestsQueue&, const TqelTransactionId&)> drop;
  };
  const Drop drops[] = {
      {"clear", [](TqelSTUNRequestsQueue& q, const TqelTransactionId&) { q.Clear(); }},
      {"delete", [](TqelSTUNRequestsQueue& q, const TqelTransactionId& id) { EXPECT_TRUE(q.DeleteRequest(id)); }},
      {"take", [](TqelSTUNRequestsQueue& q, const TqelTransactionId& id) { EXPECT_NE(q.TakeRequest(id), nullptr); }},
  };
  for (const auto transport : {stunTCP, stunUDP})
    for (const auto& d : drops) {
      SCOPED_TRACE(std::string(d.name) + (transport == stunTCP ? " over TCP" : " over UDP"));
      // Servers that never answer: the TCP listener's backlog completes the connect.
      std::uint16_t tcpPort = 0;
      const int listener = test::ListenOnLoopback(8, tcpPort);
      Responder silent(1, [](Responder&, const Responder::Request&) {});
      Outcomes out;
      TqelSTUNClient client;
      client.SetNotifyEvents(neNoSync);
      client.SetTransport(transport);
      client.SetHost("127.0.0.1");
      client.SetPort(transport == stunTCP ? tcpPort : silent.Port(0));
      client.RetransmissionOptions().SetEnabled(false);
      client.SetTransactionTimeout(200);
      client.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
        std::lock_guard lock(out.m);
        out.all.push_back(o);
      });
      const auto dropped = client.SendRequest();
      ASSERT_TRUE(DrainUntil([&] { return client.GetRequests().Count() == 1 || out.Count() > 0; }));
      ASSERT_EQ(out.Count(), 0u);
      d.drop(client.GetRequests(), dropped);
      const auto next = client.SendRequest();  // over TCP: waits its turn behind the dropped one
      ASSERT_TRUE(DrainUntil([&] { return out.Count() == 2; }, 10000ms));
      {
        std::lock_guard lock(out.m);
        EXPECT_EQ(out.all[0].TransactionId, dropped);
        EXPECT_EQ(out.all[0].Failure, stfTimeout);
        EXPECT_EQ(out.all[1].TransactionId, next);
        EXPECT_EQ(out.all[1].Failure, stfTimeout);
      }
      ::close(listener);
    }
}

// A server bound to an IPv6 literal, and a client aimed at one, with no IPVersion set.
TEST(StunClientOutcome, AnIPv6LiteralNeedsNoIPVersion) {
  if (!IPv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  TqelSTUNServer server;
  auto& b = server.Bindings().Add();
  b.IP = "::1";
  server.SetNotifyEvents(neNoSync);
  server.SetActive(true);
  ASSERT_TRUE(server.Active()) << server.LastStartError();
  Outcomes out;
  TqelSTUNClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetHost("::1");
  client.SetPort(server.Bindings().Items(0).Port);
  client.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
    std::lock_guard lock(out.m);
    out.all.push_back(o);
  });
  client.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return out.Count() == 1; }));
  std::lock_guard lock(out.m);
  ASSERT_TRUE(out.all[0].Succeeded()) << out.all[0].Text;
  EXPECT_EQ(out.all[0].Binding.Address().Family(), Id_IPv6);
  EXPECT_EQ(out.all[0].Binding.Address().IP(), "::1");
  EXPECT_EQ(out.all[0].Binding.IPVersion(), ipV6);
}

}  // namespace
}  // namespace qel
