// Storage kept for reuse between threads. A record queued for the main thread is made on a
// worker and freed on the main thread, so the thread-local small-object pool (and the C
// library's per-thread caches) never give its memory back to the worker that wants it
// next; these keep a bounded number of spares under a mutex instead. Under
// AddressSanitizer they step aside so that every use-after-free is still seen.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "velotrix/platform/small_pool.h"  // QEL_POOL_DISABLED

namespace qel {

// A bounded list of spare objects (buffers keeping their capacity, for example). Take
// returns a spare or a new object; Give keeps one while fewer than Max are kept.
template <typename T, std::size_t Max>
class SpareList {
 public:
  SpareList() { FSpares.reserve(Max); }
  T Take() {
#ifndef QEL_POOL_DISABLED
    std::lock_guard lock(FMutex);
    if (!FSpares.empty()) {
      T spare = std::move(FSpares.back());
      FSpares.pop_back();
      return spare;
    }
#endif
    return T();
  }
  void Give(T&& spare) noexcept {
#ifndef QEL_POOL_DISABLED
    std::lock_guard lock(FMutex);
    if (FSpares.size() < Max) FSpares.push_back(std::move(spare));
#else
    (void)spare;
#endif
  }

 private:
  std::mutex FMutex;
  std::vector<T> FSpares;
};

// The last of a list of kept objects, or a new one when none is kept (the caller holds
// whatever lock guards the list).
template <typename T>
std::unique_ptr<T> TakeKeptOrNew(std::vector<std::unique_ptr<T>>& kept) {
  if (kept.empty()) return std::make_unique<T>();
  auto item = std::move(kept.back());
  kept.pop_back();
  return item;
}

// Blocks of one size, shared by every thread: at most 256 are kept, the rest go back to
// the heap. Made once and never destroyed (a block may be freed during shutdown).
template <std::size_t Size>
class SharedBlocks {
 public:
  static SharedBlocks& Instance() {
    static auto* blocks = new SharedBlocks;
    return *blocks;
  }
  void* Take() {
#ifndef QEL_POOL_DISABLED
    {
      std::lock_guard lock(FMutex);
      if (!FFree.empty()) {
        void* block = FFree.back();
        FFree.pop_back();
        return block;
      }
    }
#endif
    return ::operator new(Size);
  }
  void Give(void* block) noexcept {
#ifndef QEL_POOL_DISABLED
    {
      std::lock_guard lock(FMutex);
      if (FFree.size() < kMax) {
        FFree.push_back(block);
        return;
      }
    }
#endif
    ::operator delete(block);
  }

 private:
  static constexpr std::size_t kMax = 256;
  SharedBlocks() { FFree.reserve(kMax); }
  std::mutex FMutex;
  std::vector<void*> FFree;
};

// A standard allocator over SharedBlocks, for std::allocate_shared of objects that cross
// threads (one block holds the object and its reference counts).
template <typename T>
struct SharedBlockAllocator {
  using value_type = T;
  SharedBlockAllocator() noexcept = default;
  template <typename U>
  SharedBlockAllocator(const SharedBlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n == 1) return static_cast<T*>(SharedBlocks<sizeof(T)>::Instance().Take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) {
      SharedBlocks<sizeof(T)>::Instance().Give(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <typename U>
  bool operator==(const SharedBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qel
