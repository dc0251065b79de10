// A readiness loop: one epoll set, one wake-up descriptor and a timer list, run by one
// thread at a time. Every transport thread is one of these loops: it sleeps in the kernel
// until a descriptor is ready, a timer is due or another thread posts work or asks it to
// stop; nothing in it polls on a clock.
//
// Descriptors are added, changed and removed on the loop's own thread, or while no thread
// runs the loop (before it starts, after it ended); another thread hands such work to the
// loop with Post. Posting, timers and Stop are safe from any thread.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "velotrix/platform/thread/loop_thread.h"

namespace qel {

// What a descriptor registered with a loop is told when it is ready.
class IoHandler {
 public:
  // events: the EPOLL* bits that are ready (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, ...).
  virtual void OnIoReady(std::uint32_t events) = 0;

 protected:
  ~IoHandler() = default;
};

class EventLoop {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd for events (level-triggered unless EPOLLET is given); handler runs on the
  // loop's thread. After Remove returns, the handler is not called again, not even for an
  // event of the round in progress.
  void Add(int fd, std::uint32_t events, IoHandler& handler);
  void Modify(int fd, std::uint32_t events);
  void Remove(int fd) noexcept;

  // Runs task on the loop's thread, in posting order, and wakes the loop for it.
  void Post(Task task);
  // Runs task once on the loop's thread at or after when. Cancel returns false when the
  // timer has run (or is running) already or was never made.
  TimerId AddTimer(Clock::time_point when, Task task);
  bool CancelTimer(TimerId id);

  // Runs rounds until Stop. Stop is remembered: a loop stopped before Run returns at once.
  void Run();
  // One round: waits until something is ready, a timer is due, work is posted, the loop
  // is woken, or timeoutMs passes (-1: no limit), then handles all of it.
  void RunOnce(int timeoutMs = -1);
  void Stop() noexcept;
  bool Stopped() const noexcept { return FStopped.load(std::memory_order_acquire); }
  // Ends the current or next wait at once.
  void Wake() noexcept;

  // Whether the calling thread is the one running the loop (or last ran it).
  bool IsLoopThread() const noexcept { return FThreadId.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Rounds run so far: how often the loop woke.
  std::uint64_t Rounds() const noexcept { return FRounds.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    IoHandler* handler = nullptr;
    std::uint32_t generation = 0;
  };
  struct Timer {
    TimerId id;
    Task task;
  };
  int NextTimeoutMs(int limitMs);
  void RunDue();

  int FEpoll = -1;
  int FWakeFd = -1;
  std::atomic<bool> FWakePending{false};
  std::atomic<bool> FStopped{false};
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<std::uint64_t> FRounds{0};
  std::vector<Slot> FSlots;  // by descriptor number; loop thread only
  std::array<epoll_event, 64> FEvents{};

  std::mutex FMutex;  // posted tasks and timers
  std::vector<Task> FPosted;
  std::vector<Task> FRunning;  // the posted tasks of this round, kept for their capacity
  std::multimap<Clock::time_point, Timer> FTimers;
  TimerId FNextTimer = 1;
};

// A thread that runs one EventLoop until it is terminated; terminating stops the loop
// through its wake-up descriptor. Its owner starts it (Start) and ends it as any
// LoopThread (SafeFreeThread, or StopAndWait).
class LoopWorker : public LoopThread {
 public:
  ~LoopWorker() override { StopAndWait(); }
  EventLoop& Loop() noexcept { return FLoop; }
  void Terminate() noexcept override {
    LoopThread::Terminate();
    FLoop.Stop();
  }

 protected:
  void Run() override { FLoop.RunOnce(-1); }

 private:
  EventLoop FLoop;
};

}  // namespace qel
