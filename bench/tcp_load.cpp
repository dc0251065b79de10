// bench_tcp_load: closed-loop load over TCP connections, and a holder of idle connections,
// for a server in another process. Bounded in time, in requests and in connections.
//   bench_tcp_load HOST PORT SECONDS CONNECTIONS [IN_FLIGHT]   requests/s, one thread, epoll
//   bench_tcp_load idle HOST PORT COUNT SECONDS                opens COUNT idle connections,
//                                                              holds them SECONDS, prints how
//                                                              many the server kept open
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMaxRequests = 50'000'000;
constexpr int kMaxConnections = 19'000;

int Connect(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void Request(std::uint8_t* r, std::uint64_t seq) {
  const std::uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::memcpy(r, head, 8);
  std::memset(r + 8, 0, 12);
  std::memcpy(r + 8, &seq, sizeof seq);
}

struct Conn {
  int fd = -1;
  std::vector<std::uint8_t> in;
};

int Load(const char* host, int port, double seconds, int connections, int inFlight) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  std::uint64_t seq = 0, answered = 0;
  std::vector<std::uint8_t> burst(static_cast<std::size_t>(20 * inFlight));
  auto send = [&](Conn& c, int count) {
    for (int i = 0; i < count; ++i) Request(&burst[static_cast<std::size_t>(20 * i)], ++seq);
    return ::send(c.fd, burst.data(), static_cast<std::size_t>(20 * count), MSG_NOSIGNAL) == 20 * count;
  };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = Connect(host, port);
    if (conns[i].fd < 0) {
      std::fprintf(stderr, "connection %zu refused\n", i);
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (auto& c : conns) send(c, inFlight);
  std::vector<epoll_event> events(256);
  std::uint8_t buf[65536];
  while (Clock::now() < end && answered < kMaxRequests) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[static_cast<std::size_t>(k)].data.u64];
      const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) {
        std::fprintf(stderr, "the server closed a connection\n");
        return 1;
      }
      c.in.insert(c.in.end(), buf, buf + r);
      int whole = 0;
      std::size_t used = 0;
      while (c.in.size() - used >= 20) {
        const std::size_t length = 20 + ((std::size_t{c.in[used + 2]} << 8) | c.in[used + 3]);
        if (c.in.size() - used < length) break;
        used += length;
        ++whole;
      }
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
      answered += static_cast<std::uint64_t>(whole);
      if (whole > 0) send(c, whole);
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%llu requests in %.1f s over %d connections x %d in flight: %.0f requests/s\n",
              static_cast<unsigned long long>(answered), took, connections, inFlight,
              static_cast<double>(answered) / took);
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  return 0;
}

int Idle(const char* host, int port, int count, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(host, port);
    if (fd < 0) {
      std::fprintf(stderr, "stopped at %d connections: %s\n", i, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  std::printf("opened %zu\n", fds.size());
  std::fflush(stdout);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) ::usleep(50'000);
  // Still open: nothing to read and no end of stream.
  std::size_t open = 0;
  for (int fd : fds) {
    std::uint8_t b;
    const ssize_t r = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    ::close(fd);
  }
  std::printf("still open after %.1f s: %zu\n", seconds, open);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "idle") {
    const int count = std::atoi(argv[4]);
    if (count < 1 || count > kMaxConnections) return 64;
    return Idle(argv[2], std::atoi(argv[3]), count, std::min(600.0, std::atof(argv[5])));
  }
  if (argc >= 5) {
    const int connections = std::atoi(argv[4]);
    const int inFlight = argc >= 6 ? std::atoi(argv[5]) : 1;
    if (connections < 1 || connections > kMaxConnections || inFlight < 1 || inFlight > 64) return 64;
    return Load(argv[1], std::atoi(argv[2]), std::min(600.0, std::atof(argv[3])), connections, inFlight);
  }
  std::fprintf(stderr,
               "usage: bench_tcp_load HOST PORT SECONDS CONNECTIONS [IN_FLIGHT] | "
               "bench_tcp_load idle HOST PORT COUNT SECONDS\n");
  return 64;
}
