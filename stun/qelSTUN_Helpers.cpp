#include "stun/qelSTUN_Helpers.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel {

TqelStunMessageClass GetMessageClass(std::uint16_t t) noexcept {
  return static_cast<TqelStunMessageClass>(((t >> 4) & 1) | ((t >> 7) & 2));
}

std::uint16_t GetMessageMethod(std::uint16_t t) noexcept {
  return static_cast<std::uint16_t>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
}

std::uint16_t ComposeMessageType(TqelStunMessageClass c, std::uint16_t m) noexcept {
  const unsigned cls = c;
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((cls & 1) << 4) | ((cls & 2) << 7));
}

std::uint16_t AttributeToCode(TqelStunMessageAttribute kind) noexcept { return AttributeKindInfo(kind).Code; }

std::string_view AttributeName(TqelStunMessageAttribute kind) noexcept { return AttributeKindInfo(kind).Name; }

namespace {

// Slicing-by-8 tables, built at compile time: table 0 is the classic 256-entry table,
// table k advances a byte through k further zero bytes. Eight bytes per step give the
// same CRC as the byte-wise loop at a fraction of the cost.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr auto kCrcTables = MakeCrcTables();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QEL_CRC_CLMUL 1

// Carry-less multiplication folds 16 bytes at a time (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ"), several times faster than the
// tables from 64 bytes on. Every constant is derived here from the polynomial: folding
// across n bits multiplies by x^n mod P, in the bit-reflected order of this CRC.
constexpr std::uint64_t kCrcPoly = 0x104C11DB7;  // P, with its x^32 term

constexpr std::uint64_t Reflect(std::uint64_t v, int bits) {
  std::uint64_t out = 0;
  for (int i = 0; i < bits; ++i)
    if ((v >> i) & 1) out |= std::uint64_t{1} << (bits - 1 - i);
  return out;
}

// (x^n mod P), reflected and shifted left by one as the multiply expects.
constexpr std::uint64_t FoldConstant(unsigned n) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (std::uint64_t{1} << 32)) r ^= kCrcPoly;
  }
  return Reflect(r, 32) << 1;
}

// floor(x^64 / P), reflected over its 33 bits: the Barrett reduction's multiplier.
constexpr std::uint64_t BarrettQuotient() {
  // Long division of x^64 by P; rem is the 33-bit window at degrees i .. i-32.
  std::uint64_t q = 0, rem = std::uint64_t{1} << 32;
  for (int i = 64; i >= 32; --i) {
    if ((rem >> 32) & 1) {
      q |= std::uint64_t{1} << (i - 32);
      rem ^= kCrcPoly;
    }
    rem <<= 1;
  }
  return Reflect(q, 33);
}

constexpr std::uint64_t kFold512Lo = FoldConstant(4 * 128 + 32), kFold512Hi = FoldConstant(4 * 128 - 32);
constexpr std::uint64_t kFold128Lo = FoldConstant(128 + 32), kFold128Hi = FoldConstant(128 - 32);
constexpr std::uint64_t kFold64 = FoldConstant(64);
constexpr std::uint64_t kPolyReflected = Reflect(kCrcPoly, 33), kBarrett = BarrettQuotient();

__attribute__((target("pclmul,avx"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,avx"))) inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Runs the CRC state crc over p[0, n) for n >= 64, consuming a multiple of 16 bytes;
// p and n are left at what remains (fewer than 16 bytes).
__attribute__((target("pclmul,avx"))) std::uint32_t Crc32Clmul(std::uint32_t crc, const std::uint8_t*& p,
                                                                  std::size_t& n) {
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = Fold(x1, k512, Load(p));
    x2 = Fold(x2, k512, Load(p + 16));
    x3 = Fold(x3, k512, Load(p + 32));
    x4 = Fold(x4, k512, Load(p + 48));
  }
  x1 = Fold(Fold(Fold(x1, k128, x2), k128, x3), k128, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = Fold(x1, k128, Load(p));

  // 128 bits to 64, then 64 to 32 by Barrett reduction.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k128, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), _mm_set_epi64x(0, static_cast<long long>(kFold64)), 0x00),
                     _mm_srli_si128(x1, 4));
  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kBarrett), static_cast<long long>(kPolyReflected));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10), low32);
  t = _mm_clmulepi64_si128(t, barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasClmul() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx");
  }();
  return has;
}
#endif

}  // namespace

std::uint32_t GetCRC32(ByteSpan bytes) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
#ifdef QEL_CRC_CLMUL
  if (n >= 64 && HasClmul()) crc = Crc32Clmul(crc, p, n);
#endif
  const auto& t = kCrcTables;
  while (n >= 8) {
    std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  if (n >= 4) {  // STUN lengths are multiples of four: this is the usual tail
    const std::uint32_t v = crc ^ (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
    crc = t[3][v & 0xFF] ^ t[2][(v >> 8) & 0xFF] ^ t[1][(v >> 16) & 0xFF] ^ t[0][v >> 24];
    p += 4;
    n -= 4;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace qel
