#include "velotrix/udp/qelUDP_Retransmission.h"

#include <limits>

#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

void TqelUDPRetransmission_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelUDPRetransmission_Options>(Source, [this](const TqelUDPRetransmission_Options& s) {
        FEnabled = s.FEnabled;
        FMaxRetries = s.FMaxRetries;
        FRTO = s.FRTO;
      }))
    Persistent::Assign(Source);
}

TqelUDPRetransmissions::~TqelUDPRetransmissions() {
  std::unique_ptr<TqelTimer> timer;
  {
    std::lock_guard lock(FMutex);
    timer = std::move(FTimer);
  }
  SafeFreeThread(timer);  // first the timer, so no check runs against the queue
}

int TqelUDPRetransmissions::DoubleRTO(int rto) noexcept {
  if (rto <= 0) return 0;
  if (rto > std::numeric_limits<int>::max() / 2) return std::numeric_limits<int>::max();
  return rto * 2;
}

TqelUDPRetransmissionQueue& TqelUDPRetransmissions::Queue() {
  std::lock_guard lock(FMutex);
  if (!FQueue) {
    FQueue = std::make_unique<TqelUDPRetransmissionQueue>();
    FQueue->SetOwnObjects(true);
  }
  return *FQueue;
}

bool TqelUDPRetransmissions::Enabled() const {
  std::lock_guard lock(FMutex);
  return FTimer && FTimer->Enabled() && !FTimer->Terminated();
}

void TqelUDPRetransmissions::SetEnabled(bool value) {
  std::unique_ptr<TqelTimer> old;
  {
    std::lock_guard lock(FMutex);
    if (value) {
      if (FTimer && !FTimer->Terminated()) return;
      old = std::move(FTimer);  // a stopped timer cannot run again: replace it
      FTimer = std::make_unique<TqelTimer>();
      FTimer->SetDebugName("Retransmissions");
      FTimer->SetInterval(10);
      FTimer->SetNotifyEvents(neNoSync);
      FTimer->SetOnTimer([this](TqelTimer* t) { OnRetransmissionTimer(t); });
      FTimer->SetOnException([this](TqelTimer* t, const Exception& e) { OnRetransmissionTimerException(t, e); });
      FTimer->SetEnabled(true);
    } else if (FTimer) {
      FTimer->SetEnabled(false);
    }
  }
  SafeFreeThread(old);
}

void TqelUDPRetransmissions::AddItem(TqelUDPRetransmissionItem* aItem) {
  if (aItem == nullptr) return;
  auto& q = Queue();
  TqelListLock lock(q);
  aItem->SetRTO(FRTO.load());
  aItem->SetMaxRetries(FMaxRetries.load());
  aItem->SetNextRetry(TickCountMS() + static_cast<std::uint64_t>(std::max(0, aItem->RTO())));
  auto& items = lock.Items();
  if (std::find(items.begin(), items.end(), aItem) == items.end()) q.AddItem(std::unique_ptr<TqelQueueItemBase>(aItem));
}

bool TqelUDPRetransmissions::DeleteItem(const std::string& aID) { return Queue().DeleteItem(aID); }

int TqelUDPRetransmissions::Count() const {
  std::lock_guard lock(FMutex);
  return FQueue ? FQueue->Count() : 0;
}

void TqelUDPRetransmissions::CheckRetransmissions() {
  auto& q = Queue();
  TqelListLock lock(q);  // held through the resends: queue lock first, socket lock second
  auto retry = FOnRetry.Get();
  for (int i = static_cast<int>(lock.Items().size()) - 1; i >= 0; --i) {
    auto* item = static_cast<TqelUDPRetransmissionItem*>(lock.Items()[static_cast<std::size_t>(i)]);
    const std::uint64_t now = TickCountMS();
    if (now < item->NextRetry()) continue;
    item->SetRetries(item->Retries() + 1);
    item->SetRTO(DoubleRTO(item->RTO()));
    item->SetNextRetry(now + static_cast<std::uint64_t>(item->RTO()));
    if (item->Retries() >= item->MaxRetries()) {
      q.DeleteItem(i);
      continue;
    }
    if (retry) (*retry)(this, item->Bytes());
  }
}

void TqelUDPRetransmissions::OnRetransmissionTimer(TqelTimer*) { CheckRetransmissions(); }

void TqelUDPRetransmissions::OnRetransmissionTimerException(TqelTimer*, const Exception& E) {
  if (auto h = FOnException.Get()) (*h)(this, E);
}

}  // namespace qel
