// UDP server throughput: the UDP server component in neNoSync echoing through the full
// component path (socket object, notification, WriteData), side by side with a plain
// recvfrom/sendto reflector, under the same closed-loop load on loopback.
//   bench_udp [seconds] [sockets] [in-flight] [rounds]
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>
#include <string>
#include <thread>

#include "velotrix/udp/qelUDP_Server.h"
#include "udp_load.h"

using namespace qel;

int main(int argc, char** argv) {
  bench::LoadOptions o;
  if (argc > 1) o.seconds = std::atof(argv[1]);
  if (argc > 2) o.sockets = std::atoi(argv[2]);
  if (argc > 3) o.inFlight = std::atoi(argv[3]);
  const TqelBytes payload(20, 0x42);
  auto request = [&](int, std::uint64_t) { return payload; };

  // QEL_BENCH_ONLY=component runs the component alone (for profiling).
  const char* only = std::getenv("QEL_BENCH_ONLY");
  const bool onlyComponent = only != nullptr && std::string(only) == "component";
  const int rounds = onlyComponent ? 1 : (argc > 4 ? std::atoi(argv[4]) : 3);

  // The two servers take turns, so a slow spell of the machine hits both alike; the
  // medians of the rounds are compared.
  std::vector<bench::LoadResult> plain, component;
  for (int r = 0; r < rounds; ++r) {
    if (!onlyComponent) {
      bench::PlainReflector reflector;
      plain.push_back(bench::RunLoad("127.0.0.1", reflector.Port(), o, request));
    }
    TqelUDPServer_Base server;
    server.SetNotifyEvents(neNoSync);
    auto& b = server.Bindings().Add();
    b.IP = "127.0.0.1";
    server.SetOnUDPRead([](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& bytes) { s->WriteData(ByteSpan(bytes)); });
    server.SetActive(true);
    component.push_back(bench::RunLoad("127.0.0.1", server.Bindings().Items(0).Port, o, request));
  }
  std::printf("load: %d sockets x %d in flight, %.1f s per run, %d rounds, 20-byte datagrams\n", o.sockets,
              o.inFlight, o.seconds, rounds);
  std::printf("%-28s %12s %10s %10s   %s\n", "server (median)", "requests/s", "p50 us", "p99 us", "all rounds");
  auto report = [](const char* name, std::vector<bench::LoadResult> v) {
    if (v.empty()) return 0.0;
    std::string all;
    for (auto& x : v) all += std::to_string(static_cast<long>(x.Rate())) + " ";
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.Rate() < b.Rate(); });
    const auto& m = v[v.size() / 2];
    std::printf("%-28s %12.0f %10.1f %10.1f   %s\n", name, m.Rate(), m.p50us, m.p99us, all.c_str());
    return m.Rate();
  };
  const double p = report("plain reflector", plain);
  const double c = report("UDP server component", component);
  if (p > 0) std::printf("ratio of medians: %.1f%%\n", 100.0 * c / p);
  return 0;
}
