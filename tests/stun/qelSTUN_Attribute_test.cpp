#include <atomic>
#include <thread>

#include "stun_test_util.h"
#include "velotrix/runtime/qelSocket_Classes.h"

namespace qel {
namespace {

using test::FromHex;
using test::Hex;

// Reads the attribute at offset 20 of a message made of a zero header and `attr`.
template <typename T = TqelSTUN_Attribute>
std::unique_ptr<TqelSTUN_Attribute> ReadOne(const TqelBytes& attr, std::size_t* next = nullptr,
                                            ByteSpan txid = {}) {
  TqelBytes msg(20, 0);
  msg.insert(msg.end(), attr.begin(), attr.end());
  auto a = AttributeClass(CodeToAttribute(ReadWord(attr, 0)))();
  if (auto* x = dynamic_cast<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS*>(a.get())) x->SetTransactionId(txid);
  std::size_t offset = 20;
  a->Read(msg, offset);
  if (next) *next = offset - 20;
  return a;
}

TEST(StunAttributes, EveryKindHasItsClass) {
  for (const auto& info : kStunAttributeKinds) {
    auto a = AttributeClass(info.Kind)();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->AttributeType(), info.Kind) << info.Name;
  }
  EXPECT_TRUE(dynamic_cast<TqelSTUN_Attribute_MAPPED_ADDRESS*>(AttributeClass(stmaPassword_Algorithms)().get()));
  EXPECT_TRUE(dynamic_cast<TqelSTUN_Attribute_MAPPED_ADDRESS*>(AttributeClass(stmaOther_Address)().get()));
  EXPECT_EQ(Hex(dynamic_cast<TqelSTUN_Attribute_MESSAGE_INTEGRITY&>(*AttributeClass(stmaMesssage_Integrity)()).PayLoad()),
            std::string(40, '0'));
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256&>(*AttributeClass(stmaMesssage_Integrity_SHA256)())
                .PayLoad()
                .size(),
            32u);
}

TEST(StunAttributes, SoftwareTextIsPaddedWithZeros) {
  TqelSTUN_Attribute_SOFTWARE s;
  s.SetSoftware("Velotrix 4.5.0");
  const auto w = s.Write();
  EXPECT_EQ(Hex(w), "8022000e" + Hex(AsBytes("Velotrix 4.5.0")) + "0000");
  EXPECT_EQ(w.size(), 20u);
  EXPECT_EQ(s.GetPaddedLength(), 16u);
}

TEST(StunAttributes, XorMappedAddressIPv4MatchesKnownValue) {
  TqelSTUN_Attribute_XOR_MAPPED_ADDRESS x;
  x.SetFamily(1);
  x.SetPort(32853);
  x.SetAddress("192.0.2.1");
  EXPECT_EQ(Hex(x.Write()), "00200008" "0001a147e112a643");
  auto back = ReadOne(x.Write());
  EXPECT_EQ(back->Address(), "192.0.2.1");
  EXPECT_EQ(back->Port(), 32853);
  EXPECT_EQ(back->Family(), 1);
}

TEST(StunAttributes, XorMappedAddressIPv6DependsOnTransactionId) {
  const auto tx1 = test::TxId("abcdefghijkl");
  const auto tx2 = test::TxId("abcdefghijkm");
  TqelSTUN_Attribute_XOR_MAPPED_ADDRESS x;
  x.SetTransactionId(tx1);
  x.SetFamily(2);
  x.SetPort(5000);
  x.SetAddress("2001:db8::ABCD:1");
  const auto w = x.Write();
  EXPECT_EQ(w.size(), 24u);
  EXPECT_EQ(ReadOne(w, nullptr, tx1)->Address(), "2001:db8:0:0:0:0:abcd:1");
  EXPECT_NE(ReadOne(w, nullptr, tx2)->Address(), "2001:db8:0:0:0:0:abcd:1");
  EXPECT_EQ(ReadOne(w, nullptr, tx2)->Port(), 5000);
}

