#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {
namespace {

std::string Hex(ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(Digests, MD5KnownAnswers) {
  EXPECT_EQ(Hex(GetMD5(AsBytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(GetMD5(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

// Known answers of the HMAC standards' test cases 1, 2 and the larger-than-block key.
struct HmacCase {
  std::string key;
  std::string data;
  const char* sha1;
  const char* sha256;
};

const HmacCase kHmacCases[] = {
    {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112", nullptr},
    {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", nullptr,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

TEST(Digests, HmacKnownAnswersAcrossKeyChanges) {
  // Twice round, so every case also runs after a different key was cached.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kHmacCases) {
      if (c.sha1) {
        EXPECT_EQ(Hex(GetHMACSHA1(AsBytes(c.data), AsBytes(c.key))), c.sha1);
      }
      if (c.sha256) {
        EXPECT_EQ(Hex(GetHMACSHA256(AsBytes(c.data), AsBytes(c.key))), c.sha256);
      }
    }
  }
}

TEST(Digests, PiecewiseMacEqualsWholeMac) {
  const std::string data = "what do ya want for nothing?";
  const auto key = AsBytes("Jefe");
  const auto whole = HmacSha1({AsBytes(data)}, key);
  const auto pieces = HmacSha1({AsBytes(data.substr(0, 3)), AsBytes(""), AsBytes(data.substr(3))}, key);
  EXPECT_EQ(whole, pieces);
}

TEST(Digests, KeyCacheIsPerThread) {
  std::string other;
  std::thread t([&] { other = Hex(GetHMACSHA1(AsBytes("Hi There"), AsBytes(std::string(20, '\x0b')))); });
  const std::string here = Hex(GetHMACSHA1(AsBytes("what do ya want for nothing?"), AsBytes("Jefe")));
  t.join();
  EXPECT_EQ(other, "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(here, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Digests, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual(AsBytes(""), AsBytes("")));
}

}  // namespace
}  // namespace qel
