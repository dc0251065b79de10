// The STUN client against handcrafted responders on loopback: redirects, what it drops,
// the integrity it asks of responses, its transaction ids.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "velotrix/stun/qelP2P.h"
#include "stun_responder.h"
#include "stun_test_util.h"
#include "../udp/udp_test_util.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::DrainUntil;

using test::Authenticated;
using test::kAliceKey;
using test::Reply;
using test::Responder;

// What a client heard, in order.
struct Heard {
  std::mutex m;
  std::vector<std::string> events;  // "binding ip:port", "error code", "exception text"
  std::vector<std::string> debug;
  std::size_t Count() {
    std::lock_guard lock(m);
    return events.size();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(m);
    return events;
  }
};

// A client aimed at port on loopback, reporting to h, events on its transport's thread.
void Aim(TqelSTUNClient& c, Heard& h, std::uint16_t port) {
  c.SetNotifyEvents(neNoSync);
  c.SetHost("127.0.0.1");
  c.SetPort(port);
  c.RetransmissionOptions().SetRTO(2000);  // no resend unless a test waits for one
  c.SetOnSTUNResponseSuccess([&h](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseBinding& b) {
    std::lock_guard lock(h.m);
    h.events.push_back("binding " + b.RemoteIP() + ":" + std::to_string(b.RemotePort()));
  });
  c.SetOnSTUNResponseError([&h](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseError& e) {
    std::lock_guard lock(h.m);
    h.events.push_back("error " + std::to_string(e.Code()));
  });
  c.SetOnSTUNException([&h](TqelSTUN_Component*, const Exception& e) {
    std::lock_guard lock(h.m);
    h.events.push_back("exception " + e.Message());
  });
  c.SetOnSTUNDebug([&h](TqelSTUNClient_Base*, const std::string& text) {
    std::lock_guard lock(h.m);
    h.debug.push_back(text);
  });
}

void LongTerm(TqelSTUNClient& c) {
  c.STUNOptions().SetFingerprint(true);
  auto& a = c.STUNOptions().Authentication();
  a.SetCredentials(stauLongTermCredential);
  a.SetUsername("alice");
  a.SetPassword("secret");
}

// Redirects that would never end, and one that ends in a chain too long: each ends with
// the 300 (or the last challenge) reported, in a handful of datagrams, the configured
// server unchanged.
// The component's log settings reach both transports, a later change of name too; the
// name of an open TCP log stays until it is closed.
TEST(StunClientLog, SettingsReachTheTransportsWhenChanged) {
  TqelSTUNClient c;
  const std::string a = ::testing::TempDir() + "stun_client_a.log";
  const std::string b = ::testing::TempDir() + "stun_client_b.log";
  c.LogFile().SetFileName(a);
  EXPECT_EQ(c.GetUDPClient().LogFile().FileName(), a);
  EXPECT_EQ(c.GetTCPClient().LogFile().FileName(), a);
  c.LogFile().SetEnabled(true);
  EXPECT_TRUE(c.GetUDPClient().LogFile().Enabled());
  EXPECT_TRUE(c.GetTCPClient().LogFile().Enabled());
  c.LogFile().SetFileName(b);
  EXPECT_EQ(c.GetUDPClient().LogFile().FileName(), b);
  EXPECT_EQ(c.GetTCPClient().LogFile().FileName(), a);
  c.LogFile().SetEnabled(false);
  EXPECT_FALSE(c.GetUDPClient().LogFile().Enabled());
  EXPECT_EQ(c.GetTCPClient().LogFile().FileName(), b);
  TqelSTUNLogFile other;
  other.SetFileName(a);
  c.SetLogFile(other);  // copied in whole: the name counts as changed
  EXPECT_EQ(c.GetUDPClient().LogFile().FileName(), a);
  EXPECT_EQ(c.GetTCPClient().LogFile().FileName(), a);
}

