// The STUN client and server components, end to end over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/stun/qelP2P.h"
#include "stun_test_util.h"
#include "../udp/udp_test_util.h"
#include "../test_wait.h"
#include "../loopback_listener.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

using test::DrainUntil;

// What a client heard.
struct Heard {
  std::mutex m;
  std::vector<std::string> bindings;   // "ip:port"
  std::vector<std::vector<TqelStunMessageAttribute>> kinds;
  std::vector<std::string> errors;     // "code reason"
  std::vector<std::string> exceptions;
  std::size_t Count() {
    std::lock_guard lock(m);
    return bindings.size() + errors.size() + exceptions.size();
  }
};

void Listen(TqelSTUNClient& c, Heard& h) {
  c.SetOnSTUNResponseSuccess([&](TqelSTUNClient_Base*, const TqelSTUN_Message& msg, const TqelSTUN_ResponseBinding& b) {
    std::lock_guard lock(h.m);
    h.bindings.push_back(b.RemoteIP() + ":" + std::to_string(b.RemotePort()));
    std::vector<TqelStunMessageAttribute> k;
    for (const auto& a : msg.Attributes()) k.push_back(a->AttributeType());
    h.kinds.push_back(k);
  });
  c.SetOnSTUNResponseError([&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseError& e) {
    std::lock_guard lock(h.m);
    h.errors.push_back(std::to_string(e.Code()) + " " + e.Reason());
  });
  c.SetOnSTUNException([&](TqelSTUN_Component*, const Exception& e) {
    std::lock_guard lock(h.m);
    h.exceptions.push_back(e.Message());
  });
}

// A server on loopback with `bindings` ports (ephemeral), started.
struct TestServer {
  std::mutex m;
  std::vector<std::string> exceptions;
  TqelSTUNServer s;  // last: destroyed first, so its workers stop before what its handler fills
  explicit TestServer(int bindings = 1, TwsNotifyEvent mode = neNoSync) {
    s.SetNotifyEvents(mode);
    for (int i = 0; i < bindings; ++i) {
      auto& b = s.Bindings().Add();
      b.IP = "127.0.0.1";
      b.Port = 0;
    }
    s.SetOnSTUNException([this](TqelSTUN_Component*, const Exception& e) {
      std::lock_guard lock(m);
      exceptions.push_back(e.Message());
    });
  }
  void Start() {
    s.SetActive(true);
    ASSERT_TRUE(s.Active()) << s.LastStartError();
  }
  int Port(std::size_t i = 0) { return s.Bindings().Items(i).Port; }
  std::vector<std::string> Exceptions() {
    std::lock_guard lock(m);
    return exceptions;
  }
};

void Aim(TqelSTUNClient& c, int port, TwsNotifyEvent mode = neNoSync) {
  c.SetNotifyEvents(mode);
  c.SetHost("127.0.0.1");
  c.SetPort(port);
}

TEST(StunEndToEnd, DefaultBindingReportsTheClientsAddress) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TestServer server;
    server.Start();
    TqelSTUNClient c;
    Heard h;
    Listen(c, h);
    Aim(c, server.Port(), mode);
    c.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; })) << mode;
    std::lock_guard lock(h.m);
    ASSERT_EQ(h.bindings.size(), 1u) << mode;
    EXPECT_EQ(h.bindings[0], "127.0.0.1:" + std::to_string(c.GetUDPClient().LocalPort()));
    EXPECT_EQ(h.kinds[0], (std::vector{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware}));
  }
}

// OTHER-ADDRESS names the socket that honours CHANGE-REQUEST; bindings alone are not that.
TEST(StunEndToEnd, NoOtherAddressWithoutAnAlternateAddress) {
  for (int n : {1, 2, 3}) {
    TestServer server(n);
    server.Start();
    TqelSTUNClient c;
    Heard h;
    Listen(c, h);
    Aim(c, server.Port(0));
    c.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; })) << n;
    const std::vector<TqelStunMessageAttribute> expected{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware};
    std::lock_guard lock(h.m);
    EXPECT_EQ(h.kinds[0], expected) << n;
  }
}

TEST(StunEndToEnd, FingerprintOnBothSides) {
  TestServer server;
  server.s.STUNOptions().SetFingerprint(true);
  server.Start();
  TqelSTUNClient c;
  Heard h;
  Listen(c, h);
  c.STUNOptions().SetFingerprint(true);
  c.STUNOptions().SetSoftware(true);
  Aim(c, server.Port());
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
  std::lock_guard lock(h.m);
  ASSERT_EQ(h.kinds.size(), 1u);
  EXPECT_EQ(h.kinds[0].back(), stmaFingerprint);
}

// A server with long-term credentials and one user.
void LongTerm(TestServer& server, const std::string& password = "secret", int staleSeconds = 600) {
  auto& auth = server.s.STUNOptions().Authentication();
  auth.SetEnabled(true);
  auth.LongTermCredentials().SetEnabled(true);
  auth.LongTermCredentials().SetRealm("Velotrix");
  auth.LongTermCredentials().SetStaleNonce(staleSeconds);
  server.s.SetOnSTUNRequestAuthorization(
      [password](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& user, const std::string&,
                 std::string& pw) {
        if (user == "alice") pw = password;
      });
}

