#include "stun/qelSTUN_Helpers.h"

#include <array>
#include <cstring>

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

TqelStunMessageAttribute CodeToAttribute(std::uint16_t code) noexcept {
  // Listed codes fall in two small ranges: 0x0000-0x003F and 0x8000-0x803F.
  static constexpr auto kByCode = [] {
    std::array<std::uint8_t, 128> table{};  // 0 is stmaMapped_None
    for (const auto& info : kStunAttributeKinds) {
      if (info.Kind == stmaMapped_None) continue;
      const unsigned slot = (info.Code & 0x3F) | ((info.Code & 0x8000) ? 64 : 0);
      table[slot] = info.Kind;
    }
    return table;
  }();
  if ((code & 0x7FC0) != 0) return stmaMapped_None;
  return static_cast<TqelStunMessageAttribute>(kByCode[(code & 0x3F) | ((code & 0x8000) ? 64 : 0)]);
}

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

}  // namespace

std::uint32_t GetCRC32(ByteSpan bytes) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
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
