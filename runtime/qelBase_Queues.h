// Queues of items that carry a text identity: the request table of the STUN client, the
// retransmission queue, the nonce store, the command queues.
#pragma once

#include <memory>
#include <string>

#include "velotrix/platform/bytes.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/runtime/qelBase_Lists.h"

namespace qel {

class TqelQueueItemBase {
 public:
  TqelQueueItemBase() = default;
  TqelQueueItemBase(const TqelQueueItemBase&) = delete;
  TqelQueueItemBase& operator=(const TqelQueueItemBase&) = delete;
  virtual ~TqelQueueItemBase() = default;

  const std::string& ID() const noexcept { return FID; }
  void SetID(std::string value) { FID = std::move(value); }

 private:
  std::string FID;
};

class TqelQueueCommon : public TqelThreadList<TqelQueueItemBase> {
 public:
  TqelQueueCommon() = default;
  ~TqelQueueCommon() override;

  // When set, the queue frees an item whenever it removes it.
  bool OwnObjects() const noexcept { return FOwnObjects.load(); }
  void SetOwnObjects(bool value) noexcept { FOwnObjects = value; }
  int Count() const;
  // Removes every item from the last to the first, freeing each when OwnObjects is set.
  void Clear() override;

 protected:
  // Removes the entry at index (the lock is held), freeing the item when owned.
  void RemoveAt(std::size_t index);

 private:
  std::atomic<bool> FOwnObjects{false};
};

// Lookups are linear scans from the front under the lock; a returned item is protected
// only while the caller brackets lookup and use with LockList/UnlockList.
class TqelQueueBase : public TqelQueueCommon {
 public:
  virtual TqelQueueItemBase* GetItemByIndex(int Index) const;
  // Appends without a duplicate check. With OwnObjects the queue now owns aItem.
  virtual void AddItem(TqelQueueItemBase* aItem);
  // Appends an item the queue is to own (OwnObjects must be set).
  void AddItem(std::unique_ptr<TqelQueueItemBase> aItem);

  // Removes the first item, from the front, whose ID equals aID exactly.
  bool DeleteItem(const std::string& aID);
  bool DeleteItem(int Index);
  TqelQueueItemBase* GetItem(const std::string& aID) const;
  TqelQueueItemBase* GetItem(int Index) const { return GetItemByIndex(Index); }

  // Typed forms for the concrete queues: nullptr also when the item is not a T.
  template <typename T>
  T* Get(const std::string& aID) const {
    return dynamic_cast<T*>(GetItem(aID));
  }
};

class TqelQueue : public TqelQueueBase {};

// A queued command of a transport's command mode: what to do, and the bytes to write.
template <typename Command>
class TqelCommandItem : public TqelQueueItemBase {
 public:
  const TqelBytes& Bytes() const noexcept { return FBytes; }
  void SetBytes(ByteSpan v) { FBytes.assign(v.begin(), v.end()); }
  Command GetCommand() const noexcept { return FCommand; }
  void SetCommand(Command v) noexcept { FCommand = v; }

 private:
  TqelBytes FBytes;
  Command FCommand{};  // the "none" command
};

// The command queue of a transport: owns its items, each with a fresh GUID as its ID.
template <typename Item, auto WriteBytes>
class TqelCommandQueue : public TqelQueue {
 public:
  TqelCommandQueue() { SetOwnObjects(true); }
  void AddCommand(decltype(WriteBytes) aCommand) {
    auto c = std::make_unique<Item>();
    c->SetID(NewGuidText());
    c->SetCommand(aCommand);
    AddItem(std::move(c));
  }
  void AddBytes(ByteSpan aBytes) {
    auto c = std::make_unique<Item>();
    c->SetID(NewGuidText());
    c->SetCommand(WriteBytes);
    c->SetBytes(aBytes);
    AddItem(std::move(c));
  }
};

}  // namespace qel
