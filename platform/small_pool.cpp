#include "platform/small_pool.h"

#include <array>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QEL_POOL_DISABLED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_POOL_DISABLED 1
#endif
#endif

namespace qel {

#ifdef QEL_POOL_DISABLED

void* PoolAllocate(std::size_t size) { return ::operator new(size); }
void PoolFree(void* ptr, std::size_t) noexcept { ::operator delete(ptr); }

#else

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 16;     // blocks of 16 .. 256 bytes
constexpr std::uint32_t kMaxKept = 256;  // per class and thread: bounds what a burst leaves

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadPools {
  std::array<FreeBlock*, kClasses> head{};
  std::array<std::uint32_t, kClasses> count{};
  ~ThreadPools();
};

// The pool's state on this thread: 0 not made yet, 1 in use, 2 torn down at thread exit.
// Trivially destructible, so it can still be read while thread-locals are destroyed.
thread_local std::uint8_t tPoolState = 0;

// Set once the pool of this thread exists; read on every call without a TLS guard.
thread_local ThreadPools* tPools = nullptr;

ThreadPools::~ThreadPools() {
  tPoolState = 2;
  tPools = nullptr;
  for (FreeBlock* b : head) {
    while (b != nullptr) {
      FreeBlock* next = b->next;
      ::operator delete(b);
      b = next;
    }
  }
}

ThreadPools* Pools() {
  if (tPools != nullptr) return tPools;
  if (tPoolState == 2) return nullptr;
  thread_local ThreadPools pools;
  tPoolState = 1;
  tPools = &pools;
  return tPools;
}

constexpr std::size_t ClassOf(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* PoolAllocate(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (size != 0 && c < kClasses) {
    if (ThreadPools* p = Pools()) {
      if (FreeBlock* b = p->head[c]) {
        p->head[c] = b->next;
        --p->count[c];
        return b;
      }
    }
    return ::operator new((c + 1) * kGranule);
  }
  return ::operator new(size);
}

void PoolFree(void* ptr, std::size_t size) noexcept {
  if (ptr == nullptr) return;
  const std::size_t c = ClassOf(size);
  if (size != 0 && c < kClasses) {
    if (ThreadPools* p = tPools) {
      if (p->count[c] < kMaxKept) {
        p->head[c] = new (ptr) FreeBlock{p->head[c]};
        ++p->count[c];
        return;
      }
    }
  }
  ::operator delete(ptr);
}

#endif  // QEL_POOL_DISABLED

}  // namespace qel