void Credentials(TqelSTUNClient& c, const std::string& password) {
  c.STUNOptions().SetFingerprint(true);
  auto& a = c.STUNOptions().Authentication();
  a.SetCredentials(stauLongTermCredential);
  a.SetUsername("alice");
  a.SetPassword(password);
}

// A long-term server with user alice and a client with her credentials, aimed at it.
// The counters the server's handler fills are members declared before the server, so no
// late datagram during teardown touches a destroyed local.
struct LongTermExchange {
  std::atomic<int> errorsSent{0};
  std::atomic<int> staleSent{0};
  TestServer server;
  Heard h;
  TqelSTUNClient c;  // last: destroyed first, while what its handlers use still exists
  LongTermExchange(const std::string& clientPassword, int staleSeconds = 600) {
    LongTerm(server, "secret", staleSeconds);
    server.s.SetOnSTUNRequestError([this](TqelSTUNServer_Base*, const TqelSTUN_Message&, TqelSTUN_Message& r, bool&) {
      ++errorsSent;
      if (auto* e = r.Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>(); e && e->Code() == 438) ++staleSent;
    });
    server.Start();
    Listen(c, h);
    Credentials(c, clientPassword);
    Aim(c, server.Port());
  }
};

TEST(StunEndToEnd, LongTermChallengeAnsweredThenSuccess) {
  LongTermExchange x("secret");
  x.c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return x.h.Count() == 1; }));
  {
    std::lock_guard lock(x.h.m);
    EXPECT_EQ(x.h.bindings.size(), 1u);  // the 401 was answered by the client itself
    EXPECT_TRUE(x.h.errors.empty());
  }
  x.c.SendRequest();  // the stored realm and nonce go straight away
  ASSERT_TRUE(DrainUntil([&] { return x.h.Count() == 2; }));
  EXPECT_TRUE(x.server.Exceptions().empty());
  EXPECT_EQ(x.errorsSent.load(), 1);  // one challenge in all
}

TEST(StunEndToEnd, WrongPasswordIsRefusedAtOnce) {
  LongTermExchange x("wrong");
  x.c.RetransmissionOptions().SetEnabled(false);
  x.c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return x.h.Count() == 1 && !x.server.Exceptions().empty(); }));
  EXPECT_EQ(x.server.Exceptions()[0], "Invalid Message Integrity");
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(x.h.m);
  // The challenge is answered once; the 401 to those credentials is reported, not answered.
  EXPECT_EQ(x.h.errors, std::vector<std::string>{"401 Unauthorized"});
  EXPECT_EQ(x.errorsSent.load(), 2);
}

TEST(StunEndToEnd, StaleNonceGets438AndTheRetrySucceeds) {
  LongTermExchange x("secret", 1);
  std::atomic<std::uint64_t> now{TickCountMS()};
  x.server.s.GetNonces().SetClock([&now] { return now.load(); });
  x.c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return x.h.Count() == 1; }));
  now += 1100;  // the nonce's lifetime passes
  x.c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return x.h.Count() == 2; }));
  EXPECT_EQ(x.staleSent.load(), 1);
  std::lock_guard lock(x.h.m);
  EXPECT_EQ(x.h.bindings.size(), 2u);
}

TEST(StunEndToEnd, ChallengeLoopIsBounded) {
  LongTermExchange x("secret", 0);  // every nonce is stale at once: the server always challenges
  x.c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return x.h.Count() == 1; }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(x.h.m);
  ASSERT_EQ(x.h.errors.size(), 1u);
  EXPECT_EQ(x.h.errors[0], "438 Stale Nonce");
  EXPECT_EQ(x.errorsSent.load(), TqelSTUNClient_Base::kMaxConsecutiveChallenges + 1);
}

TEST(StunEndToEnd, AlternateServerRedirects) {
  TestServer second;
  second.Start();
  TestServer first;
  auto& alt = first.s.STUNOptions().BindingAttributes().AlternateServer();
  alt.SetEnabled(true);
  alt.SetIPAddress("127.0.0.1");
  alt.SetPort(static_cast<std::uint16_t>(second.Port()));
  alt.SetDomain("stun.example.org");
  first.Start();
  TqelSTUNClient c;
  Heard h;
  Listen(c, h);
  Aim(c, first.Port());
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
  std::lock_guard lock(h.m);
  ASSERT_EQ(h.bindings.size(), 1u);
  EXPECT_EQ(c.Port(), first.Port());  // the redirect was for this exchange only
}

TEST(StunEndToEnd, AcceptFalseSuppressesAndAddedAttributesAreSent) {
  TestServer server;
  server.Start();
  std::atomic<bool> accept{false};
  std::atomic<int> asked{0};
  server.s.SetOnSTUNRequestSuccess([&](TqelSTUNServer_Base*, const TqelSTUN_Message&, TqelSTUN_Message& r, bool& a) {
    a = accept.load();
    r.Attributes().Add<TqelSTUN_Attribute_Alternate_Domain>().SetDomain("added");
    ++asked;
  });
  TqelSTUNClient c;
  Heard h;
  Listen(c, h);
  std::mutex m;
  std::vector<TqelTransactionId> answered;
  c.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
    std::lock_guard lock(m);
    if (o.Succeeded()) answered.push_back(o.TransactionId);
  });
  c.RetransmissionOptions().SetEnabled(false);
  Aim(c, server.Port());
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return asked.load() == 1; }));  // suppressed by now
  accept = true;
  const auto second = c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] {
    std::lock_guard lock(m);
    return !answered.empty();
  }));
  {
    // An answer to the first, had it been sent, would have come before this one.
    std::lock_guard lock(m);
    EXPECT_EQ(answered[0], second);
  }
  ASSERT_EQ(h.Count(), 1u);
  std::lock_guard lock(h.m);
  EXPECT_EQ(h.kinds[0].back(), stmaAlternate_Domain);
}

