#include "apps/cli/cli_support.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "velotrix/platform/app/main_thread.h"

namespace qel::cli {

std::optional<Endpoint> ParseEndpoint(const std::string& text, std::optional<int> defaultPort) {
  Endpoint e;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.host = text.substr(1, close - 1);
    e.ipv6 = true;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':' || close + 2 == text.size()) return std::nullopt;
      portText = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    e.host = text;  // a bare IPv6 literal
    e.ipv6 = true;
  } else if (auto colon = text.find(':'); colon != std::string::npos) {
    if (colon + 1 == text.size()) return std::nullopt;  // "HOST:" says a port and gives none
    e.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  } else {
    e.host = text;
  }
  if (e.host.empty()) return std::nullopt;
  if (portText.empty()) {
    if (!defaultPort) return std::nullopt;
    e.port = *defaultPort;
    return e;
  }
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return std::nullopt;
  e.port = static_cast<int>(port);
  return e;
}

int ReportUsage(std::ostream& err, const std::string& program, const std::string& reason, const std::string& hint) {
  err << program << ": " << reason << "\n";
  if (!hint.empty()) err << "hint: " << hint << "\n";
  err << "(see " << program << " --help)\n";
  return kExitUsage;
}

long long TransactionTimeoutMs(int rtoMs, int transmissions, bool retransmit, bool tcp) {
  constexpr long long kLastWaitRTOs = 16;  // RFC 5389's Rm
  constexpr long long kReliableTimeout = 39'500;  // RFC 5389's Ti
  constexpr long long kCap = 3'600'000;  // an hour: beyond this, a schedule is a typo
  if (tcp) return kReliableTimeout;
  const long long rto = std::max(0, rtoMs);
  const int sends = retransmit ? std::max(1, transmissions) : 1;
  // The last send goes out at RTO * (2^(sends-1) - 1); stop doubling once past the cap.
  long long lastSend = 0;
  for (int i = 1; i < sends && lastSend < kCap; ++i) lastSend += rto << std::min(i - 1, 40);
  return std::min(lastSend + kLastWaitRTOs * rto, kCap);
}

bool DrainingWaiter::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  return app::WaitWhileDraining(done, wait);
}

int RunRequests(const RequestPlan& plan, Waiter& waiter, std::atomic<Outcome>& outcome, const std::function<void()>& send,
                const std::function<void()>& onTimeout) {
  bool anyFailed = false, anyTimeout = false;
  for (int i = 0; i < plan.count; ++i) {
    if (i > 0) waiter.WaitFor([] { return false; }, plan.interval);
    outcome = Outcome::Waiting;
    send();
    waiter.WaitFor([&] { return outcome.load() != Outcome::Waiting; }, plan.timeout);
    const Outcome o = outcome.load();
    if (o == Outcome::Failed) anyFailed = true;
    if (o == Outcome::Waiting) {
      onTimeout();
      anyTimeout = true;
    }
  }
  return anyFailed ? 1 : anyTimeout ? 2 : 0;
}

void Line(const std::string& text) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

TwsNotifyEvent ParseNotify(const std::string& text) {
  if (text == "nosync") return neNoSync;
  if (text == "sync") return neSynchronous;
  return neAsynchronous;
}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal, std::initializer_list<int> signals) {
  sigemptyset(&FSet);
  for (int s : signals) sigaddset(&FSet, s);
  sigaddset(&FSet, SIGUSR1);  // our own wake-up, to end the watcher
  pthread_sigmask(SIG_BLOCK, &FSet, nullptr);
  FThread = std::thread([this, onSignal = std::move(onSignal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&FSet, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      onSignal(sig);
    }
  });
}

SignalWatcher::~SignalWatcher() {
  pthread_kill(FThread.native_handle(), SIGUSR1);
  FThread.join();
}

}  // namespace qel::cli
