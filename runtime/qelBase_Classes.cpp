#include "velotrix/runtime/qelBase_Classes.h"

#include <utility>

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

TqelTimer::TqelTimer() : TqelIdThread(false, true, {}) {
  SetHosted();
  FEntry->timer = this;
}

TqelTimer::~TqelTimer() {
  FAlive->store(false);
  app::Withdraw(this);
  Terminate();  // a firing waiting for the main thread stops waiting
  std::uint64_t pending = 0;
  {
    std::lock_guard lock(FEntry->m);
    FEntry->timer = nullptr;  // no firing starts from here on
    pending = std::exchange(FEntry->pending, 0);
  }
  if (pending != 0 && FHost) FHost->Loop().CancelTimer(pending);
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