// Every address-valued kind round-trips both families; the plain kinds write in clear.
TEST(StunAttributes, AddressKindsRoundTrip) {
  for (auto kind : {stmaMapped_Address, stmaAlternate_Server, stmaResponse_Origin, stmaOther_Address,
                    stmaSource_Address, stmaChanged_Address, stmaPassword_Algorithms, stmaXOR_Mapped_Address}) {
    for (auto [family, text] : {std::pair<std::uint16_t, const char*>{1, "10.20.30.40"}, {2, "fe80:0:0:0:0:0:0:1"}}) {
      auto a = AttributeClass(kind)();
      if (auto* x = dynamic_cast<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS*>(a.get())) x->SetTransactionId(test::TxId("abcdefghijkl"));
      a->SetFamily(family);
      a->SetPort(3478);
      a->SetAddress(text);
      const auto w = a->Write();
      EXPECT_EQ(w.size(), 4 + a->GetPaddedLength());
      EXPECT_EQ(ReadWord(w, 0), AttributeToCode(kind));
      if (kind != stmaXOR_Mapped_Address) {
        EXPECT_EQ(ReadWord(w, 6), 3478);
      }
      auto back = ReadOne(w, nullptr, test::TxId("abcdefghijkl"));
      EXPECT_EQ(back->AttributeType(), kind);
      EXPECT_EQ(back->Family(), family);
      EXPECT_EQ(back->Port(), 3478);
      EXPECT_EQ(back->Address(), text) << AttributeName(kind);
    }
  }
}

// A read attribute makes its address text when first asked: the same text for readers on
// several threads at once, the bytes it was read from when written again untouched, and
// the family it was decoded with even when Family is changed afterwards.
TEST(StunAttributes, ReadAddressTextIsMadeOnceForAllReaders) {
  const auto tx = test::TxId("abcdefghijkl");
  TqelSTUN_Attribute_XOR_MAPPED_ADDRESS x;
  x.SetTransactionId(tx);
  x.SetFamily(2);
  x.SetPort(5000);
  x.SetAddress("2001:db8:0:0:0:0:abcd:1");
  const TqelBytes wire = x.Write();

  auto back = ReadOne(wire, nullptr, tx);
  std::atomic<bool> go{false};
  std::vector<std::string> seen(4);
  std::vector<std::thread> readers;
  for (auto& out : seen)
    readers.emplace_back([&, p = &out] {
      while (!go.load()) std::this_thread::yield();
      *p = back->Address();
    });
  go = true;
  for (auto& t : readers) t.join();
  for (const auto& text : seen) EXPECT_EQ(text, "2001:db8:0:0:0:0:abcd:1");

  auto again = ReadOne(wire, nullptr, tx);
  EXPECT_EQ(Hex(again->Write()), Hex(wire));  // written back from the decoded bytes' text
  auto v4 = ReadOne(FromHex("00010008 00010009 0a141e28"));
  v4->SetFamily(2);
  EXPECT_EQ(v4->Address(), "10.20.30.40");
  v4->SetAddress("::1");
  EXPECT_EQ(v4->Address(), "::1");
}

TEST(StunAttributes, UnknownFamilyCarriesFamilyAndPortOnly) {
  TqelSTUN_Attribute_MAPPED_ADDRESS a;
  a.SetFamily(7);
  a.SetPort(9);
  a.SetAddress("1.2.3.4");
  EXPECT_EQ(Hex(a.Write()), "00010004" "00070009");
  auto back = ReadOne(FromHex("00010008 00070009 01020304"));
  EXPECT_EQ(back->Family(), 7);
  EXPECT_EQ(back->Port(), 9);
  EXPECT_EQ(back->Address(), "");
}

