// The root of every component, the worker-thread base and the interval timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velotrix/platform/exception.h"
#include "velotrix/platform/thread/loop_thread.h"
#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

enum TwsNotifyEvent : std::uint8_t { neNoSync, neAsynchronous, neSynchronous };

// How a component delivers its events when nothing else is said: in a program, on the main
// thread without making the worker wait; built as a plug-in library (QEL_PLUGIN_LIBRARY),
// at once on the worker, since a host's main thread may never drain our queue.
#ifdef QEL_PLUGIN_LIBRARY
inline constexpr TwsNotifyEvent kDefaultNotifyEvents = neNoSync;
#else
inline constexpr TwsNotifyEvent kDefaultNotifyEvents = neAsynchronous;
#endif

// Hands task to the user's side as a delivery mode says; every component delivers through
// here:
//   neNoSync        runs it at once on this thread, raising its exception here;
//   neAsynchronous  posts it to the main thread (runs it at once when already there) and
//                   returns; with pending given, posts nothing while an earlier post has
//                   not run yet (its task then picks up whatever arrived meanwhile);
//   neSynchronous   runs it on the main thread and waits for it, raising its exception
//                   again here; the wait ends without running it once owner's calls are
//                   withdrawn or *waitWhile (by default *alive) turns false.
// On the main thread the task runs only while *alive holds (the component may have gone
// meanwhile). owner tags the posted call, so that a component being destroyed withdraws it.
// The caller holds none of its locks: the handler may notify, stop or free the component.
template <typename Task>
void RunInMode(TwsNotifyEvent mode, Task&& task, const void* owner, const std::shared_ptr<std::atomic<bool>>& alive,
               const std::shared_ptr<std::atomic<bool>>& pending = nullptr,
               const std::atomic<bool>* waitWhile = nullptr) {
  if (mode == neNoSync) {
    task();
    return;
  }
  if (mode == neAsynchronous && pending && pending->exchange(true)) return;
  // The posted call owns the task: a synchronous wait may end (the component going) while
  // the task still runs on the main thread.
  auto call = [task = std::forward<Task>(task), alive, pending]() mutable {
    if (pending) pending->store(false);
    if (alive->load()) task();
  };
  if (mode == neAsynchronous) {
    QueueToMainThread(std::move(call), owner);
  } else {
    SyncWithMainThread(std::move(call), owner, waitWhile != nullptr ? waitWhile : alive.get());
  }
}

// An event handler that one thread may set while another fires it: the fire step takes a
// reference-counted copy under a small lock, so a handler is never destroyed mid-call. An
// event nobody handles costs no lock (a flag says so).
template <typename F>
class TqelEventHandler {
 public:
  void Set(F handler) {
    auto p = handler ? std::make_shared<const F>(std::move(handler)) : nullptr;
    SetShared(std::move(p));
  }
  // Installs a handler object that others share (no allocation per installation).
  void SetShared(std::shared_ptr<const F> handler) {
    std::lock_guard lock(FMutex);
    FHandler = std::move(handler);
    FSet.store(FHandler != nullptr, std::memory_order_release);
  }
  std::shared_ptr<const F> Get() const {
    if (!FSet.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(FMutex);
    return FHandler;
  }
  explicit operator bool() const { return FSet.load(std::memory_order_acquire); }

 private:
  mutable std::mutex FMutex;
  std::shared_ptr<const F> FHandler;
  std::atomic<bool> FSet{false};
};

// The root component. Every event path asks IsDestroying first. A concrete component calls
// BeginDestroy as the first statement of its destructor: from then on no event is
// delivered, its calls posted to the main thread are withdrawn, and those already running
// find the alive flag dead.
class TqelComponent_Base {
 public:
  TqelComponent_Base() = default;
  TqelComponent_Base(const TqelComponent_Base&) = delete;
  TqelComponent_Base& operator=(const TqelComponent_Base&) = delete;
  virtual ~TqelComponent_Base();

  std::string Version() const { return "4.5.0"; }

  virtual bool IsDesigning() const noexcept { return false; }
  virtual bool IsDestroying() const noexcept { return FDestroying.load(); }
  virtual bool IsLoading() const noexcept { return false; }

  // Shared with every call posted on the component's behalf; false once destruction began.
  const std::shared_ptr<std::atomic<bool>>& AliveFlag() const noexcept { return FAlive; }

 protected:
  void BeginDestroy() noexcept;

