#include "apps/cli/service_notify.h"

#include <systemd/sd-daemon.h>

#include "velotrix/platform/app/main_thread.h"

namespace qel::cli {

ServiceNotifier::~ServiceNotifier() { StopWatchdog(); }

void ServiceNotifier::Ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void ServiceNotifier::Reloading() { sd_notify(0, "RELOADING=1"); }

void ServiceNotifier::Stopping() {
  StopWatchdog();
  sd_notify(0, "STOPPING=1");
}

bool ServiceNotifier::StartWatchdog(std::function<bool()> healthy) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return false;
  const auto period = std::chrono::microseconds(usec / 2);
  FThread = std::thread([this, period, healthy = std::move(healthy)] {
    std::unique_lock lock(FMutex);
    while (!FWake.wait_for(lock, period, [this] { return FStop; })) {
      app::Post(
          [healthy] {
            if (healthy()) sd_notify(0, "WATCHDOG=1");
          },
          this);
    }
  });
  return true;
}

void ServiceNotifier::StopWatchdog() noexcept {
  {
    std::lock_guard lock(FMutex);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  app::Withdraw(this);
}

}  // namespace qel::cli