TEST(StunClientRedirects, LoopsAndChainsEndInAnError) {
  struct Case {
    const char* name;
    std::size_t servers;
    bool longTerm;
    std::function<std::size_t(std::size_t)> next;  // where server i redirects to
    const char* reported;
    int datagrams;
  } cases[] = {
      {"to itself", 1, false, [](std::size_t i) { return i; }, "error 300", 1},
      {"two servers to each other", 2, false, [](std::size_t i) { return 1 - i; }, "error 300", 2},
      {"a chain past the bound", 5, false, [](std::size_t i) { return i + 1; }, "error 300", 4},
      // Each server challenges a request that does not carry its nonce, and redirects one
      // that does to the next: challenge and redirect take turns until a bound ends it.
      {"401 and 300 in turn", 5, true, [](std::size_t i) { return i + 1; }, "error 401", 7},
  };
  for (const auto& c : cases) {
    Responder r(c.servers, [&](Responder& self, const Responder::Request& q) {
      Reply reply;
      reply.cls = stmcResponseError;
      const auto* nonce = q.message.Attributes().Get<TqelSTUN_Attribute_NONCE>();
      if (c.longTerm && (!Authenticated(q) || nonce == nullptr || nonce->Nonce() != "n" + std::to_string(q.server))) {
        reply.code = 401;
        reply.realm = "Velotrix";
        reply.nonce = "n" + std::to_string(q.server);
      } else {
        reply.code = 300;
        reply.alternatePort = self.Port(std::min(c.next(q.server), c.servers - 1));
        if (c.longTerm) reply.key = kAliceKey;
      }
      self.SendFrom(q.server, q.from, reply.For(q));
    });
    Heard h;
    TqelSTUNClient client;
    Aim(client, h, r.Port(0));
    if (c.longTerm) LongTerm(client);
    client.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; })) << c.name;
    std::this_thread::sleep_for(200ms);  // nothing more follows
    const auto events = h.Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0], c.reported) << c.name;
    EXPECT_EQ(r.Received(), c.datagrams) << c.name;
    EXPECT_LT(r.Received(), 10) << c.name;
    EXPECT_EQ(client.Host(), "127.0.0.1") << c.name;
    EXPECT_EQ(client.Port(), r.Port(0)) << c.name;
  }
}

// A redirect that is followed: the answer comes from the alternate server, resends go
// there too, and the client's Host and Port stay as configured.
TEST(StunClientRedirects, FollowedToTheAlternateWhoseAnswerCounts) {
  std::atomic<int> alternateAsked{0};
  Responder r(2, [&](Responder& self, const Responder::Request& q) {
    if (q.server == 0) {
      self.SendFrom(0, q.from, Reply{stmcResponseError, 300, "", "", self.Port(1), {}}.For(q));
    } else if (++alternateAsked > 1) {  // the first one is lost: the resend must come here
      self.SendFrom(1, q.from, Reply{}.For(q));
    }
  });
  Heard h;
  TqelSTUNClient c;
  Aim(c, h, r.Port(0));
  c.RetransmissionOptions().SetRTO(100);
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
  EXPECT_EQ(h.Events()[0], "binding 127.0.0.1:" + std::to_string(c.GetUDPClient().LocalPort()));
  EXPECT_EQ(r.ReceivedBy(0), 1);
  EXPECT_EQ(alternateAsked.load(), 2);
  EXPECT_EQ(c.Port(), r.Port(0));
  EXPECT_EQ(c.Host(), "127.0.0.1");
}

// An alternate of the other address family is reported, not tried.
TEST(StunClientRedirects, OtherFamilyIsReportedNotTried) {
  Responder r(1, [](Responder& self, const Responder::Request& q) {
    TqelSTUN_Message m;
    m.Header().SetMessageType_Class(stmcResponseError);
    m.Header().SetMessageType_Method(stmmBinding);
    m.Header().SetMagicCookie(kStunMagicCookie);
    m.Header().SetTransactionId(q.message.Header().TransactionId());
    auto& e = m.Attributes().Add<TqelSTUN_Attribute_ERROR_CODE>();
    e.SetCode(300);
    e.SetReason("Try Alternate");
    auto& a = m.Attributes().Add<TqelSTUN_Attribute_ALTERNATE_SERVER>();
    a.SetFamily(2);
    a.SetAddress("::1");
    a.SetPort(3478);
    self.SendFrom(0, q.from, m.Write());
  });
  Heard h;
  TqelSTUNClient c;
  Aim(c, h, r.Port(0));
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
  EXPECT_EQ(h.Events()[0], "error 300");
  std::lock_guard lock(h.m);
  ASSERT_FALSE(h.debug.empty());
  EXPECT_NE(h.debug.back().find("address family"), std::string::npos) << h.debug.back();
}

