// Datagram sockets for IPv4 and IPv6, name resolution and a wake-up descriptor: what the
// UDP transports need of the operating system. Errors are ESocketError with the OS's text.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velotrix/platform/bytes.h"
#include "velotrix/platform/exception.h"
#include "velotrix/platform/ip_address.h"

namespace qel {

QEL_DECLARE_EXCEPTION(ESocketError, Exception);

// Whether this machine can open IPv6 sockets.
bool IPv6Available() noexcept;

// An IPv4 or IPv6 address and port, kept as the kernel's sockaddr: the form addresses
// travel in from the receive to the reply. Text is made only when asked for.
class SocketAddress {
 public:
  SocketAddress() = default;
  // An IPv4 address from its 4 bytes or an IPv6 address from its 16, in network order.
  static SocketAddress FromBytes(ByteSpan address, std::uint16_t port);
  const sockaddr* Raw() const noexcept { return reinterpret_cast<const sockaddr*>(&FStorage); }
  sockaddr* Raw() noexcept { return reinterpret_cast<sockaddr*>(&FStorage); }
  socklen_t Size() const noexcept { return FSize; }
  socklen_t& SizeRef() noexcept { return FSize; }
  // Nothing stored yet (or a family other than IPv4 and IPv6).
  bool Empty() const noexcept { return FStorage.ss_family != AF_INET && FStorage.ss_family != AF_INET6; }
  TIdIPVersion Family() const noexcept { return FStorage.ss_family == AF_INET6 ? Id_IPv6 : Id_IPv4; }
  // Numeric address text (IPv6 without brackets) and port.
  std::string IP() const;
  std::uint16_t Port() const noexcept;
  void SetPort(std::uint16_t port) noexcept;
  // The address bytes in network order: 4 for IPv4, 16 for IPv6, none when empty.
  ByteSpan AddressBytes() const noexcept;
  // The any address of its family (0.0.0.0 or ::).
  bool IsAny() const noexcept;
  // Same family, address and port (an IPv6 scope included).
  bool operator==(const SocketAddress& other) const noexcept;

 private:
  sockaddr_storage FStorage{};
  socklen_t FSize = sizeof(sockaddr_storage);
};

// Resolves host for family; an empty host is the family's any address.
SocketAddress ResolveAddress(const std::string& host, std::uint16_t port, TIdIPVersion family);

// The family of an address literal ("::1" is IPv6, "127.0.0.1" IPv4); for a name or an
// empty host, fallback.
TIdIPVersion AddressFamilyOf(const std::string& host, TIdIPVersion fallback);

// The local address the kernel would send from to reach to (its routing choice; nothing
// is sent). The port of the result means nothing.
SocketAddress RouteSource(const SocketAddress& to);

// An eventfd that a thread signals to end another thread's wait at once.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Signal() noexcept;
  void Clear() noexcept;
  int Fd() const noexcept { return FFd; }

 private:
  int FFd = -1;
};

// One datagram socket; closed by its destructor.
class DatagramSocket {
 public:
  DatagramSocket() = default;
  ~DatagramSocket() { Close(); }
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Opens a socket of family; an IPv6 socket takes IPv6 only, so both families can share
  // a port number.
  void Open(TIdIPVersion family);
  // Lets several sockets of this user bind the same address and port (the kernel spreads
  // datagrams over them); set before Bind.
  void SetReusePort();
  // Asks the kernel to tell, with every datagram, the address it was sent to (needed on a
  // socket bound to the any address, to answer from that address).
  void EnablePacketInfo();
  // Binds to ip (empty: any address) and port (0: an ephemeral one).
  void Bind(const std::string& ip, std::uint16_t port);
  void Close() noexcept;
  bool IsOpen() const noexcept { return FFd >= 0; }
  TIdIPVersion Family() const noexcept { return FFamily; }
  int Fd() const noexcept { return FFd; }
  SocketAddress LocalAddress() const;

  void SendTo(const SocketAddress& to, ByteSpan bytes);
  // Takes the next datagram waiting, without waiting for one: its length (0 for an empty
  // datagram) with the sender in from, or nothing when none is waiting. A datagram longer
  // than buffer raises ESocketError (it is taken off the socket, never delivered cut).
  std::optional<std::size_t> TryReceiveFrom(std::span<std::uint8_t> buffer, SocketAddress& from);
  // Waits up to timeoutMs for a datagram or for wake; otherwise as TryReceiveFrom (nothing
  // on a timeout or a wake-up).
  std::optional<std::size_t> ReceiveFrom(std::span<std::uint8_t> buffer, int timeoutMs, SocketAddress& from,
                                         const WakeEvent* wake);

 private:
  int FFd = -1;
  TIdIPVersion FFamily = Id_IPv4;
};

[[noreturn]] void ThrowSocketError(const std::string& what, int err);

}  // namespace qel