 private:
  std::atomic<bool> FDestroying{false};
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};

// A looping worker thread with a label, its recorded thread id and a flag telling that it
// is inside an application handler.
class TqelIdThread : public LoopThread {
 public:
  // ACreateSuspended false means the creator starts it right after construction; ALoop
  // false runs Run once.
  TqelIdThread(bool ACreateSuspended = false, bool ALoop = true, std::string AName = {});
  ~TqelIdThread() override;

  const std::string& DebugName() const noexcept { return FDebugName; }
  void SetDebugName(std::string value) { FDebugName = std::move(value); }
  bool IsExecuting() const noexcept { return FIsExecuting.load(); }
  std::thread::id ThreadId() const noexcept { return FThreadId.load(); }
  bool CreateSuspended() const noexcept { return FCreateSuspended; }

 protected:
  // Subclasses call it first: records the thread id on the first cycle.
  void Run() override;
  void SetExecuting(bool value) noexcept { FIsExecuting = value; }

 private:
  std::string FDebugName;
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<bool> FIsExecuting{false};
  bool FCreateSuspended;
  bool FLoop;
};

// Makes a thread of class T and starts it at once (the thread is fully built first).
template <typename T, typename... Args>
std::unique_ptr<T> MakeStartedThread(Args&&... args) {
  auto t = std::make_unique<T>(std::forward<Args>(args)...);
  t->Start();
  return t;
}

class TqelTimer;
using TqelTimerEvent = std::function<void(TqelTimer* Sender)>;
using TqelTimerOnException = std::function<void(TqelTimer* Sender, const Exception& E)>;

// Fires OnTimer every Interval milliseconds (rounded up to 100 ms), on the timers' thread
// (one readiness loop shared by every timer of the process, whose timers schedule the
// firings), or on the main thread in the queued modes. A thread as far as its owner can
// tell (Terminate, WaitFor, SafeFreeThread, RetiredThreads), without a thread of its own: it
// is the current thread while its own firing runs. A neNoSync handler that takes long holds
// up the other timers. Made running; disabling terminates it for good.
class TqelTimer : public TqelIdThread {
 public:
  TqelTimer();
  ~TqelTimer() override;

  int Interval() const noexcept { return FInterval.load(); }
  void SetInterval(int value) noexcept { FInterval = value; }
  bool Enabled() const noexcept { return FEnabled.load(); }
  void SetEnabled(bool value);
  TwsNotifyEvent NotifyEvents() const noexcept { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent value) noexcept { FNotifyEvents = value; }
  void SetOnTimer(TqelTimerEvent handler) { FOnTimer.Set(std::move(handler)); }
  void SetOnException(TqelTimerOnException handler) { FOnException.Set(std::move(handler)); }

  virtual void FireTimer();
  virtual void FireTimerException(const Exception& E);
  // Also releases a firing the timer thread is waiting to have run on the main thread.
  void Terminate() noexcept override;

 protected:
  void Run() override;

 private:
  std::atomic<bool> FEnabled{false};
  std::atomic<int> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  TqelEventHandler<TqelTimerEvent> FOnTimer;
  TqelEventHandler<TqelTimerOnException> FOnException;
  // Calls posted for this timer check it; dead from the first statement of the destructor.
  // A handler on the main thread may free its own timer: after it, only this is touched.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  // False once terminated: a synchronous firing then stops waiting for the main thread.
  std::shared_ptr<std::atomic<bool>> FRunning = std::make_shared<std::atomic<bool>>(true);
  // A queued FireTimer not yet run: the next cycle posts none, so a short Interval can
  // never flood the main thread's queue.
  std::shared_ptr<std::atomic<bool>> FFirePending = std::make_shared<std::atomic<bool>>(false);

