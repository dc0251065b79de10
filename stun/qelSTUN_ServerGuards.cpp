#include "velotrix/stun/qelSTUN_ServerGuards.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "velotrix/platform/random.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/stun/qelSTUN_Classes.h"

namespace qel {

bool IsStunRequestDatagram(ByteSpan d) noexcept {
  if (d.size() < kStunHeaderSize || (d[0] & 0xC0) != 0) return false;
  const std::size_t length = ReadWord(d, 2);
  if (length % 4 != 0 || length != d.size() - kStunHeaderSize) return false;
  const std::uint16_t type = ReadWord(d, 0);
  if (GetMessageClass(type) != stmcRequest) return false;
  // Without the magic cookie only what RFC 3489 called a Binding Request is STUN to us.
  return ReadCardinal(d, 4) == kStunMagicCookie || type == 0x0001;
}

TqelSTUNSourceAddress TqelSTUNSourceAddress::FromText(const std::string& text) noexcept {
  TqelSTUNSourceAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.Bytes.data()) == 1) {
    a.Size = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), a.Bytes.data()) == 1) {
    a.Size = 16;
  } else {
    a.Bytes.fill(0);
  }
  return a;
}

TqelSTUNSourceAddress TqelSTUNSourceAddress::FromBytes(ByteSpan bytes) noexcept {
  TqelSTUNSourceAddress a;
  if (bytes.size() != 4 && bytes.size() != 16) return a;
  std::copy(bytes.begin(), bytes.end(), a.Bytes.begin());
  a.Size = static_cast<std::uint8_t>(bytes.size());
  return a;
}

// ---------------------------------------------------------------------------------------
// Rate limiting