// The family field read as an IP version and set from one, as the components use it.
TEST(StunAttributes, FamilyFieldAsIPVersion) {
  struct Case {
    std::uint16_t field;
    TIdIPVersion version;
  };
  for (const Case c : {Case{1, Id_IPv4}, Case{2, Id_IPv6}, Case{7, Id_IPv4}, Case{0, Id_IPv4}}) {
    TqelSTUN_Attribute_MAPPED_ADDRESS a;
    a.SetFamily(c.field);
    EXPECT_EQ(a.IPVersion(), c.version) << c.field;
  }
  TqelSTUN_Attribute_XOR_MAPPED_ADDRESS x;
  x.SetFamily(7);
  x.SetIPVersion(ipV6);  // the components' name for the same value
  EXPECT_EQ(x.Family(), 2);
  x.SetIPVersion(Id_IPv4);
  EXPECT_EQ(x.Family(), 1);
}

TEST(StunAttributes, BadAddressTextFailsTheWrite) {
  for (const char* text : {"1.2.3", "1.2.3.x", "1.2.3.256", "", "1..2.3", "-1.2.3.4", "1.2.3.4x"}) {
    TqelSTUN_Attribute_MAPPED_ADDRESS a;
    a.SetFamily(1);
    a.SetAddress(text);
    EXPECT_THROW(a.Write(), EqelSTUNError) << text;
  }
  TqelSTUN_Attribute_MAPPED_ADDRESS a;
  a.SetFamily(1);
  a.SetAddress("1.2.3.4.5");  // parts after the fourth are ignored
  EXPECT_EQ(Hex(a.Write()), "00010008" "00010000" "01020304");
  a.SetFamily(2);
  a.SetAddress("not-an-address");
  EXPECT_THROW(a.Write(), EqelSTUNError);
}

TEST(StunAttributes, ErrorCodeLayout) {
  TqelSTUN_Attribute_ERROR_CODE e;
  e.SetCode(401);
  e.SetReason("Unauthorized");
  EXPECT_EQ(Hex(e.Write()).substr(0, 16), "0009001000000401");
  auto back = ReadOne(e.Write());
  auto& be = dynamic_cast<TqelSTUN_Attribute_ERROR_CODE&>(*back);
  EXPECT_EQ(be.Code(), 401);
  EXPECT_EQ(be.Reason(), "Unauthorized");
  e.SetCode(438);
  e.SetReason("");
  EXPECT_EQ(Hex(e.Write()), "00090004" "00000426");
  auto empty = ReadOne(e.Write());
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_ERROR_CODE&>(*empty).Code(), 438);
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_ERROR_CODE&>(*empty).Reason(), "");
}

TEST(StunAttributes, TextKindsRoundTripWithoutNormalisation) {
  const std::string text = "\xE3\x83\x9E\xE3\x83\x88 x";  // UTF-8 taken as it is
  for (auto kind : {stmaUsername, stmaRealm, stmaNonce, stmaSoftware, stmaAlternate_Domain}) {
    auto a = AttributeClass(kind)();
    auto* t = dynamic_cast<TqelSTUN_Attribute_Text*>(a.get());
    ASSERT_TRUE(t);
    // Set through the kind's own property, read back through it.
    switch (kind) {
      case stmaUsername: static_cast<TqelSTUN_Attribute_USERNAME&>(*a).SetUsername(text); break;
      case stmaRealm: static_cast<TqelSTUN_Attribute_REALM&>(*a).SetRealm(text); break;
      case stmaNonce: static_cast<TqelSTUN_Attribute_NONCE&>(*a).SetNonce(text); break;
      case stmaSoftware: static_cast<TqelSTUN_Attribute_SOFTWARE&>(*a).SetSoftware(text); break;
      default: static_cast<TqelSTUN_Attribute_Alternate_Domain&>(*a).SetDomain(text); break;
    }
    auto back = ReadOne(a->Write());
    EXPECT_EQ(ReadWord(a->Write(), 2), text.size());
    EXPECT_EQ(back->Write(), a->Write()) << AttributeName(kind);
  }
  auto user = ReadOne(FromHex("00060000"));
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_USERNAME&>(*user).Username(), "");
}