TEST(StunEndToEnd, RetransmissionGetsThroughAServerThatDropsTwo) {
  TestServer server;
  std::atomic<int> seen{0};
  server.s.SetOnSTUNRequestSuccess([&](TqelSTUNServer_Base*, const TqelSTUN_Message&, TqelSTUN_Message&, bool& a) {
    a = ++seen > 2;
  });
  server.Start();
  TqelSTUNClient c;
  Heard h;
  Listen(c, h);
  c.RetransmissionOptions().SetRTO(100);
  Aim(c, server.Port());
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }, 5000ms));
  EXPECT_EQ(seen.load(), 3);
  // The resends stopped: the request left the scheduler with its answer.
  EXPECT_TRUE(DrainUntil([&] { return c.GetUDPClient().GetRetransmissions().Count() == 0; }));
  EXPECT_EQ(h.Count(), 1u);  // reported once
}

// What the traffic events of both components saw, in order.
struct Traffic {
  std::mutex m;
  std::vector<TqelSTUNTraffic> seen;
  std::vector<TqelBytes> bytes;
  void Attach(TqelSTUN_Component& c) {
    c.SetOnSTUNTraffic([this](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
      std::lock_guard lock(m);
      seen.push_back(t);
      seen.back().Bytes = {};  // the span dies with the call; keep a copy
      bytes.emplace_back(t.Bytes.begin(), t.Bytes.end());
    });
  }
  std::string Directions() {
    std::lock_guard lock(m);
    std::string out;
    for (const auto& t : seen) out += t.Direction == sttSent ? 'S' : 'R';
    return out;
  }
};

TEST(StunEndToEnd, TrafficEventsSeeEveryDatagramResendsIncluded) {
  TestServer server;
  std::atomic<int> seen{0};
  server.s.SetOnSTUNRequestSuccess([&](TqelSTUNServer_Base*, const TqelSTUN_Message&, TqelSTUN_Message&, bool& a) {
    a = ++seen > 2;  // the first two go unanswered
  });
  Traffic serverSaw, clientSaw;
  serverSaw.Attach(server.s);
  server.Start();
  TqelSTUNClient c;
  Heard h;
  Listen(c, h);
  clientSaw.Attach(c);
  c.RetransmissionOptions().SetRTO(100);
  Aim(c, server.Port());
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1 && clientSaw.Directions().size() == 4; }, 5000ms));
  EXPECT_EQ(clientSaw.Directions(), "SSSR");
  EXPECT_EQ(serverSaw.Directions(), "RRRS");
  std::lock_guard lockC(clientSaw.m);
  std::lock_guard lockS(serverSaw.m);
  // The resends are the request's very bytes; what the server sent is what the client got.
  EXPECT_EQ(clientSaw.bytes[1], clientSaw.bytes[0]);
  EXPECT_EQ(clientSaw.bytes[2], clientSaw.bytes[0]);
  EXPECT_EQ(serverSaw.bytes[0], clientSaw.bytes[0]);
  EXPECT_EQ(clientSaw.bytes[3], serverSaw.bytes[3]);
  const int clientPort = c.GetUDPClient().LocalPort();
  const auto& request = clientSaw.seen[0];
  EXPECT_EQ(request.PeerIP, "127.0.0.1");
  EXPECT_EQ(request.PeerPort, server.Port());
  EXPECT_EQ(request.LocalPort, clientPort);
  EXPECT_EQ(request.Transport, stunUDP);
  const auto& received = serverSaw.seen[0];
  EXPECT_EQ(received.PeerIP, "127.0.0.1");
  EXPECT_EQ(received.PeerPort, clientPort);
  EXPECT_EQ(received.LocalIP, "127.0.0.1");
  EXPECT_EQ(received.LocalPort, server.Port());
  EXPECT_EQ(serverSaw.seen[3].PeerPort, clientPort);
}

