#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>

#include "velotrix/net/tcp.h"
#include "velotrix/platform/enum_set.h"
#include "velotrix/platform/exception.h"
#include "velotrix/platform/ip_address.h"
#include "velotrix/platform/persistent.h"
#include "velotrix/platform/text.h"

namespace qel {
namespace {

QEL_DECLARE_EXCEPTION(ETestError, Exception);

// The receive buffer keeps unread bytes in order whether the next receive fits behind
// them, needs them moved to the front, or needs more room; a swap trades the bytes whole.
TEST(ReceiveBuffer, UnreadBytesSurviveMovesAndGrowth) {
  ReceiveBuffer b;
  const auto put = [&](std::size_t room, std::uint8_t first, std::size_t n) {
    std::uint8_t* p = b.Reserve(room);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(first + i);
    b.Commit(n);
  };
  const auto text = [](ByteSpan v) { return std::vector<std::uint8_t>(v.begin(), v.end()); };
  EXPECT_TRUE(b.View().empty());
  put(16, 0, 16);
  b.Consume(10);
  put(10, 16, 10);  // no room behind: 6 unread bytes move to the front
  EXPECT_EQ(text(b.View()), (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}));
  put(100, 26, 2);  // grows, keeping all 16
  ASSERT_EQ(b.Size(), 18u);
  EXPECT_EQ(b.View()[0], 10);
  EXPECT_EQ(b.View()[17], 27);
  ReceiveBuffer other;
  other.Swap(b);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(other.Size(), 18u);
  other.Consume(100);
  EXPECT_TRUE(other.Empty());
}

TEST(Exception, CarriesMutableMessageAndClassName) {
  ETestError e("first");
  EXPECT_STREQ(e.ClassName(), "ETestError");
  e.SetMessage("second");
  EXPECT_EQ(e.Message(), "second");
  EXPECT_STREQ(e.what(), "second");
  const Exception& base = e;
  EXPECT_STREQ(base.ClassName(), "ETestError");
}

TEST(Exception, WrapExternalKeepsOursAndWrapsTheRest) {
  EXPECT_THROW(WrapExternal([]() -> int { throw ETestError("ours"); }), ETestError);
  try {
    WrapExternal([]() -> int { throw std::runtime_error("from std"); });
    FAIL();
  } catch (const EExternalError& e) {
    EXPECT_EQ(e.Message(), "from std");
  }
  EXPECT_EQ(WrapExternal([] { return 7; }), 7);
}

class OptionA : public Persistent {
 public:
  const char* ClassName() const noexcept override { return "OptionA"; }
};
class OptionB : public Persistent {
 public:
  const char* ClassName() const noexcept override { return "OptionB"; }
};

TEST(Persistent, UnrelatedAssignNamesSourceThenTarget) {
  OptionA a;
  OptionB b;
  try {
    a.Assign(b);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a OptionB to a OptionA");
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

TEST(StrToInt, TakesWhatAUserTypesAndNamesWhatItRefuses) {
  const std::pair<const char*, int> good[] = {{"3478", 3478}, {"  500", 500}, {"-7", -7}, {"+7", 7},
                                              {"2147483647", 2147483647}, {"0", 0}};
  for (const auto& [text, value] : good) EXPECT_EQ(StrToInt(text), value) << text;
  for (const char* text : {"", " ", "abc", "12x", "3478 ", "+", "+-1", "--1", "1.5", "2147483648", "0x10"}) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid integer value");
    }
  }
}

TEST(EscapeText, NoLineBreakOrTerminalControlPassesAndUtf8Stays) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "alice"},
      {"jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 stays
      {"a\r\n#exception: forged", "a\\x0d\\x0a#exception: forged"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"c1 \xc2\x9b \xc2\xa0", "c1 \\u009b \xc2\xa0"},               // CSI as U+009B; NBSP stays
      {"bad \xff \xc3 \xe0\x80\x80 \xed\xa0\x80", "bad \\xff \\xc3 \\xe0\\x80\\x80 \\xed\\xa0\\x80"},  // invalid, overlong, surrogate
      {"back\\slash", "back\\\\slash"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeText(in), out) << in;
}

enum Color : std::uint8_t { red, green, blue, last = 31 };

TEST(EnumSet, MembersMapToTheirOrdinalBits) {
  EnumSet<Color> s{red, blue, last};
  EXPECT_EQ(s.Bits(), (1u << 0) | (1u << 2) | (1u << 31));
  EXPECT_TRUE(s.Contains(blue));
  EXPECT_FALSE(s.Contains(green));
  EXPECT_EQ(s.Count(), 3);
  s.Exclude(blue);
  s.Include(red);  // twice is once
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(s, (EnumSet<Color>{last, red}));
}

TEST(IpAddress, FormatsIPv4AndIPv6Groups) {
  const std::uint8_t v4[4] = {192, 0, 2, 1};
  EXPECT_EQ(IPv4Text(v4), "192.0.2.1");
  const std::uint8_t v4max[4] = {255, 255, 10, 0};
  EXPECT_EQ(IPv4Text(v4max), "255.255.10.0");
  // The longest text fills 15 characters and writes nothing past them (the codec formats
  // into a string's 15-character inline buffer).
  for (const auto& [bytes, text] : {std::pair{std::array<std::uint8_t, 4>{255, 255, 255, 255}, "255.255.255.255"},
                                    std::pair{std::array<std::uint8_t, 4>{0, 0, 0, 0}, "0.0.0.0"},
                                    std::pair{std::array<std::uint8_t, 4>{9, 99, 100, 200}, "9.99.100.200"}}) {
    char buf[20];
    std::fill(std::begin(buf), std::end(buf), '#');
    const std::size_t n = FormatIPv4(bytes.data(), buf);
    EXPECT_EQ(std::string(buf, n), text);
    EXPECT_TRUE(std::all_of(buf + 15, std::end(buf), [](char c) { return c == '#'; })) << text;
  }
  // Every octet value in every position.
  for (unsigned v = 0; v < 256; ++v) {
    const auto o = static_cast<std::uint8_t>(v), n = static_cast<std::uint8_t>(255 - v);
    const std::uint8_t bytes[4] = {o, n, o, n};
    const std::string a = std::to_string(v), b = std::to_string(255 - v);
    ASSERT_EQ(IPv4Text(bytes), a + "." + b + "." + a + "." + b);
  }
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 1};
  EXPECT_EQ(IPv6Text(v6), "2001:db8:0:0:0:0:abcd:1");
}

TEST(IpAddress, ParsesStandardIPv6Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* groups;
  } cases[] = {
      {"::1", true, "0:0:0:0:0:0:0:1"},
      {"2001:DB8::1", true, "2001:db8:0:0:0:0:0:1"},
      {"fe80::1%eth0", true, "fe80:0:0:0:0:0:0:1"},
      {"::ffff:192.0.2.1", true, "0:0:0:0:0:ffff:c000:201"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"12345::", false, ""},
      {"", false, ""},
      {"192.0.2.1", false, ""},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(ParseIPv6(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(IPv6Text(out.data()), c.groups) << c.text;
    }
  }
}

}  // namespace
}  // namespace qel
