// STUN server benchmarks on loopback.
//   bench_stun [seconds] [sockets] [in-flight] [rounds]
//     throughput: the STUN server component in neNoSync with one binding, with default
//     options and with FINGERPRINT on, against a plain recvfrom/sendto reflector, the
//     servers taking turns; medians compared.
//   bench_stun allocations [requests]
//     heap allocations and lock acquisitions per answered request once the server is warm,
//     in neNoSync and neAsynchronous, with and without FINGERPRINT (a counting global
//     operator new; pthread_mutex_lock and the read-write lock calls of this binary counted
//     on their way to the C library).
//   bench_stun memory [requests] [stale-seconds] [stateless]
//     the server's resident memory under a flood of unauthenticated long-term requests
//     from many source ports (each answered 401 with a fresh nonce), and after the nonces
//     have expired; with "stateless", the server has a nonce secret (nothing is stored).
//   bench_stun auth [seconds] [rounds]
//     a server with default options answering plain requests against a long-term server
//     answering authenticated ones (a valid nonce, integrity checked and sealed), the two
//     taking turns in one run; medians compared.
//   bench_stun nonces [seconds] [rounds]
//     long-term throughput with stored nonces against stateless ones, the two taking
//     turns in one run: unauthenticated requests (each challenged with a new nonce) and
//     authenticated ones (a valid nonce judged, the key checked, the success sealed).
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <new>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/stun/qelP2P.h"
#include "udp_load.h"

using namespace qel;

namespace {


std::size_t ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4;  // 4 KiB pages
}

// A STUN server on an ephemeral loopback port, started once configure has set it up.
std::unique_ptr<TqelSTUNServer> LoopbackServer(TwsNotifyEvent mode,
                                               const std::function<void(TqelSTUNServer&)>& configure = {}) {
  auto server = std::make_unique<TqelSTUNServer>();
  server->SetNotifyEvents(mode);
  if (configure) configure(*server);
  auto& b = server->Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = 0;
  server->SetActive(true);
  return server;
}

// Prints one line for a server: the median run's rate and latencies, then every run's rate.
bench::LoadResult ReportMedian(const char* name, std::vector<bench::LoadResult> v, int width) {
  std::string all;
  for (auto& x : v) all += std::to_string(static_cast<long>(x.Rate())) + " ";
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.Rate() < b.Rate(); });
  const auto m = v[v.size() / 2];
  std::printf("%-*s %12.0f %10.1f %10.1f   %s\n", width, name, m.Rate(), m.p50us, m.p99us, all.c_str());
  return m;
}

int Throughput(int argc, char** argv) {
  bench::LoadOptions o;
  if (argc > 1) o.seconds = std::atof(argv[1]);
  if (argc > 2) o.sockets = std::atoi(argv[2]);
  if (argc > 3) o.inFlight = std::atoi(argv[3]);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<bench::LoadResult> plain, stun, stunFp;
  auto runStun = [&](bool fingerprint) {
    auto server = LoopbackServer(neNoSync, [&](TqelSTUNServer& s) { s.STUNOptions().SetFingerprint(fingerprint); });
    return bench::RunLoad("127.0.0.1", server->Bindings().Items(0).Port, o, bench::BindingRequest);
  };
  for (int r = 0; r < rounds; ++r) {
    {
      bench::PlainReflector reflector;
      plain.push_back(bench::RunLoad("127.0.0.1", reflector.Port(), o, bench::BindingRequest));
    }
    stun.push_back(runStun(false));
    stunFp.push_back(runStun(true));
  }
  std::printf("load: %d sockets x %d in flight, %.1f s per run, %d rounds, Binding requests\n", o.sockets, o.inFlight,
              o.seconds, rounds);
  std::printf("%-32s %12s %10s %10s   %s\n", "server (median)", "requests/s", "p50 us", "p99 us", "all rounds");
  const auto p = ReportMedian("plain reflector", plain, 32);
  const auto s = ReportMedian("STUN server, default options", stun, 32);
  const auto f = ReportMedian("STUN server, FINGERPRINT on", stunFp, 32);
  std::printf("ratio of medians: default %.1f%% (p99 %.2fx), fingerprint %.1f%% (p99 %.2fx)\n",
              100 * s.Rate() / p.Rate(), p.p99us > 0 ? s.p99us / p.p99us : 0.0, 100 * f.Rate() / p.Rate(),
              p.p99us > 0 ? f.p99us / p.p99us : 0.0);
  return 0;
}

