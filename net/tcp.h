// A TCP client socket with the input/output handling the TCP transport needs: connect
// with a timeout, an input buffer filled by CheckForDataOnSource, disconnect detection,
// writes, socket options. Errors are exceptions of the family below.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "velotrix/platform/socket.h"
#include "velotrix/net/tls.h"

namespace qel {

// Exceptions that end a reader without being errors of the program.
QEL_DECLARE_EXCEPTION(EIdSilentException, Exception);
// The peer closed the connection in order.
QEL_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);
// The socket was closed on our side while it was used.
QEL_DECLARE_EXCEPTION(EIdClosedSocket, Exception);

inline constexpr int kDefaultConnectTimeoutMs = 30000;  // ConnectTimeout 0 means this
inline constexpr int kDefaultWriteTimeoutMs = 30000;    // a send timeout of 0 means this

// Received bytes as the kernel (or the TLS session) wrote them: filled at the end, read
// from the front, handed over whole by swapping storage with another. Unread bytes move to
// the front only when the end has no room for the next receive.
class ReceiveBuffer {
 public:
  std::size_t Size() const noexcept { return FEnd - FBegin; }
  bool Empty() const noexcept { return FEnd == FBegin; }
  ByteSpan View() const noexcept { return FData ? ByteSpan(FData.get() + FBegin, Size()) : ByteSpan(); }
  // Room for at least n more bytes at the end; Commit says how many were written there.
  std::uint8_t* Reserve(std::size_t n);
  void Commit(std::size_t n) noexcept { FEnd += n; }
  // Drops n bytes from the front (at most what is there).
  void Consume(std::size_t n) noexcept;
  void Clear() noexcept { FBegin = FEnd = 0; }
  void Swap(ReceiveBuffer& other) noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> FData;
  std::size_t FCapacity = 0;
  std::size_t FBegin = 0;
  std::size_t FEnd = 0;
};

class TcpClientSocket {
 public:
  TcpClientSocket() = default;
  ~TcpClientSocket();
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;

  // Resolves host for family and connects within timeoutMs (0: 30 s). Nagle's algorithm
  // is turned off unless useNagle. With tls, the TLS handshake follows within the same
  // time; a refused certificate or a peer that does not speak TLS raises ETlsError. A
  // Disconnect from another thread meanwhile ends it at once with EIdClosedSocket.
  void Connect(const std::string& host, std::uint16_t port, TIdIPVersion family, int timeoutMs, bool useNagle,
               const TlsClientContext* tls = nullptr);
  bool Secure() const noexcept { return FSsl != nullptr; }
  // Closes the socket without telling the peer more than the close itself; wakes waits
  // (a connect, a write or a read in progress). The object cannot connect again.
  void Disconnect() noexcept;
  bool Connected() const;

  // Waits at most ms for data and moves what arrived into the input buffer; notes an
  // orderly close by the peer. Raises on a socket error, after which the connection counts
  // as gone.
  void CheckForDataOnSource(int ms);
  // Raises EIdConnClosedGracefully when the peer has closed and (unless ignoreBuffered) the
  // input buffer is empty; EIdClosedSocket when the socket was closed here.
  void CheckForDisconnect(bool ignoreBuffered = false);
  std::size_t InputBufferSize() const;
  bool InputBufferIsEmpty() const { return InputBufferSize() == 0; }
  // Moves count bytes (at most what is buffered) from the input buffer to the end of out.
  void ReadBytes(TqelBytes& out, std::size_t count);
  // Hands over everything buffered without copying it: into's storage and the input
  // buffer's trade places (into's bytes, if any, are dropped first).
  void TakeInput(ReceiveBuffer& into);
  void ClearInput();
  // Writes go out at once (nothing is held back), so there is no pending output to clear.
  void ClearPendingOutput() noexcept {}
  // Writes all of bytes. A peer that takes nothing for the send timeout ends it with a
  // timeout error (the connection stays usable); a Disconnect meanwhile with EIdClosedSocket.
  void Write(ByteSpan bytes);

  // The longest a write waits for the peer to take more (0 or less: 30 s).
  void SetSendTimeout(int ms);
  void SetReceiveTimeout(int ms);
  void SetKeepAlive(bool enabled, int idleMs, int intervalMs);

  // The descriptor to watch for readiness; -1 once closed here. It stays open (only shut
  // down) until the next connect or destruction, so a reader that holds this object can
  // never watch a reused descriptor number.
  int Fd() const;

  std::string PeerIP() const;
  std::uint16_t PeerPort() const;
  std::string LocalIP() const;
  std::uint16_t LocalPort() const;
  TIdIPVersion IPVersion() const;

 private:
  // Reads and writes through the TLS session (one at a time: a session is not safe for
  // two threads); never held while waiting for the socket.
  void TlsWrite(ByteSpan bytes);
  std::size_t TlsRead(std::uint8_t* buffer, std::size_t size);
  // Waits until fd can take more (events: POLLOUT, or POLLIN for a TLS session that needs
  // to read first); raises on the send timeout or a Disconnect.
  void WaitWritable(int fd, short events);

  mutable std::mutex FMutex;  // the descriptor and the input buffer
  std::mutex FSslMutex;       // the TLS session
  ssl_st* FSsl = nullptr;     // set by Connect before the connection is used; freed with the next
  int FFd = -1;
  TIdIPVersion FFamily = Id_IPv4;
  ReceiveBuffer FInput;  // received straight into, by the one thread that reads
  std::atomic<bool> FPeerClosed{false};
  std::atomic<bool> FClosedHere{false};
  // A receive or send failed (a reset, say): the connection is gone although neither end
  // closed it in order, and Connected says so.
  std::atomic<bool> FBroken{false};
  std::atomic<int> FSendTimeoutMs{kDefaultWriteTimeoutMs};
  WakeEvent FWake;  // signalled by Disconnect, never cleared
  SocketAddress FPeer, FLocal;
};

}  // namespace qel
