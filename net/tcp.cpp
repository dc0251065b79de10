#include "velotrix/net/tcp.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

namespace qel {

TcpClientSocket::~TcpClientSocket() {
  Disconnect();
  if (FSsl) SSL_free(FSsl);
  if (FFd >= 0) ::close(FFd);
}

namespace {

// Waits for fd to be ready for what the TLS session asked; false on a timeout or a wake-up.
bool WaitForTls(int fd, int sslError, int ms, int wakeFd) {
  pollfd fds[2] = {{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0},
                   {wakeFd, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && !(fds[1].revents & POLLIN);
  }
}

}  // namespace

int TcpClientSocket::Fd() const {
  std::lock_guard lock(FMutex);
  return FClosedHere ? -1 : FFd;
}

void TcpClientSocket::Connect(const std::string& host, std::uint16_t port, TIdIPVersion family, int timeoutMs,
                              bool useNagle, const TlsClientContext* tls) {
  {
    std::lock_guard lock(FMutex);
    if (FClosedHere) throw EIdClosedSocket("Socket is closed");
    if (FFd >= 0) ::close(FFd);  // a previous connection's
    FFd = -1;
    if (FSsl) SSL_free(FSsl);
    FSsl = nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : kDefaultConnectTimeoutMs);
  const SocketAddress to = ResolveAddress(host, port, family);
  const int fd = ::socket(to.Raw()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ThrowSocketError("Cannot open a TCP socket", errno);
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ThrowSocketError(what, err);
  };
  if (::connect(fd, to.Raw(), to.Size()) != 0) {
    if (errno != EINPROGRESS) fail("Cannot connect to " + host + ":" + std::to_string(port), errno);
    pollfd p[2] = {{fd, POLLOUT, 0}, {FWake.Fd(), POLLIN, 0}};
    int rc;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      rc = ::poll(p, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) fail("Cannot connect to " + host + ":" + std::to_string(port), ETIMEDOUT);
    if (rc < 0) fail("poll", errno);
    if (p[1].revents & POLLIN) {
      ::close(fd);
      throw EIdClosedSocket("Socket is closed");  // Disconnect from another thread
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) fail("Cannot connect to " + host + ":" + std::to_string(port), err);
  }
  const int nodelay = useNagle ? 0 : 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  SSL* ssl = nullptr;
  if (tls) {
    // The handshake runs on the non-blocking socket, bounded by what is left of the
    // connect's time; the session then stays non-blocking (reads and writes wait in poll).
    const std::string shown = host + ":" + std::to_string(port);
    try {
      ssl = tls->NewSession(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    SSL_set_connect_state(ssl);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      if (r == 1) break;
      const int e = SSL_get_error(ssl, r);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left.count() > 0 &&
          WaitForTls(fd, e, static_cast<int>(left.count()), FWake.Fd()))
        continue;
      std::string why;
      const int reason = ERR_GET_REASON(ERR_peek_error());
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        why = "no answer in time";
      } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
                 || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING
#endif
      ) {
        ERR_clear_error();
        why = "the server closed the connection (does it speak TLS on this port?)";
      } else if (reason == SSL_R_WRONG_VERSION_NUMBER) {
        ERR_clear_error();
        why = "the server does not speak TLS on this port";
      } else {
        why = TlsHandshakeFailure(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
      throw ETlsError("TLS handshake with " + shown + " failed: " + why);
    }
  }
  // The socket stays non-blocking: writes and reads wait in poll, bounded and woken by
  // Disconnect.
  std::lock_guard lock(FMutex);
  if (FClosedHere) {  // Disconnect from another thread while connecting
    if (ssl) SSL_free(ssl);
    ::close(fd);
    throw EIdClosedSocket("Socket is closed");
  }
  FSsl = ssl;
  FFd = fd;
  FFamily = to.Family();
  FInput.Clear();
  FPeerClosed = false;
  FBroken = false;
  FPeer = to;
  FLocal = SocketAddress();
  ::getsockname(fd, FLocal.Raw(), &FLocal.SizeRef());
}

// The descriptor is only shut down here; it is closed at the next connect or destruction,
// so a reader still polling it can never meet a reused descriptor number.
void TcpClientSocket::Disconnect() noexcept {
  std::lock_guard lock(FMutex);
  if (FClosedHere) return;
  if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
  FClosedHere = true;
  FWake.Signal();
}

bool TcpClientSocket::Connected() const {
  std::lock_guard lock(FMutex);
  return FFd >= 0 && !FClosedHere && !FPeerClosed && !FBroken;
}

void TcpClientSocket::CheckForDataOnSource(int ms) {
  const int fd = Fd();
  if (fd < 0 || FPeerClosed || FBroken) return;
  if (FSsl) {
    // Decrypted bytes may wait in the session where poll does not see them.
    bool pending;
    {
      std::lock_guard lock(FSslMutex);
      pending = SSL_pending(FSsl) > 0;
    }
    if (!pending) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {FWake.Fd(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, ms);
      if (rc < 0 && errno != EINTR) ThrowSocketError("poll", errno);
      if (rc <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
    }
    // Decrypted straight into the input buffer (the TLS lock inside the buffer's).
    constexpr std::size_t kRecord = 16384;
    for (;;) {
      std::lock_guard lock(FMutex);
      const std::size_t n = TlsRead(FInput.Reserve(kRecord), kRecord);
      if (n == 0) return;
      FInput.Commit(n);
    }
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {FWake.Fd(), POLLIN, 0}};
  const int rc = ::poll(fds, 2, ms);
  if (rc < 0) {
    if (errno == EINTR) return;
    ThrowSocketError("poll", errno);
  }
  if (rc == 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
  // Received straight into the input buffer: the one copy the bytes take until they are
  // handed over (TakeInput). The receive does not wait (the readiness said so).
  constexpr std::size_t kChunk = 65536;
  std::lock_guard lock(FMutex);
  const ssize_t n = ::recv(fd, FInput.Reserve(kChunk), kChunk, MSG_DONTWAIT);
  if (n == 0) {
    FPeerClosed = true;
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    if (errno == EBADF || FClosedHere) throw EIdClosedSocket("Socket is closed");
    FBroken = true;
    // A TLS port resets a connection that does not speak TLS: say where to look.
    if (errno == ECONNRESET) ThrowSocketError("Receive failed (the server reset the connection; if it serves TLS on this port, connect with TLS)", errno);
    ThrowSocketError("Receive failed", errno);
  }
  FInput.Commit(static_cast<std::size_t>(n));
}

void TcpClientSocket::CheckForDisconnect(bool ignoreBuffered) {
  if (FClosedHere) throw EIdClosedSocket("Socket is closed");
  if (FPeerClosed && (ignoreBuffered || InputBufferIsEmpty()))
    throw EIdConnClosedGracefully("Connection Closed Gracefully.");
}

std::size_t TcpClientSocket::InputBufferSize() const {
  std::lock_guard lock(FMutex);
  return FInput.Size();
}

void TcpClientSocket::ReadBytes(TqelBytes& out, std::size_t count) {
  std::lock_guard lock(FMutex);
  const ByteSpan in = FInput.View().first(std::min(count, FInput.Size()));
  out.insert(out.end(), in.begin(), in.end());
  FInput.Consume(in.size());
}

void TcpClientSocket::TakeInput(ReceiveBuffer& into) {
  into.Clear();
  std::lock_guard lock(FMutex);
  FInput.Swap(into);
}

std::uint8_t* ReceiveBuffer::Reserve(std::size_t n) {
  if (FCapacity - FEnd >= n) return FData.get() + FEnd;
  const std::size_t size = Size();
  if (FCapacity - size >= n) {
    // Room enough once the unread bytes (a message begun, most often none) are moved to
    // the front.
    if (size != 0) std::memmove(FData.get(), FData.get() + FBegin, size);
  } else {
    const std::size_t capacity = std::max(FCapacity * 2, size + n);
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size != 0) std::memcpy(data.get(), FData.get() + FBegin, size);
    FData = std::move(data);
    FCapacity = capacity;
  }
  FBegin = 0;
  FEnd = size;
  return FData.get() + FEnd;
}

void ReceiveBuffer::Consume(std::size_t n) noexcept {
  FBegin += std::min(n, Size());
  if (FBegin == FEnd) FBegin = FEnd = 0;
}

void ReceiveBuffer::Swap(ReceiveBuffer& other) noexcept {
  std::swap(FData, other.FData);
  std::swap(FCapacity, other.FCapacity);
  std::swap(FBegin, other.FBegin);
  std::swap(FEnd, other.FEnd);
}

void TcpClientSocket::ClearInput() {
  std::lock_guard lock(FMutex);
  FInput.Clear();
}

// Everything the session has now, up to size; 0 when it has nothing (or the peer closed,
// which is noted).
std::size_t TcpClientSocket::TlsRead(std::uint8_t* buffer, std::size_t size) {
  std::lock_guard lock(FSslMutex);
  ERR_clear_error();
  const int r = SSL_read(FSsl, buffer, static_cast<int>(size));
  if (r > 0) return static_cast<std::size_t>(r);
  const int e = SSL_get_error(FSsl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
    FPeerClosed = true;
    return 0;
  }
  if (FClosedHere) throw EIdClosedSocket("Socket is closed");
  FBroken = true;
  throw ETlsError("TLS receive failed: " + TlsErrorText());
}

void TcpClientSocket::TlsWrite(ByteSpan bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int e;
    {
      std::lock_guard lock(FSslMutex);
      ERR_clear_error();
      const int r = SSL_write(FSsl, bytes.data() + sent, static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 30)));
      if (r > 0) {
        sent += static_cast<std::size_t>(r);
        continue;
      }
      e = SSL_get_error(FSsl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (FClosedHere) throw EIdClosedSocket("Socket is closed");
        FBroken = true;
        throw ETlsError("TLS send failed: " + TlsErrorText());
      }
    }
    const int fd = Fd();
    if (fd < 0) throw EIdClosedSocket("Socket is closed");
    WaitWritable(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
  }
}

void TcpClientSocket::WaitWritable(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {FWake.Fd(), POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(fds, 2, FSendTimeoutMs.load());
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) ThrowSocketError("poll", errno);
  if ((fds[1].revents & POLLIN) || FClosedHere) throw EIdClosedSocket("Socket is closed");
  if (rc == 0) ThrowSocketError("Send failed", ETIMEDOUT);  // the peer takes nothing: not broken
}

void TcpClientSocket::Write(ByteSpan bytes) {
  const int fd = Fd();
  if (fd < 0) throw EIdClosedSocket("Socket is closed");
  if (FSsl) return TlsWrite(bytes);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitWritable(fd, POLLOUT);
        continue;
      }
      if (FClosedHere) throw EIdClosedSocket("Socket is closed");
      FBroken = true;
      ThrowSocketError("Send failed", errno);
    }
    sent += static_cast<std::size_t>(n);
  }
}

