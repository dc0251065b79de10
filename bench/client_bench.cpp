// STUN client benchmark on loopback.
//   bench_client [seconds] [in-flight] [rounds]
//     The STUN client component (neNoSync, default options: retransmission on) keeps
//     `in-flight` exchanges open against a STUN server (neNoSync, one binding), each
//     outcome starting the next; next to it the bare load generator (one socket, the same
//     number in flight, prepared requests) against the same server, the two taking turns.
//     The server runs in a child process, so what this process counts is the client's
//     alone: heap allocations (a counting global operator new) and mutex acquisitions
//     (pthread_mutex_lock/trylock wrapped in this binary) per exchange while it is warm.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "velotrix/stun/qelP2P.h"
#include "udp_load.h"

using namespace qel;

namespace {

std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gLocks{0};

using LockFn = int (*)(pthread_mutex_t*);
LockFn RealLock() {
  static const auto f = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return f;
}
LockFn RealTryLock() {
  static const auto f = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  return f;
}

// The STUN server in a child process: it writes its port to `out` and serves until its
// parent closes `in` (or, at the latest, after a bound of ten minutes).
pid_t StartServer(std::uint16_t& port, int& stop) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::alarm(600);
    std::uint16_t p = 0;
    {
      TqelSTUNServer server;
      server.SetNotifyEvents(neNoSync);
      auto& b = server.Bindings().Add();
      b.IP = "127.0.0.1";
      b.Port = 0;
      server.SetActive(true);
      p = static_cast<std::uint16_t>(server.Bindings().Items(0).Port);
      if (::write(up[1], &p, sizeof p) != sizeof p) ::_exit(1);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  if (::read(up[0], &port, sizeof port) != sizeof port) return -1;
  ::close(up[0]);
  stop = down[1];
  return pid;
}

struct ClientResult {
  double rate = 0;
  double allocations = 0, locks = 0;  // per exchange
  std::uint64_t failures = 0;
};

// Exchanges per second of the client component with `inFlight` open at any time.
ClientResult RunClient(std::uint16_t port, double seconds, int inFlight) {
  TqelSTUNClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> done{0}, failures{0};
  std::atomic<int> open{0};
  std::mutex m;
  std::condition_variable idle;
  client.SetOnSTUNOutcome([&](TqelSTUNClient_Base* c, const TqelSTUNOutcome& o) {
    done.fetch_add(1, std::memory_order_relaxed);
    if (!o.Succeeded()) failures.fetch_add(1, std::memory_order_relaxed);
    if (!stopping.load(std::memory_order_relaxed)) {
      c->SendRequest();
      return;
    }
    if (open.fetch_sub(1) == 1) {
      std::lock_guard lock(m);
      idle.notify_all();
    }
  });
  open = inFlight;
  for (int i = 0; i < inFlight; ++i) client.SendRequest();
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm: pools and tables at their working sizes
  const std::uint64_t d0 = done.load(), a0 = gAllocations.load(), l0 = gLocks.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t d1 = done.load(), a1 = gAllocations.load(), l1 = gLocks.load();
  const auto t1 = Clock::now();
  stopping = true;
  {
    std::unique_lock lock(m);
    idle.wait_for(lock, std::chrono::seconds(45), [&] { return open.load() <= 0; });
  }
  ClientResult r;
  const double n = static_cast<double>(d1 - d0);
  r.rate = n / std::chrono::duration<double>(t1 - t0).count();
  r.allocations = n > 0 ? static_cast<double>(a1 - a0) / n : 0;
  r.locks = n > 0 ? static_cast<double>(l1 - l0) / n : 0;
  r.failures = failures.load();
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  gLocks.fetch_add(1, std::memory_order_relaxed);
  return RealLock()(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  gLocks.fetch_add(1, std::memory_order_relaxed);
  return RealTryLock()(m);
}

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int inFlight = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::uint16_t port = 0;
  int stop = -1;
  const pid_t server = StartServer(port, stop);
  if (server <= 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::vector<double> bare, rate, allocs, locks;
  std::string bareAll, clientAll;
  std::uint64_t failures = 0;
  for (int r = 0; r < rounds; ++r) {
    bench::LoadOptions o;
    o.sockets = 1;
    o.inFlight = inFlight;
    o.seconds = seconds;
    const auto b = bench::RunLoad("127.0.0.1", port, o, bench::BindingRequest);
    bare.push_back(b.Rate());
    bareAll += std::to_string(static_cast<long>(b.Rate())) + " ";
    const auto c = RunClient(port, seconds, inFlight);
    rate.push_back(c.rate);
    allocs.push_back(c.allocations);
    locks.push_back(c.locks);
    failures += c.failures;
    clientAll += std::to_string(static_cast<long>(c.rate)) + " ";
  }
  ::close(stop);
  int status = 0;
  ::waitpid(server, &status, 0);
  std::printf("STUN server (neNoSync) in a child process; %d in flight, %.1f s per run, %d rounds\n", inFlight, seconds,
              rounds);
  std::printf("%-36s %12s   %s\n", "(median)", "exchanges/s", "all rounds");
  std::printf("%-36s %12.0f   %s\n", "bare load generator", Median(bare), bareAll.c_str());
  std::printf("%-36s %12.0f   %s\n", "STUN client component", Median(rate), clientAll.c_str());
  std::printf("ratio of medians: %.2f\n", Median(bare) > 0 ? Median(rate) / Median(bare) : 0.0);
  std::printf("client, per exchange (median): %.2f allocations, %.1f mutex acquisitions; %llu failed outcomes\n",
              Median(allocs), Median(locks), static_cast<unsigned long long>(failures));
  return 0;
}
