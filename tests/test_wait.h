// Bounded waits for the test suites.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "velotrix/platform/app/main_thread.h"

namespace qel::test {

// Drains the main thread's queue until done() holds or the bound passes. A condition that
// another thread sets does not wake the main thread, so the wait looks again every 2 ms:
// tests may poll; the product never does.
inline bool DrainUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (app::WaitWhileDraining(done, std::chrono::milliseconds(2))) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
  }
}

// Moves a hand-moved timer clock (TqelManualTimerClock) on by ms, then waits until every
// firing that started is over and the main thread has run what they queued for it.
template <typename ManualClock>
bool AdvanceAndSettle(ManualClock& clock, int ms) {
  clock.Advance(ms);
  return DrainUntil([&] { return clock.Running() == 0 && app::Pending() == 0; });
}

// How often the threads of this process have been switched out so far (voluntary and
// involuntary), summed over /proc/self/task: what a thread that wakes on a clock, or
// spins, drives up while it should sleep.
inline std::uint64_t ContextSwitches() {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// What the process costs while it idles for the given time, once whatever was going on
// has settled: its context switches and its processor time. A thread that wakes on a
// clock drives up the first, one that spins the second; a sanitizer's own background
// thread adds a few switches.
struct IdleCost {
  std::uint64_t switches = 0;
  double cpuMs = 0;
};

inline double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

inline IdleCost CostWhileIdle(std::chrono::milliseconds window = std::chrono::milliseconds(400)) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto switches = ContextSwitches();
  const double cpu = ProcessCpuMs();
  std::this_thread::sleep_for(window);
  return {ContextSwitches() - switches, ProcessCpuMs() - cpu};
}

}  // namespace qel::test
