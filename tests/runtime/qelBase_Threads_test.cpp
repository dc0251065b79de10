// The main thread's queue, looping threads, the timer and SafeFreeThread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Classes.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/runtime/qelBase_Lists.h"
#include "../test_wait.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

using test::DrainUntil;

TEST(MainThread, PostedCallsRunInOrderOnTheMainThread) {
  ASSERT_TRUE(app::IsMainThread());
  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) QueueToMainThread([&, i] {
      EXPECT_TRUE(app::IsMainThread());
      order.push_back(i);
    });
  });
  worker.join();
  EXPECT_TRUE(DrainUntil([&] { return order.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  // On the main thread QueueToMainThread runs at once.
  bool ran = false;
  QueueToMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MainThread, SyncCarriesTheExceptionBack) {
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      SyncWithMainThread([] { throw EListError("from main"); });
    } catch (const EListError& e) {
      caught = e.Message();
    }
    done = true;
  });
  EXPECT_TRUE(DrainUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "from main");
}

TEST(MainThread, WithdrawReleasesAWaitingSender) {
  int owner = 0;
  std::atomic<int> result{-1};
  std::thread worker([&] { result = SyncWithMainThread([] { FAIL() << "withdrawn call ran"; }, &owner) ? 1 : 0; });
  while (app::Pending() == 0) std::this_thread::yield();
  app::Withdraw(&owner);
  worker.join();
  EXPECT_EQ(result, 0);
  app::Drain();
}

TEST(MainThread, ExceptionsOfPostedCallsReachTheHandler) {
  std::string seen;
  app::SetExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen = ex.what();
    }
  });
  int ranAfter = 0;
  std::thread([&] {
    app::Post([] { throw EListError("posted"); });
    app::Post([&] { ++ranAfter; });
  }).join();
  DrainUntil([&] { return ranAfter == 1; });
  app::SetExceptionHandler(nullptr);
  EXPECT_EQ(seen, "posted");
  EXPECT_EQ(ranAfter, 1);
}

TEST(MainThread, ApplicationLoopRunsUntilTerminated) {
  app::ApplicationLoop::Reset();
  std::thread worker([] {
    for (int i = 0; i < 10; ++i) app::Post([] {});
    app::Post([] { app::ApplicationLoop::Terminate(); });
  });
  app::ApplicationLoop::Run();
  worker.join();
  EXPECT_TRUE(app::ApplicationLoop::Terminated());
  app::ApplicationLoop::Reset();
}

// The state changes and is kicked while done() looks at it (a thread finishing just then):
// the wait must return, not wait for a kick that already came.
TEST(MainThread, WaitSeesAChangeKickedWhileDoneLooks) {
  std::atomic<bool> changed{false};
  bool first = true;
  auto waited = std::async(std::launch::async, [&] {
    return app::WaitWhileDraining([&] {
      if (!first) return changed.load();
      first = false;
      std::thread([&] {
        changed = true;
        app::Kick();
      }).join();
      return false;
    });
  });
  const bool returned = waited.wait_for(30s) == std::future_status::ready;
  if (!returned) app::Kick();  // release it, so the test ends either way
  EXPECT_TRUE(returned) << "the wait missed a kick made while done() looked";
  EXPECT_TRUE(waited.get());
}

// A thread that counts its cycles, can be told to throw, and records its destruction.
class Counter : public TqelIdThread {
 public:
  explicit Counter(std::atomic<int>* deaths = nullptr) : FDeaths(deaths) {}
  ~Counter() override {
    StopAndWait();
    if (FDeaths) ++*FDeaths;
  }
  std::atomic<int> cycles{0};
  std::atomic<bool> throwNext{false};
  std::function<void(Counter*)> onCycle;

 protected:
  void Run() override {
    TqelIdThread::Run();
    ++cycles;
    if (throwNext) throw EListError("boom");
    if (onCycle) onCycle(this);
    SleepUnlessTerminated(1ms);
  }

 private:
  std::atomic<int>* FDeaths;
};

TEST(IdThread, RecordsItsIdAndEndsOnAnEscapingException) {
  auto t = MakeStartedThread<Counter>();
  EXPECT_TRUE(DrainUntil([&] { return t->cycles > 2; }));
  EXPECT_NE(t->ThreadId(), std::thread::id{});
  EXPECT_NE(t->ThreadId(), std::this_thread::get_id());
  EXPECT_FALSE(t->IsCurrentThread());
  t->throwNext = true;
  t->WaitFor();
  EXPECT_TRUE(t->Terminated());
  EXPECT_TRUE(t->Finished());
}