TEST(StunAttributes, UnknownAttributesListsCodesInOrdinalOrder) {
  TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES u;
  u.SetUnknownAttributes({stmaSoftware, stmaMapped_None, stmaUsername});
  EXPECT_EQ(Hex(u.Write()), "000a0006" "0000" "0006" "8022" "0000");
  std::size_t next = 0;
  auto back = ReadOne(u.Write(), &next);
  EXPECT_EQ(next, 12u);
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES&>(*back).UnknownAttributes(),
            (TqelStunMessageAttributes{stmaSoftware, stmaMapped_None, stmaUsername}));
  auto odd = ReadOne(FromHex("000a0004 1234 8022"));  // unlisted code reads as stmaMapped_None
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES&>(*odd).UnknownAttributes(),
            (TqelStunMessageAttributes{stmaMapped_None, stmaSoftware}));
  // Codes outside the table are kept as they are, and written after the kinds.
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES&>(*odd).UnknownCodes(), std::vector<std::uint16_t>{0x1234});
  u.SetUnknownAttributes({stmaUsername});
  u.SetUnknownCodes({0x0031, 0x7fff});
  EXPECT_EQ(Hex(u.Write()), "000a0006" "0006" "0031" "7fff" "0000");
}

TEST(StunAttributes, UndecodedKindsAreSteppedOverAndWrittenEmpty) {
  for (auto kind : {stmaPadding, stmaCache_Timeout}) {
    const auto w = AttributeClass(kind)()->Write();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(ReadWord(w, 0), AttributeToCode(kind));
    EXPECT_EQ(ReadWord(w, 2), 0);
  }
  std::size_t next = 0;
  ReadOne(FromHex("0003 0004 00000006"), &next);
  EXPECT_EQ(next, 8u);
  ReadOne(FromHex("7777 0004 01020304"), &next);
  EXPECT_EQ(next, 8u);
  ReadOne(FromHex("001d 0004 00010000"), &next);
  EXPECT_EQ(next, 8u);
}

TEST(StunAttributes, ChangeRequestAndResponsePortValues) {
  TqelSTUN_Attribute_CHANGE_REQUEST c;
  c.SetFlags(TqelSTUN_Attribute_CHANGE_REQUEST::kChangeIP | TqelSTUN_Attribute_CHANGE_REQUEST::kChangePort);
  EXPECT_EQ(Hex(c.Write()), "0003000400000006");
  TqelSTUN_Attribute_RESPONSE_PORT r;
  r.SetResponsePort(0xBEEF);
  EXPECT_EQ(Hex(r.Write()), "00270004beef0000");

  struct Case {
    const char* hex;
    bool ip, port;
  } cases[] = {{"0003 0004 00000004", true, false},
               {"0003 0004 00000002", false, true},
               {"0003 0004 00000006", true, true},
               {"0003 0004 00000000", false, false},
               {"0003 0000", false, false}};  // empty, as older writers sent it
  for (const auto& k : cases) {
    auto a = ReadOne(FromHex(k.hex));
    const auto& read = dynamic_cast<TqelSTUN_Attribute_CHANGE_REQUEST&>(*a);
    EXPECT_EQ(read.ChangeIP(), k.ip) << k.hex;
    EXPECT_EQ(read.ChangePort(), k.port) << k.hex;
  }
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_RESPONSE_PORT&>(*ReadOne(r.Write())).ResponsePort(), 0xBEEF);
  // Any other length is malformed: the message does not read.
  for (const char* bad : {"0003 0002 0006 0000", "0003 0008 00000006 00000000", "0027 0002 beef 0000", "0027 0000"})
    EXPECT_THROW(ReadOne(FromHex(bad)), EqelSTUNError) << bad;
}

