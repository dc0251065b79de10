// Digests and small helpers shared by every component.
//
// MD5, SHA-1, SHA-256 and their HMACs come from OpenSSL's libcrypto. The HMACs keep the
// keyed inner and outer states of the last key used on each thread, so repeated MACs
// under one key (every request of a session, every response of a server user) cost
// only the data's blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "velotrix/platform/bytes.h"

namespace qel {

using TqelMD5Digest = std::array<std::uint8_t, 16>;
using TqelSHA1Digest = std::array<std::uint8_t, 20>;
using TqelSHA256Digest = std::array<std::uint8_t, 32>;

// The byte-array forms.
TqelBytes GetMD5(ByteSpan data);
TqelBytes GetHMACSHA1(ByteSpan data, ByteSpan key);
TqelBytes GetHMACSHA256(ByteSpan data, ByteSpan key);

// Allocation-free forms; the data may come in pieces that are MAC-ed as if joined.
TqelMD5Digest MD5Digest(ByteSpan data) noexcept;
TqelSHA1Digest HmacSha1(std::initializer_list<ByteSpan> data, ByteSpan key) noexcept;
TqelSHA256Digest HmacSha256(std::initializer_list<ByteSpan> data, ByteSpan key) noexcept;

// Compares a and b in time that depends only on their lengths (for MACs).
bool ConstantTimeEqual(ByteSpan a, ByteSpan b) noexcept;

// Posts method to the main thread and returns at once; on the main thread it runs at once.
// owner tags the call so that a dying component can withdraw it.
void QueueToMainThread(std::function<void()> method, const void* owner = nullptr);
// Runs method on the main thread and returns when it has finished, raising its exception
// again here; on the main thread it runs at once. Returns false when the call was
// withdrawn (owner shutting down, or *alive turned false) instead of run.
bool SyncWithMainThread(std::function<void()> method, const void* owner = nullptr,
                        const std::atomic<bool>* alive = nullptr);
// A new random GUID as 32 upper-case hexadecimal digits, without braces or hyphens.
std::string NewGuidText();
// A monotonic millisecond tick counter.
std::uint64_t TickCountMS() noexcept;
// A source of milliseconds on a monotonic scale, for what measures lifetimes against it;
// empty means TickCountMS. Tests give their own to move time on without waiting.
using TqelClock = std::function<std::uint64_t()>;

}  // namespace qel
