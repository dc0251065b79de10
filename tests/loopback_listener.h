// A TCP listening socket on 127.0.0.1 with a port of the kernel's choosing: what the
// tests' hand-made servers accept their peers on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace qel::test {

// Returns the listening descriptor and sets port (and, when asked, the bound address).
inline int ListenOnLoopback(int backlog, std::uint16_t& port, sockaddr_in* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  if (bound) *bound = a;
  return fd;
}

}  // namespace qel::test
