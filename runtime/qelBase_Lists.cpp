#include "velotrix/runtime/qelBase_Lists.h"

#include <algorithm>
#include <cstdio>

namespace qel {

void TqelCriticalSection::Acquire() noexcept {
  try {
    FSection.lock();
  } catch (...) {
    // The OS refused (resource exhaustion): by contract Acquire never raises.
  }
}

void TqelCriticalSection::Release() noexcept { FSection.unlock(); }

bool TqelCriticalSection::TryAcquire() noexcept {
  try {
    return FSection.try_lock();
  } catch (...) {
    return false;
  }
}

TqelThreadList::~TqelThreadList() {
  TqelLock lock(FLock);
  FList.clear();
}

void TqelThreadList::Clear() {
  TqelLock lock(FLock);
  FList.clear();
  SyncCount();
}

void TqelThreadList::Add(void* Item) {
  TqelLock lock(FLock);
  if (FDuplicates != dupAccept && std::find(FList.begin(), FList.end(), Item) != FList.end()) {
    if (FDuplicates == dupIgnore) return;
    char text[64];
    std::snprintf(text, sizeof text, "List does not allow duplicates ($0%zX)", reinterpret_cast<std::size_t>(Item));
    throw EListError(text);
  }
  FList.push_back(Item);
  SyncCount();
}

void TqelThreadList::AddKey(void* Item, const std::string&) { Add(Item); }

void TqelThreadList::Delete(int Index) {
  TqelLock lock(FLock);
  if (Index < 0 || static_cast<std::size_t>(Index) >= FList.size())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  FList.erase(FList.begin() + Index);
  SyncCount();
}

void TqelThreadList::DeleteKey(int Index, const std::string&) { Delete(Index); }

void* TqelThreadList::GetValue(const std::string&) const noexcept { return nullptr; }

void TqelThreadList::Remove(void* Item) { RemoveItem(Item, FromBeginning); }

void TqelThreadList::RemoveItem(void* Item, TListDirection Direction) {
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

TList& TqelThreadList::LockList() noexcept {
  FLock.Acquire();
  return FList;
}

void TqelThreadList::UnlockList() noexcept {
  SyncCount();
  FLock.Release();
}

}  // namespace qel