// Whatever comes before the real answer, from anyone, is dropped and counted; the request
// still gets its answer, once.
TEST(StunClientDrops, StraysBeforeTheAnswerDoNotFailTheRequest) {
  test::Peer stranger;
  Responder r(1, [&](Responder& self, const Responder::Request& q) {
    const TqelBytes good = Reply{}.For(q);
    TqelBytes unknownId = good;
    unknownId[19] ^= 0xFF;
    TqelBytes badAttribute = good;
    PutWord(0x00FF, badAttribute, 22);  // XOR-MAPPED-ADDRESS claims more than there is
    TqelBytes badFingerprint = Reply{stmcResponseSuccess, 0, "", "", 0, TqelBytes{1}}.For(q);
    badFingerprint.back() ^= 1;
    const TqelBytes request = q.bytes;  // a request is never an answer
    for (const TqelBytes& stray : {TqelBytes{1, 2, 3}, TqelBytes(19, 0), unknownId, request})
      stranger.SendTo(q.from.Port(), stray);
    for (const TqelBytes& stray : {badAttribute, badFingerprint}) self.SendFrom(0, q.from, stray);
    std::this_thread::sleep_for(20ms);
    self.SendFrom(0, q.from, good);
  });
  Heard h;
  TqelSTUNClient c;
  Aim(c, h, r.Port(0));
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(h.Events().size(), 1u) << h.Events().back();
  EXPECT_EQ(h.Events()[0].rfind("binding ", 0), 0u) << h.Events()[0];
  const auto d = c.Drops();
  EXPECT_EQ(d.Undecodable, 4u);  // 3 bytes, 19 bytes, a bad value, a bad FINGERPRINT
  EXPECT_EQ(d.Unmatched, 2u);    // an unknown id, a request
  EXPECT_EQ(d.WrongSource, 0u);  // the stranger's were dropped before the source mattered
  std::lock_guard lock(h.m);
  EXPECT_EQ(h.debug.size(), 6u);
}

// A response from another port than the request went to is ignored, unless the request
// takes any source.
TEST(StunClientDrops, ResponseFromAnotherSourceIsIgnoredUnlessAsked) {
  Responder r(2, [](Responder& self, const Responder::Request& q) { self.SendFrom(1, q.from, Reply{}.For(q)); });
  Heard h;
  TqelSTUNClient c;
  Aim(c, h, r.Port(0));
  // The traffic record names who really sent a datagram, not the server asked.
  std::mutex m;
  std::vector<std::pair<TqelSTUNTrafficDirection, int>> peers;
  c.SetOnSTUNTraffic([&](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
    std::lock_guard lock(m);
    peers.emplace_back(t.Direction, t.PeerPort);
  });
  c.RetransmissionOptions().SetEnabled(false);
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return c.Drops().WrongSource == 1; }));
  {
    std::lock_guard lock(m);
    const std::vector<std::pair<TqelSTUNTrafficDirection, int>> expected{{sttSent, int{r.Port(0)}},
                                                                         {sttReceived, int{r.Port(1)}}};
    EXPECT_EQ(peers, expected);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.Count(), 0u);
  {
    std::lock_guard lock(h.m);
    ASSERT_EQ(h.debug.size(), 1u);
    EXPECT_NE(h.debug[0].find(":" + std::to_string(r.Port(1)) + ": its request went to 127.0.0.1:" +
                              std::to_string(r.Port(0))),
              std::string::npos)
        << h.debug[0];
  }
  TqelSTUNRequestOptions any;
  any.AnySource = true;
  c.SendRequest(any);
  ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; }));
  EXPECT_EQ(h.Events()[0].rfind("binding ", 0), 0u);
}

// In a long-term exchange, after the challenge, only a response signed with the request's
// key counts; the rest is dropped and the request waits on.
TEST(StunClientIntegrity, LongTermResponsesMustBeSigned) {
  struct Case {
    const char* name;
    Reply answer;  // to the authenticated request
    bool accepted;
  } cases[] = {
      {"success without integrity", Reply{}, false},
      {"success signed with another key", Reply{stmcResponseSuccess, 0, "", "", 0, GetMD5(AsBytes("x"))}, false},
      {"error without integrity", Reply{stmcResponseError, 400, "", "", 0, {}}, false},
      {"success signed with the key", Reply{stmcResponseSuccess, 0, "", "", 0, kAliceKey}, true},
      {"error signed with the key", Reply{stmcResponseError, 400, "", "", 0, kAliceKey}, true},
  };
  for (const auto& c : cases) {
    Responder r(1, [&](Responder& self, const Responder::Request& q) {
      if (Authenticated(q)) {
        self.SendFrom(0, q.from, c.answer.For(q));
      } else {
        self.SendFrom(0, q.from, Reply{stmcResponseError, 401, "Velotrix", "nonce", 0, {}}.For(q));
      }
    });
    Heard h;
    TqelSTUNClient client;
    Aim(client, h, r.Port(0));
    LongTerm(client);
    client.RetransmissionOptions().SetEnabled(false);
    client.SendRequest();
    ASSERT_TRUE(DrainUntil([&] { return r.Received() == 2; })) << c.name;
    if (c.accepted) {
      ASSERT_TRUE(DrainUntil([&] { return h.Count() == 1; })) << c.name;
      EXPECT_EQ(client.Drops().Unauthenticated, 0u) << c.name;
    } else {
      ASSERT_TRUE(DrainUntil([&] { return client.Drops().Unauthenticated == 1; })) << c.name;
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(h.Count(), 0u) << c.name;
    }
  }
}