// Short-term credentials both ways: the client signs with the password itself (and, when
// asked, MESSAGE-INTEGRITY-SHA256 under it too), the server looks the password up, and the
// sealed success verifies under the key the request was signed with.
TEST(StunEndToEnd, ShortTermCredentialsBothWays) {
  struct Case {
    const char* password;
    bool sha256;
    const char* heard;
  } cases[] = {{"secret", false, "success"}, {"secret", true, "success"}, {"wrong", false, "401 Unauthorized"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.password) + (c.sha256 ? " with SHA-256" : ""));
    std::atomic<int> sealedWith{stmaMapped_None};
    TestServer server;
    auto& auth = server.s.STUNOptions().Authentication();
    auth.SetEnabled(true);
    auth.ShortTermCredentials().SetEnabled(true);
    server.s.SetOnSTUNRequestAuthorization([](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& user,
                                              const std::string& realm, std::string& pw) {
      if (user == "ufragA:ufragB" && realm.empty()) pw = "secret";
    });
    server.s.SetOnSTUNRequestSuccess([&](TqelSTUNServer_Base*, const TqelSTUN_Message& request, TqelSTUN_Message&, bool&) {
      sealedWith = request.Attributes().GetAttribute(stmaMesssage_Integrity_SHA256) ? stmaMesssage_Integrity_SHA256
                                                                                    : stmaMesssage_Integrity;
    });
    server.Start();
    Heard h;
    TqelSTUNClient cl;
    Listen(cl, h);
    cl.STUNOptions().SetFingerprint(true);
    auto& a = cl.STUNOptions().Authentication();
    a.SetCredentials(stauShortTermCredential);
    a.SetUsername("ufragA:ufragB");
    a.SetPassword(c.password);
    a.SetMessageIntegritySHA256(c.sha256);
    cl.RetransmissionOptions().SetEnabled(false);
    Aim(cl, server.Port());
    cl.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
    std::lock_guard lock(h.m);
    if (std::string(c.heard) == "success") {
      ASSERT_EQ(h.bindings.size(), 1u);
      EXPECT_EQ(sealedWith.load(), c.sha256 ? stmaMesssage_Integrity_SHA256 : stmaMesssage_Integrity);
      const auto& kinds = h.kinds[0];
      ASSERT_GE(kinds.size(), 2u);
      EXPECT_EQ(kinds[kinds.size() - 2], sealedWith.load());  // sealed, then FINGERPRINT
      EXPECT_EQ(kinds.back(), stmaFingerprint);
      EXPECT_TRUE(server.Exceptions().empty());
    } else {
      EXPECT_EQ(h.errors, std::vector<std::string>{c.heard});
    }
  }
}

// Raw datagrams against the server: the error rows of its table.
struct Raw {
  test::Peer peer;
  std::unique_ptr<TqelSTUN_Message> Ask(int port, const TqelBytes& request) {
    peer.SendTo(static_cast<std::uint16_t>(port), request);
    auto got = peer.Receive(2000);
    auto m = std::make_unique<TqelSTUN_Message>();
    if (got) m->Read(*got);
    return m;
  }
};

TqelBytes Request(std::uint16_t type, const std::vector<TqelSTUN_AttributePtr>& = {}) {
  TqelSTUN_Message m;
  m.Header().SetMagicCookie(kStunMagicCookie);
  m.Header().SetTransactionId(test::TxId("abcdefghijkl"));
  auto bytes = m.Write();
  PutWord(type, bytes, 0);
  return bytes;
}

std::uint16_t CodeOf(const std::unique_ptr<TqelSTUN_Message>& m) {
  auto* e = m->Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>();
  return e ? e->Code() : 0;
}

TEST(StunServerRows, ErrorAnswers) {
  TestServer server;
  server.Start();
  Raw raw;
  // A method other than Binding: no answer, no exception, a count. (Had it been answered,
  // that answer would come before the next one: one worker answers in order.)
  raw.peer.SendTo(static_cast<std::uint16_t>(server.Port()), Request(0x0002));
  EXPECT_TRUE(DrainUntil([&] { return server.s.Counters().UnservedMethodDrops.load() == 1; }));
  // Integrity without the USERNAME its check needs: a server that requires no credentials
  // answers it as any request; one that requires them says 400, then "Invalid Message
  // Integrity".
  auto noUser = Request(0x0001);
  for (auto b : test::FromHex("0008 0014 0000000000000000000000000000000000000000")) noUser.push_back(b);
  PutWord(24, noUser, 2);
  auto plain = raw.Ask(server.Port(), noUser);
  EXPECT_EQ(plain->Header().MessageType(), 0x0101);  // a Binding success, the first answer
  EXPECT_EQ(plain->Attributes().GetAttribute(stmaMesssage_Integrity), nullptr);
  EXPECT_TRUE(server.Exceptions().empty());
  // An RFC 3489 request (no cookie) gets MAPPED-ADDRESS.
  auto old = Request(0x0001);
  PutWord(0x1234, old, 4);
  auto answer = raw.Ask(server.Port(), old);
  EXPECT_NE(answer->Attributes().GetAttribute(stmaMapped_Address), nullptr);
  EXPECT_EQ(answer->Attributes().GetAttribute(stmaXOR_Mapped_Address), nullptr);
  EXPECT_EQ(answer->Header().MagicCookie(), ReadCardinal(old, 4));
  server.s.SetActive(false);
  server.s.STUNOptions().Authentication().SetEnabled(true);
  server.s.STUNOptions().Authentication().LongTermCredentials().SetEnabled(true);
  server.s.SetActive(true);
  EXPECT_EQ(CodeOf(raw.Ask(server.Port(), noUser)), 400);
  EXPECT_TRUE(DrainUntil([&] { return !server.Exceptions().empty() && server.Exceptions().back() == "Invalid Message Integrity"; }));
}

