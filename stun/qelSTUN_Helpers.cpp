#include "velotrix/stun/qelSTUN_Helpers.h"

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

// Slicing tables, built at compile time: table 0 is the classic 256-entry table, table k
// advances a byte through k further zero bytes. Eight bytes per step give the same CRC as
// the byte-wise loop at a fraction of the cost; all sixteen turn a 16-byte block into its
// CRC with independent lookups (the last step of the carry-less path).
constexpr std::array<std::array<std::uint32_t, 256>, 16> MakeCrcTables() {
  std::array<std::array<std::uint32_t, 256>, 16> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr auto kCrcTables = MakeCrcTables();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QEL_CRC_CLMUL 1

// Carry-less multiplication folds 16 bytes at a time (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ"). Every constant is derived here
// from the polynomial: folding across n bits multiplies by x^n mod P, in the bit-reflected
// order of this CRC. Folding keeps one invariant: the 16-byte register, read as message
// bytes, has the same CRC (from a zero register) as everything consumed so far.
//
// STUN messages are short, so the path is tuned for latency, not only for throughput:
// four blocks in flight fold together in one step, the last partial block is shifted in
// with byte shuffles instead of table steps, and the final 16 bytes go through the
// slicing tables with sixteen independent lookups instead of a chain of multiplies.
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

// The pair that moves a 16-byte block forward by `blocks` blocks.
struct FoldPair {
  std::uint64_t Lo, Hi;
};
constexpr FoldPair FoldBy(unsigned blocks) { return {FoldConstant(blocks * 128 + 32), FoldConstant(blocks * 128 - 32)}; }
constexpr FoldPair kFold1 = FoldBy(1), kFold2 = FoldBy(2), kFold3 = FoldBy(3), kFold4 = FoldBy(4);

// Byte-shuffle masks for the last partial block of r bytes: loading 16 bytes at r gives
// the register shifted up by 16 - r bytes (zeros below); at 16 + r, shifted down by r
// bytes with the top r bytes marked (high bit set) for the blend.
alignas(16) constexpr std::uint8_t kShiftMasks[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

#define QEL_CLMUL_TARGET __attribute__((target("pclmul,avx")))

QEL_CLMUL_TARGET inline __m128i Pair(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.Hi), static_cast<long long>(k.Lo));
}

QEL_CLMUL_TARGET inline __m128i Moved(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

QEL_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) { return _mm_xor_si128(Moved(x, k), next); }

QEL_CLMUL_TARGET inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The CRC state crc run over p[0, n), n >= 16; returns the register before the final xor.
QEL_CLMUL_TARGET std::uint32_t Crc32Clmul(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const std::uint8_t* const end = p + n;
  const __m128i k1 = Pair(kFold1);
  __m128i x = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  p += 16;
  if (end - p >= 48) {
    __m128i x2 = Load(p), x3 = Load(p + 16), x4 = Load(p + 32);
    p += 48;
    const __m128i k4 = Pair(kFold4);
    for (; end - p >= 64; p += 64) {
      x = Fold(x, k4, Load(p));
      x2 = Fold(x2, k4, Load(p + 16));
      x3 = Fold(x3, k4, Load(p + 32));
      x4 = Fold(x4, k4, Load(p + 48));
    }
    // The four blocks move to the end in one step, each by its own distance.
    x = _mm_xor_si128(_mm_xor_si128(Moved(x, Pair(kFold3)), Moved(x2, Pair(kFold2))), Fold(x3, k1, x4));
  }
  for (; end - p >= 16; p += 16) x = Fold(x, k1, Load(p));

  if (const auto r = static_cast<std::size_t>(end - p); r != 0) {
    // The message ends ... x[0..16) t[0..r): split it as (x[0..r) behind 16 - r zero bytes)
    // and (x[r..16) t[0..r)), which is the last 16 bytes of the input.
    const __m128i up = _mm_shuffle_epi8(x, Load(kShiftMasks + r));
    const __m128i downMask = Load(kShiftMasks + 16 + r);
    const __m128i down = _mm_blendv_epi8(_mm_shuffle_epi8(x, downMask), Load(end - 16), downMask);
    x = Fold(up, k1, down);
  }

  // The bytes leave the register as two 64-bit halves (byte-wise extraction would queue
  // on the port the multiplies use).
  const auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x));
  const auto hi = static_cast<std::uint64_t>(_mm_extract_epi64(x, 1));
  const auto& t = kCrcTables;
  const auto at = [](std::uint64_t v, int byte) { return static_cast<std::uint8_t>(v >> (8 * byte)); };
  const std::uint32_t c0 = t[15][at(lo, 0)] ^ t[14][at(lo, 1)] ^ t[13][at(lo, 2)] ^ t[12][at(lo, 3)];
  const std::uint32_t c1 = t[11][at(lo, 4)] ^ t[10][at(lo, 5)] ^ t[9][at(lo, 6)] ^ t[8][at(lo, 7)];
  const std::uint32_t c2 = t[7][at(hi, 0)] ^ t[6][at(hi, 1)] ^ t[5][at(hi, 2)] ^ t[4][at(hi, 3)];
  const std::uint32_t c3 = t[3][at(hi, 4)] ^ t[2][at(hi, 5)] ^ t[1][at(hi, 6)] ^ t[0][at(hi, 7)];
  return (c0 ^ c1) ^ (c2 ^ c3);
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
  if (n >= 16 && HasClmul()) return Crc32Clmul(crc, p, n) ^ 0xFFFFFFFFu;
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
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace qel
