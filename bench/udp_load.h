// A closed-loop UDP load generator for loopback benchmarks: K sockets, W requests in
// flight on each; every answer sends the next request. Bounded in count and in time.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "velotrix/platform/socket.h"

namespace qel::bench {

struct LoadResult {
  std::uint64_t requests = 0;  // answered
  double seconds = 0;
  double p50us = 0, p99us = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

struct LoadOptions {
  int sockets = 4;            // K
  int inFlight = 8;           // W per socket
  double seconds = 3.0;       // bound in time
  std::uint64_t maxRequests = 5'000'000;  // bound in count
  int lossTimeoutMs = 200;    // a request unanswered this long is sent again
};

// makeRequest(socket index, sequence) gives the bytes of one request; the answer of a
// request is matched by arrival on its socket (answers need not echo the request).
inline LoadResult RunLoad(const std::string& host, std::uint16_t port, const LoadOptions& o,
                          const std::function<TqelBytes(int, std::uint64_t)>& makeRequest) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<DatagramSocket>> socks;
  const SocketAddress to = ResolveAddress(host, port, Id_IPv4);
  for (int i = 0; i < o.sockets; ++i) {
    socks.push_back(std::make_unique<DatagramSocket>());
    socks.back()->Open(Id_IPv4);
    socks.back()->Bind("127.0.0.1", 0);
  }
  // Per socket: the send times of the requests in flight, oldest first.
  std::vector<std::vector<Clock::time_point>> pending(o.sockets);
  std::vector<std::uint64_t> seq(o.sockets, 0);
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  auto send = [&](int i) {
    const TqelBytes req = makeRequest(i, seq[i]++);
    pending[i].push_back(Clock::now());
    ::sendto(socks[i]->Fd(), req.data(), req.size(), 0, to.Raw(), to.Size());
  };
  for (int i = 0; i < o.sockets; ++i)
    for (int w = 0; w < o.inFlight; ++w) send(i);
  std::vector<pollfd> fds(o.sockets);
  for (int i = 0; i < o.sockets; ++i) fds[i] = {socks[i]->Fd(), POLLIN, 0};
  LoadResult r;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  std::uint8_t buf[2048];
  while (r.requests < o.maxRequests) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (::poll(fds.data(), fds.size(), 50) <= 0) {
      // Lost datagrams: resend what waited too long so the loop never stalls.
      for (int i = 0; i < o.sockets; ++i) {
        while (!pending[i].empty() &&
               Clock::now() - pending[i].front() > std::chrono::milliseconds(o.lossTimeoutMs)) {
          pending[i].erase(pending[i].begin());
          send(i);
        }
      }
      continue;
    }
    for (int i = 0; i < o.sockets; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        const auto t = Clock::now();
        if (!pending[i].empty()) {
          latencies.push_back(std::chrono::duration<double, std::micro>(t - pending[i].front()).count());
          pending[i].erase(pending[i].begin());
        }
        ++r.requests;
        send(i);
      }
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.p50us = latencies[latencies.size() / 2];
    r.p99us = latencies[latencies.size() * 99 / 100];
  }
  return r;
}

// The bytes of a STUN Binding request with a transaction id of lowercase letters that
// differs per socket and sequence number.
inline TqelBytes BindingRequest(int socket, std::uint64_t seq) {
  TqelBytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i)
    b.push_back(static_cast<std::uint8_t>('a' + (seq + static_cast<unsigned>(socket) * 7 + static_cast<unsigned>(i)) % 26));
  return b;
}

// A reflector on a loopback socket of its own: one thread that waits for the socket and
// then lets drain(fd) send back whatever is waiting.
class Reflector {
 public:
  explicit Reflector(std::function<void(int fd)> drain) {
    FSocket.Open(Id_IPv4);
    FSocket.Bind("127.0.0.1", 0);
    FThread = std::thread([this, drain = std::move(drain)] {
      while (!FStop.load()) {
        pollfd p{FSocket.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) drain(FSocket.Fd());
      }
    });
  }
  ~Reflector() {
    FStop = true;
    FThread.join();
  }
  std::uint16_t Port() const { return FSocket.LocalAddress().Port(); }

 private:
  DatagramSocket FSocket;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The plain reflector: recvfrom and sendto, one datagram at a time, nothing else.
class PlainReflector : public Reflector {
 public:
  PlainReflector()
      : Reflector([](int fd) {
          std::uint8_t buf[2048];
          for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
          }
        }) {}
};

// The bare batched reflector: recvmmsg and sendmmsg of up to 32 datagrams, each sent back
// to its sender as it came. What a server could do if it did no work at all: the
// yardstick of the transport.
class MmsgReflector : public Reflector {
 public:
  MmsgReflector()
      : Reflector([](int fd) {
          constexpr unsigned kBatch = 32;
          static thread_local std::array<std::array<std::uint8_t, 2048>, kBatch> bufs;
          std::array<sockaddr_storage, kBatch> from{};
          std::array<iovec, kBatch> iov{};
          std::array<mmsghdr, kBatch> msgs{};
          for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
              iov[i] = {bufs[i].data(), bufs[i].size()};
              msgs[i].msg_hdr = msghdr{};
              msgs[i].msg_hdr.msg_name = &from[i];
              msgs[i].msg_hdr.msg_namelen = sizeof from[i];
              msgs[i].msg_hdr.msg_iov = &iov[i];
              msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i) iov[static_cast<unsigned>(i)].iov_len = msgs[static_cast<unsigned>(i)].msg_len;
            ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
          }
        }) {}
};

}  // namespace qel::bench