// The attributes of an ICE connectivity check, in the layouts peers write them.
TEST(StunAttributes, IceCheckAttributes) {
  TqelSTUN_Attribute_PRIORITY p;
  p.SetPriority(0x6e0001ff);
  EXPECT_EQ(Hex(p.Write()), "002400046e0001ff");
  TqelSTUN_Attribute_ICE_CONTROLLING ing;
  ing.SetTieBreaker(0x932ff9b151263b36);
  EXPECT_EQ(Hex(ing.Write()), "802a0008932ff9b151263b36");
  TqelSTUN_Attribute_ICE_CONTROLLED ed;
  ed.SetTieBreaker(1);
  EXPECT_EQ(Hex(ed.Write()), "802900080000000000000001");
  EXPECT_EQ(Hex(TqelSTUN_Attribute_USE_CANDIDATE().Write()), "00250000");

  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_PRIORITY&>(*ReadOne(p.Write())).Priority(), 0x6e0001ffu);
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_ICE_CONTROLLING&>(*ReadOne(ing.Write())).TieBreaker(), 0x932ff9b151263b36u);
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_ICE_CONTROLLED&>(*ReadOne(ed.Write())).TieBreaker(), 1u);
  EXPECT_EQ(ReadOne(FromHex("0025 0000"))->AttributeType(), stmaUse_Candidate);
  for (const char* bad : {"0024 0002 0001 0000", "0024 0008 00000001 00000002", "802a 0004 00000001", "8029 0000"})
    EXPECT_THROW(ReadOne(FromHex(bad)), EqelSTUNError) << bad;
}

TEST(StunAttributes, FingerprintAndIntegrityPayloads) {
  TqelSTUN_Attribute_FINGERPRINT f;
  f.SetFingerprint(0xE57A3BCF);
  EXPECT_EQ(Hex(f.Write()), "80280004e57a3bcf");
  EXPECT_EQ(dynamic_cast<TqelSTUN_Attribute_FINGERPRINT&>(*ReadOne(f.Write())).Fingerprint(), 0xE57A3BCFu);
  auto mi = ReadOne(FromHex("0008 0006 010203040506 0000"));
  EXPECT_EQ(Hex(dynamic_cast<TqelSTUN_Attribute_MESSAGE_INTEGRITY&>(*mi).PayLoad()), "010203040506");
}

TEST(StunAttributes, PasswordAlgorithmsShorterThanAnAddressIsNotAnError) {
  auto a = ReadOne(FromHex("8002 0004 00020000"));  // one algorithm, SHA-256, no parameters
  EXPECT_EQ(a->Family(), 2);
  EXPECT_EQ(a->Address(), "");
}

TEST(StunAttributes, OversizedValueCannotBeWritten) {
  TqelSTUN_Attribute_SOFTWARE s;
  s.SetSoftware(std::string(65536, 'x'));
  EXPECT_THROW(s.Write(), EqelSTUNError);
  s.SetSoftware(std::string(65535, 'x'));
  EXPECT_EQ(s.Write().size(), 4u + 65536u);
}

TEST(StunAttributeList, OwnsInOrderAndFindsTheFirst) {
  TqelSTUN_AttributeList list;
  EXPECT_TRUE(list.Write().empty());
  list.Add<TqelSTUN_Attribute_USERNAME>().SetUsername("first");
  list.Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("x");
  list.Add<TqelSTUN_Attribute_USERNAME>().SetUsername("second");
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Get<TqelSTUN_Attribute_USERNAME>()->Username(), "first");
  EXPECT_EQ(list.GetAttribute(stmaUsername), &list.Items(0));
  EXPECT_EQ(list.GetAttribute(stmaRealm), nullptr);
  EXPECT_EQ(list.Write().size(), list.PaddedLength());
  EXPECT_EQ(Hex(list.Write()), Hex(list.Items(0).Write()) + Hex(list.Items(1).Write()) + Hex(list.Items(2).Write()));
}

}  // namespace
}  // namespace qel
