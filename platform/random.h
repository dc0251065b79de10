// Randomness and time from the OS.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// Fills buf with bytes from the OS's random source.
void OsRandomBytes(void* buf, std::size_t size);
// A new random (version 4) GUID as 32 upper-case hexadecimal digits.
std::string NewGuidHex();
// Milliseconds of a monotonic clock; elapsed time is the difference of two readings.
std::uint64_t MonotonicMS() noexcept;

}  // namespace qel
