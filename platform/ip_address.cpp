#include "platform/ip_address.h"

#include <arpa/inet.h>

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

// Decimal text of every octet value: three characters and the count that is used.
struct OctetText {
  char text[3];
  std::uint8_t size;
};
constexpr std::array<OctetText, 256> MakeOctetTable() {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    auto& e = t[v];
    if (v >= 100) {
      e = {{static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}, 3};
    } else if (v >= 10) {
      e = {{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0}, 2};
    } else {
      e = {{static_cast<char>('0' + v), 0, 0}, 1};
    }
  }
  return t;
}
constexpr auto kOctets = MakeOctetTable();

}  // namespace

std::size_t FormatIPv4(const std::uint8_t* addr, char* buf) noexcept {
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *p++ = '.';
    const OctetText& o = kOctets[addr[i]];
    // Copy all three characters; only `size` of them count. The last octet starts at 12
    // at most, so nothing is written past the 15th character.
    p[0] = o.text[0];
    p[1] = o.text[1];
    p[2] = o.text[2];
    p += o.size;
  }
  return static_cast<std::size_t>(p - buf);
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
