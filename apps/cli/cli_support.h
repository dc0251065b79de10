// What the two headless programs share: endpoint text, line output, signals, exit codes.
#pragma once

#include <signal.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
// IPv6 literal. Nothing on malformed text or a port outside 0..65535.
std::optional<Endpoint> ParseEndpoint(const std::string& text, std::optional<int> defaultPort);

// Writes whole lines to standard output, flushed at once, from any thread.
void Line(const std::string& text);

TwsNotifyEvent ParseNotify(const std::string& text);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread made after it)
// and runs onSignal on a thread of its own when one arrives.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> onSignal);
  ~SignalWatcher();

 private:
  std::thread FThread;
  sigset_t FSet{};
};

}  // namespace qel::cli
