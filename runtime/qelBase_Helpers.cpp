#include "velotrix/runtime/qelBase_Helpers.h"

// The one-shot EVP and HMAC entry points of OpenSSL 3 fetch an algorithm and allocate a
// context on every call, which costs more than the MAC of a STUN message itself. The
// block-level digest functions do no such work; they are deprecated in OpenSSL 3 but kept,
// and they compute the same standard digests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/random.h"

namespace qel {
namespace {

// One keyed HMAC (RFC 2104) over a block digest: the states after absorbing key^ipad and
// key^opad are kept, so a MAC under the same key starts from them.
template <typename Ctx, std::size_t DigestSize, std::size_t BlockSize, int (*Init)(Ctx*),
          int (*Update)(Ctx*, const void*, std::size_t), int (*Final)(unsigned char*, Ctx*)>
class KeyedHmac {
 public:
  using Digest = std::array<std::uint8_t, DigestSize>;

  ~KeyedHmac() {
    OPENSSL_cleanse(FKey.data(), FKey.size());
    OPENSSL_cleanse(&FInner, sizeof FInner);
    OPENSSL_cleanse(&FOuter, sizeof FOuter);
  }

  void UseKey(ByteSpan key) noexcept {
    if (FHasKey && key.size() == FKeySize && std::equal(key.begin(), key.end(), FKey.begin())) return;
    FHasKey = true;
    FKeySize = key.size();
    std::array<std::uint8_t, BlockSize> block{};
    if (key.size() > BlockSize) {
      // A long key is replaced by its digest; remember it by its own bytes only when it fits.
      Ctx c;
      Init(&c);
      Update(&c, key.data(), key.size());
      Final(block.data(), &c);
      FHasKey = false;
    } else {
      std::copy(key.begin(), key.end(), block.begin());
      std::copy(key.begin(), key.end(), FKey.begin());
    }
    std::array<std::uint8_t, BlockSize> pad;
    for (std::size_t i = 0; i < BlockSize; ++i) pad[i] = block[i] ^ 0x36;
    Init(&FInner);
    Update(&FInner, pad.data(), BlockSize);
    for (std::size_t i = 0; i < BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    Init(&FOuter);
    Update(&FOuter, pad.data(), BlockSize);
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
  }

  Digest Mac(std::initializer_list<ByteSpan> data) const noexcept {
    Ctx c = FInner;
    for (ByteSpan part : data) Update(&c, part.data(), part.size());
    Digest inner;
    Final(inner.data(), &c);
    c = FOuter;
    Update(&c, inner.data(), inner.size());
    Digest out;
    Final(out.data(), &c);
    return out;
  }

 private:
  Ctx FInner{};
  Ctx FOuter{};
  std::array<std::uint8_t, BlockSize> FKey{};
  std::size_t FKeySize = 0;
  bool FHasKey = false;
};

using HmacSha1Ctx = KeyedHmac<SHA_CTX, 20, 64, SHA1_Init, SHA1_Update, SHA1_Final>;
using HmacSha256Ctx = KeyedHmac<SHA256_CTX, 32, 64, SHA256_Init, SHA256_Update, SHA256_Final>;

template <typename Digest>
TqelBytes ToBytes(const Digest& d) {
  return TqelBytes(d.begin(), d.end());
}

}  // namespace

TqelMD5Digest MD5Digest(ByteSpan data) noexcept {
  TqelMD5Digest out;
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, data.data(), data.size());
  MD5_Final(out.data(), &c);
  return out;
}

TqelSHA1Digest HmacSha1(std::initializer_list<ByteSpan> data, ByteSpan key) noexcept {
  thread_local HmacSha1Ctx ctx;
  ctx.UseKey(key);
  return ctx.Mac(data);
}

TqelSHA256Digest HmacSha256(std::initializer_list<ByteSpan> data, ByteSpan key) noexcept {
  thread_local HmacSha256Ctx ctx;
  ctx.UseKey(key);
  return ctx.Mac(data);
}

TqelBytes GetMD5(ByteSpan data) { return ToBytes(MD5Digest(data)); }
TqelBytes GetHMACSHA1(ByteSpan data, ByteSpan key) { return ToBytes(HmacSha1({data}, key)); }
TqelBytes GetHMACSHA256(ByteSpan data, ByteSpan key) { return ToBytes(HmacSha256({data}, key)); }

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void QueueToMainThread(std::function<void()> method, const void* owner) {
  if (app::IsMainThread()) {
    method();
  } else {
    app::Post(std::move(method), owner);
  }
}

bool SyncWithMainThread(std::function<void()> method, const void* owner, const std::atomic<bool>* alive) {
  return app::Send(std::move(method), owner, alive);
}

std::string NewGuidText() { return NewGuidHex(); }

std::uint64_t TickCountMS() noexcept { return MonotonicMS(); }

}  // namespace qel
