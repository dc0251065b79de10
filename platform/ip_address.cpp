#include "velotrix/platform/ip_address.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>

namespace qel {

bool ParseIPv6(std::string_view text, std::array<std::uint8_t, 16>& out) noexcept {
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  // Longest valid form: 8 groups of 4 digits and 7 colons, or 6 groups, an IPv4 tail.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET6, buf, out.data()) == 1;
}

namespace {

// Decimal text of every octet value behind a dot, packed in memory order ('.' in the low
// byte, then the digits, zero-filled), and the count of digits.
struct OctetText {
  std::uint32_t dotted;
  std::uint32_t digits;
};
constexpr std::array<OctetText, 256> MakeOctetTable() {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned text[3], n = 0;
    if (v >= 100) text[n++] = v / 100;
    if (v >= 10) text[n++] = v / 10 % 10;
    text[n++] = v % 10;
    std::uint32_t dotted = '.';
    for (unsigned i = 0; i < n; ++i) dotted |= static_cast<std::uint32_t>('0' + text[i]) << (8 * (i + 1));
    t[v] = {dotted, n};
  }
  return t;
}
constexpr auto kOctets = MakeOctetTable();

inline void Put4(char* p, std::uint32_t packed) noexcept {
  if constexpr (std::endian::native != std::endian::little) packed = __builtin_bswap32(packed);
  std::memcpy(p, &packed, 4);
}

}  // namespace

std::size_t FormatIPv4(const std::uint8_t* addr, char* buf) noexcept {
  // The four lookups are independent; each octet goes out as one 4-byte store of its dot
  // and digits (the unused tail is overwritten by the next octet). The last store starts
  // at 11 at most, so nothing is written past the 15th character.
  const OctetText a = kOctets[addr[0]], b = kOctets[addr[1]], c = kOctets[addr[2]], d = kOctets[addr[3]];
  const std::size_t pb = a.digits, pc = pb + 1 + b.digits, pd = pc + 1 + c.digits;
  Put4(buf, a.dotted >> 8);
  Put4(buf + pb, b.dotted);
  Put4(buf + pc, c.dotted);
  Put4(buf + pd, d.dotted);
  return pd + 1 + d.digits;
}

std::size_t FormatIPv6Groups(const std::uint8_t* addr, char* buf) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = buf;
  for (int g = 0; g < 8; ++g) {
    unsigned v = (static_cast<unsigned>(addr[2 * g]) << 8) | addr[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        *p++ = kHex[nibble];
        started = true;
      }
    }
    if (g < 7) *p++ = ':';
  }
  return static_cast<std::size_t>(p - buf);
}

}  // namespace qel
