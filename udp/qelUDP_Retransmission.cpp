#include "velotrix/udp/qelUDP_Retransmission.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <typeinfo>

#include "velotrix/platform/spares.h"
#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

void TqelUDPRetransmission_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelUDPRetransmission_Options>(Source, [this](const TqelUDPRetransmission_Options& s) {
        static_cast<fields::UDPRetransmission&>(*this) = s;
      }))
    Persistent::Assign(Source);
}

TqelUDPRetransmissions::~TqelUDPRetransmissions() {
  std::unique_ptr<LoopWorker> worker;
  {
    std::lock_guard lock(FMutex);
    worker = std::move(FWorker);
  }
  SafeFreeThread(worker);  // first the loop, so no check runs against the queue
}

int TqelUDPRetransmissions::DoubleRTO(int rto) noexcept {
  if (rto <= 0) return 0;
  if (rto > std::numeric_limits<int>::max() / 2) return std::numeric_limits<int>::max();
  return rto * 2;
}

TqelUDPRetransmissionQueue& TqelUDPRetransmissions::Queue() {
  if (auto* q = FQueueMade.load(std::memory_order_acquire)) return *q;
  std::lock_guard lock(FMutex);
  if (!FQueue) {
    FQueue = std::make_unique<TqelUDPRetransmissionQueue>();
    FQueue->SetOwnObjects(true);
    FQueueMade.store(FQueue.get(), std::memory_order_release);
  }
  return *FQueue;
}

bool TqelUDPRetransmissions::Enabled() const {
  std::lock_guard lock(FMutex);
  return FWorker && !FWorker->Terminated();
}

void TqelUDPRetransmissions::SetEnabled(bool value) {
  // Only this object stops its thread, so a running one is known without the lock.
  if (value && FRunning.load(std::memory_order_acquire)) return;
  std::unique_ptr<LoopWorker> old;
  {
    std::lock_guard lock(FMutex);
    if (value) {
      if (FWorker && !FWorker->Terminated()) return;
      old = std::move(FWorker);  // a stopped thread cannot run again: replace it
      FWorker = std::make_unique<LoopWorker>();
      FWorker->Start();
      FTimer = 0;
      FTimerDue = 0;
      FRunning = true;
    } else {
      FRunning = false;
      old = std::move(FWorker);
    }
  }
  SafeFreeThread(old);
  if (value) Rearm();
}

std::uint64_t TqelUDPRetransmissions::EarliestDue(const TqelQueueCommon::TList& items) noexcept {
  std::uint64_t due = 0;
  for (auto* i : items) {
    const auto next = static_cast<TqelUDPRetransmissionItem*>(i)->NextRetry();
    if (due == 0 || next < due) due = next;
  }
  return due;
}

void TqelUDPRetransmissions::Rearm(bool afterCheck) {
  // The earliest due item, read under the queue's lock; the timer is then set under
  // FMutex alone (the two locks are never held together).
  std::uint64_t due = 0;
  {
    TqelListLock lock(Queue());
    due = EarliestDue(lock.Items());
  }
  SetTimerFor(due, afterCheck);
}

void TqelUDPRetransmissions::SetTimerFor(std::uint64_t due, bool afterCheck) {
  // An item with an interval of 0 is due again as soon as it was resent: it goes out once
  // per 100 ms, not in a burst.
  if (afterCheck && due != 0) {
    if (const auto now = Now(); due <= now) due = now + kZeroIntervalPaceMs;
  }
  // Set for that already, or earlier: no lock. Should the timer be firing now, its own
  // rearm scans the queue after this item was added and sees it.
  if (const auto set = FTimerDue.load(); set != 0 && due != 0 && set <= due) return;
  std::lock_guard lock(FMutex);
  if (!FWorker || FWorker->Terminated()) return;
  if (FTimerDue != 0 && due != 0 && FTimerDue <= due) return;  // set for that already, or earlier
  auto& loop = FWorker->Loop();
  if (FTimerDue != 0) loop.CancelTimer(FTimer);
  FTimerDue = due;
  if (due == 0) return;  // nothing queued: the loop sleeps until an item comes
  const std::uint64_t now = Now();
  const auto when = EventLoop::Clock::now() + std::chrono::milliseconds(due > now ? due - now : 0);
  FTimer = loop.AddTimer(when, [this] {
    {
      std::lock_guard lock(FMutex);
      FTimerDue = 0;  // this timer has fired
    }
    OnRetransmissionTimer();
  });
}

