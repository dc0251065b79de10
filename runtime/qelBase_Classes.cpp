#include "velotrix/runtime/qelBase_Classes.h"

#include "velotrix/platform/app/main_thread.h"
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

TqelTimer::TqelTimer() : TqelIdThread(false, true, {}) {}

TqelTimer::~TqelTimer() {
  FAlive->store(false);
  app::Withdraw(this);
  StopAndWait();
}

void TqelTimer::SetEnabled(bool value) {
  FEnabled = value;
  if (value) {
    Start();
  } else {
    Terminate();
  }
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

void TqelTimer::Run() {
  TqelIdThread::Run();
  try {
    const int interval = FInterval.load();
    if (interval <= 0) {
      std::this_thread::yield();
    } else {
      // One sleep for the whole period (the interval rounded up to 100 ms, as ever), which
      // Terminate ends at once: the thread wakes to fire, never to look at a clock.
      const int period = (interval + 99) / 100 * 100;
      if (!SleepUnlessTerminated(std::chrono::milliseconds(period))) return;
    }
    if (Terminated()) return;
    switch (FNotifyEvents.load()) {
      case neNoSync:
        FireTimer();
        break;
      case neAsynchronous:
        if (!FFirePending->exchange(true)) {
          QueueToMainThread(
              [this, alive = FAlive, pending = FFirePending] {
                pending->store(false);
                if (alive->load()) FireTimer();
              },
              this);
        }
        break;
      case neSynchronous:
        SyncWithMainThread([this, alive = FAlive] { if (alive->load()) FireTimer(); }, this, FRunning.get());
        break;
    }
  } catch (...) {
    ReportCurrentException([this](const Exception& ex) { FireTimerException(ex); });
  }
}

}  // namespace qel
