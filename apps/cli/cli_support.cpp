#include "apps/cli/cli_support.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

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
      if (text[close + 1] != ':') return std::nullopt;
      portText = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    e.host = text;  // a bare IPv6 literal
    e.ipv6 = true;
  } else if (auto colon = text.find(':'); colon != std::string::npos) {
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

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) {
  sigemptyset(&FSet);
  sigaddset(&FSet, SIGINT);
  sigaddset(&FSet, SIGTERM);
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
