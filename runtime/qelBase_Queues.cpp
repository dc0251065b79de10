#include "velotrix/runtime/qelBase_Queues.h"

namespace qel {

TqelQueueCommon::~TqelQueueCommon() { TqelQueueCommon::Clear(); }

int TqelQueueCommon::Count() const {
  TqelLock lock(FLock);
  return static_cast<int>(FList.size());
}

void TqelQueueCommon::RemoveAt(std::size_t index) {
  TqelQueueItemBase* item = FList[index];
  FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
  SyncCount();
  if (FOwnObjects) delete item;
}

void TqelQueueCommon::Clear() {
  {
    TqelLock lock(FLock);
    while (!FList.empty()) RemoveAt(FList.size() - 1);
  }
  TqelThreadList::Clear();
}

TqelQueueItemBase* TqelQueueBase::GetItemByIndex(int Index) const {
  TqelLock lock(FLock);
  if (Index < 0 || static_cast<std::size_t>(Index) >= FList.size()) return nullptr;
  return FList[static_cast<std::size_t>(Index)];
}

void TqelQueueBase::AddItem(TqelQueueItemBase* aItem) {
  TqelLock lock(FLock);
  FList.push_back(aItem);
  SyncCount();
}

void TqelQueueBase::AddItem(std::unique_ptr<TqelQueueItemBase> aItem) {
  TqelLock lock(FLock);
  if (!OwnObjects()) throw EListError("Queue does not own its items");
  FList.push_back(aItem.get());
  SyncCount();
  aItem.release();  // owned by the queue from here on
}

bool TqelQueueBase::DeleteItem(const std::string& aID) {
  TqelLock lock(FLock);
  for (std::size_t i = 0; i < FList.size(); ++i) {
    if (FList[i]->ID() == aID) {
      RemoveAt(i);
      return true;
    }
  }
  return false;
}

bool TqelQueueBase::DeleteItem(int Index) {
  TqelLock lock(FLock);
  if (Index < 0 || static_cast<std::size_t>(Index) >= FList.size()) return false;
  RemoveAt(static_cast<std::size_t>(Index));
  return true;
}

TqelQueueItemBase* TqelQueueBase::GetItem(const std::string& aID) const {
  TqelLock lock(FLock);
  for (TqelQueueItemBase* item : FList)
    if (item->ID() == aID) return item;
  return nullptr;
}

}  // namespace qel