TEST(SafeFreeThread, FromOutsideWaitsAndFrees) {
  std::atomic<int> deaths{0};
  std::unique_ptr<Counter> t = MakeStartedThread<Counter>(&deaths);
  SafeFreeThread(t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(deaths, 1);
  std::unique_ptr<Counter> none;
  SafeFreeThread(none);  // nil: nothing
}

TEST(SafeFreeThread, FromInsideReturnsAtOnceAndTheThreadFreesItself) {
  std::atomic<int> deaths{0};
  std::unique_ptr<Counter> t = std::make_unique<Counter>(&deaths);
  std::atomic<bool> freed{false};
  t->onCycle = [&](Counter*) {
    if (!freed.exchange(true)) {
      SafeFreeThread(t);  // the reference is cleared, the thread goes on to its end
      EXPECT_EQ(t, nullptr);
    }
  };
  t->Start();
  EXPECT_TRUE(DrainUntil([&] { return deaths.load() == 1; }));
}

TEST(Timer, PeriodIsRoundedUpToTheSleepStep) {
  TqelManualTimerClock clock;
  auto timer = std::make_unique<TqelTimer>();
  std::atomic<int> fired{0};
  timer->SetInterval(250);  // a period of 300 ms
  timer->SetOnTimer([&](TqelTimer* sender) {
    EXPECT_EQ(sender, timer.get());
    EXPECT_TRUE(sender->IsExecuting());
    ++fired;
  });
  timer->SetEnabled(true);
  // The first firing comes a whole period after the start, then one a period after each;
  // a timer late by several periods fires once and goes on a period after that.
  const struct {
    int advance;
    int fired;
  } steps[] = {{299, 0}, {1, 1}, {299, 1}, {1, 2}, {1000, 3}, {299, 3}, {1, 4}};
  for (const auto& step : steps) {
    ASSERT_TRUE(test::AdvanceAndSettle(clock, step.advance));
    EXPECT_EQ(fired.load(), step.fired) << "at " << clock.Now();
    EXPECT_EQ(clock.Waiting(), 1u);
  }
  SafeFreeThread(timer);
  EXPECT_EQ(clock.Waiting(), 0u);  // a freed timer's firing is gone from the clock
}

// A hand-moved clock freed while firings wait on it hands them back to the steady clock
// with the time they had left; in every mode the firing then comes by itself.
TEST(Timer, FiringsLeftOnAHandMovedClockGoBackToTheSteadyClock) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    auto clock = std::make_unique<TqelManualTimerClock>();
    auto timer = std::make_unique<TqelTimer>();
    std::atomic<int> fired{0};
    timer->SetInterval(100);
    timer->SetNotifyEvents(mode);
    timer->SetOnTimer([&](TqelTimer*) { ++fired; });
    timer->SetEnabled(true);
    ASSERT_TRUE(test::AdvanceAndSettle(*clock, 60));
    EXPECT_EQ(fired.load(), 0) << mode;
    clock.reset();
    EXPECT_TRUE(DrainUntil([&] { return fired.load() >= 2; })) << mode;
    SafeFreeThread(timer);
    app::Drain();
  }
}

TEST(Timer, ZeroIntervalFiresEveryCycleAndQueuedModesDoNotFlood) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    auto timer = std::make_unique<TqelTimer>();
    std::atomic<int> fired{0};
    std::atomic<bool> onMain{true};
    timer->SetInterval(0);
    timer->SetNotifyEvents(mode);
    timer->SetOnTimer([&](TqelTimer*) {
      if (mode != neNoSync && !app::IsMainThread()) onMain = false;
      ++fired;
    });
    timer->SetEnabled(true);
    if (mode == neAsynchronous) {
      std::this_thread::sleep_for(20ms);  // many cycles, one pending post at most
      EXPECT_LE(app::Pending(), 1u);
    }
    EXPECT_TRUE(DrainUntil([&] { return fired.load() >= 20; })) << mode;
    EXPECT_TRUE(onMain) << mode;
    SafeFreeThread(timer);
    app::Drain();
  }
}