TEST(StunServerRows, AuthenticationAnswers) {
  TestServer server;
  server.s.STUNOptions().Authentication().SetEnabled(true);
  server.Start();
  Raw raw;
  EXPECT_EQ(CodeOf(raw.Ask(server.Port(), Request(0x0001))), 401);  // long-term off
  // PASSWORD-ALGORITHM: 420 with UNKNOWN-ATTRIBUTES.
  auto withAlgo = Request(0x0001);
  for (auto b : test::FromHex("001d 0004 00010000")) withAlgo.push_back(b);
  PutWord(8, withAlgo, 2);
  auto r = raw.Ask(server.Port(), withAlgo);
  EXPECT_EQ(CodeOf(r), 420);
  ASSERT_NE(r->Attributes().Get<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES>(), nullptr);
  // Long-term on (options are set while a server is stopped): 401 with NONCE and REALM.
  server.s.SetActive(false);
  server.s.STUNOptions().Authentication().LongTermCredentials().SetEnabled(true);
  server.s.SetActive(true);
  auto challenge = raw.Ask(server.Port(), Request(0x0001));
  EXPECT_EQ(CodeOf(challenge), 401);
  EXPECT_NE(challenge->Attributes().GetAttribute(stmaNonce), nullptr);
  ASSERT_NE(challenge->Attributes().Get<TqelSTUN_Attribute_REALM>(), nullptr);
  EXPECT_EQ(challenge->Attributes().Get<TqelSTUN_Attribute_REALM>()->Realm(), "Velotrix");
}

TEST(StunServerRows, MalformedFloodNeverStopsTheServer) {
  TestServer server;
  server.s.STUNOptions().Authentication().SetEnabled(true);
  server.s.STUNOptions().Authentication().LongTermCredentials().SetEnabled(true);
  server.Start();
  Raw raw;
  std::mt19937 rng(20261215);  // a fixed seed: the same round every run
  const auto seed = Request(0x0001);
  for (int i = 0; i < 3000; ++i) {
    TqelBytes d = seed;
    d.resize(20 + rng() % 80);
    for (std::size_t k = 0; k < d.size(); ++k)
      if (rng() % 4 == 0) d[k] = static_cast<std::uint8_t>(rng());
    raw.peer.SendTo(static_cast<std::uint16_t>(server.Port()), d);
  }
  while (raw.peer.Receive(200)) {
  }
  EXPECT_EQ(CodeOf(raw.Ask(server.Port(), Request(0x0001))), 401);  // still answering
  EXPECT_LE(server.s.GetNonces().NonceCount(), TqelSTUNNoncesQueue::kMaxNonces);
}

TEST(StunNonces, StoreIsBoundedAndStaleIsNeverValid) {
  TqelSTUNNoncesQueue q;
  q.SetStaleNonce(600);
  std::string first;
  for (std::size_t i = 0; i < TqelSTUNNoncesQueue::kMaxNonces + 10; ++i) {
    auto n = q.AddNonce("r");
    if (i == 0) first = n;
  }
  EXPECT_EQ(q.NonceCount(), TqelSTUNNoncesQueue::kMaxNonces);
  EXPECT_EQ(q.GetNonceState(first), stnsNonceUnknown);  // the oldest went
  q.SetStaleNonce(0);
  const auto stale = q.AddNonce("r");
  EXPECT_EQ(q.GetNonceState(stale), stnsNonceStaled);
  EXPECT_EQ(q.GetNonceState(stale), stnsNonceUnknown);
  q.SetStaleNonce(600);
  const auto valid = q.AddNonce("r");
  EXPECT_EQ(q.GetNonceState(valid), stnsNonceValid);
  EXPECT_EQ(q.GetNonceState(valid), stnsNonceValid);  // presented again: still valid
  std::string lower = valid;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(q.GetNonceState(lower), stnsNonceUnknown);
}