namespace {

// One random key per process, so that nobody can choose sources that collide in the tables.
std::uint64_t HashKey() noexcept {
  static const std::uint64_t key = [] {
    std::uint64_t k = 0;
    try {
      OsRandomBytes(&k, sizeof k);
    } catch (...) {
      k = 0x9E3779B97F4A7C15ull;
    }
    return k;
  }();
  return key;
}

std::uint64_t Mix(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::size_t TqelSTUNRateLimiter::SourceHash::operator()(const TqelSTUNSourceAddress& a) const noexcept {
  std::uint64_t lo, hi;
  std::memcpy(&lo, a.Bytes.data(), 8);
  std::memcpy(&hi, a.Bytes.data() + 8, 8);
  return static_cast<std::size_t>(Mix(Mix(lo ^ HashKey()) ^ hi ^ a.Size));
}

TqelSTUNRateLimiter::TqelSTUNRateLimiter(std::size_t capacity)
    : FShardCapacity(std::max<std::size_t>(1, (capacity + kShards - 1) / kShards)) {}

void TqelSTUNRateLimiter::SetLimit(std::uint32_t rate, std::uint32_t burst) noexcept {
  if (burst == 0) burst = rate > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2 * rate;
  FLimit.store(std::uint64_t{rate} << 32 | burst, std::memory_order_relaxed);
}

void TqelSTUNRateLimiter::Shard::Unlink(std::uint32_t i) noexcept {
  Bucket& b = Buckets[i];
  if (b.Newer != kNone) Buckets[b.Newer].Older = b.Older; else Newest = b.Older;
  if (b.Older != kNone) Buckets[b.Older].Newer = b.Newer; else Oldest = b.Newer;
  b.Newer = b.Older = kNone;
}

void TqelSTUNRateLimiter::Shard::PushNewest(std::uint32_t i) noexcept {
  Bucket& b = Buckets[i];
  b.Older = Newest;
  b.Newer = kNone;
  if (Newest != kNone) Buckets[Newest].Newer = i;
  Newest = i;
  if (Oldest == kNone) Oldest = i;
}

bool TqelSTUNRateLimiter::Allow(const TqelSTUNSourceAddress& source, std::uint64_t nowMS) {
  const std::uint64_t limit = FLimit.load(std::memory_order_relaxed);
  const std::uint64_t rate = limit >> 32;
  if (rate == 0) return true;
  const std::uint64_t full = (limit & 0xFFFFFFFFu) * 1000;  // a full bucket, in thousandths
  const std::size_t hash = SourceHash{}(source);
  Shard& shard = FShards[(hash >> 56) % kShards];
  std::lock_guard lock(shard.Lock);
  std::uint32_t i;
  if (auto it = shard.Index.find(source); it != shard.Index.end()) {
    i = it->second;
    Bucket& b = shard.Buckets[i];
    // rate per second is rate thousandths per millisecond.
    const std::uint64_t elapsed = nowMS > b.LastMS ? nowMS - b.LastMS : 0;
    b.MilliTokens = elapsed >= (full - std::min(full, b.MilliTokens)) / rate + 1 ? full
                                                                                 : std::min(full, b.MilliTokens + elapsed * rate);
    b.LastMS = std::max(nowMS, b.LastMS);
    shard.Unlink(i);
  } else {
    if (shard.Buckets.size() < FShardCapacity) {
      i = static_cast<std::uint32_t>(shard.Buckets.size());
      shard.Buckets.emplace_back();
    } else {
      i = shard.Oldest;  // the source seen least recently gives its bucket up
      shard.Unlink(i);
      shard.Index.erase(shard.Buckets[i].Source);
    }
    shard.Index.emplace(source, i);
    Bucket& b = shard.Buckets[i];
    b.Source = source;
    b.MilliTokens = full;
    b.LastMS = nowMS;
  }
  shard.PushNewest(i);
  Bucket& b = shard.Buckets[i];
  if (b.MilliTokens < 1000) return false;
  b.MilliTokens -= 1000;
  return true;
}

std::size_t TqelSTUNRateLimiter::Size() const {
  std::size_t n = 0;
  for (const auto& s : FShards) {
    std::lock_guard lock(s.Lock);
    n += s.Index.size();
  }
  return n;
}

// ---------------------------------------------------------------------------------------
// Stateless nonces
//
// Text: "1" (the format), the expiry as 8 lower-case hexadecimal digits (seconds since
// 1970, big-endian), then 32 lower-case hexadecimal digits: the first 16 bytes of
// HMAC-SHA256 under the secret over "qel-nonce-1", the 4 expiry bytes, the length of the
// client's address (4 or 16) and its bytes, and the realm's bytes.

namespace {

constexpr char kNonceFormat = '1';
constexpr std::string_view kNonceLabel = "qel-nonce-1";
constexpr std::size_t kMacSize = 16;

std::array<std::uint8_t, kMacSize> NonceMac(ByteSpan secret, std::uint32_t expiry, std::string_view realm,
                                            const TqelSTUNSourceAddress& source) noexcept {
  const std::uint8_t head[5] = {static_cast<std::uint8_t>(expiry >> 24), static_cast<std::uint8_t>(expiry >> 16),
                                static_cast<std::uint8_t>(expiry >> 8), static_cast<std::uint8_t>(expiry),
                                source.Size};
  const auto mac = HmacSha256({AsBytes(kNonceLabel), ByteSpan(head, 5), source.Span(), AsBytes(realm)}, secret);
  std::array<std::uint8_t, kMacSize> out;
  std::copy_n(mac.begin(), kMacSize, out.begin());
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: a nonce is judged by its exact text
}

}  // namespace

void TqelSTUNStatelessNonces::SetSecret(ByteSpan secret) {
  if (!secret.empty() && secret.size() < kMinSecretSize)
    throw EqelSTUNError("The nonce secret must hold at least " + std::to_string(kMinSecretSize) + " bytes");
  Secret next = secret.empty() ? nullptr : std::make_shared<const TqelBytes>(secret.begin(), secret.end());
  std::lock_guard lock(FLock);
  FSecret = std::move(next);
  FEnabled.store(FSecret != nullptr, std::memory_order_release);
}

TqelSTUNStatelessNonces::Secret TqelSTUNStatelessNonces::CurrentSecret() const {
  std::lock_guard lock(FLock);
  return FSecret;
}

std::int64_t TqelSTUNStatelessNonces::WallClockSeconds() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string TqelSTUNStatelessNonces::Issue(std::string_view realm, const TqelSTUNSourceAddress& source,
                                           std::int64_t nowSeconds, int lifetimeSeconds) const {
  const Secret secret = CurrentSecret();
  if (!secret) return {};
  const std::int64_t at = nowSeconds + std::max(lifetimeSeconds, 0);
  const auto expiry = static_cast<std::uint32_t>(std::clamp<std::int64_t>(at, 0, 0xFFFFFFFFll));
  const auto mac = NonceMac(*secret, expiry, realm, source);
  std::string nonce;
  nonce.reserve(kNonceSize);
  nonce.push_back(kNonceFormat);
  for (int shift = 28; shift >= 0; shift -= 4) nonce.push_back(kHex[(expiry >> shift) & 15]);
  for (auto b : mac) {
    nonce.push_back(kHex[b >> 4]);
    nonce.push_back(kHex[b & 15]);
  }
  return nonce;
}

TqelStunNonceState TqelSTUNStatelessNonces::Judge(std::string_view nonce, std::string_view realm,
                                                  const TqelSTUNSourceAddress& source, std::int64_t nowSeconds) const {
  if (nonce.size() != kNonceSize || nonce[0] != kNonceFormat) return stnsNonceUnknown;
  std::uint32_t expiry = 0;
  for (std::size_t i = 1; i < 9; ++i) {
    const int v = HexValue(nonce[i]);
    if (v < 0) return stnsNonceUnknown;
    expiry = expiry << 4 | static_cast<std::uint32_t>(v);
  }
  std::array<std::uint8_t, kMacSize> presented;
  for (std::size_t i = 0; i < kMacSize; ++i) {
    const int hi = HexValue(nonce[9 + 2 * i]), lo = HexValue(nonce[10 + 2 * i]);
    if (hi < 0 || lo < 0) return stnsNonceUnknown;
    presented[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  const Secret secret = CurrentSecret();
  if (!secret) return stnsNonceUnknown;
  const auto mac = NonceMac(*secret, expiry, realm, source);
  if (!ConstantTimeEqual(presented, mac)) return stnsNonceUnknown;
  return static_cast<std::int64_t>(expiry) > nowSeconds ? stnsNonceValid : stnsNonceStaled;
}

// ---------------------------------------------------------------------------------------
// Counters

void TqelSTUNServerCounters::CountErrorResponse(std::uint16_t code) noexcept {
  ErrorResponses.fetch_add(1, std::memory_order_relaxed);
  auto& byCode = code == 300   ? Errors300
                 : code == 400 ? Errors400
                 : code == 401 ? Errors401
                 : code == 420 ? Errors420
                 : code == 438 ? Errors438
                               : ErrorsOther;
  byCode.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel
