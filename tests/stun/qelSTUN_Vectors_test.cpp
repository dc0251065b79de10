// The published STUN test vectors, read through this codec's rules.
#include "stun_test_util.h"

namespace qel {
namespace {

using test::LoadVector;

const std::string kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

// Reads a vector with the raw short-term key supplied through the key event.
void ReadWithRawKey(TqelSTUN_Message& m, const TqelBytes& bytes) {
  m.SetOnRequestMessageIntegrityKey(
      [](TqelSTUN_Message*, const std::string&, TqelBytes& key) { key = ToBytes(kShortTermPassword); });
  m.Read(bytes);
}

TEST(StunVectors, SampleRequest) {
  const auto bytes = LoadVector("request");
  ASSERT_EQ(bytes.size(), 108u);
  TqelSTUN_Message m;
  ReadWithRawKey(m, bytes);
  EXPECT_EQ(m.Fingerprint(), stfsFingerprintValid);
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(m.Header().MessageType(), 0x0001);
  EXPECT_EQ(m.Header().MagicCookie(), kStunMagicCookie);
  // An ICE connectivity check: PRIORITY and ICE-CONTROLLED are read as such.
  ASSERT_EQ(m.Attributes().Count(), 6u);
  EXPECT_TRUE(m.SkippedAttributeTypes().empty());
  EXPECT_EQ(m.Attributes().Get<TqelSTUN_Attribute_SOFTWARE>()->Software(), "STUN test client");
  EXPECT_EQ(m.Attributes().Get<TqelSTUN_Attribute_PRIORITY>()->Priority(), 0x6e0001ffu);
  EXPECT_EQ(m.Attributes().Get<TqelSTUN_Attribute_ICE_CONTROLLED>()->TieBreaker(), 0x932ff9b151263b36u);
  EXPECT_EQ(m.Attributes().Get<TqelSTUN_Attribute_USERNAME>()->Username(), "evtj:h6vY");

  // A reader that expects short-term credentials asks for the user's password and keys
  // MESSAGE-INTEGRITY with it, as the vector's writer did.
  TqelSTUN_Message st;
  st.SetCredentials(stauShortTermCredential);
  std::string asked, askedRealm = "unset";
  st.SetOnRequestMessageIntegrityPassword(
      [&](TqelSTUN_Message*, const std::string& user, const std::string& realm, std::string& password) {
        asked = user;
        askedRealm = realm;
        password = kShortTermPassword;
      });
  st.Read(bytes);
  EXPECT_EQ(st.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(asked, "evtj:h6vY");
  EXPECT_EQ(askedRealm, "");
  EXPECT_EQ(st.Attributes().Get<TqelSTUN_Attribute_MESSAGE_INTEGRITY>()->Key(), ToBytes(kShortTermPassword));

  TqelBytes tampered = bytes;
  tampered[30] ^= 1;
  TqelSTUN_Message t;
  ReadWithRawKey(t, tampered);
  EXPECT_EQ(t.Fingerprint(), stfsFingerprintInvalid);
  EXPECT_EQ(t.MessageIntegrity(), stisMessageIntegrityInvalid);
}

TEST(StunVectors, SampleResponses) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint16_t family;
    const char* address;
  } cases[] = {
      {"response-v4", 80, 1, "192.0.2.1"},
      {"response-v6", 92, 2, "2001:db8:1234:5678:11:2233:4455:6677"},
  };
  for (const auto& c : cases) {
    const auto bytes = LoadVector(c.name);
    ASSERT_EQ(bytes.size(), c.size) << c.name;
    TqelSTUN_Message m;
    ReadWithRawKey(m, bytes);
    EXPECT_EQ(m.Fingerprint(), stfsFingerprintValid) << c.name;
    EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid) << c.name;
    EXPECT_EQ(GetMessageClass(m.Header().MessageType()), stmcResponseSuccess);
    auto* x = m.Attributes().Get<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    ASSERT_TRUE(x) << c.name;
    EXPECT_EQ(x->Family(), c.family);
    EXPECT_EQ(x->Address(), c.address);
    EXPECT_EQ(x->Port(), 32853);
    EXPECT_EQ(m.Attributes().Get<TqelSTUN_Attribute_SOFTWARE>()->Software(), "test vector");
  }
}

