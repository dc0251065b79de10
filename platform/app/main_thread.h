// The main thread and its queue of posted calls.
//
// Workers hand work to the main thread by posting calls; the main thread runs them when it
// drains the queue: from the headless application loop below, from a GUI event loop told
// by the wake-up hook, or while it waits for something (WaitWhileDraining), so a worker
// that waits on the main thread can always finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>

namespace qel::app {

using Call = std::function<void()>;

// The main thread is the thread that started the program (the one that runs static
// initialisation); BindMainThread makes the calling thread the main thread instead.
void BindMainThread();
bool IsMainThread() noexcept;

// Appends a call; it runs on the main thread in posting order. owner (any address) tags
// it for Withdraw.
void Post(Call call, const void* owner = nullptr);

// Runs call on the main thread and waits for it: at once when already on the main thread,
// otherwise posted and waited for. An exception from call is raised again here. Returns
// false, without running call, when owner's calls are withdrawn before it runs, when
// *alive turns false (the owner's shutdown has begun; Withdraw wakes the wait), or when
// the calling thread's stop flag turns true (see SetThreadStopFlag).
bool Send(Call call, const void* owner = nullptr, const std::atomic<bool>* alive = nullptr);

// Makes Send, called on this thread, stop waiting once *stop turns true: a thread told to
// end never waits for the main thread for ever (the main thread may be inside a handler
// that is waiting for that very thread to end). LoopThread sets it for its threads.
// Returns the flag it replaces.
const std::atomic<bool>* SetThreadStopFlag(const std::atomic<bool>* stop) noexcept;

// Runs the calls pending now (main thread only) and returns how many ran. An exception
// from a posted call goes to the exception handler and the drain goes on.
std::size_t Drain();

// Drops the pending calls of owner; senders waiting on them return false. Calls posted
// for owner afterwards are still accepted (the owner's own alive flag guards those).
void Withdraw(const void* owner);

// Called (on the posting thread) whenever a call is posted, so that a GUI loop can
// schedule a Drain. Pass nullptr to remove it.
void SetWakeupHook(std::function<void()> hook);

// Receives exceptions that escaped posted calls; by default they are written to stderr.
void SetExceptionHandler(std::function<void(std::exception_ptr)> handler);
// Hands e to that handler, as an exception escaping a posted call would be (never raises).
void ReportException(std::exception_ptr e) noexcept;

// Main thread: drains posted calls until done() holds or timeout passes; returns done().
// Elsewhere: waits for done() without draining. done() is looked at again after every
// drain, post and Kick, never on a clock: a thread that makes it true without posting
// calls Kick.
bool WaitWhileDraining(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

// Wakes WaitWhileDraining and the application loop to look again (for example because a
// thread ended).
void Kick() noexcept;

// Number of calls waiting (for tests and diagnostics).
std::size_t Pending();

// The headless application loop: drains posted calls on the main thread until Terminate.
class ApplicationLoop {
 public:
  // Runs until Terminate is called (from any thread, or from a posted call).
  static void Run();
  static void Terminate() noexcept;
  static bool Terminated() noexcept;
  // Forgets an earlier Terminate so that Run can be called again.
  static void Reset() noexcept;
};

}  // namespace qel::app
