// The STUN server facing a hostile network: what it refuses to answer, whom it refuses to
// admit and how it says so, its rate limiter and stateless nonces, and its counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/stun/qelP2P.h"
#include "stun_test_util.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

bool DrainUntil(const std::function<bool()>& done) { return app::WaitWhileDraining(done, 5000ms); }

// A plain UDP socket on a chosen loopback address (127.0.0.0/8 is all ours), playing a
// client the server has never heard of.
class Peer {
 public:
  explicit Peer(const char* address = "127.0.0.1") {
    FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    socklen_t n = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &n);
    FPort = ntohs(a.sin_port);
  }
  ~Peer() { ::close(FFd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int Port() const { return FPort; }
  void Send(int port, ByteSpan bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<TqelBytes> Receive(int timeoutMs = 2000) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    TqelBytes buf(65536);
    const auto n = ::recv(FFd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Sends and reads the answer into a message (no answer: nullopt).
  std::optional<std::unique_ptr<TqelSTUN_Message>> Ask(int port, ByteSpan request, int timeoutMs = 2000) {
    Send(port, request);
    auto got = Receive(timeoutMs);
    if (!got) return std::nullopt;
    auto m = std::make_unique<TqelSTUN_Message>();
    m->Read(*got);
    return m;
  }

 private:
  int FFd = -1;
  int FPort = 0;
};

// A started server on an ephemeral loopback port with user alice (password "secret"),
// recording its exceptions. The server is the last member: destroyed first, it stops its
// listeners while what its handlers use still exists.
struct Server {
  std::mutex m;
  std::vector<std::exception_ptr> exceptions;
  std::map<std::string, std::string> users{{"alice", "secret"}};
  TqelSTUNServer s;
  explicit Server(bool longTerm = false, ByteSpan secret = {}) {
    auto& b = s.Bindings().Add();
    b.IP = "127.0.0.1";
    b.Port = 0;
    s.STUNOptions().Authentication().SetEnabled(longTerm);
    s.STUNOptions().Authentication().LongTermCredentials().SetEnabled(longTerm);
    if (!secret.empty()) s.SetNonceSecret(secret);
    s.SetOnSTUNRequestAuthorization([this](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& u,
                                           const std::string&, std::string& p) {
      if (auto it = users.find(u); it != users.end()) p = it->second;
    });
    s.SetOnSTUNException([this](TqelSTUN_Component*, const Exception& e) {
      std::lock_guard lock(m);
      exceptions.push_back(e.Clone());
    });
  }
  void Start() {
    s.SetActive(true);
    ASSERT_TRUE(s.Active()) << s.LastStartError();
  }
  int Port() { return s.Bindings().Items(0).Port; }
  std::vector<std::string> Messages() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& e : exceptions) out.push_back(ExceptionMessage(e));
    return out;
  }
  // The last refusal of credentials reported, if any.
  std::optional<EqelSTUNAuthenticationError> LastRefusal() {
    std::lock_guard lock(m);
    for (auto it = exceptions.rbegin(); it != exceptions.rend(); ++it) {
      try {
        std::rethrow_exception(*it);
      } catch (const EqelSTUNAuthenticationError& e) {
        return e;
      } catch (...) {
      }
    }
    return std::nullopt;
  }
};

// A Binding request with these extra attribute bytes (type-length-value, already padded).
TqelBytes RawRequest(const std::string& attributesHex = "", const char* txid = "abcdefghijkl") {
  TqelSTUN_Message m;
  test::MakeBindingRequest(m, txid);
  auto bytes = m.Write();
  for (auto b : test::FromHex(attributesHex)) bytes.push_back(b);
  PutWord(static_cast<std::uint16_t>(bytes.size() - 20), bytes, 2);
  return bytes;
}

// A long-term request as a client writes it after a challenge.
TqelBytes LongTermRequest(const std::string& user, const std::string& password, const std::string& realm,
                          const std::string& nonce, const char* txid = "mnopqrstuvwx") {
  TqelSTUN_Message m;
  test::MakeBindingRequest(m, txid);
  m.SetFingerprint(stfsFingerprintValid);
  m.SetCredentials(stauLongTermCredential);
  m.SetUsername(user);
  m.SetPassword(password);
  m.SetRealm(realm);
  m.SetNonce(nonce);
  return m.Write();
}

// USERNAME, REALM and NONCE then MESSAGE-INTEGRITY-SHA256 under the long-term key, MD5 of
// user:realm:password, as for MESSAGE-INTEGRITY.
TqelBytes Sha256Request(const std::string& user, const std::string& password, const std::string& realm,
                        const std::string& nonce) {
  TqelSTUN_Message m;
  test::MakeBindingRequest(m, "shashashasha");
  m.Attributes().Add<TqelSTUN_Attribute_USERNAME>().SetUsername(user);
  m.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm(realm);
  m.Attributes().Add<TqelSTUN_Attribute_NONCE>().SetNonce(nonce);
  auto bytes = m.Write();
  PutWord(static_cast<std::uint16_t>(bytes.size() - 20 + 36), bytes, 2);  // the length counts the MAC
  TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256 mac;
  mac.SetPayLoad(HmacSha256({bytes}, MD5Digest(AsBytes(user + ":" + realm + ":" + password))));
  mac.WriteTo(bytes);
  return bytes;
}

std::uint16_t CodeOf(const TqelSTUN_Message& m) {
  auto* e = m.Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>();
  return e ? e->Code() : 0;
}

std::string NonceOf(const TqelSTUN_Message& m) {
  auto* n = m.Attributes().Get<TqelSTUN_Attribute_NONCE>();
  return n ? n->Nonce() : std::string();
}

std::vector<TqelStunMessageAttribute> KindsOf(const TqelSTUN_Message& m) {
  std::vector<TqelStunMessageAttribute> k;
  for (const auto& a : m.Attributes()) k.push_back(a->AttributeType());
  return k;
}

// A challenge's nonce for this peer.
std::string Challenge(Peer& peer, int port) {
  auto r = peer.Ask(port, RawRequest());
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(CodeOf(**r), 401);
  return NonceOf(**r);
}

// ---------------------------------------------------------------------------------------
// Only STUN gets an answer

TEST(StunServerTrust, WhatIsNotAStunRequestGetsNoReplyAndIsCounted) {
  Server server;
  server.s.STUNOptions().SetFingerprint(true);
  server.Start();
  Peer peer;
  auto topBits = RawRequest();
  topBits[0] |= 0x40;
  auto topBit7 = RawRequest();
  topBit7[0] |= 0x80;
  auto longer = RawRequest();
  longer.push_back(0);
  longer.push_back(0);
  longer.push_back(0);
  longer.push_back(0);  // four bytes the length field does not count
  auto unaligned = RawRequest("8022 0003 616263 00");
  PutWord(7, unaligned, 2);
  auto shortLength = RawRequest("8022 0004 61626364");
  PutWord(0, shortLength, 2);
  auto oldSharedSecret = RawRequest();
  PutWord(0x0002, oldSharedSecret, 0);
  PutWord(0x1234, oldSharedSecret, 4);  // no cookie: only a Binding request is RFC 3489 STUN
  auto indication = RawRequest();
  PutWord(0x0011, indication, 0);
  auto success = RawRequest();
  PutWord(0x0101, success, 0);
  auto error = RawRequest();
  PutWord(0x0111, error, 0);
  auto attributePastEnd = RawRequest("8022 0040 61626364");  // declares 64 value bytes, holds 4
  auto badFingerprint = RawRequest("8028 0004 00000000");
  const std::vector<std::pair<const char*, TqelBytes>> table = {
      {"19 bytes", TqelBytes(19, 0)},
      {"top bit 6", topBits},
      {"top bit 7", topBit7},
      {"length short of the datagram", longer},
      {"length not a multiple of 4", unaligned},
      {"length beyond the datagram", shortLength},
      {"RFC 3489 type other than Binding", oldSharedSecret},
      {"indication", indication},
      {"success response", success},
      {"error response", error},
      {"attribute past the end", attributePastEnd},
      {"wrong FINGERPRINT", badFingerprint},
      {"text", ToBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
  };
  for (const auto& [name, datagram] : table) peer.Send(server.Port(), datagram);
  // A request sent after them all is answered, and it is the only answer.
  auto answer = peer.Ask(server.Port(), RawRequest("", "thelastone!!"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)->Header().TransactionIdString(), "thelastone!!");
  EXPECT_FALSE(peer.Receive(300)) << "a non-STUN datagram was answered";
  EXPECT_EQ(server.s.Counters().NonStunDrops.load(), table.size());
  EXPECT_EQ(server.s.Counters().Requests.load(), 1u);
  EXPECT_EQ(server.s.Counters().SuccessResponses.load(), 1u);
  EXPECT_TRUE(server.Messages().empty()) << "one report per dropped datagram";
  // An RFC 3489 Binding request (any cookie field) is STUN and is answered.
  auto old = RawRequest();
  PutWord(0x1234, old, 4);
  ASSERT_TRUE(peer.Ask(server.Port(), old));
}

// ---------------------------------------------------------------------------------------
// Credentials

TEST(StunServerTrust, UnknownUsersAndWrongPasswordsGetTheSameChallengeAndAreReported) {
  Server server(true);
  server.Start();
  Peer peer;
  const std::string nonce = Challenge(peer, server.Port());
  ASSERT_FALSE(nonce.empty());
  struct Case {
    const char* name;
    TqelBytes request;
    const char* user;
  };
  const Case cases[] = {
      {"unknown user, empty password", LongTermRequest("mallory", "", "Velotrix", nonce), "mallory"},
      {"unknown user, a password", LongTermRequest("mallory", "guess", "Velotrix", nonce), "mallory"},
      {"wrong password", LongTermRequest("alice", "wrong", "Velotrix", nonce), "alice"},
      {"another realm", LongTermRequest("alice", "secret", "elsewhere", nonce), "alice"},
      {"SHA-256 under an empty key", Sha256Request("mallory", "", "Velotrix", nonce), "mallory"},
  };
  std::vector<TqelStunMessageAttribute> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = peer.Ask(server.Port(), c.request);
    ASSERT_TRUE(r) << "silence instead of 401";
    EXPECT_EQ(CodeOf(**r), 401);
    // The nonce was good: it comes back as it went, so the client knows its credentials
    // were refused; the realm is the server's.
    EXPECT_EQ(NonceOf(**r), nonce);
    ASSERT_NE((*r)->Attributes().Get<TqelSTUN_Attribute_REALM>(), nullptr);
    EXPECT_EQ((*r)->Attributes().Get<TqelSTUN_Attribute_REALM>()->Realm(), "Velotrix");
    // (A FINGERPRINT comes back where the request had one: not the users' business.)
    auto kinds = KindsOf(**r);
    std::erase(kinds, stmaFingerprint);
    if (first.empty()) first = kinds;
    EXPECT_EQ(kinds, first) << "a refusal must not tell which users exist";
    ASSERT_TRUE(DrainUntil([&] { return server.Messages().size() == static_cast<std::size_t>(&c - cases + 1); }));
    const auto refusal = server.LastRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->PeerIP(), "127.0.0.1");
    EXPECT_EQ(refusal->PeerPort(), peer.Port());
    EXPECT_EQ(refusal->Username(), c.user);
  }
  EXPECT_EQ(server.Messages(), (std::vector<std::string>{"Invalid Message Integrity", "Invalid Message Integrity",
                                                          "Invalid Message Integrity", "Unknown Realm",
                                                          "Invalid Message Integrity"}));
  EXPECT_EQ(server.s.Counters().AuthFailures.load(), std::size(cases));
  EXPECT_EQ(server.s.Counters().Errors401.load(), std::size(cases) + 1);
  EXPECT_EQ(server.s.Counters().SuccessResponses.load(), 0u);
}