// Every field of the server's and the client's option trees, set away from its default,
// survives Assign; the sub-objects are copied into, never replaced or shared.
TEST(StunOptions, AssignCopiesEveryFieldOfBothTrees) {
  TqelSTUNServer_Options a, b;
  a.SetFingerprint(true), a.SetSoftware(false);
  auto& auth = a.Authentication();
  auth.SetEnabled(true);
  auth.LongTermCredentials().SetEnabled(true);
  auth.LongTermCredentials().SetRealm("r");
  auth.LongTermCredentials().SetStaleNonce(30);
  auth.ShortTermCredentials().SetEnabled(true);
  auto& ba = a.BindingAttributes();
  ba.SetOtherAddress(false), ba.SetResponseOrigin(false), ba.SetSourceAddress(false);
  auto& alt = ba.AlternateServer();
  alt.SetDomain("d"), alt.SetEnabled(true), alt.SetFamily(ipV6), alt.SetIPAddress("::1"), alt.SetPort(5349);
  a.AlternateAddress().SetIPAddress("127.0.0.2"), a.AlternateAddress().SetPort(3479);
  const auto* altBefore = &b.BindingAttributes().AlternateServer();
  b.Assign(a);
  EXPECT_EQ(&b.BindingAttributes().AlternateServer(), altBefore);
  EXPECT_TRUE(b.Fingerprint());
  EXPECT_FALSE(b.Software());
  const auto& bauth = b.Authentication();
  EXPECT_TRUE(bauth.Enabled());
  EXPECT_TRUE(bauth.LongTermCredentials().Enabled());
  EXPECT_EQ(bauth.LongTermCredentials().Realm(), "r");
  EXPECT_EQ(bauth.LongTermCredentials().StaleNonce(), 30);
  EXPECT_TRUE(bauth.ShortTermCredentials().Enabled());
  const auto& bba = b.BindingAttributes();
  EXPECT_FALSE(bba.OtherAddress());
  EXPECT_FALSE(bba.ResponseOrigin());
  EXPECT_FALSE(bba.SourceAddress());
  const auto& balt = bba.AlternateServer();
  EXPECT_EQ(balt.Domain(), "d");
  EXPECT_TRUE(balt.Enabled());
  EXPECT_EQ(balt.Family(), ipV6);
  EXPECT_EQ(balt.IPAddress(), "::1");
  EXPECT_EQ(balt.Port(), 5349);
  EXPECT_EQ(b.AlternateAddress().IPAddress(), "127.0.0.2");
  EXPECT_EQ(b.AlternateAddress().Port(), 3479);
  alt.SetDomain("changed");
  EXPECT_EQ(balt.Domain(), "d");

  TqelSTUNClient_Options c, d;
  c.SetFingerprint(true), c.SetSoftware(true);
  c.Authentication().SetCredentials(stauLongTermCredential);
  c.Authentication().SetPassword("p");
  c.Authentication().SetUsername("u");
  c.Authentication().SetMessageIntegritySHA256(true);
  d.Assign(c);
  EXPECT_TRUE(d.Fingerprint());
  EXPECT_TRUE(d.Software());
  EXPECT_EQ(d.Authentication().Credentials(), stauLongTermCredential);
  EXPECT_EQ(d.Authentication().Password() + d.Authentication().Username(), "pu");
  EXPECT_TRUE(d.Authentication().MessageIntegritySHA256());
}

TEST(StunOptions, ServerTreeAssignAndDefaults) {
  TqelSTUNServer_Options a, b;
  EXPECT_TRUE(a.Software());
  EXPECT_TRUE(a.BindingAttributes().OtherAddress());
  EXPECT_EQ(a.Authentication().LongTermCredentials().Realm(), "Velotrix");
  EXPECT_EQ(a.Authentication().LongTermCredentials().StaleNonce(), 600);
  EXPECT_EQ(a.BindingAttributes().AlternateServer().Port(), 3478);
  a.Authentication().LongTermCredentials().SetRealm("other");
  a.BindingAttributes().AlternateServer().SetDomain("d");
  b.Assign(a);
  a.Authentication().LongTermCredentials().SetRealm("changed");
  EXPECT_EQ(b.Authentication().LongTermCredentials().Realm(), "other");
  EXPECT_EQ(b.BindingAttributes().AlternateServer().Domain(), "d");
  TqelSTUNClient_Options client;
  client.SetFingerprint(true);
  b.Assign(client);  // only Fingerprint and Software change
  EXPECT_TRUE(b.Fingerprint());
  EXPECT_FALSE(b.Software());
  EXPECT_EQ(b.Authentication().LongTermCredentials().Realm(), "other");
  TqelSTUNClient_Options c2;
  EXPECT_FALSE(c2.Software());
  TqelSTUNPRetransmissionClient_Options r;
  EXPECT_TRUE(r.Enabled());
}

// A minimal TCP STUN responder: answers each request with a success response, optionally
// split over two writes or two responses in one, or with a 300 to another port.
class TcpResponder {
 public:
  // Stream: after the answer, Binding indications without pause until the client leaves.
  enum Mode { Whole, Split, Double, Stream, Redirect };
  explicit TcpResponder(Mode mode, int alternatePort = 0) : FMode(mode), FAlternatePort(alternatePort) {
    FListen = test::ListenOnLoopback(4, FPort);
    FThread = std::thread([this] { Loop(); });
  }
  ~TcpResponder() {
    FStop = true;
    FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }

