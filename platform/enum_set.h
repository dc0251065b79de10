// A set of the members of an enumeration with at most 32 members, held in 32 bits:
// bit n stands for the member with ordinal n.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>

namespace qel {

template <typename E>
class EnumSet {
 public:
  constexpr EnumSet() noexcept = default;
  constexpr EnumSet(std::initializer_list<E> members) noexcept {
    for (E m : members) Include(m);
  }
  static constexpr EnumSet FromBits(std::uint32_t bits) noexcept {
    EnumSet s;
    s.FBits = bits;
    return s;
  }

  constexpr void Include(E m) noexcept { FBits |= Bit(m); }
  constexpr void Exclude(E m) noexcept { FBits &= ~Bit(m); }
  constexpr bool Contains(E m) const noexcept { return (FBits & Bit(m)) != 0; }
  constexpr bool Empty() const noexcept { return FBits == 0; }
  constexpr int Count() const noexcept { return std::popcount(FBits); }
  constexpr std::uint32_t Bits() const noexcept { return FBits; }
  constexpr void Clear() noexcept { FBits = 0; }

  friend constexpr bool operator==(EnumSet a, EnumSet b) noexcept = default;

 private:
  static constexpr std::uint32_t Bit(E m) noexcept {
    return static_cast<std::uint32_t>(1) << static_cast<unsigned>(m);
  }
  std::uint32_t FBits = 0;
};

}  // namespace qel
