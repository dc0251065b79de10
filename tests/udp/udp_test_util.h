// Loopback helpers for the UDP suites: a plain peer socket and bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <functional>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/socket.h"
#include "../test_wait.h"

namespace qel::test {

using namespace std::chrono_literals;


// A bare UDP socket on loopback, to play the other side.
class Peer {
 public:
  explicit Peer(TIdIPVersion family = Id_IPv4) {
    FSocket.Open(family);
    FSocket.Bind(family == Id_IPv6 ? "::1" : "127.0.0.1", 0);
  }
  std::uint16_t Port() const { return FSocket.LocalAddress().Port(); }
  void SendTo(std::uint16_t port, ByteSpan bytes, const char* host = "127.0.0.1") {
    FSocket.SendTo(ResolveAddress(host, port, FSocket.Family()), bytes);
  }
  // The next datagram within the bound, or nothing.
  std::optional<TqelBytes> Receive(int timeoutMs = 3000, SocketAddress* from = nullptr) {
    TqelBytes buf(65536);
    SocketAddress f;
    auto n = FSocket.ReceiveFrom(buf, timeoutMs, f, nullptr);
    if (!n) return std::nullopt;
    buf.resize(*n);
    if (from) *from = f;
    return buf;
  }

 private:
  DatagramSocket FSocket;
};

// A UDP socket connected to one server address, as a client behind an address-dependent
// filter sees the server: the kernel drops every datagram from any other source.
class ConnectedPeer {
 public:
  ConnectedPeer(const std::string& host, std::uint16_t port, TIdIPVersion family = Id_IPv4) {
    FSocket.Open(family);
    const SocketAddress to = ResolveAddress(host, port, family);
    if (::connect(FSocket.Fd(), to.Raw(), to.Size()) != 0) ThrowSocketError("connect", errno);
  }
  void Send(ByteSpan bytes) {
    if (::send(FSocket.Fd(), bytes.data(), bytes.size(), 0) < 0) ThrowSocketError("send", errno);
  }
  // The next datagram from the connected address within the bound, or nothing.
  std::optional<TqelBytes> Receive(int timeoutMs = 3000) {
    TqelBytes buf(65536);
    SocketAddress from;
    auto n = FSocket.ReceiveFrom(buf, timeoutMs, from, nullptr);
    if (!n) return std::nullopt;
    buf.resize(*n);
    return buf;
  }
  SocketAddress Local() const { return FSocket.LocalAddress(); }

 private:
  DatagramSocket FSocket;
};

}  // namespace qel::test