// A long-term server with user alice, one binding on loopback, started; stateless nonces
// when a secret is given.
void StartLongTerm(TqelSTUNServer& server, int staleSeconds, bool stateless) {
  server.SetNotifyEvents(neNoSync);
  server.STUNOptions().Authentication().SetEnabled(true);
  server.STUNOptions().Authentication().LongTermCredentials().SetEnabled(true);
  server.STUNOptions().Authentication().LongTermCredentials().SetStaleNonce(staleSeconds);
  if (stateless) server.SetNonceSecret(AsBytes("benchmark nonce secret, 32 bytes"));
  server.SetOnSTUNRequestAuthorization([](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& u,
                                          const std::string&, std::string& p) {
    if (u == "alice") p = "secret";
  });
  auto& b = server.Bindings().Add();
  b.IP = "127.0.0.1";
  b.Port = 0;
  server.SetActive(true);
}

// The NONCE of the server's challenge to a request from loopback.
std::string ChallengeNonce(std::uint16_t port) {
  DatagramSocket s;
  s.Open(Id_IPv4);
  s.Bind("127.0.0.1", 0);
  s.SendTo(ResolveAddress("127.0.0.1", port, Id_IPv4), bench::BindingRequest(0, 0));
  TqelBytes buf(2048);
  SocketAddress from;
  const auto n = s.ReceiveFrom(buf, 2000, from, nullptr);
  if (!n) return {};
  buf.resize(*n);
  TqelSTUN_Message m;
  m.Read(buf);
  const auto* nonce = m.Attributes().Get<TqelSTUN_Attribute_NONCE>();
  return nonce ? nonce->Nonce() : std::string();
}

// Requests as the client writes them after a challenge, transaction ids differing.
std::vector<TqelBytes> AuthenticatedRequests(const std::string& nonce, std::size_t count) {
  std::vector<TqelBytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    TqelSTUN_Message m;
    m.Header().SetMessageType_Class(stmcRequest);
    m.Header().SetMessageType_Method(stmmBinding);
    m.Header().SetMagicCookie(kStunMagicCookie);
    const TqelBytes id = bench::BindingRequest(static_cast<int>(i), i);
    TqelTransactionId txid;
    std::copy(id.begin() + 8, id.end(), txid.begin());
    m.Header().SetTransactionId(txid);
    m.SetFingerprint(stfsFingerprintValid);
    m.SetCredentials(stauLongTermCredential);
    m.SetUsername("alice");
    m.SetPassword("secret");
    m.SetRealm("Velotrix");
    m.SetNonce(nonce);
    out.push_back(m.Write());
  }
  return out;
}

int Nonces(int argc, char** argv) {
  bench::LoadOptions o;
  o.seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  // [stateless][authenticated]
  std::vector<bench::LoadResult> results[2][2];
  std::size_t heldAfterChallenges[2] = {0, 0};
  for (int r = 0; r < rounds; ++r) {
    for (int stateless = 0; stateless < 2; ++stateless) {
      for (int authenticated = 0; authenticated < 2; ++authenticated) {
        TqelSTUNServer server;
        StartLongTerm(server, 600, stateless != 0);
        const auto port = server.Bindings().Items(0).Port;
        std::vector<TqelBytes> pool;
        if (authenticated) pool = AuthenticatedRequests(ChallengeNonce(port), 1024);
        const auto make = [&](int socket, std::uint64_t seq) {
          return authenticated ? pool[(seq * 31 + static_cast<unsigned>(socket)) % pool.size()]
                               : bench::BindingRequest(socket, seq);
        };
        results[stateless][authenticated].push_back(bench::RunLoad("127.0.0.1", port, o, make));
        const auto& c = server.Counters();
        if (authenticated && c.SuccessResponses.load() < results[stateless][authenticated].back().requests)
          std::printf("(warning: %llu answers were not successes)\n",
                      static_cast<unsigned long long>(results[stateless][authenticated].back().requests -
                                                      c.SuccessResponses.load()));
        if (!authenticated) heldAfterChallenges[stateless] = std::max(heldAfterChallenges[stateless], server.NoncesLive());
      }
    }
  }
  std::printf("long-term, load: %d sockets x %d in flight, %.1f s per run, %d rounds\n", o.sockets, o.inFlight,
              o.seconds, rounds);
  std::printf("%-44s %12s %10s %10s   %s\n", "server (median)", "requests/s", "p50 us", "p99 us", "all rounds");
  const char* names[2][2] = {{"stored nonces, unauthenticated (challenged)", "stored nonces, authenticated"},
                             {"stateless, unauthenticated (challenged)", "stateless, authenticated"}};
  for (int authenticated = 0; authenticated < 2; ++authenticated) {
    for (int stateless = 0; stateless < 2; ++stateless) {
      auto v = results[stateless][authenticated];
      std::string all;
      for (auto& x : v) all += std::to_string(static_cast<long>(x.Rate())) + " ";
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.Rate() < b.Rate(); });
      const auto& m = v[v.size() / 2];
      std::printf("%-44s %12.0f %10.1f %10.1f   %s\n", names[stateless][authenticated], m.Rate(), m.p50us, m.p99us,
                  all.c_str());
    }
  }
  std::printf("nonces held after the challenge runs: stored %zu, stateless %zu\n", heldAfterChallenges[0],
              heldAfterChallenges[1]);
  return 0;
}

