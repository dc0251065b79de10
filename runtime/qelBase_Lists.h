// The re-entrant lock and the locked pointer list that every shared list of the library
// is built on.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "velotrix/platform/exception.h"

namespace qel {

// A list operation on a bad index or a refused duplicate.
QEL_DECLARE_EXCEPTION(EListError, Exception);

// Re-entrant lock: the holder may acquire it again and releases it as often. Acquire and
// Release never raise. Usable with std::lock_guard / std::unique_lock.
class TqelCriticalSection {
 public:
  TqelCriticalSection() = default;
  TqelCriticalSection(const TqelCriticalSection&) = delete;
  TqelCriticalSection& operator=(const TqelCriticalSection&) = delete;
  virtual ~TqelCriticalSection() = default;

  virtual void Acquire() noexcept;
  virtual void Release() noexcept;
  bool TryAcquire() noexcept;

  void lock() noexcept { Acquire(); }
  void unlock() noexcept { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::recursive_mutex FSection;
};

using TqelLock = std::lock_guard<TqelCriticalSection>;

enum TDuplicates : std::uint8_t { dupIgnore, dupAccept, dupError };
enum TqelThreadListType : std::uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum TListDirection : std::uint8_t { FromBeginning, FromEnd };

[[noreturn]] void FailListDuplicate(const void* item);
[[noreturn]] void FailListIndex(int index);

// A list of references to T, in insertion order, guarded by its own re-entrant lock; the
// list never owns its entries. TqelThreadList<> holds untyped references; the queues hold
// their items' base class, so nothing they hand out needs a cast from void*.
template <typename T = void>
class TqelThreadList {
 public:
  // The inner list.
  using TList = std::vector<T*>;

  TqelThreadList() = default;
  TqelThreadList(const TqelThreadList&) = delete;
  TqelThreadList& operator=(const TqelThreadList&) = delete;
  virtual ~TqelThreadList() {
    TqelLock lock(FLock);
    FList.clear();
  }

  TDuplicates Duplicates() const noexcept { return FDuplicates.load(); }
  void SetDuplicates(TDuplicates value) noexcept { FDuplicates = value; }
  // An unlocked read: a hint only.
  bool IsEmpty() const noexcept { return FCount.load(std::memory_order_relaxed) == 0; }
  TqelThreadListType ListType() const noexcept { return tdlOnlyThread; }
  void SetListType(TqelThreadListType) noexcept {}  // always tdlOnlyThread

  // Empties the list; entries are not freed.
  virtual void Clear() {
    TqelLock lock(FLock);
    FList.clear();
    SyncCount();
  }

  // Appends item unless it is present and Duplicates says otherwise; under dupError a
  // present item raises "List does not allow duplicates ($0<address>)".
  void Add(T* Item) {
    TqelLock lock(FLock);
    if (FDuplicates != dupAccept && std::find(FList.begin(), FList.end(), Item) != FList.end()) {
      if (FDuplicates == dupIgnore) return;
      FailListDuplicate(Item);
    }
    FList.push_back(Item);
    SyncCount();
  }
  void AddKey(T* Item, const std::string& /*aKey*/) { Add(Item); }
  // Removes the entry at Index; a bad index raises "List index out of bounds (<index>)".
  void Delete(int Index) {
    TqelLock lock(FLock);
    if (Index < 0 || static_cast<std::size_t>(Index) >= FList.size()) FailListIndex(Index);
    FList.erase(FList.begin() + Index);
    SyncCount();
  }
  void DeleteKey(int Index, const std::string& /*aKey*/) { Delete(Index); }
  // Always nullptr: this list keeps no keys.
  T* GetValue(const std::string& /*aKey*/) const noexcept { return nullptr; }
  void Remove(T* Item) { RemoveItem(Item, FromBeginning); }
  void RemoveItem(T* Item, TListDirection Direction) {
    TqelLock lock(FLock);
    if (Direction == FromBeginning) {
      auto it = std::find(FList.begin(), FList.end(), Item);
      if (it != FList.end()) FList.erase(it);
    } else {
      auto it = std::find(FList.rbegin(), FList.rend(), Item);
      if (it != FList.rend()) FList.erase(std::next(it).base());
    }
    SyncCount();
  }

  // Takes the lock and hands out the inner list; pair every call with UnlockList.
  TList& LockList() noexcept {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() noexcept {
    SyncCount();
    FLock.Release();
  }

 protected:
  // Keeps the IsEmpty hint in step; call after changing FList under FLock.
  void SyncCount() noexcept { FCount.store(FList.size(), std::memory_order_relaxed); }

  TList FList;
  mutable TqelCriticalSection FLock;

 private:
  std::atomic<TDuplicates> FDuplicates{dupIgnore};
  std::atomic<std::size_t> FCount{0};
};

extern template class TqelThreadList<void>;

// The untyped inner list.
using TList = TqelThreadList<>::TList;

// LockList/UnlockList as a scope.
template <typename T>
class TqelListLock {
 public:
  explicit TqelListLock(TqelThreadList<T>& list) noexcept : FList(list), FItems(list.LockList()) {}
  ~TqelListLock() { FList.UnlockList(); }
  TqelListLock(const TqelListLock&) = delete;
  TqelListLock& operator=(const TqelListLock&) = delete;
  typename TqelThreadList<T>::TList& Items() noexcept { return FItems; }

 private:
  TqelThreadList<T>& FList;
  typename TqelThreadList<T>::TList& FItems;
};

}  // namespace qel
