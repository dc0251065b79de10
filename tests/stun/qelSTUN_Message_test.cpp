#include "stun_test_util.h"

namespace qel {
namespace {

using test::FromHex;
using test::Hex;
using test::MakeBindingRequest;

std::vector<TqelStunMessageAttribute> Kinds(const TqelSTUN_Message& m) {
  std::vector<TqelStunMessageAttribute> k;
  for (const auto& a : m.Attributes()) k.push_back(a->AttributeType());
  return k;
}

TqelBytes LongTermRequest(const std::string& password = "secret") {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.SetCredentials(stauLongTermCredential);
  m.SetFingerprint(stfsFingerprintValid);
  m.SetUsername("alice");
  m.SetRealm("Velotrix");
  m.SetNonce("nonce-123");
  m.SetPassword(password);
  return m.Write();
}

// Reads bytes with a password handler that answers `password` and records its arguments.
struct PasswordReader {
  std::string password;
  std::string user, realm;
  int calls = 0;
  TqelSTUN_Message m;
  explicit PasswordReader(std::string pw) : password(std::move(pw)) {
    m.SetOnRequestMessageIntegrityPassword(
        [this](TqelSTUN_Message* sender, const std::string& u, const std::string& r, std::string& pw) {
          EXPECT_EQ(sender, &m);
          user = u;
          realm = r;
          ++calls;
          pw = password;
        });
  }
  TqelSTUN_Message& Read(const TqelBytes& b) {
    m.Read(b);
    return m;
  }
};

TEST(StunMessage, PlainMessageIsItsHeaderWithTheTrueLength) {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.Header().SetMessageLength(0x1234);  // a stale length never reaches the wire
  EXPECT_EQ(Hex(m.Write()), "000100002112a442" + Hex(AsBytes("abcdefghijkl")));
  EXPECT_EQ(m.Header().MessageLength(), 0x1234);
  EXPECT_EQ(m.Fingerprint(), stfsNone);
  EXPECT_EQ(m.Credentials(), stauNone);
  EXPECT_EQ(m.MessageIntegrity(), stisNone);
  EXPECT_EQ(m.MessageIntegritySHA256(), stisNone);
}

TEST(StunMessage, CredentialsWithoutFingerprintAddNothing) {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.SetCredentials(stauLongTermCredential);
  m.SetUsername("alice");
  m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("x");
  const auto bytes = m.Write();
  EXPECT_EQ(bytes.size(), 28u);
  EXPECT_EQ(m.Attributes().Count(), 1u);
  EXPECT_EQ(ReadWord(bytes, 2), 8);
}

TEST(StunMessage, LongTermRequestLayoutAndRoundTrip) {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.SetCredentials(stauLongTermCredential);
  m.SetFingerprint(stfsFingerprintValid);
  m.SetUsername("alice");
  m.SetRealm("Velotrix");
  m.SetNonce("nonce-123");
  m.SetPassword("secret");
  const auto bytes = m.Write();
  EXPECT_EQ(m.Attributes().Count(), 0u);  // writing adds nothing to the message
  EXPECT_EQ(ReadWord(bytes, 2), bytes.size() - 20);
  EXPECT_EQ(ReadWord(bytes, bytes.size() - 8), 0x8028);
  // The MESSAGE-INTEGRITY key is MD5(user:realm:password).
  EXPECT_EQ(Hex(m.MessageIntegrityKey()), Hex(GetMD5(AsBytes("alice:Velotrix:secret"))));

  PasswordReader r("secret");
  auto& back = r.Read(bytes);
  EXPECT_EQ(Kinds(back), (std::vector{stmaUsername, stmaRealm, stmaNonce, stmaMesssage_Integrity, stmaFingerprint}));
  EXPECT_EQ(back.Fingerprint(), stfsFingerprintValid);
  EXPECT_EQ(back.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(r.user, "alice");
  EXPECT_EQ(r.realm, "Velotrix");
  EXPECT_EQ(back.Attributes().Get<TqelSTUN_Attribute_NONCE>()->Nonce(), "nonce-123");
  EXPECT_EQ(back.Header().TransactionIdString(), "abcdefghijkl");
}

TEST(StunMessage, IntegrityFailures) {
  const auto bytes = LongTermRequest();
  PasswordReader wrong("wrong");
  EXPECT_EQ(wrong.Read(bytes).MessageIntegrity(), stisMessageIntegrityInvalid);
  EXPECT_EQ(wrong.m.Fingerprint(), stfsFingerprintValid);

  // No handler at all: the key is made with an empty password.
  TqelSTUN_Message none;
  none.Read(bytes);
  EXPECT_EQ(none.MessageIntegrity(), stisMessageIntegrityInvalid);

  // No USERNAME, no REALM or no NONCE before the integrity: an invalid request.
  for (auto missing : {stmaUsername, stmaRealm, stmaNonce}) {
    TqelSTUN_Message m;
    MakeBindingRequest(m);
    if (missing != stmaUsername) m.Attributes().Add<TqelSTUN_Attribute_USERNAME>().SetUsername("u");
    if (missing != stmaRealm) m.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm("r");
    if (missing != stmaNonce) m.Attributes().Add<TqelSTUN_Attribute_NONCE>().SetNonce("n");
    m.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY>();
    m.SetFingerprint(stfsFingerprintValid);
    PasswordReader r("pw");
    EXPECT_EQ(r.Read(m.Write()).MessageIntegrity(), stisMessageIntegrityInvalidRequest) << AttributeName(missing);
    EXPECT_EQ(r.calls, 0);
  }
}

// Short-term credentials key MESSAGE-INTEGRITY with the password itself; the SHA-256 kind
// is added only when asked, under the same key. Long-term credentials key both kinds with
// MD5 of user:realm:password.
TEST(StunMessage, IntegrityKeysOfBothMechanisms) {
  auto shortTerm = [](bool sha256) {
    TqelSTUN_Message m;
    MakeBindingRequest(m);
    m.SetCredentials(stauShortTermCredential);
    m.SetFingerprint(stfsFingerprintValid);
    m.SetUsername("ufragA:ufragB");
    m.SetPassword("pw");
    m.SetWriteIntegritySHA256(sha256);
    EXPECT_EQ(m.MessageIntegrityKey(), ToBytes("pw"));
    return m.Write();
  };
  const auto plain = shortTerm(false);
  // The MAC over the header (its length counting the MAC) and USERNAME, keyed with "pw".
  const std::size_t macAt = 20 + 4 + 16;
  TqelBytes covered(plain.begin(), plain.begin() + macAt);
  PutWord(static_cast<std::uint16_t>(macAt + 24 - 20), covered, 2);
  const auto mac = HmacSha1({covered}, AsBytes("pw"));
  EXPECT_EQ(Hex(ByteSpan(plain).subspan(macAt + 4, 20)), Hex(mac));

  // A reader expecting short-term credentials checks it with USERNAME alone (realm "").
  PasswordReader r("pw");
  r.m.SetCredentials(stauShortTermCredential);
  EXPECT_EQ(r.Read(plain).MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(Kinds(r.m), (std::vector{stmaUsername, stmaMesssage_Integrity, stmaFingerprint}));
  EXPECT_EQ(r.user, "ufragA:ufragB");
  EXPECT_EQ(r.realm, "");
  PasswordReader wrong("other");
  wrong.m.SetCredentials(stauShortTermCredential);
  EXPECT_EQ(wrong.Read(plain).MessageIntegrity(), stisMessageIntegrityInvalid);
  // Any other reader leaves a MESSAGE-INTEGRITY without REALM and NONCE to be refused.
  PasswordReader longTermReader("pw");
  EXPECT_EQ(longTermReader.Read(plain).MessageIntegrity(), stisMessageIntegrityInvalidRequest);
  EXPECT_EQ(longTermReader.calls, 0);

  // Asked for, MESSAGE-INTEGRITY-SHA256 follows under the same key; it decides.
  const auto both = shortTerm(true);
  PasswordReader r2("pw");
  EXPECT_EQ(r2.Read(both).MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(r2.m.MessageIntegritySHA256(), stisMessageIntegrityValid);
  EXPECT_EQ(Kinds(r2.m),
            (std::vector{stmaUsername, stmaMesssage_Integrity, stmaMesssage_Integrity_SHA256, stmaFingerprint}));
  TqelSTUN_Message keyed;
  keyed.SetOnRequestMessageIntegrityKey([](TqelSTUN_Message*, const std::string&, TqelBytes& k) { k = ToBytes("pw"); });
  keyed.Read(both);
  EXPECT_EQ(keyed.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(keyed.Attributes().Get<TqelSTUN_Attribute_MESSAGE_INTEGRITY>()->Key(), ToBytes("pw"));

  // A client of the older rule keyed a short-term MESSAGE-INTEGRITY with MD5(password):
  // still admitted, and the key that checked it is kept for the answer.
  TqelSTUN_Message older;
  MakeBindingRequest(older);
  older.Attributes().Add<TqelSTUN_Attribute_USERNAME>().SetUsername("ufragA:ufragB");
  const auto md5 = GetMD5(AsBytes("pw"));
  older.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY>().SetKey(md5);
  older.SetFingerprint(stfsFingerprintValid);
  PasswordReader r3("pw");
  r3.m.SetCredentials(stauShortTermCredential);
  EXPECT_EQ(r3.Read(older.Write()).MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(r3.m.Attributes().Get<TqelSTUN_Attribute_MESSAGE_INTEGRITY>()->Key(), md5);

  // Long-term with SHA-256: both under the long-term key.
  TqelSTUN_Message lt;
  MakeBindingRequest(lt);
  lt.SetCredentials(stauLongTermCredential);
  lt.SetFingerprint(stfsFingerprintValid);
  lt.SetUsername("alice");
  lt.SetRealm("Velotrix");
  lt.SetNonce("n");
  lt.SetPassword("secret");
  lt.SetWriteIntegritySHA256(true);
  PasswordReader r4("secret");
  EXPECT_EQ(r4.Read(lt.Write()).MessageIntegritySHA256(), stisMessageIntegrityValid);
  EXPECT_EQ(r4.realm, "Velotrix");
  EXPECT_EQ(r4.m.Attributes().Get<TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>()->Key(),
            GetMD5(AsBytes("alice:Velotrix:secret")));
  // One lookup and one key for the message, however many integrity attributes it carries;
  // the next read of the same object looks again.
  EXPECT_EQ(r4.calls, 1);
  r4.password = "wrong";
  EXPECT_EQ(r4.Read(lt.Write()).MessageIntegrity(), stisMessageIntegrityInvalid);
  EXPECT_EQ(r4.m.MessageIntegritySHA256(), stisMessageIntegrityInvalid);
  EXPECT_EQ(r4.calls, 2);
  EXPECT_EQ(r2.calls, 1);

  // Without a SHA-256 attribute its state stays stisNone while the SHA-1 one is reported.
  PasswordReader longTerm("secret");
  EXPECT_EQ(longTerm.Read(LongTermRequest()).MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(longTerm.m.MessageIntegritySHA256(), stisNone);
}

// The integrity covers what precedes the attribute, whatever follows it.
TEST(StunMessage, IntegrityCoversByPosition) {
  const auto withFp = LongTermRequest();

  // Without the FINGERPRINT, lengths adjusted: still valid.
  TqelBytes noFp(withFp.begin(), withFp.end() - 8);
  PutWord(static_cast<std::uint16_t>(noFp.size() - 20), noFp, 2);
  PasswordReader a("secret");
  EXPECT_EQ(a.Read(noFp).MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(a.m.Fingerprint(), stfsNone);

  // An attribute after the integrity is dropped and does not disturb it.
  TqelBytes extra = noFp;
  for (auto b : FromHex("8022 0003 616263 00")) extra.push_back(b);
  PasswordReader b("secret");
  b.Read(extra);
  EXPECT_EQ(b.m.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(b.m.Attributes().GetAttribute(stmaSoftware), nullptr);

  // A header length that lies plays no part in the check.
  TqelBytes lying = withFp;
  PutWord(0xFFFF, lying, 2);
  PasswordReader c("secret");
  EXPECT_EQ(c.Read(lying).MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(c.m.Fingerprint(), stfsFingerprintInvalid);  // the length is covered by the CRC

  // Any covered byte changed breaks it.
  for (std::size_t i : {std::size_t{0}, std::size_t{9}, std::size_t{25}, withFp.size() - 15}) {
    TqelBytes bad = withFp;
    bad[i] ^= 0x01;
    PasswordReader d("secret");
    d.Read(bad);
    EXPECT_NE(d.m.MessageIntegrity(), stisMessageIntegrityValid) << i;
    EXPECT_EQ(d.m.Fingerprint(), stfsFingerprintInvalid) << i;
  }
}

TEST(StunMessage, FingerprintMustBeTheLastEightBytes) {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("Velotrix 4.5.0");
  m.SetFingerprint(stfsFingerprintValid);
  const auto bytes = m.Write();
  TqelSTUN_Message ok;
  ok.Read(bytes);
  EXPECT_EQ(ok.Fingerprint(), stfsFingerprintValid);
  EXPECT_EQ(ok.MessageIntegrity(), stisNone);

  TqelBytes appended = bytes;
  appended.push_back(0);
  TqelSTUN_Message m2;
  m2.Read(appended);
  EXPECT_EQ(m2.Fingerprint(), stfsFingerprintInvalid);
}

TEST(StunMessage, AttributesAfterIntegrityAreDropped) {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.Attributes().Add<TqelSTUN_Attribute_USERNAME>().SetUsername("u");
  m.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY>();
  m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("late");
  m.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>();
  m.SetFingerprint(stfsFingerprintValid);
  TqelSTUN_Message back;
  back.Read(m.Write());
  EXPECT_EQ(Kinds(back),
            (std::vector{stmaUsername, stmaMesssage_Integrity, stmaMesssage_Integrity_SHA256, stmaFingerprint}));
}

TEST(StunMessage, BareHeaderHasNoAttributes) {
  TqelSTUN_Message m;
  m.Read(FromHex("0001 0000 2112a442 616263646566676869707172"));
  EXPECT_EQ(m.Attributes().Count(), 0u);
  for (const auto& info : kStunAttributeKinds) EXPECT_EQ(m.Attributes().GetAttribute(info.Kind), nullptr);
}

TEST(StunMessage, ServerStyleResponseRoundTrips) {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.Header().SetMessageType_Class(stmcResponseSuccess);
  auto& x = m.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  x.SetTransactionId(m.Header().TransactionId());
  x.SetFamily(2);
  x.SetAddress("::1");
  x.SetPort(40000);
  auto& o = m.Attributes().Add<TqelSTUN_Attribute_RESPONSE_ORIGIN>();
  o.SetFamily(1);
  o.SetAddress("127.0.0.1");
  o.SetPort(3478);
  m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("Velotrix 4.5.0");
  const auto bytes = m.Write();
  TqelSTUN_Message back;
  back.Read(bytes);
  EXPECT_EQ(GetMessageClass(back.Header().MessageType()), stmcResponseSuccess);
  auto* bx = back.Attributes().Get<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  ASSERT_TRUE(bx);
  EXPECT_EQ(bx->Address(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(bx->Port(), 40000);
  EXPECT_EQ(back.Attributes().Get<TqelSTUN_Attribute_RESPONSE_ORIGIN>()->Address(), "127.0.0.1");
  EXPECT_EQ(ReadWord(bytes, 2), bytes.size() - 20);
}

// Whatever a message holds, every Write gives the same bytes and leaves it as it was.
TEST(StunMessage, WriteIsIdempotent) {
  struct Case {
    const char* name;
    TqelStunCredentials credentials;
    TqelStunFingerprintState fingerprint;
    bool listIntegrity;  // a MESSAGE-INTEGRITY with a key in the list
  } cases[] = {
      {"plain", stauNone, stfsNone, false},
      {"fingerprint", stauNone, stfsFingerprintValid, false},
      {"long-term", stauLongTermCredential, stfsFingerprintValid, false},
      {"short-term", stauShortTermCredential, stfsFingerprintValid, false},
      {"integrity in the list", stauNone, stfsNone, true},
      {"integrity in the list and a fingerprint", stauNone, stfsFingerprintValid, true},
  };
  for (const auto& c : cases) {
    TqelSTUN_Message m;
    MakeBindingRequest(m);
    m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("abc");
    if (c.listIntegrity) m.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY>().SetKey(AsBytes("key"));
    m.SetCredentials(c.credentials);
    m.SetFingerprint(c.fingerprint);
    m.SetUsername("alice");
    m.SetRealm("Velotrix");
    m.SetNonce("n");
    m.SetPassword("secret");
    const std::size_t count = m.Attributes().Count();
    const auto first = m.Write();
    EXPECT_EQ(Hex(m.Write()), Hex(first)) << c.name;
    EXPECT_EQ(m.Attributes().Count(), count) << c.name;
    EXPECT_EQ(ReadWord(first, 2), first.size() - 20) << c.name;
    TqelSTUN_Message back;
    back.SetOnRequestMessageIntegrityKey([&](TqelSTUN_Message*, const std::string&, TqelBytes& k) {
      k = c.listIntegrity ? ToBytes("key") : m.MessageIntegrityKey();
    });
    back.Read(first);
    if (c.fingerprint == stfsFingerprintValid) {
      EXPECT_EQ(ReadWord(first, first.size() - 8), 0x8028) << c.name;
    }
    EXPECT_EQ(back.Fingerprint(), c.fingerprint) << c.name;
    const bool integrity = c.listIntegrity || c.credentials != stauNone;
    EXPECT_EQ(back.MessageIntegrity(), integrity ? stisMessageIntegrityValid : stisNone) << c.name;
  }
}

// A message that was read writes again: what it read, its integrity computed afresh with
// the key that checked it, a FINGERPRINT only when it asks for one.
TEST(StunMessage, ReadThenWritten) {
  const auto bytes = LongTermRequest();
  PasswordReader r("secret");
  const TqelSTUN_Message& read = r.Read(bytes);
  EXPECT_EQ(Hex(read.Write()), Hex(bytes));  // sealed with the same key: the same bytes
  EXPECT_EQ(Hex(read.Write()), Hex(bytes));

  PasswordReader wrong("wrong");
  wrong.Read(bytes);
  wrong.m.SetFingerprint(stfsNone);
  const auto unsealed = wrong.m.Write();  // the unchecked MAC goes out as read, no FINGERPRINT
  EXPECT_EQ(unsealed.size(), bytes.size() - 8);
  PasswordReader again("secret");
  EXPECT_EQ(again.Read(unsealed).MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(again.m.Fingerprint(), stfsNone);
}

TEST(StunMessage, WriteTooLongFails) {
  TqelSTUN_Message m;
  MakeBindingRequest(m);
  m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware(std::string(65530, 'x'));
  m.SetFingerprint(stfsFingerprintValid);
  try {
    m.Write();
    FAIL();
  } catch (const EqelSTUNError& e) {
    EXPECT_EQ(e.Message(), "Invalid Message Length");
  }
}

TEST(StunOptions, DefaultsAndAssign) {
  TqelSTUN_Options a, b;
  EXPECT_FALSE(a.Fingerprint());
  EXPECT_TRUE(a.Software());
  b.SetFingerprint(true);
  b.SetSoftware(false);
  a.Assign(b);
  EXPECT_TRUE(a.Fingerprint());
  EXPECT_FALSE(a.Software());
  struct Other : Persistent {
    const char* ClassName() const noexcept override { return "TOther"; }
  } other;
  try {
    a.Assign(other);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TOther to a TqelSTUN_Options");
  }
}

}  // namespace
}  // namespace qel
