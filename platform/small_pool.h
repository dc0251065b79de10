// Thread-local free lists for small, short-lived objects (STUN attributes live for one
// message). Blocks come in size classes of 16 bytes up to 256; larger requests go to the
// global heap. A block may be freed on another thread than the one that made it: it then
// joins that thread's lists. Under AddressSanitizer the pool steps aside so that every
// use-after-free and overflow is still seen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QEL_POOL_DISABLED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_POOL_DISABLED 1
#endif
#endif

namespace qel {

namespace pool_detail {

inline constexpr std::size_t kGranule = 16;
inline constexpr std::size_t kClasses = 16;  // blocks of 16 .. 256 bytes

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadPools {
  std::array<FreeBlock*, kClasses> head{};
  std::array<std::uint32_t, kClasses> count{};
  ~ThreadPools();
};

// This thread's pools once made (the slow paths make them), else nullptr.
extern constinit thread_local ThreadPools* tPools;

constexpr std::size_t ClassOf(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }

void* AllocateSlow(std::size_t size);
void FreeSlow(void* p, std::size_t size) noexcept;

}  // namespace pool_detail

// Inline: a reused block is a pop from this thread's list, a freed one a push; attributes
// are made and freed a handful of times per message.
inline void* PoolAllocate(std::size_t size) {
#ifndef QEL_POOL_DISABLED
  using namespace pool_detail;
  const std::size_t c = ClassOf(size);
  if (ThreadPools* p = tPools; p != nullptr && size != 0 && c < kClasses) {
    if (FreeBlock* b = p->head[c]) {
      p->head[c] = b->next;
      --p->count[c];
      return b;
    }
  }
#endif
  return pool_detail::AllocateSlow(size);
}

inline void PoolFree(void* ptr, std::size_t size) noexcept {
#ifndef QEL_POOL_DISABLED
  using namespace pool_detail;
  const std::size_t c = ClassOf(size);
  constexpr std::uint32_t kMaxKept = 256;  // per class and thread: bounds what a burst leaves
  if (ThreadPools* p = tPools; ptr != nullptr && p != nullptr && size != 0 && c < kClasses && p->count[c] < kMaxKept) {
    p->head[c] = new (ptr) FreeBlock{p->head[c]};
    ++p->count[c];
    return;
  }
#endif
  pool_detail::FreeSlow(ptr, size);
}

// A standard allocator over the pool, for small containers that live with a message.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(PoolAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { PoolFree(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// Give a class (and its subclasses, through a virtual destructor) pooled new and delete.
#define QEL_POOLED_NEW                                                                  \
  static void* operator new(std::size_t size) { return ::qel::PoolAllocate(size); }      \
  static void operator delete(void* p, std::size_t size) noexcept { ::qel::PoolFree(p, size); }

}  // namespace qel
