#include "velotrix/platform/socket.h"

#include "velotrix/platform/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel {

void ThrowSocketError(const std::string& what, int err) { throw ESocketError(what + ": " + std::strerror(err)); }

bool IPv6Available() noexcept {
  static const bool available = [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }();
  return available;
}

std::string SocketAddress::IP() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (FStorage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_addr, buf, sizeof buf);
  } else if (FStorage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_addr);
    return std::string(buf, FormatIPv4(a, buf));  // inet_ntop formats through sprintf
  }
  return buf;
}

std::uint16_t SocketAddress::Port() const noexcept {
  if (FStorage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_port);
  if (FStorage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_port);
  return 0;
}

SocketAddress SocketAddress::FromBytes(ByteSpan address, std::uint16_t port) {
  SocketAddress a;
  if (address.size() == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(a.Raw());
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, address.data(), 4);
    a.FSize = sizeof(sockaddr_in);
  } else if (address.size() == 16) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(a.Raw());
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.data(), 16);
    a.FSize = sizeof(sockaddr_in6);
  }
  return a;
}

void SocketAddress::SetPort(std::uint16_t port) noexcept {
  if (FStorage.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&FStorage)->sin6_port = htons(port);
  if (FStorage.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&FStorage)->sin_port = htons(port);
}

ByteSpan SocketAddress::AddressBytes() const noexcept {
  if (FStorage.ss_family == AF_INET6)
    return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_addr), 16};
  if (FStorage.ss_family == AF_INET)
    return {reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_addr), 4};
  return {};
}

bool SocketAddress::IsAny() const noexcept {
  const ByteSpan b = AddressBytes();
  if (b.empty()) return false;
  for (auto x : b)
    if (x != 0) return false;
  return true;
}

bool SocketAddress::operator==(const SocketAddress& other) const noexcept {
  if (FStorage.ss_family != other.FStorage.ss_family || Port() != other.Port()) return false;
  const ByteSpan a = AddressBytes(), b = other.AddressBytes();
  if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0) return false;
  return FStorage.ss_family != AF_INET6 || reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_scope_id ==
                                               reinterpret_cast<const sockaddr_in6*>(&other.FStorage)->sin6_scope_id;
}

SocketAddress ResolveAddress(const std::string& host, std::uint16_t port, TIdIPVersion family) {
  // Numeric addresses (every peer the server answers) need no resolver round.
  if (!host.empty()) {
    SocketAddress a;
    if (family == Id_IPv4) {
      auto* in = reinterpret_cast<sockaddr_in*>(a.Raw());
      if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        a.SizeRef() = sizeof(sockaddr_in);
        return a;
      }
    } else if (host.find('%') == std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a.Raw());
      if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        a.SizeRef() = sizeof(sockaddr_in6);
        return a;
      }
    }
  }
  addrinfo hints{};
  hints.ai_family = family == Id_IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : 0);
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0 || result == nullptr) {
    throw ESocketError("Cannot resolve " + (host.empty() ? std::string("the any address") : host) + ": " +
                       (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  SocketAddress a;
  std::memcpy(a.Raw(), result->ai_addr, result->ai_addrlen);
  a.SizeRef() = result->ai_addrlen;
  ::freeaddrinfo(result);
  return a;
}

TIdIPVersion AddressFamilyOf(const std::string& host, TIdIPVersion fallback) {
  in6_addr v6{};
  in_addr v4{};
  const std::string bare = host.substr(0, host.find('%'));  // a zone does not change the family
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return Id_IPv6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return Id_IPv4;
  return fallback;
}

WakeEvent::WakeEvent() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (FFd < 0) ThrowSocketError("eventfd", errno);
}

WakeEvent::~WakeEvent() { ::close(FFd); }

void WakeEvent::Signal() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(FFd, &one, sizeof one);
}

void WakeEvent::Clear() noexcept {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(FFd, &v, sizeof v);
}

