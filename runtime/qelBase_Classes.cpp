#include "velotrix/runtime/qelBase_Classes.h"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/event_loop.h"
#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

TqelComponent_Base::~TqelComponent_Base() { BeginDestroy(); }

void TqelComponent_Base::BeginDestroy() noexcept {
  if (FDestroying.exchange(true)) return;
  FAlive->store(false);
  app::Withdraw(this);
}

TqelIdThread::TqelIdThread(bool ACreateSuspended, bool ALoop, std::string AName)
    : FDebugName(std::move(AName)), FCreateSuspended(ACreateSuspended), FLoop(ALoop) {}

TqelIdThread::~TqelIdThread() { StopAndWait(); }

void TqelIdThread::Run() {
  if (FThreadId.load() == std::thread::id{}) FThreadId = std::this_thread::get_id();
  if (!FLoop) Terminate();
}

void ReportCurrentException(const std::function<void(const Exception&)>& report) noexcept {
  try {
    std::rethrow_exception(AsQelException(std::current_exception()));
  } catch (const Exception& ex) {
    try {
      report(ex);
    } catch (...) {
      // Nothing more can be done with it here.
    }
  }
}

std::exception_ptr AsQelException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception&) {
    return e;
  } catch (const std::exception& ex) {
    return std::make_exception_ptr(EExternalError(ex.what()));
  } catch (...) {
    return std::make_exception_ptr(EExternalError("Unknown exception"));
  }
}

// The timers' thread: one readiness loop whose timers are the firings of every TqelTimer.
// It lives while a timer that was started does; the last one to go ends it (from the loop's
// own thread too: it then frees itself once its loop has returned).
class TqelTimer::Host {
 public:
  static std::shared_ptr<Host> Get() {
    static std::mutex m;
    static std::weak_ptr<Host> current;
    std::lock_guard lock(m);
    auto host = current.lock();
    if (!host) {
      host = std::make_shared<Host>();
      current = host;
    }
    return host;
  }
  Host() : FWorker(MakeStartedThread<LoopWorker>()) {}
  ~Host() { SafeFreeThread(FWorker); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  EventLoop& Loop() { return FWorker->Loop(); }

 private:
  std::unique_ptr<LoopWorker> FWorker;
};

// The waiting firings of a hand-moved clock, and the one such clock of the process.
struct TqelTimer::ManualTimes {
  mutable std::mutex m;
  std::atomic<std::uint64_t> now{1'000'000};
  std::atomic<std::size_t> running{0};
  bool closed = false;  // under m: the clock is being freed, nothing more waits on it
  std::uint64_t lastId = 0;
  struct Waiting {
    std::uint64_t due;
    std::shared_ptr<Entry> entry;
  };
  std::map<std::uint64_t, Waiting> waiting;  // by number, in arming order

  // The clock new firings wait on (none: the steady clock).
  static std::shared_ptr<ManualTimes> Current(const std::shared_ptr<ManualTimes>* replace = nullptr) {
    static std::mutex gm;
    static std::shared_ptr<ManualTimes> current;
    std::lock_guard lock(gm);
    if (replace) current = *replace;
    return current;
  }
  // Arms a firing period ms from now; 0 once the clock is being freed.
  std::uint64_t Arm(std::uint64_t period, const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(m);
    if (closed) return 0;
    waiting.emplace(++lastId, Waiting{now.load() + period, entry});
    return lastId;
  }
  void Cancel(std::uint64_t id) {
    std::lock_guard lock(m);
    waiting.erase(id);
  }
  // Counts a started firing as running until the loop ran or dropped its task.
  struct RunningToken {
    explicit RunningToken(std::shared_ptr<ManualTimes> t) : times(std::move(t)) { ++times->running; }
    ~RunningToken() { --times->running; }
    RunningToken(const RunningToken&) = delete;
    RunningToken& operator=(const RunningToken&) = delete;
    std::shared_ptr<ManualTimes> times;
  };
};

TqelTimer::TqelTimer() : TqelIdThread(false, true, {}) {
  SetHosted();
  FEntry->timer = this;
}

TqelTimer::~TqelTimer() {
  FAlive->store(false);
  app::Withdraw(this);
  Terminate();  // a firing waiting for the main thread stops waiting
  std::uint64_t pending = 0;
  std::shared_ptr<ManualTimes> manual;
  {
    std::lock_guard lock(FEntry->m);
    FEntry->timer = nullptr;  // no firing starts from here on
    pending = std::exchange(FEntry->pending, 0);
    manual = std::move(FEntry->manual);
  }
  if (pending != 0 && manual) {
    manual->Cancel(pending);
  } else if (pending != 0 && FHost) {
    FHost->Loop().CancelTimer(pending);
  }
  StopAndWait();  // a firing that began is waited for
}

void TqelTimer::SetEnabled(bool value) {
  FEnabled = value;
  if (!value) {
    Terminate();
    return;
  }
  Start();
  if (Terminated() || FScheduled.exchange(true)) return;  // a stopped timer never runs again
  FHost = Host::Get();
  Schedule();
}

void TqelTimer::Schedule() {
  // One wait for the whole period (the interval rounded up to 100 ms, as ever): the loop
  // wakes to fire, never to look at a clock.
  const int interval = FInterval.load();
  const auto period = std::chrono::milliseconds(interval <= 0 ? 0 : (interval + 99) / 100 * 100);
  std::lock_guard lock(FEntry->m);
  if (FEntry->timer == nullptr) return;
  if (auto manual = ManualTimes::Current()) {
    FEntry->pending = manual->Arm(static_cast<std::uint64_t>(period.count()), FEntry);
    if (FEntry->pending != 0) {
      FEntry->manual = std::move(manual);
      return;
    }
  }
  FEntry->manual.reset();
  FEntry->pending = FHost->Loop().AddTimer(EventLoop::Clock::now() + period, [entry = FEntry] { Fire(entry); });
}

void TqelTimer::Fire(const std::shared_ptr<Entry>& entry) {
  TqelTimer* t = nullptr;
  {
    std::lock_guard lock(entry->m);
    entry->pending = 0;
    if (entry->timer == nullptr || !entry->timer->EnterHostedCycle()) return;
    t = entry->timer;  // kept alive by its cycle from here on: its destructor waits for it
  }
  t->RunHostedCycle();
}

TqelManualTimerClock::TqelManualTimerClock() : FTimes(std::make_shared<TqelTimer::ManualTimes>()) {
  TqelTimer::ManualTimes::Current(&FTimes);
}

TqelManualTimerClock::~TqelManualTimerClock() {
  const std::shared_ptr<TqelTimer::ManualTimes> none;
  TqelTimer::ManualTimes::Current(&none);
  std::map<std::uint64_t, TqelTimer::ManualTimes::Waiting> left;
  {
    std::lock_guard lock(FTimes->m);
    FTimes->closed = true;
    left.swap(FTimes->waiting);
  }
  const auto now = FTimes->now.load();
  for (auto& [id, w] : left) {
    std::lock_guard lock(w.entry->m);
    if (w.entry->timer == nullptr || w.entry->manual != FTimes || w.entry->pending != id) continue;
    const auto remaining = std::chrono::milliseconds(w.due > now ? w.due - now : 0);
    w.entry->manual.reset();
    w.entry->pending = w.entry->timer->FHost->Loop().AddTimer(EventLoop::Clock::now() + remaining,
                                                             [entry = w.entry] { TqelTimer::Fire(entry); });
  }
}

void TqelManualTimerClock::Advance(int ms) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TqelTimer::Entry>>> due;
  {
    std::lock_guard lock(FTimes->m);
    const auto now = FTimes->now += static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
    for (auto it = FTimes->waiting.begin(); it != FTimes->waiting.end();) {
      if (it->second.due <= now) {
        due.emplace_back(it->first, std::move(it->second.entry));
        it = FTimes->waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each firing due starts on the timers' loop at once, as a real wait that ended would.
  for (auto& [id, entry] : due) {
    std::lock_guard lock(entry->m);
    if (entry->timer == nullptr || entry->manual != FTimes || entry->pending != id) continue;
    auto token = std::make_shared<TqelTimer::ManualTimes::RunningToken>(FTimes);
    entry->manual.reset();
    entry->pending = entry->timer->FHost->Loop().AddTimer(EventLoop::Clock::now(), [e = entry, token] {
      TqelTimer::Fire(e);
    });
  }
}

std::uint64_t TqelManualTimerClock::Now() const noexcept { return FTimes->now.load(); }

TqelClock TqelManualTimerClock::AsClock() const {
  return [times = FTimes] { return times->now.load(); };
}

std::size_t TqelManualTimerClock::Waiting() const {
  std::lock_guard lock(FTimes->m);
  return FTimes->waiting.size();
}

std::size_t TqelManualTimerClock::Running() const noexcept { return FTimes->running.load(); }

void TqelTimer::Terminate() noexcept {
  FRunning->store(false);
  TqelIdThread::Terminate();
  app::Kick();
}

void TqelTimer::FireTimer() {
  auto handler = FOnTimer.Get();
  if (!handler) return;
  const auto alive = FAlive;
  SetExecuting(true);
  try {
    (*handler)(this);
  } catch (...) {
    if (!alive->load()) return;
    SetExecuting(false);
    auto e = AsQelException(std::current_exception());
    if (!FOnException) std::rethrow_exception(e);
    try {
      std::rethrow_exception(e);
    } catch (const Exception& ex) {
      FireTimerException(ex);
    }
    return;
  }
  if (alive->load()) SetExecuting(false);
}

void TqelTimer::FireTimerException(const Exception& E) {
  auto handler = FOnException.Get();
  if (!handler) return;
  const auto alive = FAlive;
  SetExecuting(true);
  try {
    (*handler)(this, E);
  } catch (...) {
    if (alive->load()) SetExecuting(false);
    throw;
  }
  if (alive->load()) SetExecuting(false);
}

void TqelTimerSlot::Start(const std::string& debugName, TwsNotifyEvent mode, int ms, TqelTimerEvent onTimer,
                          TqelTimerOnException onException) {
  if (ms <= 0) return;
  std::unique_ptr<TqelTimer> old;
  {
    std::lock_guard lock(FMutex);
    if (!FTimer || FTimer->Terminated()) {
      old = std::move(FTimer);
      // Replaced from its own handler: retired under the lock, as in Stop.
      if (old && old->IsCurrentThread()) FRetired.Add(std::move(old));
      FTimer = std::make_unique<TqelTimer>();
      FTimer->SetDebugName(debugName);
      FTimer->SetNotifyEvents(mode);
      FTimer->SetOnTimer(std::move(onTimer));
      FTimer->SetOnException(std::move(onException));
    }
    FTimer->SetInterval(ms);
    if (!FTimer->Enabled()) FTimer->SetEnabled(true);
  }
  SafeFreeThread(old, FRetired);
}

void TqelTimerSlot::Disable() {
  std::lock_guard lock(FMutex);
  if (FTimer) FTimer->SetEnabled(false);
}

void TqelTimerSlot::Stop() {
  std::unique_ptr<TqelTimer> timer;
  {
    std::lock_guard lock(FMutex);
    timer = std::move(FTimer);
    // Stopped from its own handler: retired before the slot's lock is let go, so a Stop on
    // another thread (the owner's destructor) that finds the slot empty finds the timer
    // among the retired ones and waits for it.
    if (timer && timer->IsCurrentThread()) {
      FRetired.Add(std::move(timer));
      return;
    }
  }
  SafeFreeThread(timer, FRetired);
  FRetired.WaitAll();
}

bool TqelTimerSlot::Running() const {
  std::lock_guard lock(FMutex);
  return FTimer && !FTimer->Terminated();
}

// One firing, on the timers' thread; the next is armed once it is over.
void TqelTimer::Run() {
  TqelIdThread::Run();
  try {
    if (Terminated()) return;
    // At most one firing waits on the main thread; a synchronous one stops waiting once the
    // timer is terminated.
    RunInMode(FNotifyEvents.load(), [this] { FireTimer(); }, this, FAlive, FFirePending, FRunning.get());
  } catch (...) {
    ReportCurrentException([this](const Exception& ex) { FireTimerException(ex); });
  }
  if (!Terminated()) Schedule();
}

}  // namespace qel
