// What the two headless programs share: endpoint text, line output, signals, exit codes,
// usage errors and the client's wait for an answer.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "apps/common/log_lines.h"
#include "velotrix/runtime/qelBase_Classes.h"

namespace qel::cli {

inline constexpr int kExitUsage = 64;

struct Endpoint {
  std::string host;
  int port = 0;
  bool ipv6 = false;
  // "host:port", or "[v6]:port" for IPv6.
  std::string Text() const { return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port); }
};

// "ADDR:PORT", "[ADDR]:PORT", or, when the port may be omitted, "HOST", "[ADDR]" or a bare
// IPv6 literal. Nothing on malformed text, a colon without a port after it, or a port
// outside 0..65535.
std::optional<Endpoint> ParseEndpoint(const std::string& text, std::optional<int> defaultPort);

// An address as the programs print it (apps/common/log_lines.h): "[::1]:3478".
using apps::AddressText;

// A usage error: the reason, and a hint saying what to do instead. The programs print both
// and exit with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  UsageError(const std::string& reason, std::string hint) : std::runtime_error(reason), FHint(std::move(hint)) {}
  const std::string& Hint() const noexcept { return FHint; }

 private:
  std::string FHint;
};

// Prints "PROGRAM: REASON", the hint and where to read more to err; returns kExitUsage.
int ReportUsage(std::ostream& err, const std::string& program, const std::string& reason, const std::string& hint);

// The end of a transaction over UDP as RFC 5389 has it: the request goes out `transmissions`
// times (at 0, RTO, 3 RTO, 7 RTO, ...; once when retransmit is false) and the client gives up
// 16 RTO after the last one: 39.5 s at 500 ms and 7 transmissions. Over TCP it is 39.5 s,
// whatever the RTO.
long long TransactionTimeoutMs(int rtoMs, int transmissions, bool retransmit, bool tcp);

// How the client waits. The program's waiter drains the main-thread queue while it waits;
// tests pass one with a clock of their own.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits until done() holds or `wait` has passed; true when done() held.
  virtual bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds wait) = 0;
};

// The program's waiter: the main thread keeps running queued event handlers while it waits.
class DrainingWaiter : public Waiter {
 public:
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds wait) override;
};

// The outcome of one request.
enum class Outcome : int { Waiting, Bound, Failed };

// The client's requests: `count` of them, `interval` apart, each waited for at most
// `timeout`. send() sends one and resets `outcome` to Waiting first; the event handlers set
// it. onTimeout runs for every request left unanswered. Returns the exit status: 1 when any
// request failed, else 2 when any timed out, else 0.
struct RequestPlan {
  int count = 1;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{39500};
};
int RunRequests(const RequestPlan& plan, Waiter& waiter, std::atomic<Outcome>& outcome, const std::function<void()>& send,
                const std::function<void()>& onTimeout);

// Writes whole lines to standard output, flushed at once, from any thread.
void Line(const std::string& text);

TwsNotifyEvent ParseNotify(const std::string& text);

// Blocks the given signals in the calling thread (and so in every thread made after it) and
// runs onSignal on a thread of its own when one arrives.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> onSignal, std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~SignalWatcher();

 private:
  std::thread FThread;
  sigset_t FSet{};
};

}  // namespace qel::cli