void DatagramSocket::Open(TIdIPVersion family) {
  Close();
  FFd = ::socket(family == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) ThrowSocketError(family == Id_IPv6 ? "Cannot open an IPv6 socket" : "Cannot open an IPv4 socket", errno);
  FFamily = family;
  if (family == Id_IPv6) {
    int on = 1;
    ::setsockopt(FFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
}

void DatagramSocket::SetReusePort() {
  int on = 1;
  if (::setsockopt(FFd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ThrowSocketError("SO_REUSEPORT", errno);
}

void DatagramSocket::EnablePacketInfo() {
  int on = 1;
  const int rc = FFamily == Id_IPv6 ? ::setsockopt(FFd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                                    : ::setsockopt(FFd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (rc != 0) ThrowSocketError(FFamily == Id_IPv6 ? "IPV6_RECVPKTINFO" : "IP_PKTINFO", errno);
}

void DatagramSocket::Bind(const std::string& ip, std::uint16_t port) {
  const SocketAddress a = ResolveAddress(ip, port, FFamily);
  if (::bind(FFd, a.Raw(), a.Size()) != 0) {
    const int err = errno;
    ThrowSocketError("Cannot bind " + (ip.empty() ? std::string(FFamily == Id_IPv6 ? "::" : "0.0.0.0") : ip) + ":" +
                         std::to_string(port),
                     err);
  }
}

void DatagramSocket::Close() noexcept {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

SocketAddress RouteSource(const SocketAddress& to) {
  DatagramSocket probe;
  probe.Open(to.Family());
  // Connecting a datagram socket only asks the routing table; no packet leaves.
  if (::connect(probe.Fd(), to.Raw(), to.Size()) != 0)
    ThrowSocketError("No route to " + to.IP() + ":" + std::to_string(to.Port()), errno);
  return probe.LocalAddress();
}

SocketAddress DatagramSocket::LocalAddress() const {
  SocketAddress a;
  if (::getsockname(FFd, a.Raw(), &a.SizeRef()) != 0) ThrowSocketError("getsockname", errno);
  return a;
}

void DatagramSocket::SendTo(const SocketAddress& to, ByteSpan bytes) {
  for (;;) {
    const ssize_t n = ::sendto(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.Raw(), to.Size());
    if (n >= 0) return;
    if (errno == EINTR) continue;
    ThrowSocketError("Cannot send to " + to.IP() + ":" + std::to_string(to.Port()), errno);
  }
}

std::optional<std::size_t> DatagramSocket::TryReceiveFrom(std::span<std::uint8_t> buffer, SocketAddress& from) {
  for (;;) {
    from.SizeRef() = sizeof(sockaddr_storage);
    // MSG_TRUNC makes the kernel report a datagram's real length even when it did not fit.
    const ssize_t n =
        ::recvfrom(FFd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT, from.Raw(), &from.SizeRef());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) > buffer.size()) {
        throw ESocketError("Datagram of " + std::to_string(n) + " bytes from " + from.IP() + ":" +
                           std::to_string(from.Port()) + " exceeds the receive buffer of " +
                           std::to_string(buffer.size()) + " bytes");
      }
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    ThrowSocketError("Receive failed", errno);
  }
}

std::optional<std::size_t> DatagramSocket::ReceiveFrom(std::span<std::uint8_t> buffer, int timeoutMs,
                                                       SocketAddress& from, const WakeEvent* wake) {
  // Under load a datagram is usually waiting: read first, and wait only when none is.
  if (auto n = TryReceiveFrom(buffer, from)) return n;
  pollfd fds[2] = {{FFd, POLLIN, 0}, {wake ? wake->Fd() : -1, POLLIN, 0}};
  const int rc = ::poll(fds, wake ? 2 : 1, timeoutMs);
  if (rc < 0) {
    if (errno == EINTR) return std::nullopt;
    ThrowSocketError("poll", errno);
  }
  if (rc == 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) return std::nullopt;
  return TryReceiveFrom(buffer, from);
}

}  // namespace qel
