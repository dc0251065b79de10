// Hostile and broken datagrams: every one either reads within its bytes or fails with
// the codec's error; none is read past its end.
#include "stun_test_util.h"

namespace qel {
namespace {

using test::FromHex;

const std::string kHeader = "0001 0000 2112a442 616263646566676869707172 ";

// Each input is copied into a buffer of exactly its size, so ASan sees any over-read.
std::string ReadError(const std::string& hex) {
  const TqelBytes bytes = FromHex(hex);
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  TqelSTUN_Message m;
  m.SetOnRequestMessageIntegrityPassword([](TqelSTUN_Message*, const std::string&, const std::string&, std::string& p) { p = "x"; });
  try {
    m.Read(ByteSpan(exact.get(), bytes.size()));
    return "";
  } catch (const EqelSTUNError& e) {
    return e.Message();
  }
}

TEST(StunMalformed, TableOfBrokenDatagrams) {
  struct Case {
    const char* what;
    std::string hex;
    const char* error;
  } cases[] = {
      {"empty", "", "Invalid Header Format"},
      {"19 bytes", "0001 0000 2112a442 6162636465666768697071", "Invalid Header Format"},
      {"value past the end", kHeader + "0006 0010 61626364", "Invalid Attribute Length"},
      {"length 0xFFFF", kHeader + "8022 ffff 61626364", "Invalid Attribute Length"},
      {"unknown kind past the end", kHeader + "7777 0008 0102", "Invalid Attribute Length"},
      {"truncated attribute header, 2 bytes", kHeader + "0006", "Invalid Attribute Length"},
      {"truncated attribute header, 3 bytes", kHeader + "000600", "Invalid Attribute Length"},
      {"one stray byte is ignored", kHeader + "00", ""},
      {"IPv4 address too short", kHeader + "0001 0006 0001 0d96 0102 0000", "Invalid Attribute Length"},
      {"IPv6 address too short", kHeader + "0020 0008 0002 0d96 01020304", "Invalid Attribute Length"},
      {"address with no value", kHeader + "0001 0000", "Invalid Attribute Length"},
      {"address longer than needed", kHeader + "0001 000c 0001 0d96 01020304 aabbccdd", ""},
      {"error code too short", kHeader + "0009 0003 000004 00", "Invalid Attribute Length"},
      {"fingerprint too short", kHeader + "8028 0002 0102 0000", "Invalid Attribute Length"},
      {"odd unknown-attributes", kHeader + "000a 0003 000600 00", "Invalid Attribute Length"},
      {"zero-length username", kHeader + "0006 0000", ""},
      {"zero-length integrity", kHeader + "0006 0001 61000000 0014 0001 72000000 0015 0000 0008 0000", ""},
      {"odd-length text, padding missing at the end", kHeader + "8022 0005 6162636465", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.hex), c.error) << c.what;
}

TEST(StunMalformed, LargestDatagramsReadWithinBounds) {
  // 64 KiB of small unknown attributes, then one value that fills the whole datagram.
  TqelBytes many = FromHex(kHeader);
  while (many.size() + 8 <= 65536) {
    for (auto b : FromHex("7001 0004 01020304")) many.push_back(b);
  }
  TqelSTUN_Message m;
  m.Read(many);
  EXPECT_EQ(m.Attributes().Count(), 0u);

  TqelBytes big = FromHex(kHeader + "8022 ffff");
  big.resize(big.size() + 0xFFFF, 'a');
  TqelSTUN_Message m2;
  m2.Read(big);
  EXPECT_EQ(m2.Attributes().Get<TqelSTUN_Attribute_SOFTWARE>()->Software().size(), 0xFFFFu);
  big.pop_back();
  TqelSTUN_Message m3;
  EXPECT_THROW(m3.Read(big), EqelSTUNError);
}

TEST(StunMalformed, IntegrityAtTheVeryStartOrEndStaysInBounds) {
  // An integrity attribute whose value ends the datagram without its padding.
  EXPECT_EQ(ReadError(kHeader + "0006 0001 61000000 0014 0001 72000000 0015 0000 0008 0003 010203"), "");
  // Integrity right after the header, key event route.
  TqelBytes b = FromHex(kHeader + "0008 0014 0000000000000000000000000000000000000000");
  TqelSTUN_Message m;
  m.SetOnRequestMessageIntegrityKey([](TqelSTUN_Message*, const std::string&, TqelBytes& k) { k = ToBytes("k"); });
  m.Read(b);
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityInvalid);
}

}  // namespace
}  // namespace qel
