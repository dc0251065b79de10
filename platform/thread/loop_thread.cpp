#include "velotrix/platform/thread/loop_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "velotrix/platform/app/main_thread.h"

namespace qel {

LoopThread::~LoopThread() {
  Terminate();
  if (FThread.joinable()) {
    if (std::this_thread::get_id() == FThread.get_id()) {
      FThread.detach();  // freed from its own loop's end
    } else {
      // A subclass that did not stop its thread first would have its Run called on a
      // half-destroyed object: stop here all the same, and say so.
      std::fprintf(stderr, "LoopThread destroyed while running: subclass must call StopAndWait first\n");
      WaitFor();
    }
  }
}

void LoopThread::Start() {
  std::lock_guard lock(FMutex);
  if (FStarted) return;
  FStarted = true;
  if (FHosted) {  // its cycles run on its host's thread
    if (FTerminated.load()) FFinished = true;  // terminated first: none ever will
    return;
  }
  // The id is known from here on, not only once the new thread has begun to run: a stop
  // made right after this start asks whether it runs on this thread (a handler of the new
  // loop stopping its own server) and must not find an unset id.
  FThread = std::thread([this] { ThreadMain(); });
  FId = FThread.get_id();
}

void LoopThread::Terminate() noexcept {
  {
    std::lock_guard lock(FMutex);
    FTerminated = true;
    if (FHosted && FStarted && !FInCycle) FFinished = true;  // no cycle will run
  }
  FWake.notify_all();
  app::Kick();  // a synchronous post of this thread stops waiting for the main thread
}

bool LoopThread::Finished() const {
  std::lock_guard lock(FMutex);
  return FFinished || (!FStarted && FTerminated);
}

bool LoopThread::IsCurrentThread() const noexcept { return FId.load() == std::this_thread::get_id(); }

void LoopThread::WaitFor() {
  if (IsCurrentThread()) return;  // a thread cannot wait for itself
  app::WaitWhileDraining([this] { return Finished(); });
  std::lock_guard lock(FMutex);
  if (FThread.joinable()) FThread.join();
}

void LoopThread::StopAndWait() {
  Terminate();
  WaitFor();
}

bool LoopThread::SleepUnlessTerminated(std::chrono::milliseconds d) {
  std::unique_lock lock(FMutex);
  return !FWake.wait_for(lock, d, [this] { return FTerminated.load(); });
}

void LoopThread::FreeOnTerminate(std::unique_ptr<LoopThread> self) {
  if (!self) return;
  LoopThread* t = self.get();
  t->Terminate();
  std::unique_lock lock(t->FMutex);
  if (t->FStarted && !t->FFinished) {
    t->FSelf = std::move(self);  // ThreadMain frees it
    return;
  }
  lock.unlock();
  // Already ended (or never started): free it here; the destructor joins.
}

bool LoopThread::EnterHostedCycle() {
  std::lock_guard lock(FMutex);
  if (FTerminated.load() || FFinished) return false;
  FInCycle = true;
  FId = std::this_thread::get_id();
  return true;
}

bool LoopThread::RunHostedCycle() {
  const auto* hostStop = app::SetThreadStopFlag(&FTerminated);
  try {
    Run();
  } catch (...) {
    FTerminated = true;  // as on a thread of its own
  }
  app::SetThreadStopFlag(hostStop);
  std::unique_ptr<LoopThread> self;
  bool ended;
  {
    std::lock_guard lock(FMutex);
    FInCycle = false;
    FId = std::thread::id{};
    ended = FTerminated.load();
    if (ended) {
      FFinished = true;
      self = std::move(FSelf);
    }
  }
  // Once finished, a waiter may free the object: nothing of it is touched from here on.
  if (ended) app::Kick();
  return !ended;
  // self, if set, frees the object here.
}

void LoopThread::ThreadMain() {
  FId = std::this_thread::get_id();  // the value Start records too, which may not be stored yet
  app::SetThreadStopFlag(&FTerminated);
  try {
    while (!FTerminated.load()) Run();
  } catch (...) {
    FTerminated = true;  // an exception escaping Run ends the thread
  }
  std::unique_ptr<LoopThread> self;
  {
    std::lock_guard lock(FMutex);
    FFinished = true;
    self = std::move(FSelf);
    if (self) FThread.detach();
  }
  app::SetThreadStopFlag(nullptr);
  app::Kick();  // a main thread waiting in WaitFor looks again
  // self, if set, frees this object as the last thing this thread does.
}

namespace {
using ThreadList = std::vector<std::unique_ptr<LoopThread>>;

// Takes the threads that have ended out of a list kept under m (freed by the caller, with
// no lock held).
ThreadList TakeEndedFrom(std::mutex& m, ThreadList& threads) {
  ThreadList ended;
  std::lock_guard lock(m);
  for (auto& t : threads)
    if (t->Finished()) ended.push_back(std::move(t));
  std::erase(threads, nullptr);
  return ended;
}

// Waits until every thread of a list kept under m but the calling thread's own has ended,
// then frees them.
void WaitForAllButOwn(std::mutex& m, ThreadList& threads) {
  app::WaitWhileDraining([&] {
    std::lock_guard lock(m);
    return std::all_of(threads.begin(), threads.end(),
                       [](const auto& t) { return t->Finished() || t->IsCurrentThread(); });
  });
  TakeEndedFrom(m, threads);
}
}  // namespace

std::vector<std::unique_ptr<LoopThread>> RetiredThreads::TakeEnded() { return TakeEndedFrom(FMutex, FThreads); }

void RetiredThreads::Add(std::unique_ptr<LoopThread> thread) {
  auto ended = TakeEnded();  // freed (joined) below, with no lock held
  if (!thread) return;
  thread->Terminate();
  std::lock_guard lock(FMutex);
  FThreads.push_back(std::move(thread));
}

void RetiredThreads::FreeEnded() { TakeEnded(); }

void RetiredThreads::WaitAll() { WaitForAllButOwn(FMutex, FThreads); }

RetiredThreads::~RetiredThreads() {
  WaitAll();
  for (auto& t : FThreads) LoopThread::FreeOnTerminate(std::move(t));  // this thread's own
}

namespace {
// Runs its task once, then ends. Terminated from outside while the task runs, it ends when
// the task returns (the task is not interrupted; a synchronous post it waits in ends).
class TaskThread final : public LoopThread {
 public:
  explicit TaskThread(std::function<void()> task) : FTask(std::move(task)) {}
  ~TaskThread() override { StopAndWait(); }

