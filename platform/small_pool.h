// Thread-local free lists for small, short-lived objects (STUN attributes live for one
// message). Blocks come in size classes of 16 bytes up to 256; larger requests go to the
// global heap. A block may be freed on another thread than the one that made it: it then
// joins that thread's lists. Under AddressSanitizer the pool steps aside so that every
// use-after-free and overflow is still seen.
#pragma once

#include <cstddef>
#include <new>

namespace qel {

void* PoolAllocate(std::size_t size);
void PoolFree(void* p, std::size_t size) noexcept;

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
