#include "velotrix/platform/app/main_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qel::app {
namespace {

// The state of one Send: done once run or withdrawn.
struct SendState {
  bool done = false;
  bool ran = false;
  std::exception_ptr error;
};

struct Posted {
  Call call;
  const void* owner;
  std::shared_ptr<SendState> send;  // set for Send
};

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;  // a post, a finished send, a kick
  std::deque<Posted> calls;
  std::function<void()> wakeup;
  std::function<void(std::exception_ptr)> onException;
  std::thread::id mainId = std::this_thread::get_id();
  std::atomic<bool> terminated{false};
  std::uint64_t kicks = 0;
};

Queue& Q() {
  static Queue* q = new Queue;  // never destroyed: workers may post during shutdown
  return *q;
}

// Binds the main thread while static initialisation runs on it.
const bool kBound = (Q(), true);

void Report(std::exception_ptr e) noexcept {
  try {
    std::function<void(std::exception_ptr)> handler;
    {
      std::lock_guard lock(Q().mutex);
      handler = Q().onException;
    }
    if (handler) {
      handler(e);
      return;
    }
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "unhandled exception in a main-thread call: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "unhandled exception in a main-thread call\n");
  }
}

void Enqueue(Posted p) {
  std::function<void()> wakeup;
  {
    std::lock_guard lock(Q().mutex);
    Q().calls.push_back(std::move(p));
    wakeup = Q().wakeup;
  }
  Q().changed.notify_all();
  if (wakeup) wakeup();
}

}  // namespace

void BindMainThread() {
  std::lock_guard lock(Q().mutex);
  Q().mainId = std::this_thread::get_id();
}

bool IsMainThread() noexcept {
  (void)kBound;
  std::lock_guard lock(Q().mutex);
  return Q().mainId == std::this_thread::get_id();
}

void Post(Call call, const void* owner) { Enqueue({std::move(call), owner, nullptr}); }

namespace {
thread_local const std::atomic<bool>* tStopFlag = nullptr;
}  // namespace

const std::atomic<bool>* SetThreadStopFlag(const std::atomic<bool>* stop) noexcept {
  return std::exchange(tStopFlag, stop);
}

bool Send(Call call, const void* owner, const std::atomic<bool>* alive) {
  if (IsMainThread()) {
    call();
    return true;
  }
  auto state = std::make_shared<SendState>();
  Enqueue({std::move(call), owner, state});
  const std::atomic<bool>* stop = tStopFlag;
  std::unique_lock lock(Q().mutex);
  Q().changed.wait(lock, [&] {
    return state->done || (alive != nullptr && !alive->load()) || (stop != nullptr && stop->load());
  });
  if (!state->done) return false;
  if (state->error) std::rethrow_exception(state->error);
  return state->ran;
}

std::size_t Drain() {
  std::size_t ran = 0;
  std::size_t budget;
  {
    std::lock_guard lock(Q().mutex);
    budget = Q().calls.size();  // calls posted while draining wait for the next drain
  }
  while (budget-- > 0) {
    Posted p;
    {
      std::lock_guard lock(Q().mutex);
      if (Q().calls.empty()) break;
      p = std::move(Q().calls.front());
      Q().calls.pop_front();
    }
    std::exception_ptr error;
    try {
      p.call();
    } catch (...) {
      error = std::current_exception();
    }
    ++ran;
    if (p.send) {
      {
        // The waiter is to hold the last reference to the state and to the exception in
        // it, so both are released on its side, after it has used them.
        std::lock_guard lock(Q().mutex);
        p.send->done = true;
        p.send->ran = true;
        p.send->error = std::move(error);
        p.send.reset();
      }
      Q().changed.notify_all();
    } else if (error) {
      Report(error);
    }
  }
  return ran;
}

void Withdraw(const void* owner) {
  if (owner == nullptr) return;
  std::deque<Posted> dropped;  // destroyed outside the lock: a call's captures may post
  {
    std::lock_guard lock(Q().mutex);
    auto& calls = Q().calls;
    for (auto it = calls.begin(); it != calls.end();) {
      if (it->owner == owner) {
        if (it->send) it->send->done = true;
        dropped.push_back(std::move(*it));
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  Q().changed.notify_all();
}

void SetWakeupHook(std::function<void()> hook) {
  std::lock_guard lock(Q().mutex);
  Q().wakeup = std::move(hook);
}

void SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(Q().mutex);
  Q().onException = std::move(handler);
}

void ReportException(std::exception_ptr e) noexcept {
  if (e) Report(e);
}

void Kick() noexcept {
  {
    std::lock_guard lock(Q().mutex);
    ++Q().kicks;
  }
  Q().changed.notify_all();
}

std::size_t Pending() {
  std::lock_guard lock(Q().mutex);
  return Q().calls.size();
}

bool WaitWhileDraining(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const bool main = IsMainThread();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = timeout == std::chrono::milliseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                                     : start + timeout;
  for (;;) {
    if (main) Drain();
    // The kick count is taken before done() looks: a change made and kicked while done()
    // looks (a thread that finishes just then) moves the count past it, so the wait below
    // returns at once instead of waiting for a kick that already came.
    std::uint64_t kicks;
    {
      std::lock_guard lock(Q().mutex);
      kicks = Q().kicks;
    }
    if (done()) return true;
    std::unique_lock lock(Q().mutex);
    if (main && !Q().calls.empty()) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();  // done() may take a lock that a thread holds while it kicks
      return done();
    }
    // Woken by a post, a kick or a finished send, or at the deadline: nothing else makes
    // done() change, so there is nothing to look at in between (whoever changes it from
    // another thread posts or kicks).
    const auto woken = [&] { return Q().kicks != kicks || (main && !Q().calls.empty()); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      Q().changed.wait(lock, woken);
    } else {
      Q().changed.wait_until(lock, deadline, woken);
    }
  }
}

void ApplicationLoop::Run() {
  while (!Q().terminated.load()) {
    Drain();
    std::unique_lock lock(Q().mutex);
    Q().changed.wait(lock, [] { return !Q().calls.empty() || Q().terminated.load(); });
  }
  Drain();
}

void ApplicationLoop::Terminate() noexcept {
  {
    std::lock_guard lock(Q().mutex);
    Q().terminated = true;
  }
  Q().changed.notify_all();
}

bool ApplicationLoop::Terminated() noexcept { return Q().terminated.load(); }

void ApplicationLoop::Reset() noexcept { Q().terminated = false; }

}  // namespace qel::app
