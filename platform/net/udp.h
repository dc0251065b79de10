// The socket layer of the UDP transports: a client bound on first use, and a server that
// listens on a collection of bindings with one listener thread each.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "velotrix/platform/net/socket.h"
#include "velotrix/platform/thread/loop_thread.h"

namespace qel {

inline constexpr std::size_t kUdpBufferSize = 8192;

// A UDP client: sends to Host:Port and receives on one local socket, opened and bound (any
// address, ephemeral port, family IPVersion) on first use and kept until destruction, or
// until IPVersion changes: a socket of one family cannot reach the other, so the next use
// opens one of the new family.
class UdpClient {
 public:
  UdpClient() = default;
  virtual ~UdpClient() = default;

  std::string Host() const;
  void SetHost(std::string value);
  std::uint16_t Port() const noexcept { return FPort.load(); }
  void SetPort(std::uint16_t value) noexcept { FPort = value; }
  TIdIPVersion IPVersion() const noexcept { return FIPVersion.load(); }
  void SetIPVersion(TIdIPVersion value) noexcept { FIPVersion = value; }
  std::size_t BufferSize() const noexcept { return kUdpBufferSize; }

  // The socket of the current family, opened and bound now if needed. Users keep their
  // reference for the duration of one send or receive.
  std::shared_ptr<DatagramSocket> EnsureBound();
  bool Bound() const;
  // The bound local port (0 before binding).
  std::uint16_t LocalPort() const;

  // Sends one datagram to Host:Port.
  void SendBytes(ByteSpan bytes);
  // Waits up to timeoutMs for a datagram; see DatagramSocket::ReceiveFrom.
  std::optional<std::size_t> ReceiveBuffer(std::span<std::uint8_t> buffer, int timeoutMs, SocketAddress& from);
  // Ends a wait in ReceiveBuffer at once (used when stopping).
  void Wake() noexcept { FWake.Signal(); }

 private:
  mutable std::mutex FMutex;  // guards the socket reference and the host text
  std::string FHost = "127.0.0.1";
  std::atomic<std::uint16_t> FPort{0};
  std::atomic<TIdIPVersion> FIPVersion{Id_IPv4};
  std::shared_ptr<DatagramSocket> FSocket;
  WakeEvent FWake;
};

// One binding of a UDP server. IP empty means the any address; Port 0 an ephemeral port
// (after activation Port is the port actually bound). The peer fields describe the last
// datagram received on the binding and are written by its listener thread only.
class TIdSocketHandle {
 public:
  std::string IP;
  std::uint16_t Port = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  std::string PeerIP;
  std::uint16_t PeerPort = 0;
  TIdIPVersion PeerIPVersion = Id_IPv4;

  DatagramSocket& Socket() noexcept { return FSocket; }

 private:
  DatagramSocket FSocket;
};

class TIdSocketHandles {
 public:
  TIdSocketHandle& Add();
  std::size_t Count() const noexcept { return FItems.size(); }
  TIdSocketHandle& Items(std::size_t index) const { return *FItems.at(index); }
  void Clear() { FItems.clear(); }
  std::uint16_t DefaultPort() const noexcept { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t value) noexcept { FDefaultPort = value; }
  // Copies the IP, Port and IPVersion of every binding of source.
  void Assign(const TIdSocketHandles& source);

 private:
  std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
  std::uint16_t FDefaultPort = 0;
};

// A UDP server: binds every binding, runs one listener per binding, answers from the
// first binding of the destination's family.
class UdpServer {
 public:
  // On the listener thread of the binding that received the datagram.
  using ReadEvent = std::function<void(TIdSocketHandle& binding, ByteSpan data)>;
  using ExceptionEvent =
      std::function<void(TIdSocketHandle& binding, const std::string& message, const std::string& exceptionClass)>;

  UdpServer();
  virtual ~UdpServer();

  TIdSocketHandles& Bindings() noexcept { return FBindings; }
  const std::string& Host() const noexcept { return FHost; }
  void SetHost(std::string value) { FHost = std::move(value); }
  TIdIPVersion IPVersion() const noexcept { return FIPVersion.load(); }
  void SetIPVersion(TIdIPVersion value) noexcept { FIPVersion = value; }
  std::size_t BufferSize() const noexcept { return kUdpBufferSize; }
  void SetOnRead(ReadEvent handler);
  void SetOnException(ExceptionEvent handler);

  // Binds every binding (or, with none, one of IPVersion on DefaultPort and, where the OS
  // has it, one of the other family), then starts the listeners. A failed bind closes what
  // was bound and raises ESocketError.
  void Activate();
  // Wakes and stops the listeners, closes the sockets. Safe from inside a read handler.
  void Deactivate();
  // True exactly when the server has a current binding.
  virtual bool Active() const;

  // Sends one datagram to host:port of family from the first binding of that family.
  void SendBuffer(const std::string& host, std::uint16_t port, TIdIPVersion family, ByteSpan bytes);

 private:
  class Listener;
  void Deliver(TIdSocketHandle& binding, ByteSpan data);
  void Fail(TIdSocketHandle& binding, const std::string& message, const std::string& cls);

  TIdSocketHandles FBindings;
  std::string FHost;
  std::atomic<TIdIPVersion> FIPVersion{Id_IPv4};
  mutable std::shared_mutex FStateMutex;  // sockets open/closed against sends
  bool FActive = false;
  std::vector<std::unique_ptr<Listener>> FListeners;
  std::mutex FHandlerMutex;
  std::shared_ptr<const ReadEvent> FOnRead;
  std::shared_ptr<const ExceptionEvent> FOnException;
  std::mutex FActivationMutex;  // one activation or deactivation at a time
};

}  // namespace qel