int Auth(int argc, char** argv) {
  bench::LoadOptions o;
  o.seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<bench::LoadResult> plain, longTerm;
  for (int r = 0; r < rounds; ++r) {
    {
      auto server = LoopbackServer(neNoSync);
      plain.push_back(bench::RunLoad("127.0.0.1", server->Bindings().Items(0).Port, o, bench::BindingRequest));
    }
    TqelSTUNServer server;
    StartLongTerm(server, 600, false);
    const auto port = server.Bindings().Items(0).Port;
    const std::vector<TqelBytes> pool = AuthenticatedRequests(ChallengeNonce(port), 1024);
    longTerm.push_back(bench::RunLoad("127.0.0.1", port, o, [&](int socket, std::uint64_t seq) {
      return pool[(seq * 31 + static_cast<unsigned>(socket)) % pool.size()];
    }));
    if (server.Counters().SuccessResponses.load() < longTerm.back().requests)
      std::printf("(warning: some authenticated answers were not successes)\n");
  }
  std::printf("load: %d sockets x %d in flight, %.1f s per run, %d rounds\n", o.sockets, o.inFlight, o.seconds,
              rounds);
  std::printf("%-40s %12s %10s %10s   %s\n", "server (median)", "requests/s", "p50 us", "p99 us", "all rounds");
  const auto p = ReportMedian("default options, unauthenticated", plain, 40);
  const auto l = ReportMedian("long-term, authenticated", longTerm, 40);
  std::printf("ratio of medians: authenticated %.1f%% of unauthenticated, p99 %.2fx\n", 100 * l.Rate() / p.Rate(),
              p.p99us > 0 ? l.p99us / p.p99us : 0.0);
  return 0;
}

// Heap allocations of the whole process, counted by the replaced global operator new.
std::atomic<std::uint64_t> gAllocations{0};
// Lock acquisitions of the whole process (mutexes and read-write locks), counted on their
// way to the C library.
std::atomic<std::uint64_t> gLocks{0};