// A 300 without integrity in an authenticated exchange is dropped: its ALTERNATE-SERVER
// is never asked.
TEST(StunClientIntegrity, UnauthenticatedRedirectIsNotFollowed) {
  Responder r(2, [](Responder& self, const Responder::Request& q) {
    if (q.server == 1) return;
    if (Authenticated(q)) {
      self.SendFrom(0, q.from, Reply{stmcResponseError, 300, "", "", self.Port(1), {}}.For(q));
    } else {
      self.SendFrom(0, q.from, Reply{stmcResponseError, 401, "Velotrix", "nonce", 0, {}}.For(q));
    }
  });
  Heard h;
  TqelSTUNClient c;
  Aim(c, h, r.Port(0));
  LongTerm(c);
  c.RetransmissionOptions().SetEnabled(false);
  c.SendRequest();
  ASSERT_TRUE(DrainUntil([&] { return c.Drops().Unauthenticated == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.ReceivedBy(1), 0);
  EXPECT_EQ(h.Count(), 0u);
}

// Transaction ids are 96 random bits: all different, and not drawn from a few letters.
TEST(StunClientTransactionIds, NinetySixRandomBits) {
  std::mutex m;
  std::set<TqelTransactionId> ids;
  std::set<std::uint8_t> bytes;
  TqelSTUNClient c;
  c.SetOnSTUNBeforeSend([&](TqelSTUNClient_Base*, TqelSTUN_Message& msg) {
    std::lock_guard lock(m);
    ids.insert(msg.Header().TransactionId());
    bytes.insert(msg.Header().TransactionId().begin(), msg.Header().TransactionId().end());
  });
  c.RetransmissionOptions().SetEnabled(false);
  c.SetHost("127.0.0.1");
  c.SetPort(9);  // discard: nobody answers
  for (int i = 0; i < 64; ++i) c.SendRequest();
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_GT(bytes.size(), 128u);  // 768 random bytes cover most values; letters would be 26
}

// A process forked while a batch of ids is half used must not send the parent's next ids.
#if defined(__SANITIZE_THREAD__)
#define QEL_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_TEST_UNDER_TSAN 1
#endif
#endif

TEST(StunClientTransactionIds, ForkedChildDrawsItsOwn) {
#ifdef QEL_TEST_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a multi-threaded fork";
#endif
  TqelSTUNClient c;
  c.SetNotifyEvents(neNoSync);
  c.RetransmissionOptions().SetEnabled(false);
  c.SetHost("127.0.0.1");
  c.SetPort(9);
  c.SendRequest();  // this thread's batch is drawn and partly used
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    TqelSTUNClient child;
    child.SetNotifyEvents(neNoSync);
    child.RetransmissionOptions().SetEnabled(false);
    child.SetHost("127.0.0.1");
    child.SetPort(9);
    const TqelTransactionId id = child.SendRequest();
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  ::close(fds[1]);
  const TqelTransactionId mine = c.SendRequest();
  TqelTransactionId theirs{};
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(::read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(mine, theirs);
}

// Handlers may raise anywhere: a raising traffic handler is reported through
// OnSTUNException, and a raising exception handler is dropped and counted; neither ends the
// process, resends included. A resend's traffic handler may send a request of its own while
// another thread counts the resends (no lock of the client is held around it).
TEST(StunClientHandlers, RaisingTrafficAndExceptionHandlersAreDroppedAndCounted) {
  test::Peer silent;  // never answers: the request is resent
  TqelSTUNClient c;
  c.SetNotifyEvents(neNoSync);
  c.SetHost("127.0.0.1");
  c.SetPort(silent.Port());
  c.RetransmissionOptions().SetRTO(20);
  std::atomic<int> sent{0}, exceptions{0};
  c.SetOnSTUNTraffic([&](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
    if (t.Direction != sttSent) return;
    if (++sent == 2) c.SendRequest();  // the first resend sends a new request
    throw std::runtime_error("traffic handler failed");
  });
  c.SetOnSTUNException([&](TqelSTUN_Component*, const Exception&) {
    ++exceptions;
    throw std::runtime_error("exception handler failed");
  });
  c.SendRequest();
  // The fifth send is counted before its handler's exception is reported and dropped: wait
  // for all three, not for the sends alone.
  EXPECT_TRUE(DrainUntil([&] {
    return c.GetUDPClient().GetRetransmissions().Count() >= 0 && sent.load() >= 5 && exceptions.load() >= 5 &&
           c.Drops().Exceptions >= 5u;
  }, 10s)) << "sent " << sent.load() << ", exceptions " << exceptions.load() << ", dropped " << c.Drops().Exceptions;
}

// The client's TCP framing, fed as the reader hands reads over: what it passes on as
// messages is recorded, byte for byte.
class StreamClient : public TqelSTUNClient {
 public:
  StreamClient() { SetTransport(stunTCP); }
  void Feed(ByteSpan bytes) { DoTCPBinary(bytes); }
  std::vector<TqelBytes> messages;
  bool disconnectOnFirst = false;

 protected:
  void DoProcessMessage(ByteSpan bytes, const SocketAddress*) override {
    messages.emplace_back(bytes.begin(), bytes.end());
    if (disconnectOnFirst && messages.size() == 1) DoDisconnect();
  }
};

// Three responses of different lengths back to back on the stream.
std::vector<TqelBytes> ThreeResponses() {
  std::vector<TqelBytes> out;
  for (int i = 0; i < 3; ++i) {
    TqelSTUN_Message m;
    m.Header().SetMessageType_Class(i == 1 ? stmcResponseError : stmcResponseSuccess);
    m.Header().SetMessageType_Method(stmmBinding);
    m.Header().SetMagicCookie(kStunMagicCookie);
    m.Header().SetTransactionId(test::TxId(i == 0 ? "aaaaaaaaaaaa" : i == 1 ? "bbbbbbbbbbbb" : "cccccccccccc"));
    if (i == 1) m.Attributes().Add<TqelSTUN_Attribute_ERROR_CODE>().SetCode(400);
    if (i == 2) m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("a software name of some length");
    out.push_back(m.Write());
  }
  return out;
}

// However the stream is cut into reads (at every pair of byte boundaries, and a byte at a
// time), the same three messages come out whole and in order.
TEST(StunClientStream, MessagesSplitAcrossReadsAtEveryBoundary) {
  const auto sent = ThreeResponses();
  TqelBytes stream;
  for (const auto& m : sent) stream.insert(stream.end(), m.begin(), m.end());
  const ByteSpan all(stream);
  StreamClient c;
  for (std::size_t i = 0; i <= all.size(); ++i) {
    for (std::size_t j = i; j <= all.size(); ++j) {
      c.messages.clear();
      c.Feed(all.first(i));
      c.Feed(all.subspan(i, j - i));
      c.Feed(all.subspan(j));
      ASSERT_EQ(c.messages, sent) << "cut at " << i << " and " << j;
    }
  }
  c.messages.clear();
  for (std::size_t i = 0; i < all.size(); ++i) c.Feed(all.subspan(i, 1));
  EXPECT_EQ(c.messages, sent);
  EXPECT_EQ(c.Drops().Exceptions, 0u);
}

// A message begun when the connection is dropped (here by what the one before it asked)
// is not the start of what the next connection brings; a bad header ends the stream.
TEST(StunClientStream, WhatADroppedConnectionLeftIsNotKept) {
  const auto sent = ThreeResponses();
  StreamClient c;
  c.disconnectOnFirst = true;
  TqelBytes read = sent[0];
  read.insert(read.end(), sent[1].begin(), sent[1].begin() + 10);
  c.Feed(read);
  c.Feed(sent[2]);
  EXPECT_EQ(c.messages, (std::vector<TqelBytes>{sent[0], sent[2]}));

  std::vector<std::string> errors;
  c.SetOnSTUNException([&](TqelSTUN_Component*, const Exception& e) { errors.push_back(e.Message()); });
  c.messages.clear();
  c.disconnectOnFirst = false;
  TqelBytes bad = sent[1];
  bad[0] = 0xC0;  // not a STUN header
  c.Feed(ByteSpan(sent[2]).first(30));  // begun, then completed by a read that goes bad after it
  TqelBytes rest(sent[2].begin() + 30, sent[2].end());
  rest.insert(rest.end(), bad.begin(), bad.end());
  c.Feed(rest);
  c.Feed(sent[0]);  // after the error, a stream that starts afresh
  EXPECT_EQ(c.messages, (std::vector<TqelBytes>{sent[2], sent[0]}));
  EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
}  // namespace qel
