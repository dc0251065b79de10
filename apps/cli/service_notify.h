// Talking to the service manager (systemd's notification socket): ready, reloading,
// stopping, status, and the watchdog's keep-alive. Outside a service every call does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qel::cli {

class ServiceNotifier {
 public:
  ServiceNotifier() = default;
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Every binding is open: the service is up.
  void Ready(const std::string& status);
  // A reload begins; Ready ends it.
  void Reloading();
  // Stops the watchdog's keep-alives first: call it before the server goes.
  void Stopping();

  // When the service manager watches this process, sends WATCHDOG=1 at half its interval,
  // but only from the main thread's queue and only while healthy() holds: a main loop that
  // stops draining, or a server that is down, stops the keep-alives and the manager
  // restarts the service. Returns whether a watchdog is set.
  bool StartWatchdog(std::function<bool()> healthy);

 private:
  void StopWatchdog() noexcept;
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace qel::cli