// Allocations per answered request once the server is warm: a client that allocates
// nothing itself (one prepared request, raw send and receive) keeps W requests in flight
// against the server, first to warm it, then for the measured count.
int Allocations(int argc, char** argv) {
  const std::uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
  std::printf("%-44s %14s %12s %12s\n", "server", "answered", "allocs/req", "locks/req");
  for (auto mode : {neNoSync, neAsynchronous}) {
    for (bool fingerprint : {false, true}) {
      auto server = LoopbackServer(mode, [&](TqelSTUNServer& s) { s.STUNOptions().SetFingerprint(fingerprint); });
      DatagramSocket client;
      client.Open(Id_IPv4);
      client.Bind("127.0.0.1", 0);
      const SocketAddress to = ResolveAddress("127.0.0.1", server->Bindings().Items(0).Port, Id_IPv4);
      if (::connect(client.Fd(), to.Raw(), to.Size()) != 0) return 1;
      const TqelBytes request = bench::BindingRequest(0, 1);
      std::array<std::uint8_t, 2048> reply{};
      // In async mode the main thread answers: it drains between receives.
      auto run = [&](std::uint64_t count) {
        std::uint64_t answered = 0;
        for (int w = 0; w < 16; ++w) ::send(client.Fd(), request.data(), request.size(), 0);
        while (answered < count) {
          if (mode != neNoSync) app::Drain();
          pollfd p{client.Fd(), POLLIN, 0};
          if (::poll(&p, 1, mode != neNoSync ? 0 : 1000) <= 0) {
            if (mode == neNoSync) break;  // lost: give up on this round
            continue;
          }
          while (::recv(client.Fd(), reply.data(), reply.size(), MSG_DONTWAIT) > 0) {
            ++answered;
            ::send(client.Fd(), request.data(), request.size(), 0);
          }
        }
        // Let the requests still in flight be answered before counting stops.
        for (int i = 0; i < 50; ++i) {
          if (mode != neNoSync) app::Drain();
          pollfd p{client.Fd(), POLLIN, 0};
          if (::poll(&p, 1, 10) > 0)
            while (::recv(client.Fd(), reply.data(), reply.size(), MSG_DONTWAIT) > 0) {
            }
        }
        return answered;
      };
      run(20'000);  // warm: pools, buffers and batches reach their working sizes
      const std::uint64_t before = gAllocations.load();
      const std::uint64_t locksBefore = gLocks.load();
      const std::uint64_t answered = run(requests);
      const std::uint64_t allocations = gAllocations.load() - before;
      const std::uint64_t locks = gLocks.load() - locksBefore;
      std::string name = std::string(mode == neNoSync ? "nosync" : "async") + (fingerprint ? ", FINGERPRINT" : "");
      const double n = answered ? static_cast<double>(answered) : 1.0;
      std::printf("%-44s %14llu %12.3f %12.2f\n", name.c_str(), static_cast<unsigned long long>(answered),
                  static_cast<double>(allocations) / n, static_cast<double>(locks) / n);
    }
  }
  return 0;
}

int Memory(int argc, char** argv) {
  const std::uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const int stale = argc > 3 ? std::atoi(argv[3]) : 5;
  const bool stateless = argc > 4 && std::string(argv[4]) == "stateless";
  TqelSTUNServer server;
  StartLongTerm(server, stale, stateless);
  const auto port = server.Bindings().Items(0).Port;
  malloc_trim(0);
  const std::size_t idle = ResidentKiB();
  std::size_t peak = idle;
  bench::LoadOptions o;
  o.sockets = 64;  // many source ports
  o.inFlight = 4;
  o.seconds = 120;
  o.maxRequests = requests;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto r = bench::RunLoad("127.0.0.1", port, o, bench::BindingRequest);
  done = true;
  sampler.join();
  const std::size_t nonces = server.NoncesLive();
  const std::size_t after = ResidentKiB();
  std::this_thread::sleep_for(std::chrono::seconds(stale + 1));
  bench::LoadOptions one = o;
  one.sockets = 1;
  one.inFlight = 1;
  one.maxRequests = 1;
  bench::RunLoad("127.0.0.1", port, one, bench::BindingRequest);  // a new nonce sweeps the expired ones
  malloc_trim(0);
  const std::size_t expired = ResidentKiB();
  std::printf("%llu unauthenticated long-term requests from %d source ports in %.1f s (%.0f/s), %s nonces\n",
              static_cast<unsigned long long>(r.requests), o.sockets, r.seconds, r.Rate(),
              stateless ? "stateless" : "stored");
  std::printf("nonces held after the flood: %zu (bound %zu); after expiry and one more request: %zu\n", nonces,
              TqelSTUNNoncesQueue::kMaxNonces, server.NoncesLive());
  std::printf("resident memory: idle %zu KiB, peak %zu KiB (+%zu), after the flood %zu KiB, after expiry %zu KiB\n",
              idle, peak, peak - idle, after, expired);
  return 0;
}

}  // namespace

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// The lock calls of this process go through these first (the libraries are linked into
// this binary, which the dynamic linker searches before the C library).
namespace {
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  static const auto next = Next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  gLocks.fetch_add(1, std::memory_order_relaxed);
  return next(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  static const auto next = Next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  gLocks.fetch_add(1, std::memory_order_relaxed);
  return next(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  static const auto next = Next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  gLocks.fetch_add(1, std::memory_order_relaxed);
  return next(l);
}
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") return Memory(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "nonces") return Nonces(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "auth") return Auth(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "allocations") return Allocations(argc, argv);
  return Throughput(argc, argv);
}
