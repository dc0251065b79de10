#include "velotrix/platform/small_pool.h"

namespace qel::pool_detail {

constinit thread_local ThreadPools* tPools = nullptr;

#ifdef QEL_POOL_DISABLED

void* AllocateSlow(std::size_t size) { return ::operator new(size); }
void FreeSlow(void* ptr, std::size_t) noexcept { ::operator delete(ptr); }
ThreadPools::~ThreadPools() = default;

#else

namespace {

// The pool's state on this thread: 0 not made yet, 1 in use, 2 torn down at thread exit.
// Trivially destructible, so it can still be read while thread-locals are destroyed.
thread_local std::uint8_t tPoolState = 0;

ThreadPools* Pools() {
  if (tPools != nullptr) return tPools;
  if (tPoolState == 2) return nullptr;
  thread_local ThreadPools pools;
  tPoolState = 1;
  tPools = &pools;
  return tPools;
}

}  // namespace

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

// The list of this size class is empty (or the pools are not made yet, or the size is
// not pooled): a fresh block of the class size, so it can join the list when freed.
void* AllocateSlow(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (size != 0 && c < kClasses) {
    Pools();
    return ::operator new((c + 1) * kGranule);
  }
  return ::operator new(size);
}

// Not pooled, the list is full, or this thread's pools are gone (thread exit).
void FreeSlow(void* ptr, std::size_t) noexcept { ::operator delete(ptr); }

#endif  // QEL_POOL_DISABLED

}  // namespace qel::pool_detail