 private:
  TqelBytes Response(const TqelBytes& request) const {
    TqelSTUN_Message m;
    if (FMode == Redirect) {
      m.Header().SetMessageType_Class(stmcResponseError);
      m.Header().SetMessageType_Method(stmmBinding);
      m.Header().SetMagicCookie(kStunMagicCookie);
      m.Header().SetTransactionId(ByteSpan(request).subspan(8, 12));
      auto& e = m.Attributes().Add<TqelSTUN_Attribute_ERROR_CODE>();
      e.SetCode(300);
      e.SetReason("Try Alternate");
      auto& a = m.Attributes().Add<TqelSTUN_Attribute_ALTERNATE_SERVER>();
      a.SetFamily(1);
      a.SetAddress("127.0.0.1");
      a.SetPort(static_cast<std::uint16_t>(FAlternatePort));
      return m.Write();
    }
    m.Header().SetMessageType_Class(stmcResponseSuccess);
    m.Header().SetMessageType_Method(stmmBinding);
    m.Header().SetMagicCookie(kStunMagicCookie);
    m.Header().SetTransactionId(ByteSpan(request).subspan(8, 12));
    auto& x = m.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    x.SetTransactionId(m.Header().TransactionId());
    x.SetFamily(1);
    x.SetAddress("192.0.2.7");
    x.SetPort(4242);
    return m.Write();
  }
  void Loop() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      TqelBytes req(20);
      std::size_t got = 0;
      while (got < 20) {
        const ssize_t n = ::recv(fd, req.data() + got, 20 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == 20) {
        const TqelBytes resp = Response(req);
        if (FMode == Split) {
          ::send(fd, resp.data(), 7, MSG_NOSIGNAL);
          std::this_thread::sleep_for(30ms);
          ::send(fd, resp.data() + 7, resp.size() - 7, MSG_NOSIGNAL);
        } else if (FMode == Double) {
          TqelBytes two = resp;
          two.insert(two.end(), resp.begin(), resp.end());  // the second is a duplicate: ignored
          ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
        } else {
          ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
        }
        if (FMode == Stream) {
          TqelBytes indication = resp;
          PutWord(0x0011, indication, 0);  // a Binding indication
          timeval tv{2, 0};              // bounded: a client that stops reading ends it
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          for (int i = 0; i < 20000 && !FStop; ++i)
            if (::send(fd, indication.data(), indication.size(), MSG_NOSIGNAL) <= 0) break;
        }
      }
      if (FMode != Stream) std::this_thread::sleep_for(100ms);
      ::close(fd);
    }
  }
  Mode FMode;
  int FAlternatePort;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST(StunEndToEnd, TcpResponsesAreReassembled) {
  for (auto mode : {TcpResponder::Whole, TcpResponder::Split, TcpResponder::Double}) {
    TcpResponder responder(mode);
    TqelSTUNClient c;
    Heard h;
    Listen(c, h);
    c.SetTransport(stunTCP);
    Aim(c, responder.Port());
    c.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return h.Count() >= 1; })) << mode;
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(h.m);
    ASSERT_EQ(h.bindings.size(), 1u) << mode;
    EXPECT_EQ(h.bindings[0], "192.0.2.7:4242");
    EXPECT_TRUE(h.exceptions.empty()) << mode << (h.exceptions.empty() ? "" : h.exceptions[0]);
  }
}

// The client disconnects from inside its response handler (it ends every TCP exchange
// so) while its reader is still delivering what the server streams after the answer. With
// a lock held across the handler, or a disconnect that joins the reader from inside the
// handler it waits on, this hung; runs of every mode, each bounded.
TEST(StunEndToEnd, TcpDisconnectWhileTheServerStreamsNeverHangs) {
  // A hang blocks the main thread inside a handler, out of any wait's reach: a guard
  // thread ends the process with a message instead.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread guard([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 120s, [&] { return finished; })) {
      std::fprintf(stderr, "hung: the client never came back from a disconnect\n");
      std::_Exit(1);
    }
  });
  TcpResponder responder(TcpResponder::Stream);
  for (auto mode : {neAsynchronous, neSynchronous, neNoSync}) {
    for (int run = 0; run < 10; ++run) {
      Heard h;  // before the client, which may still be delivering as it goes
      TqelSTUNClient c;
      Listen(c, h);
      c.SetTransport(stunTCP);
      Aim(c, responder.Port(), mode);
      c.SendRequest();
      ASSERT_TRUE(DrainUntil([&] { return h.Count() >= 1; }, 20s)) << mode << " run " << run;
      std::lock_guard lock(h.m);
      EXPECT_EQ(h.bindings.size(), 1u) << mode;
    }  // destroying the client ends its reader too, mid-stream
  }
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  guard.join();
}

// The port a started server listens on with TCP.
std::uint16_t TcpPort(TestServer& server) {
  for (const auto& l : server.s.UDPServer().StreamListeners()) return l.Port;
  return 0;
}

// A request sent from the main thread while the exchange thread answers another exchange's
// challenge on its open connection: the answer to the challenge goes to the server that
// asked for it, the new request to its own server, and both end in success.
TEST(StunEndToEnd, TcpRequestSentWhileAChallengeIsAnsweredReachesItsOwnServer) {
  TestServer challenging;
  challenging.s.Bindings().Items(0).TCP = true;
  LongTerm(challenging);
  challenging.Start();
  TestServer other;  // the same user, a nonce store of its own
  other.s.Bindings().Items(0).TCP = true;
  LongTerm(other);
  other.Start();
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    TqelSTUNClient c;  // a new client each round: each one is challenged once
    c.SetTransport(stunTCP);
    Aim(c, TcpPort(challenging), i % 2 == 0 ? neNoSync : neAsynchronous);
    c.SetTransactionTimeout(3000);
    Credentials(c, "secret");
    std::atomic<int> fromChallenging{0};
    c.SetOnSTUNTraffic([&](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
      if (t.Direction == sttReceived && t.PeerPort == TcpPort(challenging)) ++fromChallenging;
    });
    std::mutex m;
    std::vector<TqelSTUNOutcome> outcomes;
    c.SetOnSTUNOutcome([&](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
      std::lock_guard lock(m);
      outcomes.push_back(o);
    });
    const auto challenged = c.SendRequest();
    // The challenge has arrived: the exchange thread answers it on the open connection now.
    ASSERT_TRUE(DrainUntil([&] { return fromChallenging.load() >= 1; }));
    c.SetPort(TcpPort(other));
    const auto plain = c.SendRequest();
    ASSERT_TRUE(DrainUntil([&] {
      std::lock_guard lock(m);
      return outcomes.size() == 2;
    }, 10000ms));
    std::lock_guard lock(m);
    for (const auto& o : outcomes) {
      EXPECT_TRUE(o.TransactionId == challenged || o.TransactionId == plain);
      EXPECT_EQ(o.Kind, stokSuccess) << o.Text << " " << o.Error.Code() << " " << o.Error.Reason();
    }
  }
  // Each round, each request twice at its own server: the first without credentials, the
  // second with the first server's nonce, which the other server does not know; then
  // answered with the nonce each server gave.
  EXPECT_EQ(challenging.s.Counters().Requests.load(), std::uint64_t{2 * kRounds});
  EXPECT_EQ(other.s.Counters().Requests.load(), std::uint64_t{2 * kRounds});
}

