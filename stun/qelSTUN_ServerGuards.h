// What keeps a STUN server safe to expose: the check that a datagram is a STUN request at
// all, a per-source rate limiter, nonces that need no state, and the server's counters.
// Everything here is thread-safe and may be reconfigured while the server runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velotrix/platform/bytes.h"

namespace qel {

enum TqelStunNonceState : std::uint8_t { stnsNonceUnknown, stnsNonceValid, stnsNonceStaled };

// True when the datagram passes the checks every STUN request passes before it is read:
// at least a header, the two top bits clear, a length field that is a multiple of 4 and
// counts exactly the bytes after the header, the class of a request, and either the magic
// cookie or an RFC 3489 Binding request. Anything else is never answered.
bool IsStunRequestDatagram(ByteSpan datagram) noexcept;

// A source address as the limiter and the nonces see it: 4 bytes for IPv4, 16 for IPv6.
struct TqelSTUNSourceAddress {
  std::array<std::uint8_t, 16> Bytes{};
  std::uint8_t Size = 0;  // 0: unknown
  ByteSpan Span() const noexcept { return ByteSpan(Bytes.data(), Size); }
  bool operator==(const TqelSTUNSourceAddress& o) const noexcept { return Size == o.Size && Bytes == o.Bytes; }
  // From address text (dotted IPv4 or IPv6); Size 0 when it is neither.
  static TqelSTUNSourceAddress FromText(const std::string& text) noexcept;
  // From the address bytes as received (4 or 16); Size 0 for any other length.
  static TqelSTUNSourceAddress FromBytes(ByteSpan bytes) noexcept;
};

// ---------------------------------------------------------------------------------------
// Rate limiting

// A token bucket per source address: each source may send Rate requests a second on
// average and Burst at once. The table of buckets is bounded (Capacity entries, split in
// shards with a lock each); when it is full the source seen least recently gives its entry
// up, so memory stays bounded whatever the number of sources. Limit changes apply at once,
// from any thread, while requests are judged.
class TqelSTUNRateLimiter {
 public:
  static constexpr std::size_t kDefaultCapacity = 65536;

  explicit TqelSTUNRateLimiter(std::size_t capacity = kDefaultCapacity);

  // Rate 0 turns limiting off. Burst 0 means twice the rate.
  void SetLimit(std::uint32_t rate, std::uint32_t burst = 0) noexcept;
  std::uint32_t Rate() const noexcept { return static_cast<std::uint32_t>(FLimit.load(std::memory_order_relaxed) >> 32); }
  std::uint32_t Burst() const noexcept { return static_cast<std::uint32_t>(FLimit.load(std::memory_order_relaxed)); }
  bool Enabled() const noexcept { return Rate() != 0; }

  // Takes one token from the source's bucket; false when it has none. nowMS is a
  // monotonic reading in milliseconds. Always true while limiting is off.
  bool Allow(const TqelSTUNSourceAddress& source, std::uint64_t nowMS);
  // Buckets held (all shards).
  std::size_t Size() const;
  std::size_t Capacity() const noexcept { return FShardCapacity * kShards; }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Bucket {
    TqelSTUNSourceAddress Source;
    std::uint64_t MilliTokens = 0;  // thousandths of a request
    std::uint64_t LastMS = 0;
    std::uint32_t Newer = kNone, Older = kNone;  // recency list
  };
  struct SourceHash {
    std::size_t operator()(const TqelSTUNSourceAddress& a) const noexcept;
  };
  struct Shard {
    mutable std::mutex Lock;
    std::vector<Bucket> Buckets;
    std::unordered_map<TqelSTUNSourceAddress, std::uint32_t, SourceHash> Index;
    std::uint32_t Newest = kNone, Oldest = kNone;
    void Unlink(std::uint32_t i) noexcept;
    void PushNewest(std::uint32_t i) noexcept;
  };
  std::atomic<std::uint64_t> FLimit{0};  // rate << 32 | burst, read as one
  std::size_t FShardCapacity;
  std::array<Shard, kShards> FShards;
};

// ---------------------------------------------------------------------------------------
// Stateless nonces

// Nonces that carry their own expiry and a MAC binding them to a secret, the realm and the
// client's address, so that any server holding the secret judges them without having
// stored anything (see docs/ARCHITECTURE.md for the format). The secret may be replaced
// at any time; nonces made with the previous one are then unknown.
class TqelSTUNStatelessNonces {
 public:
  // The shortest secret accepted.
  static constexpr std::size_t kMinSecretSize = 16;
  // Length of a nonce's text.
  static constexpr std::size_t kNonceSize = 41;

  // Empty turns stateless nonces off. A non-empty secret shorter than kMinSecretSize
  // raises EqelSTUNError.
  void SetSecret(ByteSpan secret);
  bool Enabled() const noexcept { return FEnabled.load(std::memory_order_acquire); }

  // A nonce for the client at `source`, valid until nowSeconds + lifetimeSeconds (wall
  // clock, seconds since 1970). Empty when no secret is set.
  std::string Issue(std::string_view realm, const TqelSTUNSourceAddress& source, std::int64_t nowSeconds,
                    int lifetimeSeconds) const;
  // Unknown: not ours (malformed, another secret, realm or client address); Staled: ours
  // but expired; Valid otherwise.
  TqelStunNonceState Judge(std::string_view nonce, std::string_view realm, const TqelSTUNSourceAddress& source,
                           std::int64_t nowSeconds) const;

  // Seconds since 1970 by the system clock: what instances sharing a secret agree on.
  static std::int64_t WallClockSeconds() noexcept;

 private:
  using Secret = std::shared_ptr<const TqelBytes>;
  Secret CurrentSecret() const;
  mutable std::mutex FLock;  // guards FSecret (the pointer; the bytes are immutable)
  Secret FSecret;
  std::atomic<bool> FEnabled{false};
};

// ---------------------------------------------------------------------------------------
// Counters

// What a STUN server has seen and done, for a program to read at any time (relaxed
// atomics: each value is exact, a set of them is not one instant).
struct TqelSTUNServerCounters {
  std::atomic<std::uint64_t> Requests{0};          // well-formed requests taken in (after the limiter)
  std::atomic<std::uint64_t> SuccessResponses{0};  // responses sent, by class
  std::atomic<std::uint64_t> ErrorResponses{0};
  std::atomic<std::uint64_t> Errors300{0};         // error responses sent, by code
  std::atomic<std::uint64_t> Errors400{0};
  std::atomic<std::uint64_t> Errors401{0};
  std::atomic<std::uint64_t> Errors420{0};
  std::atomic<std::uint64_t> Errors438{0};
  std::atomic<std::uint64_t> ErrorsOther{0};
  std::atomic<std::uint64_t> NonStunDrops{0};      // datagrams that are not STUN requests, dropped unanswered
  std::atomic<std::uint64_t> RateLimitedDrops{0};  // requests over their source's limit, dropped unanswered
  std::atomic<std::uint64_t> UnservedMethodDrops{0};  // requests of a method other than Binding, dropped unanswered
  std::atomic<std::uint64_t> AuthFailures{0};      // credentials refused (wrong key, unknown user or realm)

  void CountErrorResponse(std::uint16_t code) noexcept;
};

}  // namespace qel
