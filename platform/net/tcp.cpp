#include "velotrix/platform/net/tcp.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qel {

TcpClientSocket::~TcpClientSocket() {
  Disconnect();
  if (FFd >= 0) ::close(FFd);
}

int TcpClientSocket::Fd() const {
  std::lock_guard lock(FMutex);
  return FClosedHere ? -1 : FFd;
}

void TcpClientSocket::Connect(const std::string& host, std::uint16_t port, TIdIPVersion family, int timeoutMs,
                              bool useNagle) {
  Disconnect();
  {
    std::lock_guard lock(FMutex);
    if (FFd >= 0) ::close(FFd);  // the previous connection's, shut down earlier
    FFd = -1;
  }
  const SocketAddress to = ResolveAddress(host, port, family);
  const int fd = ::socket(to.Raw()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ThrowSocketError("Cannot open a TCP socket", errno);
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ThrowSocketError(what, err);
  };
  if (::connect(fd, to.Raw(), to.Size()) != 0) {
    if (errno != EINPROGRESS) fail("Cannot connect to " + host + ":" + std::to_string(port), errno);
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : kDefaultConnectTimeoutMs);
    if (rc == 0) fail("Cannot connect to " + host + ":" + std::to_string(port), ETIMEDOUT);
    if (rc < 0) fail("poll", errno);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) fail("Cannot connect to " + host + ":" + std::to_string(port), err);
  }
  // Back to blocking for writes; reads wait through poll.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int nodelay = useNagle ? 0 : 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  std::lock_guard lock(FMutex);
  FFd = fd;
  FFamily = to.Family();
  FInput.clear();
  FPeerClosed = false;
  FClosedHere = false;
  FWake.Clear();
  FPeer = to;
  FLocal = SocketAddress();
  ::getsockname(fd, FLocal.Raw(), &FLocal.SizeRef());
}

// The descriptor is only shut down here; it is closed at the next connect or destruction,
// so a reader still polling it can never meet a reused descriptor number.
void TcpClientSocket::Disconnect() noexcept {
  std::lock_guard lock(FMutex);
  if (FFd < 0 || FClosedHere) return;
  ::shutdown(FFd, SHUT_RDWR);
  FClosedHere = true;
  FWake.Signal();
}

bool TcpClientSocket::Connected() const {
  std::lock_guard lock(FMutex);
  return FFd >= 0 && !FClosedHere && !FPeerClosed;
}

void TcpClientSocket::CheckForDataOnSource(int ms) {
  const int fd = Fd();
  if (fd < 0 || FPeerClosed) return;
  pollfd fds[2] = {{fd, POLLIN, 0}, {FWake.Fd(), POLLIN, 0}};
  const int rc = ::poll(fds, 2, ms);
  if (rc < 0) {
    if (errno == EINTR) return;
    ThrowSocketError("poll", errno);
  }
  if (rc == 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
  std::uint8_t buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) {
    FPeerClosed = true;
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    if (errno == EBADF || FClosedHere) throw EIdClosedSocket("Socket is closed");
    ThrowSocketError("Receive failed", errno);
  }
  std::lock_guard lock(FMutex);
  FInput.insert(FInput.end(), buf, buf + n);
}

void TcpClientSocket::CheckForDisconnect(bool ignoreBuffered) {
  if (FClosedHere) throw EIdClosedSocket("Socket is closed");
  if (FPeerClosed && (ignoreBuffered || InputBufferIsEmpty()))
    throw EIdConnClosedGracefully("Connection Closed Gracefully.");
}

std::size_t TcpClientSocket::InputBufferSize() const {
  std::lock_guard lock(FMutex);
  return FInput.size();
}

void TcpClientSocket::ReadBytes(TqelBytes& out, std::size_t count) {
  std::lock_guard lock(FMutex);
  count = std::min(count, FInput.size());
  out.insert(out.end(), FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(count));
  FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(count));
}

void TcpClientSocket::ClearInput() {
  std::lock_guard lock(FMutex);
  FInput.clear();
}

void TcpClientSocket::Write(ByteSpan bytes) {
  const int fd = Fd();
  if (fd < 0) throw EIdClosedSocket("Socket is closed");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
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

void TcpClientSocket::SetSendTimeout(int ms) { SetTimeout(Fd(), SO_SNDTIMEO, ms); }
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
