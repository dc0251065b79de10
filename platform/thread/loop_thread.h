// A worker thread that calls Run over and over until it is terminated.
//
// The thread is started by its creator right after construction (Start), never from a
// constructor, so Run never meets a half-built object. A subclass stops the thread as the
// first statement of its own destructor (StopAndWait); the base destructor only checks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

class LoopThread {
 public:
  LoopThread() = default;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  virtual ~LoopThread();

  // Starts the thread; does nothing to one that runs or has run.
  void Start();
  // Marks the thread terminated and wakes its sleeps; the loop ends after the current Run.
  virtual void Terminate() noexcept;
  bool Terminated() const noexcept { return FTerminated.load(); }
  // True once the loop has ended (or the thread never started and was terminated).
  bool Finished() const;
  // Blocks until the loop has ended. On the main thread it keeps running posted calls
  // meanwhile, so a worker waiting on the main thread can finish.
  void WaitFor();
  bool IsCurrentThread() const noexcept;
  // The thread's id from Start on (a default id before): a stop made at once after the
  // start still recognises a call from this thread.
  std::thread::id Id() const noexcept { return FId.load(); }

  // Hands the thread object to its own thread, which frees it when its loop ends (at once
  // here when it has already ended). The thread is terminated.
  static void FreeOnTerminate(std::unique_ptr<LoopThread> self);

  // Sleeps for d unless terminated meanwhile; returns false when terminated.
  bool SleepUnlessTerminated(std::chrono::milliseconds d);

 protected:
  // One cycle of the loop. An exception escaping it terminates the thread.
  virtual void Run() = 0;
  // Terminate, then WaitFor; the first statement of a subclass destructor.
  void StopAndWait();

  // A hosted thread has no thread of its own: its cycles run one at a time on a host's
  // thread (one host serves many), which the subclass asks for each cycle. It is the
  // current thread only while one of its cycles runs, and has finished once terminated
  // with no cycle running. Set in the subclass's constructor, before Start.
  void SetHosted() noexcept { FHosted = true; }
  // On the host's thread: marks a cycle as begun, unless the thread was terminated (false).
  // The host calls it while it still knows the object alive (under its own lock).
  bool EnterHostedCycle();
  // Runs the cycle begun by EnterHostedCycle (Run, with this thread's stop flag set).
  // Once it was terminated the thread ends here, and is freed here when FreeOnTerminate
  // asked for it: the caller touches the object only when this returned true.
  bool RunHostedCycle();

 private:
  void ThreadMain();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<std::thread::id> FId{};
  mutable std::mutex FMutex;
  std::condition_variable FWake;
  bool FStarted = false;
  bool FFinished = false;
  bool FHosted = false;
  bool FInCycle = false;  // a hosted cycle runs
  std::unique_ptr<LoopThread> FSelf;  // set when the thread frees itself
};

// Threads stopped from inside their own loop (a handler stopping or replacing what owns
// them), which could not be waited for then. Whoever frees the owner waits for them, so no
// such handler runs on past the owner. Any thread may use it.
class RetiredThreads {
 public:
  RetiredThreads() = default;
  RetiredThreads(const RetiredThreads&) = delete;
  RetiredThreads& operator=(const RetiredThreads&) = delete;
  // Waits for the others; the calling thread's own (its handler freeing the owner) frees
  // itself when its loop ends.
  ~RetiredThreads();

  // Keeps a thread that is being terminated from its own loop until it ends; frees those
  // kept before that have ended since.
  void Add(std::unique_ptr<LoopThread> thread);
  // Frees the kept threads that have ended.
  void FreeEnded();
  // Waits until every kept thread but the calling thread's own has ended, then frees them.
  void WaitAll();

 private:
  std::vector<std::unique_ptr<LoopThread>> TakeEnded();

  std::mutex FMutex;
  std::vector<std::unique_ptr<LoopThread>> FThreads;
};

// Short-lived threads that an owner starts for one task each (a start or a stop asked from
// a handler, a discovery run): each is a LoopThread whose loop runs its task once, so the
// stop, the wait and the freeing are LoopThread's. An owner freed from one of its tasks (a
// handler freeing it) does not wait for that one: it frees itself once its task is over.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  // StopAll; the calling thread's own task thread frees itself when its task returns.
  ~TaskThreads();

  // Starts a thread that runs task once; frees the ones that have ended.
  void Spawn(std::function<void()> task);
  // Waits until every task but the calling thread's own has ended, then frees them.
  void WaitAll();
  // Terminates every task thread (a synchronous post one of them waits in stops waiting),
  // then WaitAll.
  void StopAll();
  // Whether the calling thread is one of these threads.
  bool IsTaskThread() const;

 private:
  std::vector<std::unique_ptr<LoopThread>> TakeEnded();

  mutable std::mutex FMutex;
  std::vector<std::unique_ptr<LoopThread>> FThreads;
};

}  // namespace qel