// Over TCP a redirect closes the connection and opens one to the alternate server.
TEST(StunEndToEnd, TcpRedirectGoesToTheAlternate) {
  for (auto mode : {neNoSync, neAsynchronous}) {
    TcpResponder second(TcpResponder::Whole);
    TcpResponder first(TcpResponder::Redirect, second.Port());
    TqelSTUNClient c;
    Heard h;
    Listen(c, h);
    c.SetTransport(stunTCP);
    Aim(c, first.Port(), mode);
    c.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return h.Count() >= 1; })) << mode;
    std::lock_guard lock(h.m);
    ASSERT_EQ(h.bindings.size(), 1u) << mode << (h.exceptions.empty() ? "" : h.exceptions[0]);
    EXPECT_EQ(h.bindings[0], "192.0.2.7:4242");
    EXPECT_EQ(c.Port(), first.Port());
  }
}

TEST(StunEndToEnd, IPv6OnLoopback) {
  if (!IPv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  TqelSTUNServer s;
  auto& b = s.Bindings().Add();
  b.IP = "::1";
  b.Port = 0;
  b.IPVersion = Id_IPv6;
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  TqelSTUNClient c;
  Heard h;
  Listen(c, h);
  c.SetNotifyEvents(neNoSync);
  c.SetIPVersion(Id_IPv6);
  c.SetHost("::1");
  c.SetPort(s.Bindings().Items(0).Port);
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
  std::lock_guard lock(h.m);
  ASSERT_EQ(h.bindings.size(), 1u) << (h.exceptions.empty() ? "" : h.exceptions[0]);
  EXPECT_EQ(h.bindings[0].rfind("0:0:0:0:0:0:0:1:", 0), 0u) << h.bindings[0];
}

// The answer tells the client the address it sent to (RESPONSE-ORIGIN, SOURCE-ADDRESS) and
// the address it was seen from (XOR-MAPPED-ADDRESS), also on a wildcard binding, where the
// server learns the first from the kernel, and it comes from that very address.
TEST(StunServerOrigin, ResponseOriginIsTheAddressTheRequestWasSentTo) {
  struct Case {
    const char* bind;
    const char* sendTo;
    TIdIPVersion family;
  };
  for (const Case& c : {Case{"0.0.0.0", "127.0.0.2", Id_IPv4}, Case{"0.0.0.0", "127.0.0.1", Id_IPv4},
                        Case{"127.0.0.2", "127.0.0.2", Id_IPv4}, Case{"::", "::1", Id_IPv6}}) {
    if (c.family == Id_IPv6 && !IPv6Available()) continue;
    SCOPED_TRACE(std::string(c.bind) + " reached at " + c.sendTo);
    TqelSTUNServer s;
    auto& b = s.Bindings().Add();
    b.IP = c.bind;
    b.Port = 0;
    b.IPVersion = c.family;
    s.SetActive(true);
    ASSERT_TRUE(s.Active()) << s.LastStartError();
    const auto port = s.Bindings().Items(0).Port;
    test::ConnectedPeer peer(c.sendTo, port, c.family);
    peer.Send(Request(0x0001));
    auto got = peer.Receive();
    ASSERT_TRUE(got) << "no answer from the address the request was sent to";
    TqelSTUN_Message m;
    m.Read(*got);
    const std::uint16_t family = c.family == Id_IPv6 ? 2 : 1;
    // An address attribute as a socket address (its text parsed back), for comparing.
    auto address = [&](const TqelSTUN_Attribute* a) {
      EXPECT_TRUE(a);
      if (!a) return std::string("none");
      EXPECT_EQ(a->Family(), family);
      const SocketAddress s = ResolveAddress(a->Address(), a->Port(), c.family);
      return s.IP() + " " + std::to_string(s.Port());
    };
    const SocketAddress sentTo = ResolveAddress(c.sendTo, port, c.family);
    const std::string expected = sentTo.IP() + " " + std::to_string(port);
    EXPECT_EQ(address(m.Attributes().Get<TqelSTUN_Attribute_RESPONSE_ORIGIN>()), expected);
    EXPECT_EQ(address(m.Attributes().Get<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>()),
              peer.Local().IP() + " " + std::to_string(peer.Local().Port()));
  }
}

}  // namespace
}  // namespace qel
