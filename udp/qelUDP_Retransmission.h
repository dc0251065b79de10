// Resends unanswered datagrams on a doubling schedule until they are answered (deleted)
// or reach their retry limit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "velotrix/platform/event_loop.h"
#include "velotrix/runtime/qelBase_Classes.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/runtime/qelBase_Queues.h"
#include "velotrix/udp/qelUDP_Classes.h"

namespace qel {

namespace fields {
struct UDPRetransmission {
  bool FEnabled = false;
  int FMaxRetries = 7;
  int FRTO = 500;
};
}  // namespace fields

// Protected fields: a subclass may change a default.
class TqelUDPRetransmission_Options : public Persistent, protected fields::UDPRetransmission {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelUDPRetransmission_Options)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  int MaxRetries() const noexcept { return FMaxRetries; }
  void SetMaxRetries(int v) noexcept { FMaxRetries = v; }
  int RTO() const noexcept { return FRTO; }
  void SetRTO(int v) noexcept { FRTO = v; }
};

QEL_DECLARE_OPTIONS(TqelUDPRetransmissionClient_Options, TqelUDPRetransmission_Options);

class TqelUDPRetransmissionItem : public TqelQueueItemBase {
 public:
  const TqelBytes& Bytes() const noexcept { return FBytes; }
  void SetBytes(ByteSpan v) { FBytes.assign(v.begin(), v.end()); }
  int MaxRetries() const noexcept { return FMaxRetries; }
  void SetMaxRetries(int v) noexcept { FMaxRetries = v; }
  // When the item is next due, in milliseconds of the scheduler's clock (TickCountMS unless
  // one is set: a monotonic clock, so a step of the wall clock neither holds back nor
  // hurries a resend).
  std::uint64_t NextRetry() const noexcept { return FNextRetry; }
  void SetNextRetry(std::uint64_t v) noexcept { FNextRetry = v; }
  int Retries() const noexcept { return FRetries; }
  void SetRetries(int v) noexcept { FRetries = v; }
  int RTO() const noexcept { return FRTO; }
  void SetRTO(int v) noexcept { FRTO = v; }

 private:
  TqelBytes FBytes;
  int FMaxRetries = 7;
  std::uint64_t FNextRetry = 0;
  int FRetries = 0;
  int FRTO = 0;
};

class TqelUDPRetransmissionQueue : public TqelQueueBase {};

// The scheduler: one readiness loop on a thread of its own (while enabled) whose single
// timer is set for the earliest due item, so it wakes exactly when a resend is due and
// sleeps in the kernel otherwise.
class TqelUDPRetransmissions {
 public:
  using TRetryEvent = std::function<void(TqelUDPRetransmissions* Sender, const TqelBytes& Bytes)>;
  using TExceptionEvent = std::function<void(TqelUDPRetransmissions* Sender, const Exception& E)>;

  TqelUDPRetransmissions() = default;
  TqelUDPRetransmissions(const TqelUDPRetransmissions&) = delete;
  TqelUDPRetransmissions& operator=(const TqelUDPRetransmissions&) = delete;
  virtual ~TqelUDPRetransmissions();

  // Whether the checks run. Enabling again after disabling starts a new loop.
  bool Enabled() const;
  void SetEnabled(bool value);
  int MaxRetries() const noexcept { return FMaxRetries.load(); }
  void SetMaxRetries(int v) noexcept { FMaxRetries = v; }
  int RTO() const noexcept { return FRTO.load(); }
  void SetRTO(int v) noexcept { FRTO = v; }
  void SetOnRetry(TRetryEvent h) { FOnRetry.Set(std::move(h)); }
  // Where the schedule reads the time (empty: TickCountMS). Set it before the first item
  // is added, never while items are queued: it is read without a lock (the loop reads it
  // only once an item is queued). A clock of its own reads above 0 (0 means "none" in the schedule). A test gives
  // one and runs CheckRetransmissions as it moves it on, so resend times and limits are
  // checked without waiting; an enabled loop waits, in real time, the distance to the
  // next due time on this clock.
  void SetClock(TqelClock clock) { FClock = std::move(clock); }
  void SetOnException(TExceptionEvent h) { FOnException.Set(std::move(h)); }

  // Takes ownership; the caller has set ID and Bytes. Due RTO ms from now. An item that is
  // already queued is not queued twice; its values are set again.
  void AddItem(TqelUDPRetransmissionItem* aItem);
  void AddItem(std::unique_ptr<TqelUDPRetransmissionItem> aItem) { AddItem(aItem.release()); }
  // Queues a resend of aBytes under aID (RTO and limit as set now) in an item kept from
  // an earlier resend where one is spare: no heap block once the queue has been at its
  // working size.
  void AddBytes(const std::string& aID, ByteSpan aBytes);
  // Removes the first item with this ID (kept for AddBytes, or freed); false when none.
  bool DeleteItem(const std::string& aID);
  int Count() const;
  TqelUDPRetransmissionQueue& Queue();
  // One check: every due item, newest first, is counted, rescheduled at twice its interval
  // and resent, or dropped at its limit. Runs on the scheduler's loop when the earliest
  // item falls due.
  void CheckRetransmissions();
  // Doubles a retransmission interval without leaving the 32-bit signed range.
  static int DoubleRTO(int rto) noexcept;

 protected:
  // The timer's firing: a check, then the timer is set for the next due item.
  virtual void OnRetransmissionTimer();
  virtual void OnRetransmissionTimerException(const Exception& E);

 private:
  // Sets the loop's timer for the earliest due item (none when nothing is queued).
  void Rearm(bool afterCheck = false);
  static constexpr std::uint64_t kZeroIntervalPaceMs = 100;

  // Sets aItem's schedule and queues it unless it is queued already (the queue's lock is
  // held); returns the earliest due time then.
  std::uint64_t Enqueue(TqelListLock<TqelQueueItemBase>& lock, TqelUDPRetransmissionItem* aItem);
  std::uint64_t Now() const { return FClock ? FClock() : TickCountMS(); }
  static std::uint64_t EarliestDue(const TqelQueueCommon::TList& items) noexcept;
  // Sets the loop's timer for the earliest due time found (0: nothing queued) under FMutex
  // alone; afterCheck paces items with an interval of 0.
  void SetTimerFor(std::uint64_t due, bool afterCheck = false);
  static constexpr std::size_t kMaxSpares = 1024;

  mutable std::mutex FMutex;  // the loop thread, its timer and the queue's creation; never held with the queue's lock
  std::unique_ptr<LoopWorker> FWorker;
  std::atomic<bool> FRunning{false};  // FWorker is running (set under FMutex; read without it)
  EventLoop::TimerId FTimer = 0;
  // The clock reading the timer is set for (0: none). Written under FMutex; read without it
  // to skip the lock when an item falls due no earlier than the timer.
  std::atomic<std::uint64_t> FTimerDue{0};
  std::unique_ptr<TqelUDPRetransmissionQueue> FQueue;
  std::atomic<TqelUDPRetransmissionQueue*> FQueueMade{nullptr};  // FQueue once made (it lives as long as this)
  std::vector<std::unique_ptr<TqelUDPRetransmissionItem>> FSpares;  // under the queue's lock
  std::atomic<int> FMaxRetries{7};
  std::atomic<int> FRTO{500};
  TqelClock FClock;  // set before use, read without a lock
  TqelEventHandler<TRetryEvent> FOnRetry;
  TqelEventHandler<TExceptionEvent> FOnException;
};

}  // namespace qel
