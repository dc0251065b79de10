// Address text <-> bytes, without locale or allocation on the hot paths.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// The IP version of an address or a socket: the one such enum of the library, under the
// names of every layer (the components' TwsIPVersion is this type).
enum TIdIPVersion : std::uint8_t { Id_IPv4, Id_IPv6 };

// Standard IPv6 text (RFC 4291 section 2.2, zero compression and an embedded IPv4 tail
// included; a "%zone" suffix is ignored) into 16 bytes in network order.
bool ParseIPv6(std::string_view text, std::array<std::uint8_t, 16>& out) noexcept;

// Dotted decimal of four bytes. buf must hold 15 characters; returns the length written.
std::size_t FormatIPv4(const std::uint8_t* addr, char* buf) noexcept;

// The eight 16-bit groups in lower-case hexadecimal without leading zeros, separated by
// ':' and never compressed. buf must hold 40 characters; returns the length written.
std::size_t FormatIPv6Groups(const std::uint8_t* addr, char* buf) noexcept;

inline std::string IPv4Text(const std::uint8_t* addr) {
  char buf[16];
  return std::string(buf, FormatIPv4(addr, buf));
}
inline std::string IPv6Text(const std::uint8_t* addr) {
  char buf[40];
  return std::string(buf, FormatIPv6Groups(addr, buf));
}

}  // namespace qel