 protected:
  void Run() override {
    // Terminated only once the task is over, so that its synchronous posts wait for the
    // main thread as any thread's do.
    auto task = std::move(FTask);
    task();
    Terminate();
  }

 private:
  std::function<void()> FTask;
};
}  // namespace

std::vector<std::unique_ptr<LoopThread>> TaskThreads::TakeEnded() { return TakeEndedFrom(FMutex, FThreads); }

void TaskThreads::Spawn(std::function<void()> task) {
  auto ended = TakeEnded();  // freed (joined) below, with no lock held
  auto thread = std::make_unique<TaskThread>(std::move(task));
  std::lock_guard lock(FMutex);
  thread->Start();
  FThreads.push_back(std::move(thread));
}

void TaskThreads::WaitAll() { WaitForAllButOwn(FMutex, FThreads); }

void TaskThreads::StopAll() {
  {
    std::lock_guard lock(FMutex);
    for (auto& t : FThreads)
      if (!t->IsCurrentThread()) t->Terminate();
  }
  WaitAll();
}

bool TaskThreads::IsTaskThread() const {
  std::lock_guard lock(FMutex);
  return std::any_of(FThreads.begin(), FThreads.end(), [](const auto& t) { return t->IsCurrentThread(); });
}

TaskThreads::~TaskThreads() {
  StopAll();
  for (auto& t : FThreads) LoopThread::FreeOnTerminate(std::move(t));  // this thread's own
}

}  // namespace qel