std::uint64_t TqelUDPRetransmissions::Enqueue(TqelListLock<TqelQueueItemBase>& lock, TqelUDPRetransmissionItem* aItem) {
  const int rto = FRTO.load();
  aItem->SetRTO(rto);
  aItem->SetMaxRetries(FMaxRetries.load());
  aItem->SetNextRetry(Now() + static_cast<std::uint64_t>(std::max(0, rto)));
  auto& items = lock.Items();
  if (std::find(items.begin(), items.end(), aItem) == items.end()) {
    if (!Queue().OwnObjects()) {
      delete aItem;
      throw EListError("Queue does not own its items");
    }
    items.push_back(aItem);  // owned by the queue from here on
  }
  return EarliestDue(items);
}

void TqelUDPRetransmissions::AddItem(TqelUDPRetransmissionItem* aItem) {
  if (aItem == nullptr) return;
  std::uint64_t due = 0;
  {
    TqelListLock lock(Queue());
    due = Enqueue(lock, aItem);
  }
  SetTimerFor(due);
}

void TqelUDPRetransmissions::AddBytes(const std::string& aID, ByteSpan aBytes) {
  std::uint64_t due = 0;
  {
    TqelListLock lock(Queue());
    auto item = TakeKeptOrNew(FSpares);
    item->SetID(aID);
    item->SetBytes(aBytes);  // into the spare's own capacity
    item->SetRetries(0);
    due = Enqueue(lock, item.release());
  }
  SetTimerFor(due);
}

bool TqelUDPRetransmissions::DeleteItem(const std::string& aID) {
  std::unique_ptr<TqelQueueItemBase> freed;  // an item not kept is freed after the lock
  std::uint64_t due = 0;
  {
    auto& q = Queue();
    TqelListLock lock(q);
    auto& items = lock.Items();
    const auto it = std::find_if(items.begin(), items.end(), [&](const TqelQueueItemBase* i) { return i->ID() == aID; });
    if (it == items.end()) return false;
    TqelQueueItemBase* item = *it;
    items.erase(it);
    if (!q.OwnObjects()) {
      // Not the queue's to free (a caller switched ownership off): only removed.
    } else if (typeid(*item) == typeid(TqelUDPRetransmissionItem) && FSpares.size() < kMaxSpares) {
      FSpares.emplace_back(static_cast<TqelUDPRetransmissionItem*>(item));
    } else {
      freed.reset(item);
    }
    due = EarliestDue(items);
  }
  SetTimerFor(due);  // the last item gone: the timer is cancelled, not left to fire for nothing
  return true;
}

int TqelUDPRetransmissions::Count() const {
  // The queue is made once and lives as long as this object: counted under its own lock
  // alone, never under FMutex (a resend's handler may add an item, which takes the queue's
  // lock and then FMutex).
  TqelUDPRetransmissionQueue* q;
  {
    std::lock_guard lock(FMutex);
    q = FQueue.get();
  }
  return q ? q->Count() : 0;
}

void TqelUDPRetransmissions::CheckRetransmissions() {
  // The due items are rescheduled under the queue's lock and resent after it is released:
  // the retry handler (user code, which may send a new request, add or delete an item or
  // stop this scheduler) runs with no lock of ours held.
  std::vector<TqelBytes> due;
  {
    auto& q = Queue();
    TqelListLock lock(q);
    for (int i = static_cast<int>(lock.Items().size()) - 1; i >= 0; --i) {
      auto* item = static_cast<TqelUDPRetransmissionItem*>(lock.Items()[static_cast<std::size_t>(i)]);
      const std::uint64_t now = Now();
      if (now < item->NextRetry()) continue;
      item->SetRetries(item->Retries() + 1);
      item->SetRTO(DoubleRTO(item->RTO()));
      item->SetNextRetry(now + static_cast<std::uint64_t>(item->RTO()));
      if (item->Retries() >= item->MaxRetries()) {
        q.DeleteItem(i);
        continue;
      }
      due.push_back(item->Bytes());
    }
  }
  auto retry = FOnRetry.Get();
  if (!retry) return;
  // An item answered while an earlier one was resent may still go out once: its owner
  // drops a resend it no longer waits for.
  for (const auto& bytes : due) (*retry)(this, bytes);
}

void TqelUDPRetransmissions::OnRetransmissionTimer() {
  try {
    CheckRetransmissions();
  } catch (...) {
    ReportCurrentException([this](const Exception& ex) { OnRetransmissionTimerException(ex); });
  }
  Rearm(true);
}

void TqelUDPRetransmissions::OnRetransmissionTimerException(const Exception& E) {
  if (auto h = FOnException.Get()) (*h)(this, E);
}

}  // namespace qel