TEST(StunServerTrust, WrongIntegrityWithoutLongTermGets401WithoutNonceOrRealm) {
  Server server;  // no authentication: integrity is still checked when a request carries it
  server.Start();
  Peer peer;
  auto r = peer.Ask(server.Port(), LongTermRequest("alice", "wrong", "any", "n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(CodeOf(**r), 401);
  EXPECT_EQ((*r)->Attributes().GetAttribute(stmaNonce), nullptr);
  EXPECT_EQ((*r)->Attributes().GetAttribute(stmaRealm), nullptr);
  ASSERT_TRUE(DrainUntil([&] { return server.Messages().size() == 1; }));
  EXPECT_EQ(server.Messages()[0], "Invalid Message Integrity");
  // The right password is admitted, and the success is sealed with the same key.
  auto ok = peer.Ask(server.Port(), LongTermRequest("alice", "secret", "any", "n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(CodeOf(**ok), 0);
  EXPECT_NE((*ok)->Attributes().GetAttribute(stmaMesssage_Integrity), nullptr);
}

// Reads a response, verifying its integrity under `key`.
TqelStunMessageIntegrityState IntegrityUnder(ByteSpan response, ByteSpan key) {
  TqelSTUN_Message m;
  TqelBytes k(key.begin(), key.end());
  m.SetOnRequestMessageIntegrityKey([&](TqelSTUN_Message*, const std::string&, TqelBytes& out) { out = k; });
  m.Read(response);
  return m.MessageIntegrity();
}

TEST(StunServerTrust, AuthenticatedSuccessIsSealedWithTheRequestsKey) {
  for (const bool fingerprint : {false, true}) {
    SCOPED_TRACE(fingerprint ? "with FINGERPRINT" : "without FINGERPRINT");
    Server server(true);
    server.s.STUNOptions().SetFingerprint(fingerprint);
    server.Start();
    Peer peer;
    const std::string nonce = Challenge(peer, server.Port());
    peer.Send(server.Port(), LongTermRequest("alice", "secret", "Velotrix", nonce));
    auto bytes = peer.Receive();
    ASSERT_TRUE(bytes);
    TqelSTUN_Message plain;
    plain.Read(*bytes);
    EXPECT_EQ(GetMessageClass(plain.Header().MessageType()), stmcResponseSuccess);
    auto kinds = KindsOf(plain);
    ASSERT_GE(kinds.size(), 2u);
    // The request carried FINGERPRINT: so does its answer, with the option or without.
    EXPECT_EQ(kinds[kinds.size() - 2], stmaMesssage_Integrity);
    EXPECT_EQ(kinds.back(), stmaFingerprint);
    EXPECT_EQ(plain.Fingerprint(), stfsFingerprintValid);
    const auto key = MD5Digest(AsBytes(std::string("alice:Velotrix:secret")));
    EXPECT_EQ(IntegrityUnder(*bytes, key), stisMessageIntegrityValid);
    const auto other = MD5Digest(AsBytes(std::string("alice:Velotrix:other")));
    EXPECT_EQ(IntegrityUnder(*bytes, other), stisMessageIntegrityInvalid);
    // Under MESSAGE-INTEGRITY-SHA256, the success is sealed the same way.
    auto sha = peer.Ask(server.Port(), Sha256Request("alice", "secret", "Velotrix", nonce));
    ASSERT_TRUE(sha);
    EXPECT_EQ(CodeOf(**sha), 0);
    EXPECT_NE((*sha)->Attributes().GetAttribute(stmaMesssage_Integrity_SHA256), nullptr);
  }
}

TEST(StunServerTrust, CurrentNonceWithoutIntegrityIsChallengedNotAnswered) {
  Server server(true);
  server.Start();
  Peer peer;
  const std::string nonce = Challenge(peer, server.Port());
  // USERNAME, REALM and a current NONCE, but nothing that proves the key.
  TqelSTUN_Message m;
  test::MakeBindingRequest(m);
  m.Attributes().Add<TqelSTUN_Attribute_USERNAME>().SetUsername("alice");
  m.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm("Velotrix");
  m.Attributes().Add<TqelSTUN_Attribute_NONCE>().SetNonce(nonce);
  m.Header().SetMessageLength(static_cast<std::uint16_t>(m.Attributes().PaddedLength()));
  auto r = peer.Ask(server.Port(), m.Write());
  ASSERT_TRUE(r);
  EXPECT_EQ(CodeOf(**r), 401);
  EXPECT_EQ(NonceOf(**r), nonce);
  EXPECT_EQ(server.s.Counters().SuccessResponses.load(), 0u);
  EXPECT_EQ(server.s.Counters().AuthFailures.load(), 0u) << "a challenge is not a failure";
}

TEST(StunServerTrust, UnknownComprehensionRequiredAttributesGet420InEveryMode) {
  // 0x0031 is comprehension-required and unknown; 0x8031 is optional; 0x001E is USERHASH,
  // which the server refuses only when authentication is on.
  struct Case {
    bool auth;
    const char* attributes;
    std::uint16_t code;
    std::vector<std::uint16_t> named;  // UNKNOWN-ATTRIBUTES' codes, kinds first
  };
  const Case cases[] = {
      {false, "0031 0004 00000000 0031 0000", 420, {0x0031}},  // named once
      {false, "8031 0004 00000000", 0, {}},
      {false, "001e 0004 00000000", 0, {}},
      {true, "001e 0004 00000000 0032 0000", 420, {0x001E, 0x0032}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auth ? "auth on: " : "auth off: ") + c.attributes);
    Server server;
    server.s.STUNOptions().Authentication().SetEnabled(c.auth);
    server.Start();
    Peer peer;
    auto r = peer.Ask(server.Port(), RawRequest(c.attributes));
    ASSERT_TRUE(r);
    EXPECT_EQ(CodeOf(**r), c.code);
    if (c.code != 420) continue;
    const auto* list = (*r)->Attributes().Get<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES>();
    ASSERT_NE(list, nullptr);
    std::vector<std::uint16_t> named;
    for (int k = 1; k < kStunAttributeKindCount; ++k)
      if (list->UnknownAttributes().Contains(static_cast<TqelStunMessageAttribute>(k)))
        named.push_back(AttributeToCode(static_cast<TqelStunMessageAttribute>(k)));
    for (auto code : list->UnknownCodes()) named.push_back(code);
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(server.s.Counters().Errors420.load(), 1u);
  }
}

// ---------------------------------------------------------------------------------------
// ICE connectivity checks, short-term credentials, and what every answer echoes

// A connectivity check as an ICE agent writes it: PRIORITY, ICE-CONTROLLING,
// USE-CANDIDATE, USERNAME, MESSAGE-INTEGRITY under `key`, FINGERPRINT.
TqelBytes IceCheck(const std::string& user, ByteSpan key, bool fingerprint = true) {
  TqelSTUN_Message m;
  test::MakeBindingRequest(m, "icecheck0001");
  m.Attributes().Add<TqelSTUN_Attribute_PRIORITY>().SetPriority(1853824767);
  m.Attributes().Add<TqelSTUN_Attribute_ICE_CONTROLLING>().SetTieBreaker(0x0123456789abcdefu);
  m.Attributes().Add<TqelSTUN_Attribute_USE_CANDIDATE>();
  if (!user.empty()) m.Attributes().Add<TqelSTUN_Attribute_USERNAME>().SetUsername(user);
  m.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY>().SetKey(key);
  if (fingerprint) m.SetFingerprint(stfsFingerprintValid);
  return m.Write();
}

TEST(StunServerTrust, ShortTermModeAnswersIceChecks) {
  const TqelBytes password = ToBytes("icepass");
  const auto md5 = GetMD5(password);
  TqelBytes unprotected;
  {
    TqelSTUN_Message m;
    test::MakeBindingRequest(m, "icecheck0001");
    m.SetFingerprint(stfsFingerprintValid);
    unprotected = m.Write();
  }
  struct Case {
    const char* what;
    TqelBytes request;
    std::uint16_t code;
    TqelBytes sealedWith;  // a success's key
    bool refusal;          // reported as refused credentials
  } cases[] = {
      {"the password as key", IceCheck("ufragA:ufragB", password), 0, password, false},
      {"MD5 of the password, an older rule", IceCheck("ufragA:ufragB", md5), 0, md5, false},
      {"a wrong password", IceCheck("ufragA:ufragB", ToBytes("wrong")), 401, {}, true},
      {"an unknown user", IceCheck("ufragX:ufragY", password), 401, {}, true},
      {"integrity without USERNAME", IceCheck("", password), 400, {}, true},
      {"no integrity at all", unprotected, 401, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server;
    server.users["ufragA:ufragB"] = "icepass";
    server.s.STUNOptions().Authentication().SetEnabled(true);
    server.s.STUNOptions().Authentication().ShortTermCredentials().SetEnabled(true);
    server.Start();
    Peer peer;
    peer.Send(server.Port(), c.request);
    auto bytes = peer.Receive();
    ASSERT_TRUE(bytes);
    TqelSTUN_Message r;
    r.Read(*bytes);
    EXPECT_EQ(CodeOf(r), c.code);
    EXPECT_EQ(r.Header().TransactionIdString(), "icecheck0001");
    // Every answer ends with FINGERPRINT: the request carried one. No challenge to retry with.
    EXPECT_EQ(KindsOf(r).back(), stmaFingerprint);
    EXPECT_EQ(r.Fingerprint(), stfsFingerprintValid);
    EXPECT_EQ(r.Attributes().GetAttribute(stmaRealm), nullptr);
    EXPECT_EQ(r.Attributes().GetAttribute(stmaNonce), nullptr);
    if (c.code == 0) {
      EXPECT_NE(r.Attributes().GetAttribute(stmaXOR_Mapped_Address), nullptr);
      EXPECT_EQ(IntegrityUnder(*bytes, c.sealedWith), stisMessageIntegrityValid);
      EXPECT_TRUE(server.Messages().empty());
    } else {
      EXPECT_EQ(r.Attributes().GetAttribute(stmaMesssage_Integrity), nullptr);
    }
    if (c.refusal) {
      ASSERT_TRUE(DrainUntil([&] { return server.LastRefusal().has_value(); }));
      EXPECT_EQ(server.s.Counters().AuthFailures.load(), 1u);
    }
  }
}

// A server that requires no credentials has no key for an ICE check: it answers it as any
// Binding request, unsealed, as other STUN servers do. A FINGERPRINT comes back whenever
// the request carried one, also without the option.
TEST(StunServerTrust, UnauthenticatedServerAnswersChecksAndEchoesFingerprint) {
  Server server;
  server.Start();
  Peer peer;
  for (const bool fingerprint : {true, false}) {
    SCOPED_TRACE(fingerprint ? "with FINGERPRINT" : "without");
    auto r = peer.Ask(server.Port(), IceCheck("ufragA:ufragB", ToBytes("icepass"), fingerprint));
    ASSERT_TRUE(r);
    EXPECT_EQ(GetMessageClass((*r)->Header().MessageType()), stmcResponseSuccess);
    EXPECT_EQ((*r)->Attributes().GetAttribute(stmaMesssage_Integrity), nullptr);
    EXPECT_EQ((*r)->Attributes().GetAttribute(stmaFingerprint) != nullptr, fingerprint);
  }
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ(server.s.Counters().AuthFailures.load(), 0u);
}

// Only Binding is served: another method's request is dropped and counted, never answered
// or reported. Sending every client elsewhere answers any method, in that method.
TEST(StunServerTrust, OtherMethodsAreDroppedOrAnsweredInTheirOwnMethod) {
  for (const bool alternate : {false, true}) {
    SCOPED_TRACE(alternate ? "alternate server" : "plain");
    Server server;
    auto& alt = server.s.STUNOptions().BindingAttributes().AlternateServer();
    alt.SetEnabled(alternate);
    alt.SetIPAddress("192.0.2.10");
    server.Start();
    Peer peer;
    auto allocate = RawRequest("0019 0004 11000000");  // Allocate, REQUESTED-TRANSPORT UDP
    PutWord(0x0003, allocate, 0);
    auto r = peer.Ask(server.Port(), allocate, alternate ? 2000 : 300);
    if (!alternate) {
      EXPECT_FALSE(r);
      EXPECT_EQ(server.s.Counters().UnservedMethodDrops.load(), 1u);
      EXPECT_EQ(server.s.Counters().Requests.load(), 0u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->Header().MessageType(), 0x0113);  // Allocate error response
      EXPECT_EQ(CodeOf(**r), 300);
    }
    EXPECT_TRUE(server.Messages().empty());
  }
}

// ---------------------------------------------------------------------------------------
// Stateless nonces

const TqelBytes kSecret = ToBytes("0123456789abcdef-shared-secret");

TEST(StunServerTrust, StatelessNoncesAreSharedAcrossInstancesAndRestartsAndBoundToSecretAndAddress) {
  Peer peer("127.0.0.1");
  std::string nonce;
  {
    Server a(true, kSecret);
    a.Start();
    nonce = Challenge(peer, a.Port());
    EXPECT_EQ(nonce.size(), TqelSTUNStatelessNonces::kNonceSize);
    EXPECT_EQ(a.s.NoncesLive(), 0u) << "nothing is stored";
  }
  // A second instance given the same secret, started after the first is gone: a client
  // challenged by one authenticates at the other.
  Server b(true, kSecret);
  b.Start();
  auto ok = peer.Ask(b.Port(), LongTermRequest("alice", "secret", "Velotrix", nonce));
  ASSERT_TRUE(ok);
  EXPECT_EQ(CodeOf(**ok), 0);
  // The same nonce from another client address is not good.
  Peer elsewhere("127.0.0.2");
  auto moved = elsewhere.Ask(b.Port(), LongTermRequest("alice", "secret", "Velotrix", nonce));
  ASSERT_TRUE(moved);
  EXPECT_EQ(CodeOf(**moved), 401);
  EXPECT_NE(NonceOf(**moved), nonce);
  // Nor at an instance with another secret, nor after the secret is replaced.
  Server c(true, ToBytes("another secret, long enough"));
  c.Start();
  auto foreign = peer.Ask(c.Port(), LongTermRequest("alice", "secret", "Velotrix", nonce));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(CodeOf(**foreign), 401);
  b.s.SetNonceSecret(ToBytes("rotated while running, long"));
  auto rotated = peer.Ask(b.Port(), LongTermRequest("alice", "secret", "Velotrix", nonce));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(CodeOf(**rotated), 401);
  EXPECT_TRUE(b.Messages().empty() && c.Messages().empty()) << "a nonce refused is a challenge, not a failure";
}

TEST(StunServerTrust, ExpiredStatelessNonceGets438WithAFreshOne) {
  Server server(true, kSecret);
  server.s.STUNOptions().Authentication().LongTermCredentials().SetStaleNonce(0);  // stale at once
  server.Start();
  Peer peer;
  const std::string nonce = Challenge(peer, server.Port());
  auto r = peer.Ask(server.Port(), LongTermRequest("alice", "secret", "Velotrix", nonce));
  ASSERT_TRUE(r);
  EXPECT_EQ(CodeOf(**r), 438);
  EXPECT_EQ(NonceOf(**r).size(), TqelSTUNStatelessNonces::kNonceSize);
  EXPECT_NE((*r)->Attributes().GetAttribute(stmaRealm), nullptr);
}

TEST(StunStatelessNonces, JudgedByMacExpiryRealmAndAddress) {
  TqelSTUNStatelessNonces n;
  const auto here = TqelSTUNSourceAddress::FromText("192.0.2.1");
  const auto there = TqelSTUNSourceAddress::FromText("192.0.2.2");
  const auto v6 = TqelSTUNSourceAddress::FromText("2001:db8::1");
  EXPECT_EQ(n.Issue("r", here, 1000, 60), "") << "no secret, no nonce";
  EXPECT_THROW(n.SetSecret(ToBytes("too short")), EqelSTUNError);
  n.SetSecret(kSecret);
  const std::string nonce = n.Issue("r", here, 1000, 60);
  ASSERT_EQ(nonce.size(), TqelSTUNStatelessNonces::kNonceSize);
  EXPECT_EQ(n.Judge(nonce, "r", here, 1000), stnsNonceValid);
  EXPECT_EQ(n.Judge(nonce, "r", here, 1059), stnsNonceValid);
  EXPECT_EQ(n.Judge(nonce, "r", here, 1060), stnsNonceStaled);  // expired at its expiry
  EXPECT_EQ(n.Judge(nonce, "other", here, 1000), stnsNonceUnknown);
  EXPECT_EQ(n.Judge(nonce, "r", there, 1000), stnsNonceUnknown);
  EXPECT_EQ(n.Judge(n.Issue("r", v6, 1000, 60), "r", v6, 1000), stnsNonceValid);
  EXPECT_EQ(n.Judge(nonce, "r", v6, 1000), stnsNonceUnknown);
  // Any character changed, upper case, cut or extended: not ours. A forged later expiry
  // does not make an old nonce good.
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    std::string t = nonce;
    t[i] = t[i] == '0' ? '1' : '0';
    EXPECT_EQ(n.Judge(t, "r", here, 1000), stnsNonceUnknown) << i;
  }
  std::string upper = nonce;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != nonce) {
    EXPECT_EQ(n.Judge(upper, "r", here, 1000), stnsNonceUnknown);
  }
  EXPECT_EQ(n.Judge(nonce.substr(1), "r", here, 1000), stnsNonceUnknown);
  EXPECT_EQ(n.Judge(nonce + "0", "r", here, 1000), stnsNonceUnknown);
  EXPECT_EQ(n.Judge("", "r", here, 1000), stnsNonceUnknown);
  // A lifetime of 0 or less is stale at once.
  EXPECT_EQ(n.Judge(n.Issue("r", here, 1000, 0), "r", here, 1000), stnsNonceStaled);
  EXPECT_EQ(n.Judge(n.Issue("r", here, 1000, -5), "r", here, 1000), stnsNonceStaled);
  n.SetSecret({});
  EXPECT_FALSE(n.Enabled());
  EXPECT_EQ(n.Judge(nonce, "r", here, 1000), stnsNonceUnknown);
}

// ---------------------------------------------------------------------------------------
// Rate limiting

TEST(StunRateLimiter, BurstRefillAndChangesWhileRunning) {
  TqelSTUNRateLimiter l;
  const auto a = TqelSTUNSourceAddress::FromText("192.0.2.1");
  const auto b = TqelSTUNSourceAddress::FromText("192.0.2.2");
  EXPECT_TRUE(l.Allow(a, 0)) << "off by default";
  EXPECT_EQ(l.Size(), 0u);
  l.SetLimit(10);  // burst 20
  EXPECT_EQ(l.Burst(), 20u);
  int allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += l.Allow(a, 1000);
  EXPECT_EQ(allowed, 20);
  EXPECT_TRUE(l.Allow(b, 1000)) << "another source has its own bucket";
  EXPECT_FALSE(l.Allow(a, 1099)) << "one request per 100 ms";
  EXPECT_TRUE(l.Allow(a, 1100));
  EXPECT_FALSE(l.Allow(a, 1100));
  // Long idle refills to the burst, not beyond.
  allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += l.Allow(a, 1000000);
  EXPECT_EQ(allowed, 20);
  l.SetLimit(1, 3);
  allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += l.Allow(a, 5000000);
  EXPECT_EQ(allowed, 3);
  l.SetLimit(0);
  EXPECT_TRUE(l.Allow(a, 5000000));
}

TEST(StunRateLimiter, TableIsBoundedAndForgetsTheLeastRecentSource) {
  TqelSTUNRateLimiter l(64);
  l.SetLimit(1, 1);
  const auto keep = TqelSTUNSourceAddress::FromText("2001:db8::1");
  EXPECT_TRUE(l.Allow(keep, 0));
  for (std::uint32_t i = 0; i < 10000; ++i) {
    TqelSTUNSourceAddress s;
    s.Size = 4;
    for (int k = 0; k < 4; ++k) s.Bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    l.Allow(s, 0);
    // A source that keeps sending stays known, so it never gets a fresh bucket.
    ASSERT_FALSE(l.Allow(keep, 0)) << i;
  }
  EXPECT_LE(l.Size(), l.Capacity());
  EXPECT_GE(l.Capacity(), 64u);
}

TEST(StunServerTrust, RateLimitDropsOneSourceWhileAnotherIsServed) {
  Server server;
  server.s.RateLimiter().SetLimit(1, 5);
  server.Start();
  Peer flooding("127.0.0.2");
  Peer quiet("127.0.0.3");
  for (int i = 0; i < 30; ++i) flooding.Send(server.Port(), RawRequest());
  int answers = 0;
  while (flooding.Receive(300)) ++answers;
  EXPECT_GE(answers, 5);
  EXPECT_LE(answers, 7);  // the burst, and what a second or so refills
  EXPECT_TRUE(quiet.Ask(server.Port(), RawRequest())) << "the second source is served";
  EXPECT_GE(server.s.Counters().RateLimitedDrops.load(), 23u);
  EXPECT_TRUE(server.Messages().empty());
}

// Settings replaced while listener threads judge requests (what a reload does): no race.
TEST(StunServerTrust, LimitAndSecretChangeWhileRequestsFlow) {
  Server server(true, kSecret);
  server.s.SetNotifyEvents(neNoSync);
  auto& b = server.s.Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = 0;  // two listener threads
  server.Start();
  std::atomic<bool> stop{false};
  std::thread reload([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      server.s.RateLimiter().SetLimit(i % 3 == 0 ? 0 : 1000 + i);
      server.s.SetNonceSecret(i % 2 ? kSecret : ToBytes("the other secret, long enough"));
      std::this_thread::sleep_for(1ms);
    }
  });
  Peer peer;
  int answers = 0;
  for (int i = 0; i < 200; ++i) {
    peer.Send(server.s.Bindings().Items(static_cast<std::size_t>(i % 2)).Port, RawRequest());
    if (peer.Receive(1000)) ++answers;
  }
  stop = true;
  reload.join();
  EXPECT_GT(answers, 150);
  EXPECT_EQ(server.s.Counters().Errors401.load(), static_cast<std::uint64_t>(answers));
}

// ---------------------------------------------------------------------------------------
// The client's outstanding requests

TEST(StunRequestsQueue, HoldsAtMostItsBoundAndDropsTheOldest) {
  TqelSTUNRequestsQueue q;
  std::vector<std::unique_ptr<TqelSTUN_Message>> sent;
  for (int i = 0; i <= TqelSTUNRequestsQueue::kMaxRequests; ++i) {
    auto m = std::make_unique<TqelSTUN_Message>();
    char id[13];
    std::snprintf(id, sizeof id, "req%09d", i);
    test::MakeBindingRequest(*m, id);
    q.AddRequest(*m);
    sent.push_back(std::move(m));
  }
  EXPECT_EQ(q.Count(), TqelSTUNRequestsQueue::kMaxRequests);
  EXPECT_FALSE(q.DeleteRequest(*sent.front())) << "the oldest went";
  EXPECT_TRUE(q.DeleteRequest(*sent[1]));
  EXPECT_TRUE(q.DeleteRequest(*sent.back()));
}

// Ids alike but for one byte find their own request; the same id filed twice is answered
// in filing order; what is taken is gone.
TEST(StunRequestsQueue, AnswersFindTheirOwnRequestByAllTwelveBytes) {
  TqelSTUNRequestsQueue q;
  auto file = [&](const TqelTransactionId& id, std::uint16_t port) {
    auto item = std::make_unique<TqelSTUNRequestItem>();
    item->SetTransactionId(id);
    item->SetDestination(SocketAddress::FromBytes(ByteSpan(std::array<std::uint8_t, 4>{127, 0, 0, 1}), port));
    q.AddRequest(std::move(item));
  };
  TqelTransactionId base{};
  base.fill(0x5a);
  for (std::uint8_t i = 0; i < 12; ++i) {  // each differs from base in byte i only
    TqelTransactionId id = base;
    id[i] ^= 0x01;
    file(id, static_cast<std::uint16_t>(100 + i));
  }
  file(base, 1);
  file(base, 2);
  EXPECT_EQ(q.Count(), 14);
  for (std::uint8_t i : {11, 0, 5}) {
    TqelTransactionId id = base;
    id[i] ^= 0x01;
    const auto r = q.TakeRequest(id);
    ASSERT_NE(r, nullptr) << int(i);
    EXPECT_EQ(r->Destination().Port(), 100 + i);
    EXPECT_EQ(q.TakeRequest(id), nullptr) << "taken once";
  }
  std::uint16_t seen = 0;
  EXPECT_TRUE(q.WithRequest(base, [&](const TqelSTUNRequestItem& r) { seen = r.Destination().Port(); }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(q.TakeRequest(base)->Destination().Port(), 1);
  EXPECT_EQ(q.TakeRequest(base)->Destination().Port(), 2);
  EXPECT_FALSE(q.DeleteRequest(base));
  TqelTransactionId other = base;
  other[3] = 0;
  EXPECT_FALSE(q.WithRequest(other, [](const TqelSTUNRequestItem&) {}));
  EXPECT_EQ(q.Count(), 9);
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
}

// The client's own path files and retires through kept items and table nodes: a
// refilled request has its own key and destination, filing order still picks the oldest
// at the bound, and a subclass filed by a user is freed rather than kept.
TEST(StunRequestsQueue, RefilledRequestsKeepTheBoundAndCarryNothingOver) {
  TqelSTUNRequestsQueue q;
  const auto idOf = [](int i) {
    TqelTransactionId id{};
    for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return id;
  };
  const auto to = [](int i) {
    return SocketAddress::FromBytes(ByteSpan(std::array<std::uint8_t, 4>{127, 0, 0, 1}), static_cast<std::uint16_t>(i + 1));
  };
  const std::uint8_t key[] = {1, 2, 3};
  const auto portOf = [&](int i) {
    int port = -1;
    q.WithRequest(idOf(i), [&](const TqelSTUNRequestItem& r) { port = r.Destination().Port(); });
    return port;
  };

  q.FileRequest(idOf(0), ByteSpan(key), to(0), nullptr);
  bool hadKey = false;
  ASSERT_TRUE(q.RetireRequest(idOf(0), &hadKey));
  EXPECT_TRUE(hadKey);
  q.FileRequest(idOf(1), {}, to(1), nullptr);  // in the item retired just now
  EXPECT_TRUE(q.WithRequest(idOf(1), [](const TqelSTUNRequestItem& r) { EXPECT_TRUE(r.MessageIntegrityKey().empty()); }));
  ASSERT_TRUE(q.RetireRequest(idOf(1), &hadKey));
  EXPECT_FALSE(hadKey);
  EXPECT_FALSE(q.RetireRequest(idOf(1)));

  constexpr int kMax = TqelSTUNRequestsQueue::kMaxRequests;
  for (int i = 0; i < kMax; ++i) q.FileRequest(idOf(i), {}, to(i), nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.RetireRequest(idOf(i)));
  // 100 refilled, then 10 more at the bound: the oldest still filed (100..109) go.
  for (int i = kMax; i < kMax + 110; ++i) q.FileRequest(idOf(i), {}, to(i), nullptr);
  EXPECT_EQ(q.Count(), kMax);
  for (int i : {0, 99, 100, 109}) EXPECT_EQ(portOf(i), -1) << i;
  for (int i : {110, kMax - 1, kMax, kMax + 99, kMax + 109}) EXPECT_EQ(portOf(i), i + 1) << i;

  static int freed = 0;
  struct Own : TqelSTUNRequestItem {
    ~Own() override { ++freed; }
  };
  auto own = std::make_unique<Own>();
  own->SetTransactionId(idOf(-1));
  q.AddRequest(std::move(own));
  ASSERT_TRUE(q.RetireRequest(idOf(-1)));
  EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace qel
