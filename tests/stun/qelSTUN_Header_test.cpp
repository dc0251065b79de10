#include "stun_test_util.h"

namespace qel {
namespace {

using test::FromHex;
using test::Hex;

TEST(StunHeader, WritesBindingRequestAndNamesItsTransaction) {
  TqelSTUN_Header h;
  h.SetMessageType_Class(stmcRequest);
  h.SetMessageType_Method(stmmBinding);
  h.SetMagicCookie(kStunMagicCookie);
  h.SetTransactionId(test::TxId("abcdefghijkl"));
  EXPECT_EQ(Hex(h.Write()), "000100002112a442" + Hex(AsBytes("abcdefghijkl")));
  EXPECT_EQ(h.TransactionIdString(), "abcdefghijkl");
}

TEST(StunHeader, FreshHeaderIsZero) {
  TqelSTUN_Header h;
  EXPECT_EQ(Hex(h.Write()), std::string(40, '0'));
  EXPECT_EQ(h.TransactionIdString(), "");
}

TEST(StunHeader, ClassAndMethodPackingBothWays) {
  struct Case {
    std::uint16_t type;
    TqelStunMessageClass cls;
  } cases[] = {{0x0001, stmcRequest}, {0x0011, stmcIndication}, {0x0101, stmcResponseSuccess}, {0x0111, stmcResponseError}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetMessageClass(c.type), c.cls) << c.type;
    EXPECT_EQ(GetMessageMethod(c.type), 0x001) << c.type;
    EXPECT_EQ(ComposeMessageType(c.cls, 1), c.type);
  }
  EXPECT_EQ(GetMessageMethod(0x3EEF), 0xFFF);
  for (unsigned m = 0; m < 0x1000; m += 37)
    for (int c = 0; c < 4; ++c) {
      const auto t = ComposeMessageType(static_cast<TqelStunMessageClass>(c), static_cast<std::uint16_t>(m));
      EXPECT_EQ(GetMessageMethod(t), m);
      EXPECT_EQ(GetMessageClass(t), c);
      EXPECT_EQ(t & 0xC000, 0);
    }
}

TEST(StunHeader, ReadIsNotSymmetricWithWrite) {
  TqelSTUN_Header h;
  h.SetMessageType_Class(stmcIndication);
  h.SetMessageType_Method(stmmBinding);
  const auto bytes = FromHex("0101 0010 2112a442 000102030405060708090a0b");
  h.Read(bytes);
  EXPECT_EQ(h.MessageType(), 0x0101);
  EXPECT_EQ(h.MessageLength(), 0x0010);
  EXPECT_EQ(h.MagicCookie(), kStunMagicCookie);
  EXPECT_EQ(h.MessageType_Class(), stmcIndication);  // untouched by Read
  EXPECT_EQ(h.MessageType_Method(), stmmBinding);
  EXPECT_EQ(Hex(h.TransactionId()), "000102030405060708090a0b");
}

TEST(StunHeader, ShortReadFailsAfterTakingWhatFits) {
  TqelSTUN_Header h;
  h.SetTransactionId(test::TxId("abcdefghijkl"));
  auto bytes = FromHex("0101 0010 2112a442 000102030405060708090a0b");
  bytes.pop_back();  // 19 bytes
  try {
    h.Read(bytes);
    FAIL();
  } catch (const EqelSTUNError& e) {
    EXPECT_EQ(e.Message(), "Invalid Header Format");
  }
  EXPECT_EQ(h.MessageType(), 0x0101);
  EXPECT_EQ(h.MagicCookie(), kStunMagicCookie);
  EXPECT_EQ(h.TransactionIdString(), "abcdefghijkl");  // unchanged
  TqelSTUN_Header tiny;
  EXPECT_THROW(tiny.Read(FromHex("01")), EqelSTUNError);
  EXPECT_EQ(tiny.MessageType(), 0);
}

TEST(StunHeader, TransactionIdStringStopsAtFirstZero) {
  TqelSTUN_Header h;
  h.SetTransactionId(FromHex("616263 00 6566676869707172"));
  EXPECT_EQ(h.TransactionIdString(), "abc");
  h.SetTransactionId(FromHex("00 6263646566676869707172"));
  EXPECT_EQ(h.TransactionIdString(), "");
  h.SetTransactionId(FromHex("e9 6263646566676869707172"));  // one character per byte, U+00E9
  EXPECT_EQ(h.TransactionIdString(), "\xC3\xA9" "bcdefghipqr");
  EXPECT_THROW(h.SetTransactionId(FromHex("0102")), EqelSTUNError);
}

TEST(StunHelpers, BoundedBigEndianReads) {
  const auto b = FromHex("01 02 03 04 05");
  EXPECT_EQ(ReadWord(b, 0), 0x0102);
  EXPECT_EQ(ReadWord(b, 3), 0x0405);
  EXPECT_EQ(ReadWord(b, 4), 0);  // length - 1
  EXPECT_EQ(ReadWord(b, 99), 0);
  EXPECT_EQ(ReadCardinal(b, 1), 0x02030405u);
  EXPECT_EQ(ReadCardinal(b, 2), 0u);  // length - 3
  TqelBytes out;
  AddWord(0xA1B2, out);
  AddCardinal(0x01020304, out);
  AppendBytes(b, out);
  EXPECT_EQ(Hex(out), "a1b2010203040102030405");
}

TEST(StunHelpers, AttributeCodesMapBothWays) {
  for (const auto& info : kStunAttributeKinds) {
    EXPECT_EQ(AttributeToCode(info.Kind), info.Code);
    if (info.Kind != stmaMapped_None) {
      EXPECT_EQ(CodeToAttribute(info.Code), info.Kind) << info.Name;
    }
  }
  for (std::uint32_t code : {0x0000u, 0x0002u, 0x0023u, 0x802Du, 0x4001u, 0x0041u, 0x8040u, 0xFFFFu})
    EXPECT_EQ(CodeToAttribute(static_cast<std::uint16_t>(code)), stmaMapped_None) << code;
  EXPECT_EQ(AttributeName(stmaXOR_Mapped_Address), "XOR-MAPPED-ADDRESS");
}

TEST(StunHelpers, Crc32KnownAnswers) {
  EXPECT_EQ(GetCRC32(AsBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(GetCRC32(AsBytes("")), 0u);
  // Every length around the 8-byte stride and the 16- and 64-byte folds of the fast path,
  // at every alignment, agrees with the byte-wise definition.
  TqelBytes data(600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11 + (i >> 8));
  for (std::size_t offset = 0; offset < 16; offset += 3) {
    for (std::size_t length = 0; offset + length <= data.size(); length += (length < 200 ? 1 : 61)) {
      std::uint32_t crc = 0xFFFFFFFF;
      for (std::size_t k = offset; k < offset + length; ++k) {
        crc ^= data[k];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
      }
      ASSERT_EQ(GetCRC32(ByteSpan(data).subspan(offset, length)), ~crc) << offset << "+" << length;
    }
  }
}

}  // namespace
}  // namespace qel