  class Host;
  friend class TqelManualTimerClock;
  struct ManualTimes;
  // What the timers' loop holds for the next firing: the timer while it exists (cleared
  // under m by the destructor, so a firing never starts on a freed timer).
  struct Entry {
    std::mutex m;
    TqelTimer* timer = nullptr;
    std::uint64_t pending = 0;  // the loop's timer of the next firing (0: none)
    // Set while the next firing waits on a hand-moved clock: pending is then its number there.
    std::shared_ptr<ManualTimes> manual;
  };
  // Arms the next firing a period from now.
  void Schedule();
  static void Fire(const std::shared_ptr<Entry>& entry);
  std::shared_ptr<Entry> FEntry = std::make_shared<Entry>();
  std::shared_ptr<Host> FHost;  // from the first start on
  std::atomic<bool> FScheduled{false};  // the first firing was armed
};

// Time for timers that a test moves on by hand. While one exists, every timer that arms its
// next firing waits on it instead of the steady clock: the firing starts when Advance moves
// the time past it, on the timers' thread and in the timer's mode as ever. One at a time in
// a process; a timer armed before it was made keeps its real wait for that firing. When it
// is freed, the firings still waiting on it go back to the steady clock with the time they
// had left.
class TqelManualTimerClock {
 public:
  TqelManualTimerClock();
  ~TqelManualTimerClock();
  TqelManualTimerClock(const TqelManualTimerClock&) = delete;
  TqelManualTimerClock& operator=(const TqelManualTimerClock&) = delete;

  // Moves the time on by ms and starts every firing then due (a timer due several times
  // over fires once, and its next firing is a period after the new time).
  void Advance(int ms);
  // Milliseconds on this clock (it starts far from zero, as a tick count does).
  std::uint64_t Now() const noexcept;
  // The same time for what measures lifetimes (a component's SetClock).
  TqelClock AsClock() const;
  // Firings waiting for the time to reach them.
  std::size_t Waiting() const;
  // Firings Advance started that are not over yet (the handler run, or queued in the
  // asynchronous mode, and the next firing armed).
  std::size_t Running() const noexcept;

 private:
  std::shared_ptr<TqelTimer::ManualTimes> FTimes;
};

// One timer a component owns (a watchdog, a heartbeat): made on first start, replaced once
// it was terminated (a stopped timer cannot run again), freed with SafeFreeThread. Any
// thread may use it, the timer's own handler included; a timer stopped or replaced from its
// own handler is waited for when the slot is freed (its handler may still be running in the
// component that owns the slot).
class TqelTimerSlot {
 public:
  TqelTimerSlot() = default;
  TqelTimerSlot(const TqelTimerSlot&) = delete;
  TqelTimerSlot& operator=(const TqelTimerSlot&) = delete;
  ~TqelTimerSlot() { Stop(); }

  // Arms the timer to fire every ms milliseconds; ms of 0 or less does nothing.
  void Start(const std::string& debugName, TwsNotifyEvent mode, int ms, TqelTimerEvent onTimer,
             TqelTimerOnException onException = {});
  // Disables the timer; it ends and is replaced at the next Start.
  void Disable();
  // Ends and frees the timer. Called from another thread than the timer's, it also waits
  // for timers stopped from their own handler that are still in it.
  void Stop();
  bool Running() const;

 private:
  mutable std::mutex FMutex;
  std::unique_ptr<TqelTimer> FTimer;
  RetiredThreads FRetired;  // stopped from their own handler, not yet ended
};

// Ends and frees a worker thread and clears the reference.
// - Called on the thread itself: the thread is terminated and frees itself when its loop
//   ends; the caller returns at once.
// - Otherwise: the thread is terminated and waited for (on the main thread the wait keeps
//   running posted calls, and components cancel their waiting posts as they shut down),
//   then freed. Waiting also for a thread inside a handler is what guarantees that no
//   thread runs against memory freed after this returns.
template <typename T>
void SafeFreeThread(std::unique_ptr<T>& thread) {
  if (!thread) return;
  if (thread->IsCurrentThread()) {
    LoopThread::FreeOnTerminate(std::unique_ptr<LoopThread>(thread.release()));
    return;
  }
  thread->Terminate();
  thread->WaitFor();
  thread.reset();
}

// The same, for a thread whose owner may be freed from another thread while the thread is
// still inside the handler that freed it: called on the thread itself, the thread is kept
// in retired (which the owner waits for when it is freed) instead of freeing itself.
template <typename T>
void SafeFreeThread(std::unique_ptr<T>& thread, RetiredThreads& retired) {
  if (thread && thread->IsCurrentThread()) {
    retired.Add(std::move(thread));
    return;
  }
  SafeFreeThread(thread);
}

// Turns any exception into one of ours (EExternalError for the standard library's).
std::exception_ptr AsQelException(std::exception_ptr e);

// Inside a catch block: hands the exception being handled, as one of ours, to report; what
// report raises is dropped (for a thread with nobody else to tell).
void ReportCurrentException(const std::function<void(const Exception&)>& report) noexcept;

}  // namespace qel