namespace {
void SetTimeout(int fd, int option, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

void TcpClientSocket::SetSendTimeout(int ms) { FSendTimeoutMs = ms > 0 ? ms : kDefaultWriteTimeoutMs; }
void TcpClientSocket::SetReceiveTimeout(int ms) { SetTimeout(Fd(), SO_RCVTIMEO, ms); }

void TcpClientSocket::SetKeepAlive(bool enabled, int idleMs, int intervalMs) {
  const int fd = Fd();
  if (fd < 0) return;
  const int on = enabled ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (!enabled) return;
  const int idle = std::max(1, idleMs / 1000), interval = std::max(1, intervalMs / 1000);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

std::string TcpClientSocket::PeerIP() const {
  std::lock_guard lock(FMutex);
  return FFd >= 0 && !FClosedHere ? FPeer.IP() : std::string();
}
std::uint16_t TcpClientSocket::PeerPort() const {
  std::lock_guard lock(FMutex);
  return FFd >= 0 && !FClosedHere ? FPeer.Port() : 0;
}
std::string TcpClientSocket::LocalIP() const {
  std::lock_guard lock(FMutex);
  return FFd >= 0 && !FClosedHere ? FLocal.IP() : std::string();
}
std::uint16_t TcpClientSocket::LocalPort() const {
  std::lock_guard lock(FMutex);
  return FFd >= 0 && !FClosedHere ? FLocal.Port() : 0;
}
TIdIPVersion TcpClientSocket::IPVersion() const {
  std::lock_guard lock(FMutex);
  return FFamily;
}

}  // namespace qel