TEST(StunVectors, LongTermRequestThroughThePasswordEvent) {
  const auto bytes = LoadVector("long-term");
  ASSERT_EQ(bytes.size(), 116u);
  TqelSTUN_Message m;
  std::string user, realm;
  m.SetOnRequestMessageIntegrityPassword([&](TqelSTUN_Message*, const std::string& u, const std::string& r, std::string& pw) {
    user = u;
    realm = r;
    pw = "TheMatrIX";  // the password after SASLprep
  });
  m.Read(bytes);
  EXPECT_EQ(user, "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9");
  EXPECT_EQ(realm, "example.org");
  EXPECT_EQ(m.Attributes().Get<TqelSTUN_Attribute_NONCE>()->Nonce(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(m.Fingerprint(), stfsNone);
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
}

// Every vector, read with the key it was made with, then written: twice the same bytes,
// and a fixed point from the first write on (read back, it holds the same attributes,
// passes its checks and writes the same bytes again). The vectors pad with spaces where
// this codec pads with zeros, so only the long-term one, padded with zeros, comes back
// byte for byte.
TEST(StunVectors, WrittenAfterReadTwiceAndRoundTripped) {
  struct Case {
    const char* name;
    bool longTerm;
    std::size_t writtenSize;  // the request loses the two attributes that are not ours
  } cases[] = {
      {"request", false, 108},  // every attribute is ours, PRIORITY and ICE-CONTROLLED included
      {"response-v4", false, 80},
      {"response-v6", false, 92},
      {"long-term", true, 116},
  };
  auto read = [](TqelSTUN_Message& m, const TqelBytes& bytes, bool longTerm) {
    if (longTerm) {
      m.SetOnRequestMessageIntegrityPassword(
          [](TqelSTUN_Message*, const std::string&, const std::string&, std::string& pw) { pw = "TheMatrIX"; });
      m.Read(bytes);
    } else {
      ReadWithRawKey(m, bytes);
    }
  };
  // Each attribute by kind and encoding; integrity and fingerprint values are recomputed.
  auto shape = [](const TqelSTUN_Message& m) {
    std::vector<std::string> out;
    for (const TqelSTUN_Attribute* a : m.Attributes()) {
      const auto kind = a->AttributeType();
      const bool computed = kind == stmaMesssage_Integrity || kind == stmaMesssage_Integrity_SHA256 ||
                            kind == stmaFingerprint;
      out.push_back(std::string(AttributeName(kind)) + (computed ? "" : " " + test::Hex(a->Write())));
    }
    return out;
  };
  for (const auto& c : cases) {
    const auto vector = LoadVector(c.name);
    TqelSTUN_Message first;
    read(first, vector, c.longTerm);
    ASSERT_EQ(first.MessageIntegrity(), stisMessageIntegrityValid) << c.name;
    const TqelBytes written = first.Write();
    EXPECT_EQ(test::Hex(first.Write()), test::Hex(written)) << c.name;
    EXPECT_EQ(written.size(), c.writtenSize) << c.name;
    if (c.longTerm) {
      EXPECT_EQ(test::Hex(written), test::Hex(vector));
    }

    TqelSTUN_Message back;
    read(back, written, c.longTerm);
    EXPECT_EQ(back.Fingerprint(), first.Fingerprint()) << c.name;
    EXPECT_EQ(back.MessageIntegrity(), stisMessageIntegrityValid) << c.name;
    EXPECT_EQ(back.Header().TransactionId(), first.Header().TransactionId()) << c.name;
    EXPECT_EQ(back.Header().MessageType(), first.Header().MessageType()) << c.name;
    EXPECT_EQ(shape(back), shape(first)) << c.name;
    EXPECT_EQ(test::Hex(back.Write()), test::Hex(written)) << c.name;
  }
}

}  // namespace
}  // namespace qel
