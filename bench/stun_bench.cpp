// STUN server benchmarks on loopback.
//   bench_stun [seconds] [sockets] [in-flight] [rounds]
//     throughput: the STUN server component in neNoSync with one binding, with default
//     options and with FINGERPRINT on, against a plain recvfrom/sendto reflector, the
//     servers taking turns; medians compared.
//   bench_stun memory [requests] [stale-seconds] [stateless]
//     the server's resident memory under a flood of unauthenticated long-term requests
//     from many source ports (each answered 401 with a fresh nonce), and after the nonces
//     have expired; with "stateless", the server has a nonce secret (nothing is stored).
//   bench_stun nonces [seconds] [rounds]
//     long-term throughput with stored nonces against stateless ones, the two taking
//     turns in one run: unauthenticated requests (each challenged with a new nonce) and
//     authenticated ones (a valid nonce judged, the key checked, the success sealed).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

int Throughput(int argc, char** argv) {
  bench::LoadOptions o;
  if (argc > 1) o.seconds = std::atof(argv[1]);
  if (argc > 2) o.sockets = std::atoi(argv[2]);
  if (argc > 3) o.inFlight = std::atoi(argv[3]);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<bench::LoadResult> plain, stun, stunFp;
  auto runStun = [&](bool fingerprint) {
    TqelSTUNServer server;
    server.SetNotifyEvents(neNoSync);
    server.STUNOptions().SetFingerprint(fingerprint);
    auto& b = server.Bindings().Add();
    b.IP = "127.0.0.1";
    b.Port = 0;
    server.SetActive(true);
    return bench::RunLoad("127.0.0.1", server.Bindings().Items(0).Port, o, bench::BindingRequest);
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
  auto report = [](const char* name, std::vector<bench::LoadResult> v) {
    std::string all;
    for (auto& x : v) all += std::to_string(static_cast<long>(x.Rate())) + " ";
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.Rate() < b.Rate(); });
    const auto& m = v[v.size() / 2];
    std::printf("%-32s %12.0f %10.1f %10.1f   %s\n", name, m.Rate(), m.p50us, m.p99us, all.c_str());
    return m.Rate();
  };
  const double p = report("plain reflector", plain);
  const double s = report("STUN server, default options", stun);
  const double f = report("STUN server, FINGERPRINT on", stunFp);
  std::printf("ratio of medians: default %.1f%%, fingerprint %.1f%%\n", 100 * s / p, 100 * f / p);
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

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") return Memory(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "nonces") return Nonces(argc, argv);
  return Throughput(argc, argv);
}
