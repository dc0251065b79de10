#include "velotrix/net/stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel {

namespace {

// One TLS record's plaintext at most, so a read never leaves decrypted bytes behind in
// the session where readiness would not report them.
constexpr std::size_t kReadChunk = 16384;
constexpr int kReadsPerWake = 4;
constexpr int kAcceptsPerWake = 64;
// Answers waiting for a peer that does not read; past this it is closed.
constexpr std::size_t kMaxOutput = 256 * 1024;
constexpr std::uint32_t kReading = EPOLLIN | EPOLLRDHUP;

enum class Frame { NeedMore, Bad, Whole };

// Whether the bytes at p can begin a STUN message, and its whole length once the header's
// length field has arrived. The first byte already tells most other protocols apart.
Frame FrameAt(const std::uint8_t* p, std::size_t n, std::size_t& length) {
  if (n >= 1 && (p[0] & 0xC0) != 0) return Frame::Bad;
  if (n < 4) return Frame::NeedMore;
  const std::size_t body = (std::size_t{p[2]} << 8) | p[3];
  if (body % 4 != 0 || 20 + body > kStreamMaxMessage) return Frame::Bad;
  length = 20 + body;
  return n >= length ? Frame::Whole : Frame::NeedMore;
}

void Bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

std::string EndpointText(const std::string& ip, std::uint16_t port, TIdIPVersion family) {
  return (family == Id_IPv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared

StreamShared::~StreamShared() { Close(); }

void StreamShared::Open(std::vector<TIdStreamBinding*> bindings, const StreamLimits& limits) {
  Close();
  FLimits = limits;
  if (FLimits.MaxConnections == 0) FLimits.MaxConnections = 1;
  try {
    for (auto* b : bindings) {
      const std::string shown = std::string(b->TLS ? "tls " : "tcp ") + EndpointText(b->IP, b->Port, b->IPVersion);
      if (b->TLS && !TlsContext()) throw ETlsError("Cannot listen on " + shown + ": no certificate and key");
      const SocketAddress address = ResolveAddress(b->IP, b->Port, b->IPVersion);
      const int fd = ::socket(address.Raw()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) ThrowSocketError("Cannot open a TCP socket", errno);
      FListeners.push_back({fd, b->TLS});
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (address.Family() == Id_IPv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      if (::bind(fd, address.Raw(), address.Size()) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        if (err == EADDRINUSE) throw ESocketAddressInUse("Cannot listen on " + shown + ": " + std::strerror(err));
        ThrowSocketError("Cannot listen on " + shown, err);
      }
      SocketAddress bound;
      ::getsockname(fd, bound.Raw(), &bound.SizeRef());
      b->FBound = bound;
      b->Port = bound.Port();
    }
  } catch (...) {
    Close();
    throw;
  }
}

void StreamShared::Close() noexcept {
  for (auto& l : FListeners) ::close(l.fd);
  FListeners.clear();
}

void StreamShared::SetTlsContext(std::shared_ptr<TlsServerContext> context) {
  std::lock_guard lock(FTlsMutex);
  FTls = std::move(context);
}

std::shared_ptr<TlsServerContext> StreamShared::TlsContext() const {
  std::lock_guard lock(FTlsMutex);
  return FTls;
}

StreamServerCounters StreamShared::Counters() const {
  const auto& c = FCounters;
  auto r = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {r(c.Accepted),          r(c.Refused),         r(c.Evicted),    r(c.IdleClosed),
          r(c.HandshakeTimeouts), r(c.HandshakeFailures), r(c.FramingErrors), r(c.OutputOverflows),
          r(c.MessagesIn),        r(c.BytesIn),         r(c.BytesOut),   FOpen.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------------------------------
// One worker's side

struct StreamSide::Conn final : IoHandler {
  StreamSide* side = nullptr;
  std::uint64_t id = 0;
  int fd = -1;
  std::size_t listener = 0;
  SSL* ssl = nullptr;
  bool established = false;  // TLS handshake done (always, without TLS)
  bool delivering = false;   // its messages are being handed out: close later
  bool closing = false;
  std::uint32_t watched = 0;
  SocketAddress peer, local;
  TqelBytes in;   // the start of a message still incomplete
  TqelBytes out;  // answers not yet taken by the kernel, from outSent on
  std::size_t outSent = 0;
  Clock::time_point last;  // accepted, or the last whole message
  std::list<Conn*>* list = nullptr;
  std::list<Conn*>::iterator pos;
  void OnIoReady(std::uint32_t events) override { side->OnConn(*this, events); }
};

void StreamSide::ListenWatch::OnIoReady(std::uint32_t) { side->Accept(index); }

StreamSide::StreamSide(EventLoop& loop, std::shared_ptr<StreamShared> shared, Deliver deliver,
                       std::function<bool()> stopped)
    : FLoop(loop), FShared(std::move(shared)), FDeliver(std::move(deliver)), FStopped(std::move(stopped)) {
  FScratch.resize(kReadChunk);
  FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (std::size_t i = 0; i < FShared->FListeners.size(); ++i) {
    auto w = std::make_unique<ListenWatch>();
    w->side = this;
    w->index = i;
    // Exclusive: one worker is woken per incoming connection, not all of them.
    FLoop.Add(FShared->FListeners[i].fd, EPOLLIN | EPOLLEXCLUSIVE, *w);
    FWatches.push_back(std::move(w));
  }
}

StreamSide::~StreamSide() {
  if (FTimerArmed) FLoop.CancelTimer(FTimer);
  for (std::size_t i = 0; i < FWatches.size(); ++i)
    if (i < FShared->FListeners.size()) FLoop.Remove(FShared->FListeners[i].fd);
  for (auto& [id, c] : FConnections) {
    FLoop.Remove(c->fd);
    if (c->ssl) SSL_free(c->ssl);
    ::close(c->fd);
    FShared->FOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  if (FReserveFd >= 0) ::close(FReserveFd);
}

void StreamSide::Accept(std::size_t listener) {
  if (listener >= FShared->FListeners.size()) return;
  const int lfd = FShared->FListeners[listener].fd;
  auto& counters = FShared->FCounters;
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && EvictOldest()) continue;
      if ((errno == EMFILE || errno == ENFILE) && FReserveFd >= 0) {
        // Out of descriptors with nothing to close: take the connection off the queue
        // with the reserve descriptor and refuse it, so the listener is not ready forever.
        ::close(FReserveFd);
        const int refused = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        Bump(counters.Refused);
        continue;
      }
      return;  // EAGAIN, or an error the next readiness will meet again
    }
    // At the cap the connection idle the longest makes room; the count is taken before
    // the connection is kept, so workers accepting at once never pass the cap together.
    const std::size_t cap = FShared->FLimits.MaxConnections;
    while (FShared->FOpen.load(std::memory_order_relaxed) >= cap && EvictOldest()) {
    }
    if (FShared->FOpen.fetch_add(1, std::memory_order_relaxed) >= cap) {
      FShared->FOpen.fetch_sub(1, std::memory_order_relaxed);
      ::close(fd);
      Bump(counters.Refused);
      continue;
    }
    Adopt(fd, listener);
  }
}

void StreamSide::Adopt(int fd, std::size_t listener) {
  auto conn = std::make_unique<Conn>();
  Conn& c = *conn;
  c.side = this;
  c.id = FShared->FNextConnection.fetch_add(1, std::memory_order_relaxed);
  c.fd = fd;
  c.listener = listener;
  c.last = Clock::now();
  ::getpeername(fd, c.peer.Raw(), &c.peer.SizeRef());
  ::getsockname(fd, c.local.Raw(), &c.local.SizeRef());
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (FShared->FListeners[listener].tls) {
    const auto tls = FShared->TlsContext();
    c.ssl = tls ? SSL_new(tls->Raw()) : nullptr;  // the session keeps its context alive
    if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1) {
      ERR_clear_error();
      if (c.ssl) SSL_free(c.ssl);
      ::close(fd);
      FShared->FOpen.fetch_sub(1, std::memory_order_relaxed);
      Bump(FShared->FCounters.HandshakeFailures);
      return;
    }
    SSL_set_accept_state(c.ssl);
    c.list = &FPending;
  } else {
    c.established = true;
    c.list = &FIdle;
  }
  try {
    FLoop.Add(fd, kReading, c);
  } catch (...) {
    if (c.ssl) SSL_free(c.ssl);
    ::close(fd);
    FShared->FOpen.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  c.watched = kReading;
  c.pos = c.list->insert(c.list->end(), &c);
  FConnections.emplace(c.id, std::move(conn));
  Bump(FShared->FCounters.Accepted);
  ArmTimer();
}

void StreamSide::Watch(Conn& c, std::uint32_t events) {
  if (c.watched == events) return;
  FLoop.Modify(c.fd, events);
  c.watched = events;
}

void StreamSide::Touch(Conn& c) {
  c.last = Clock::now();
  if (c.list != &FIdle) {
    c.list->erase(c.pos);
    c.list = &FIdle;
    c.pos = FIdle.insert(FIdle.end(), &c);
  } else {
    FIdle.splice(FIdle.end(), FIdle, c.pos);
  }
}

void StreamSide::OnConn(Conn& c, std::uint32_t events) {
  try {
    if (events & EPOLLERR) {
      CloseConn(c);
      return;
    }
    if (!c.established && !Handshake(c)) return;  // closed, or waiting for the peer
    if (c.outSent < c.out.size() && !Flush(c)) return;
    if (c.outSent == c.out.size()) ReadAndDeliver(c);
  } catch (...) {
    CloseConn(c);  // a descriptor the loop would not take: this connection ends, the worker goes on
  }
}

bool StreamSide::Handshake(Conn& c) {
  ERR_clear_error();
  const int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.established = true;
    Touch(c);  // the handshake is its first exchange
    Watch(c, kReading);
    return true;
  }
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ:
      Watch(c, kReading);
      return false;
    case SSL_ERROR_WANT_WRITE:
      Watch(c, EPOLLOUT | EPOLLRDHUP);
      return false;
    default:
      // Not TLS (a plain STUN request, say), an old version, or the peer went away.
      ERR_clear_error();
      Bump(FShared->FCounters.HandshakeFailures);
      CloseConn(c);
      return false;
  }
}

void StreamSide::ReadAndDeliver(Conn& c) {
  auto& counters = FShared->FCounters;
  for (int round = 0; round < kReadsPerWake; ++round) {
    std::size_t n = 0;
    if (c.ssl) {
      ERR_clear_error();
      const int r = SSL_read(c.ssl, FScratch.data(), static_cast<int>(FScratch.size()));
      if (r <= 0) {
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) return Watch(c, kReading);
        if (e == SSL_ERROR_WANT_WRITE) return Watch(c, EPOLLOUT | EPOLLRDHUP);
        ERR_clear_error();
        return CloseConn(c);  // closed by the peer, or broken
      }
      n = static_cast<std::size_t>(r);
    } else {
      const ssize_t r = ::recv(c.fd, FScratch.data(), FScratch.size(), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return CloseConn(c);
      }
      if (r == 0) return CloseConn(c);  // every answer owed was flushed before this read
      n = static_cast<std::size_t>(r);
    }
    Bump(counters.BytesIn, n);
    std::size_t used = 0;
    bool ok;
    if (c.in.empty()) {
      ok = DeliverMessages(c, FScratch.data(), n, used);
      if (ok && used < n) c.in.assign(FScratch.begin() + static_cast<std::ptrdiff_t>(used), FScratch.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      c.in.insert(c.in.end(), FScratch.begin(), FScratch.begin() + static_cast<std::ptrdiff_t>(n));
      ok = DeliverMessages(c, c.in.data(), c.in.size(), used);
      if (ok) c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (FStopped()) return;  // a deliver step stopped the server: touch nothing more
    if (!ok) return CloseConn(c);
    if (c.in.empty() && c.in.capacity() > kStreamMaxMessage) TqelBytes().swap(c.in);
    if (!Flush(c)) return;
    if (c.outSent < c.out.size()) return;  // the peer reads slowly: no more until it has
    if (!c.ssl && n < FScratch.size()) return;  // drained
  }
}

bool StreamSide::DeliverMessages(Conn& c, const std::uint8_t* data, std::size_t size, std::size_t& used) {
  used = 0;
  c.delivering = true;
  bool any = false;
  for (;;) {
    std::size_t length = 0;
    const Frame f = FrameAt(data + used, size - used, length);
    if (f == Frame::Bad) {
      Bump(FShared->FCounters.FramingErrors);
      c.closing = true;
      break;
    }
    if (f == Frame::NeedMore) break;
    any = true;
    Bump(FShared->FCounters.MessagesIn);
    FDeliver(StreamMessage{c.listener, c.id, c.peer, c.local, c.ssl != nullptr, ByteSpan(data + used, length)});
    used += length;
    if (FStopped() || c.closing) break;
  }
  c.delivering = false;
  if (any) Touch(c);
  return !c.closing;
}

void StreamSide::Reply(std::uint64_t connection, ByteSpan bytes) {
  auto it = FConnections.find(connection);
  if (it == FConnections.end()) return;
  Conn& c = *it->second;
  if (c.closing) return;
  if (c.out.size() - c.outSent + bytes.size() > kMaxOutput) {
    Bump(FShared->FCounters.OutputOverflows);
    return CloseConn(c);
  }
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  }
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  if (!c.delivering) Flush(c);
}

bool StreamSide::Flush(Conn& c) {
  while (c.outSent < c.out.size()) {
    const std::size_t left = c.out.size() - c.outSent;
    if (c.ssl) {
      ERR_clear_error();
      const int r = SSL_write(c.ssl, c.out.data() + c.outSent, static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
      if (r <= 0) {
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          Watch(c, EPOLLOUT | EPOLLRDHUP);
          return true;
        }
        ERR_clear_error();
        CloseConn(c);
        return false;
      }
      c.outSent += static_cast<std::size_t>(r);
      Bump(FShared->FCounters.BytesOut, static_cast<std::uint64_t>(r));
    } else {
      const ssize_t r = ::send(c.fd, c.out.data() + c.outSent, left, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Watch(c, EPOLLOUT | EPOLLRDHUP);
          return true;
        }
        CloseConn(c);
        return false;
      }
      c.outSent += static_cast<std::size_t>(r);
      Bump(FShared->FCounters.BytesOut, static_cast<std::uint64_t>(r));
    }
  }
  c.out.clear();
  c.outSent = 0;
  if (c.out.capacity() > 65536) TqelBytes().swap(c.out);
  Watch(c, kReading);
  return true;
}

void StreamSide::CloseConn(Conn& c) noexcept {
  if (c.delivering) {
    c.closing = true;  // its deliveries finish first; the reader closes it after them
    return;
  }
  FLoop.Remove(c.fd);
  if (c.ssl) {
    if (c.established) SSL_shutdown(c.ssl);  // a close_notify, best effort; never waited for
    SSL_free(c.ssl);
    ERR_clear_error();
  }
  ::close(c.fd);
  c.list->erase(c.pos);
  FShared->FOpen.fetch_sub(1, std::memory_order_relaxed);
  FConnections.erase(c.id);  // frees c
}

bool StreamSide::EvictOldest() {
  Conn* victim = !FIdle.empty() ? FIdle.front() : !FPending.empty() ? FPending.front() : nullptr;
  if (victim == nullptr || victim->delivering) return false;
  Bump(FShared->FCounters.Evicted);
  CloseConn(*victim);
  return true;
}

void StreamSide::ArmTimer() {
  const auto& limits = FShared->FLimits;
  bool any = false;
  Clock::time_point due = Clock::time_point::max();
  if (!FIdle.empty()) {
    due = FIdle.front()->last + std::chrono::milliseconds(limits.IdleTimeoutMs);
    any = true;
  }
  if (!FPending.empty()) {
    due = std::min(due, FPending.front()->last + std::chrono::milliseconds(limits.HandshakeTimeoutMs));
    any = true;
  }
  if (!any) return;  // an armed timer finds nothing and is not renewed
  if (FTimerArmed && FTimerDue <= due) return;  // it fires first and arms again
  if (FTimerArmed) FLoop.CancelTimer(FTimer);
  FTimerDue = due;
  FTimerArmed = true;
  FTimer = FLoop.AddTimer(due, [this] {
    FTimerArmed = false;
    OnTimer();
  });
}

void StreamSide::OnTimer() {
  const auto now = Clock::now();
  const auto& limits = FShared->FLimits;
  const auto idle = std::chrono::milliseconds(limits.IdleTimeoutMs);
  const auto handshake = std::chrono::milliseconds(limits.HandshakeTimeoutMs);
  while (!FIdle.empty() && FIdle.front()->last + idle <= now && !FIdle.front()->delivering) {
    Bump(FShared->FCounters.IdleClosed);
    CloseConn(*FIdle.front());
  }
  while (!FPending.empty() && FPending.front()->last + handshake <= now) {
    Bump(FShared->FCounters.HandshakeTimeouts);
    CloseConn(*FPending.front());
  }
  ArmTimer();
}

}  // namespace qel
