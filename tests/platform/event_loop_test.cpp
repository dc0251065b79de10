// The readiness loop on its own: a descriptor removed while a round is being handled, timers
// cancelled and set again, a posted task that raises; the short-lived task threads.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/event_loop.h"
#include "velotrix/platform/thread/loop_thread.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// An eventfd that is readable once signalled, and says when its handler ran.
struct Ready final : IoHandler {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int calls = 0;
  std::function<void()> onReady;
  ~Ready() { ::close(fd); }
  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  void OnIoReady(std::uint32_t) override {
    ++calls;
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    if (onReady) onReady();
  }
};

// Both descriptors are ready in the same round; whichever handler runs first removes the
// other, which then is not called, not even for the event already taken from the kernel.
TEST(EventLoop, DescriptorRemovedDuringARoundIsNotCalled) {
  EventLoop loop;
  Ready a, b;
  loop.Add(a.fd, EPOLLIN, a);
  loop.Add(b.fd, EPOLLIN, b);
  a.onReady = [&] { loop.Remove(b.fd); };
  b.onReady = [&] { loop.Remove(a.fd); };
  a.Signal();
  b.Signal();
  loop.RunOnce(1000);
  EXPECT_EQ(a.calls + b.calls, 1);
  // The one left is still watched; the removed one is not, even when ready again.
  a.Signal();
  b.Signal();
  loop.RunOnce(0);
  EXPECT_EQ(a.calls + b.calls, 2);
  EXPECT_TRUE(a.calls == 2 || b.calls == 2);
}

TEST(EventLoop, TimersCancelAndSetAgain) {
  EventLoop loop;
  std::vector<int> ran;
  const auto later = EventLoop::Clock::now() + 1h;
  const auto far = loop.AddTimer(later, [&] { ran.push_back(0); });
  EXPECT_TRUE(loop.CancelTimer(far));
  EXPECT_FALSE(loop.CancelTimer(far));  // cancelled already
  EXPECT_FALSE(loop.CancelTimer(0));    // never made
  const auto now = loop.AddTimer(EventLoop::Clock::now(), [&] {
    ran.push_back(1);
    // Set again from its own task, for "now": it runs in the next round, not this one.
    loop.AddTimer(EventLoop::Clock::now(), [&] { ran.push_back(2); });
  });
  loop.RunOnce(1000);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_FALSE(loop.CancelTimer(now));  // it ran
  loop.RunOnce(1000);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A due timer cut short by a nearer one: the loop sleeps until the nearer one only.
  const auto start = EventLoop::Clock::now();
  loop.AddTimer(start + 1h, [&] { ran.push_back(3); });
  loop.AddTimer(start + 5ms, [&] { ran.push_back(4); });
  loop.RunOnce(-1);
  EXPECT_EQ(ran.back(), 4);
}

// A task that raises does not cost the others their turn: the round ends by raising the
// first exception once every posted task has run, and the loop goes on after it.
TEST(EventLoop, PostedTaskThatRaisesLetsTheOthersRun) {
  EventLoop loop;
  std::vector<int> ran;
  loop.Post([&] {
    ran.push_back(1);
    throw std::runtime_error("first");
  });
  loop.Post([&] {
    ran.push_back(2);
    throw std::runtime_error("second");
  });
  loop.Post([&] { ran.push_back(3); });
  try {
    loop.RunOnce(0);
    ADD_FAILURE() << "the round did not raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  loop.Post([&] { ran.push_back(4); });
  loop.RunOnce(0);
  EXPECT_EQ(ran.back(), 4);
}

// A stop issued right after a start asks whether it runs on the new thread (a handler of the
// new loop stopping its own server): the id is there as soon as Start returns, before the
// thread has been scheduled, and it is the id that thread sees.
TEST(LoopThread, IdIsKnownAsSoonAsStartReturns) {
  struct Idle final : LoopThread {
    std::atomic<std::thread::id> seen{};
    ~Idle() override { StopAndWait(); }
    void Run() override {
      seen = std::this_thread::get_id();
      SleepUnlessTerminated(1ms);
    }
  };
  for (int i = 0; i < 50; ++i) {
    Idle t;
    t.Start();
    const auto id = t.Id();
    ASSERT_NE(id, std::thread::id{}) << "round " << i;
    EXPECT_FALSE(t.IsCurrentThread());
    while (t.seen.load() == std::thread::id{}) std::this_thread::yield();
    EXPECT_EQ(t.seen.load(), id);
  }
}

// Each task runs once on a thread of its own; WaitAll returns when all of them have.
TEST(TaskThreads, EveryTaskRunsOnceOnItsOwnThreadAndWaitAllWaitsForThem) {
  TaskThreads tasks;
  std::atomic<int> ran{0};
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::mutex m;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 4; ++i)
    tasks.Spawn([&] {
      started.wait();
      EXPECT_TRUE(tasks.IsTaskThread());
      {
        std::lock_guard lock(m);
        ids.push_back(std::this_thread::get_id());
      }
      ++ran;
    });
  EXPECT_FALSE(tasks.IsTaskThread());
  go.set_value();
  tasks.WaitAll();
  EXPECT_EQ(ran.load(), 4);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// An owner freed from one of its own tasks (a handler freeing its component) neither waits
// for that task nor leaks its thread: the thread frees itself once the task is over.
TEST(TaskThreads, FreedFromItsOwnTaskItDoesNotWaitForIt) {
  auto tasks = std::make_unique<TaskThreads>();
  std::promise<void> after;
  auto done = after.get_future();
  tasks->Spawn([&] {
    tasks.reset();
    after.set_value();
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// StopAll from a thread the main thread waits for: a task waiting for the main thread
// stops waiting, so nothing waits in a circle.
TEST(TaskThreads, StopAllEndsATaskWaitingForTheMainThread) {
  ASSERT_TRUE(app::IsMainThread());
  TaskThreads tasks;
  std::atomic<bool> posting{false};
  tasks.Spawn([&] {
    posting = true;
    app::Send([] {});
  });
  while (!posting.load()) std::this_thread::yield();
  auto stopped = std::async(std::launch::async, [&] { tasks.StopAll(); });
  // The main thread does not drain meanwhile, as one blocked in a join would not.
  const bool inTime = stopped.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(inTime);
  if (!inTime) app::WaitWhileDraining([&] { return stopped.wait_for(0s) == std::future_status::ready; });
}

}  // namespace
}  // namespace qel
