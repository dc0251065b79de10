// Bounded big-endian reads and writes, the class and method packing of the message type,
// the attribute-code mapping, and the CRC-32 of FINGERPRINT.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "velotrix/platform/bytes.h"
#include "velotrix/stun/qelSTUN_Types.h"

namespace qel {

TqelStunMessageClass GetMessageClass(std::uint16_t messageType) noexcept;
std::uint16_t GetMessageMethod(std::uint16_t messageType) noexcept;
// The type of a message of class c and method number m.
std::uint16_t ComposeMessageType(TqelStunMessageClass c, std::uint16_t method) noexcept;

// Big-endian reads; a field that does not fit inside the bytes reads as 0.
inline std::uint16_t ReadWord(ByteSpan bytes, std::size_t offset) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < 2) return 0;
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}
inline std::uint32_t ReadCardinal(ByteSpan bytes, std::size_t offset) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
  return (static_cast<std::uint32_t>(bytes[offset]) << 24) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

inline void AppendBytes(ByteSpan source, TqelBytes& target) {
  target.insert(target.end(), source.begin(), source.end());
}
inline void AddWord(std::uint16_t value, TqelBytes& target) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  target.insert(target.end(), b, b + 2);
}
inline void AddCardinal(std::uint32_t value, TqelBytes& target) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  target.insert(target.end(), b, b + 4);
}
// Overwrites two bytes at offset (which must lie inside target) with value, big-endian.
inline void PutWord(std::uint16_t value, TqelBytes& target, std::size_t offset) noexcept {
  target[offset] = static_cast<std::uint8_t>(value >> 8);
  target[offset + 1] = static_cast<std::uint8_t>(value);
}

// Writes big-endian fields into a span of fixed size. Writing past its end is refused
// with std::length_error (a codec bug, never a buffer overflow).
class TqelByteWriter {
 public:
  explicit TqelByteWriter(std::span<std::uint8_t> dst) noexcept : FPos(dst.data()), FEnd(dst.data() + dst.size()) {}
  void Word(std::uint16_t v) {
    Need(2);
    *FPos++ = static_cast<std::uint8_t>(v >> 8);
    *FPos++ = static_cast<std::uint8_t>(v);
  }
  void Cardinal(std::uint32_t v) {
    Need(4);
    *FPos++ = static_cast<std::uint8_t>(v >> 24);
    *FPos++ = static_cast<std::uint8_t>(v >> 16);
    *FPos++ = static_cast<std::uint8_t>(v >> 8);
    *FPos++ = static_cast<std::uint8_t>(v);
  }
  void Bytes(ByteSpan b) {
    Need(b.size());
    if (!b.empty()) std::memcpy(FPos, b.data(), b.size());
    FPos += b.size();
  }
  std::size_t Remaining() const noexcept { return static_cast<std::size_t>(FEnd - FPos); }

 private:
  void Need(std::size_t n) const {
    if (Remaining() < n) throw std::length_error("value longer than its declared length");
  }
  std::uint8_t* FPos;
  std::uint8_t* FEnd;
};

// Code of a kind (0 for stmaMapped_None); kind of a code (stmaMapped_None when unlisted).
std::uint16_t AttributeToCode(TqelStunMessageAttribute kind) noexcept;
// Inline: it runs twice for every attribute read.
inline TqelStunMessageAttribute CodeToAttribute(std::uint16_t code) noexcept {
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
std::string_view AttributeName(TqelStunMessageAttribute kind) noexcept;

// CRC-32 of ISO 3309 / ITU-T V.42 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF).
std::uint32_t GetCRC32(ByteSpan bytes) noexcept;

}  // namespace qel
