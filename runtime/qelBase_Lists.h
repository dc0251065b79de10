// The re-entrant lock and the locked pointer list that every shared list of the library
// is built on.
#pragma once

#include <atomic>
#include <cstddef>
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

// The inner list: entries in insertion order, never owned.
using TList = std::vector<void*>;

class TqelThreadList {
 public:
  TqelThreadList() = default;
  TqelThreadList(const TqelThreadList&) = delete;
  TqelThreadList& operator=(const TqelThreadList&) = delete;
  virtual ~TqelThreadList();

  TDuplicates Duplicates() const noexcept { return FDuplicates.load(); }
  void SetDuplicates(TDuplicates value) noexcept { FDuplicates = value; }
  // An unlocked read: a hint only.
  bool IsEmpty() const noexcept { return FCount.load(std::memory_order_relaxed) == 0; }
  TqelThreadListType ListType() const noexcept { return tdlOnlyThread; }
  void SetListType(TqelThreadListType) noexcept {}  // always tdlOnlyThread

  // Empties the list; entries are not freed.
  virtual void Clear();

  // Appends item unless it is present and Duplicates says otherwise; under dupError a
  // present item raises "List does not allow duplicates ($0<address>)".
  void Add(void* Item);
  void AddKey(void* Item, const std::string& aKey);
  // Removes the entry at Index; a bad index raises "List index out of bounds (<index>)".
  void Delete(int Index);
  void DeleteKey(int Index, const std::string& aKey);
  void* GetValue(const std::string& aKey) const noexcept;
  void Remove(void* Item);
  void RemoveItem(void* Item, TListDirection Direction);

  // Takes the lock and hands out the inner list; pair every call with UnlockList.
  TList& LockList() noexcept;
  void UnlockList() noexcept;

 protected:
  // Keeps the IsEmpty hint in step; call after changing FList under FLock.
  void SyncCount() noexcept { FCount.store(FList.size(), std::memory_order_relaxed); }

  TList FList;
  mutable TqelCriticalSection FLock;

 private:
  std::atomic<TDuplicates> FDuplicates{dupIgnore};
  std::atomic<std::size_t> FCount{0};
};

// LockList/UnlockList as a scope.
class TqelListLock {
 public:
  explicit TqelListLock(TqelThreadList& list) noexcept : FList(list), FItems(list.LockList()) {}
  ~TqelListLock() { FList.UnlockList(); }
  TqelListLock(const TqelListLock&) = delete;
  TqelListLock& operator=(const TqelListLock&) = delete;
  TList& Items() noexcept { return FItems; }

 private:
  TqelThreadList& FList;
  TList& FItems;
};

}  // namespace qel
