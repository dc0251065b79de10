// Event delivery: notifications per second from one worker to the main thread in the
// queued modes, with a 64-byte payload, end to end (the last handler has run); and the
// latency of one call posted to a main thread that waits for work.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Events.h"
#include "velotrix/runtime/qelSocket_Classes.h"

namespace qel {
namespace {

struct BenchConnection : TqelSocketConnection {
 protected:
  bool GetActive() const override { return true; }
  std::string GetIP() const override { return {}; }
  std::string GetLocalIP() const override { return {}; }
  int GetLocalPort() const override { return 0; }
  int GetPort() const override { return 0; }
  TwsIPVersion GetIPVersion() const override { return ipV4; }
};

struct Record {
  std::shared_ptr<BenchConnection> Connection;
  TqelBytes Payload;
};

class BenchComponent : public TqelSocketComponent_Base {
 public:
  BenchComponent()
      : Read(*this, [this] { return NotifyEvents(); }, [this](Record& r) {
          bytes += r.Payload.size();
          ++delivered;
        }) {}
  ~BenchComponent() override {
    BeginDestroy();
    Read.Drop();
  }
  std::uint64_t bytes = 0;
  std::atomic<std::int64_t> delivered{0};
  TqelEventKind<Record> Read;
};

void Notifications(benchmark::State& state, TwsNotifyEvent mode) {
  const std::int64_t batch = state.range(0);
  BenchComponent c;
  c.SetNotifyEvents(mode);
  auto conn = std::make_shared<BenchConnection>();
  const TqelBytes payload(64, 0xAB);
  for (auto _ : state) {
    c.delivered = 0;
    std::thread worker([&] {
      for (std::int64_t i = 0; i < batch; ++i) c.Read.Notify({conn, payload});
    });
    app::WaitWhileDraining([&] { return c.delivered.load() == batch; }, std::chrono::seconds(60));
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_NotificationsAsynchronous(benchmark::State& s) { Notifications(s, neAsynchronous); }
BENCHMARK(BM_NotificationsAsynchronous)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_NotificationsSynchronous(benchmark::State& s) { Notifications(s, neSynchronous); }
BENCHMARK(BM_NotificationsSynchronous)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_NotificationsNoSync(benchmark::State& s) { Notifications(s, neNoSync); }
BENCHMARK(BM_NotificationsNoSync)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call posted by a worker to a main thread that waits for work: from the post to the
// call running on the main thread.
void BM_PostedCallLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::atomic<bool> ran{false};
    Clock::time_point posted, started;
    std::thread worker([&] {
      posted = Clock::now();
      app::Post([&] {
        started = Clock::now();
        ran = true;
      });
    });
    app::WaitWhileDraining([&] { return ran.load(); }, std::chrono::seconds(10));
    worker.join();
    state.SetIterationTime(std::chrono::duration<double>(started - posted).count());
  }
}
BENCHMARK(BM_PostedCallLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel
