// bench_load: the closed-loop UDP load generator as a program, for servers in other
// processes; also runs the plain reflector in-process for comparison.
//   bench_load reflector|mreflector SECONDS   (recvfrom/sendto or recvmmsg/sendmmsg reflector)
//   bench_load HOST PORT SECONDS [SOCKETS [REQUESTS]]   (defaults 4 and 5,000,000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "udp_load.h"

using namespace qel;


int main(int argc, char** argv) {
  bench::LoadOptions o;
  bench::LoadResult r;
  if (const char* k = std::getenv("LOAD_SOCKETS")) o.sockets = std::atoi(k);
  if (const char* w = std::getenv("LOAD_IN_FLIGHT")) o.inFlight = std::atoi(w);
  if (argc >= 3 && std::string(argv[1]) == "reflector") {
    o.seconds = std::atof(argv[2]);
    bench::PlainReflector reflector;
    r = bench::RunLoad("127.0.0.1", reflector.Port(), o, bench::BindingRequest);
  } else if (argc >= 3 && std::string(argv[1]) == "mreflector") {
    o.seconds = std::atof(argv[2]);
    bench::MmsgReflector reflector;
    r = bench::RunLoad("127.0.0.1", reflector.Port(), o, bench::BindingRequest);
  } else if (argc >= 4) {
    o.seconds = std::atof(argv[3]);
    if (argc >= 5) o.sockets = std::max(1, std::atoi(argv[4]));
    if (argc >= 6) o.maxRequests = std::strtoull(argv[5], nullptr, 10);
    r = bench::RunLoad(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), o, bench::BindingRequest);
  } else {
    std::fprintf(stderr,
                 "usage: bench_load reflector|mreflector SECONDS | bench_load HOST PORT SECONDS [SOCKETS [REQUESTS]]\n"
                 "  (LOAD_SOCKETS, LOAD_IN_FLIGHT: sockets and requests in flight on each)\n");
    return 64;
  }
  std::printf("%llu requests in %.1f s: %.0f requests/s  p50 %.1f us  p99 %.1f us\n",
              static_cast<unsigned long long>(r.requests), r.seconds, r.Rate(), r.p50us, r.p99us);
  return 0;
}