TEST(Timer, DisablingInsideTheHandlerLetsItFinishAndStopsFiring) {
  auto timer = std::make_unique<TqelTimer>();
  std::atomic<int> fired{0};
  std::atomic<bool> finished{false};
  timer->SetInterval(10);
  timer->SetOnTimer([&](TqelTimer* t) {
    ++fired;
    t->SetEnabled(false);
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  timer->SetEnabled(true);
  timer->WaitFor();
  EXPECT_TRUE(finished);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->Enabled());
}

TEST(Timer, HandlerExceptionGoesToOnException) {
  auto timer = std::make_unique<TqelTimer>();
  std::atomic<int> errors{0};
  std::string message;
  timer->SetInterval(10);
  timer->SetOnTimer([](TqelTimer*) { throw std::runtime_error("tick failed"); });
  timer->SetOnException([&](TqelTimer*, const Exception& e) {
    if (errors == 0) message = e.Message();
    ++errors;
  });
  timer->SetEnabled(true);
  EXPECT_TRUE(DrainUntil([&] { return errors.load() >= 2; }));  // the loop goes on
  SafeFreeThread(timer);
  EXPECT_EQ(message, "tick failed");
}

TEST(Timer, DestroyedWithAFiringQueuedRunsNoHandler) {
  auto timer = std::make_unique<TqelTimer>();
  std::atomic<int> fired{0};
  timer->SetInterval(0);
  timer->SetNotifyEvents(neAsynchronous);
  timer->SetOnTimer([&](TqelTimer*) { ++fired; });
  timer->SetEnabled(true);
  while (app::Pending() == 0) std::this_thread::yield();
  timer.reset();  // main thread: its pending call is withdrawn
  app::Drain();
  EXPECT_EQ(fired, 0);
}

std::size_t ProcessThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Timers have no thread each: however many run, they fire on one thread, which ends with
// the last of them. On it a handler may free another timer, and its own, without a wait.
TEST(Timer, AllTimersFireOnOneThreadThatEndsWithTheLast) {
  // A sanitizer's runtime may start a thread of its own with the first thread the process
  // makes; one made and joined here has it counted in `before`.
  std::thread([] {}).join();
  const std::size_t before = ProcessThreads();
  constexpr int kTimers = 12;
  std::vector<std::unique_ptr<TqelTimer>> timers(kTimers);
  std::mutex m;
  std::set<std::thread::id> firedOn;
  std::vector<int> fired(kTimers, 0);
  std::atomic<bool> freedOthers{false};
  for (int i = 0; i < kTimers; ++i) {
    timers[i] = std::make_unique<TqelTimer>();
    timers[i]->SetInterval(10);
    timers[i]->SetOnTimer([&, i](TqelTimer* t) {
      EXPECT_TRUE(t->IsCurrentThread());
      {
        std::lock_guard lock(m);
        firedOn.insert(std::this_thread::get_id());
        if (++fired[i] != 3 || i != 0) return;
      }
      SafeFreeThread(timers[1]);  // another timer of this thread: not running now
      SafeFreeThread(timers[0]);  // itself: freed once this firing is over
      freedOthers = true;
    });
    timers[i]->SetEnabled(true);
  }
  ASSERT_TRUE(DrainUntil([&] {
    std::lock_guard lock(m);
    return freedOthers.load() && std::all_of(fired.begin() + 2, fired.end(), [](int n) { return n >= 3; });
  }));
  EXPECT_LE(ProcessThreads(), before + 1);
  EXPECT_EQ(timers[0], nullptr);
  EXPECT_EQ(timers[1], nullptr);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(firedOn.size(), 1u);
  }
  for (auto& t : timers) SafeFreeThread(t);
  EXPECT_TRUE(DrainUntil([&] { return ProcessThreads() == before; }));
}

// A timer stopped (or replaced) from its own handler is still in that handler; freeing the
// slot's owner from another thread meanwhile waits for it, so the handler never runs on
// past its owner.
TEST(TimerSlot, FreedWhileATimerStoppedFromItsHandlerIsStillInItWaitsForIt) {
  for (bool replace : {false, true}) {
    auto slot = std::make_unique<TqelTimerSlot>();
    std::atomic<bool> stopped{false};
    std::atomic<bool> freeing{false};
    std::atomic<bool> handlerDone{false};
    TqelTimerEvent tick = [&](TqelTimer*) {
      if (stopped.load()) return;
      if (replace) {
        slot->Disable();
        slot->Start("again", neNoSync, 10, [](TqelTimer*) {});
      } else {
        slot->Stop();
      }
      stopped = true;
      for (int i = 0; i < 2000 && !freeing.load(); ++i) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);  // still inside, in what the slot's owner owns
      handlerDone = true;
    };
    slot->Start("first", neNoSync, 10, tick);
    ASSERT_TRUE(DrainUntil([&] { return stopped.load(); })) << replace;
    freeing = true;
    slot.reset();
    EXPECT_TRUE(handlerDone) << replace;
  }
}

TEST(Helpers, GuidsAreVersionFourUpperHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string g = NewGuidText();
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
    EXPECT_EQ(g[12], '4');
    EXPECT_NE(std::string("89AB").find(g[16]), std::string::npos);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
  const auto a = TickCountMS();
  std::this_thread::sleep_for(5ms);
  EXPECT_GE(TickCountMS() - a, 4u);
}

}  // namespace
}  // namespace qel
