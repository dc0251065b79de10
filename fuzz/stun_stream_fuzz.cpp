// Feeds any bytes to the stream side of a running STUN server (its TCP and TLS listeners on
// loopback, one worker, events on the worker), cut into the segments the input chooses, and
// checks what comes back. Each input is one connection:
//   byte 0, bits 0-1: 0 TCP over IPv4, 1 TCP over IPv6 (IPv4 where there is none), 2 TLS
//     (our own client's handshake, then the bytes as plaintext), 3 the bytes as they are to
//     the TLS listener (the handshake's error paths);
//   then segments: a length byte n and n bytes (n = 0: the rest in one segment).
// Each segment is sent once the server has read the one before (its byte counter says so),
// so the framing meets the cuts the input made. Then the connection is ended from our side
// and read to its end: the server must close it (a bounded wait), and everything it sent
// must be whole STUN responses, each to a request of the stream, none twice.
// Nothing may crash, hang, leak or read out of bounds.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_net.h"
#include "tests/stun/tls_test_util.h"

using namespace qel;
using namespace qel::fuzz;

namespace {

struct Harness {
  test::TestCertificate certificate{"localhost"};
  TqelSTUNServer server;
  std::uint16_t tcp4 = 0, tcp6 = 0, tls = 0;
  std::shared_ptr<TlsClientContext> client;
  SSL_SESSION* session = nullptr;
  std::uint32_t inputs = 0;

  Harness() {
    std::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server closed
    auto& v4 = server.Bindings().Add();
    v4.IP = "127.0.0.1";
    v4.TCP = true;
    if (HasIPv6()) {
      auto& v6 = server.Bindings().Add();
      v6.IP = "::1";
      v6.IPVersion = Id_IPv6;
      v6.TCP = true;
    }
    auto& t = server.UDPServer().StreamBindings().Add();
    t.IP = "127.0.0.1";
    t.TLS = true;
    server.UDPServer().SetTlsContext(TlsServerContext::FromFiles(certificate.CertFile(), certificate.KeyFile()));
    server.STUNOptions().SetFingerprint(true);
    server.SetNotifyEvents(neNoSync);
    server.SetActive(true);
    if (!server.Active()) Fail("the server did not start: " + server.LastStartError());
    for (const auto& l : server.UDPServer().StreamListeners()) {
      if (l.TLS) {
        tls = l.Port;
      } else {
        (l.IPVersion == Id_IPv6 ? tcp6 : tcp4) = l.Port;
      }
    }
    TlsClientSettings settings;
    settings.Verify = false;
    client = TlsClientContext::Make(settings);
    // TLS 1.2 with the session of the last connection resumed: a handshake without public
    // key operations (those dominate an input that makes a new session each time).
    SSL_CTX_set_max_proto_version(client->Raw(), TLS1_2_VERSION);
  }

  SSL* Handshake(int fd) {
    SSL* ssl = client->NewSession(fd);
    if (session) SSL_set_session(ssl, session);
    if (const int r = Uninterrupted(ssl, [&] { return SSL_connect(ssl); }); r != 1) {
      const int error = SSL_get_error(ssl, r), code = errno;
      Fail("the TLS handshake with the server failed: " + TlsErrorText() + " (SSL error " + std::to_string(error) +
           ", errno " + std::to_string(code) + ")");
    }
    if (!SSL_session_reused(ssl)) {
      if (session) SSL_SESSION_free(session);
      session = SSL_get1_session(ssl);
    }
    return ssl;
  }

  static bool HasIPv6() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    socklen_t size = 0;
    const sockaddr_storage a = Loopback("::1", 0, size);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), size) == 0;
    ::close(fd);
    return ok;
  }

  // A connection from a loopback source of its own: a new address every time, so the
  // closed connections the server keeps in TIME_WAIT never block a new one.
  int Connect(bool v6, std::uint16_t port) {
    ++inputs;
    const char* ip = v6 && tcp6 ? "::1" : "127.0.0.1";
    if (v6 && tcp6) port = tcp6;
    socklen_t size = 0;
    const sockaddr_storage to = Loopback(ip, port, size);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("no socket");
    if (to.ss_family == AF_INET) {
      const std::string from = "127.1." + std::to_string((inputs >> 8) & 0xFF) + "." + std::to_string(1 + inputs % 254);
      socklen_t fromSize = 0;
      const sockaddr_storage source = Loopback(from.c_str(), 0, fromSize);
      ::bind(fd, reinterpret_cast<const sockaddr*>(&source), fromSize);
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval bound{5, 0};  // a server that never ends the connection fails the input below
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), size) != 0) {
      // Interrupted by libFuzzer's alarm, the connection goes on being made: wait for it.
      int error = errno;
      pollfd p{fd, POLLOUT, 0};
      socklen_t length = sizeof error;
      if (error == EINTR && Uninterrupted([&] { return ::poll(&p, 1, 5000); }) == 1)
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 && error != EISCONN) Fail("cannot connect to the server: " + std::string(std::strerror(error)));
    }
    return fd;
  }

  // Until the server has read `bytes` more than before (or closed the connection for bytes
  // that cannot be framed, or the bound passed).
  void WaitRead(const StreamServerCounters& before, std::uint64_t bytes) {
    WaitUntil(
        [&] {
          const auto c = server.UDPServer().StreamCounters();
          return c.BytesIn >= before.BytesIn + bytes || c.FramingErrors != before.FramingErrors ||
                 c.OutputOverflows != before.OutputOverflows;
        },
        500);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness& h = *new Harness;  // made once: the server owns threads
  if (size < 1) return 0;
  const int way = data[0] & 3;
  const bool useTls = way >= 2;
  const auto before = h.server.UDPServer().StreamCounters();
  const int fd = h.Connect(way == 1, useTls ? h.tls : h.tcp4);
  SSL* ssl = nullptr;
  if (way == 2) {
    ssl = h.Handshake(fd);
  }

  TqelBytes sent;  // the plaintext the server was given
  bool broken = false;
  for (std::size_t at = 1; at < size && !broken;) {
    std::size_t n = data[at++];
    if (n == 0 || n > size - at) n = size - at;
    const std::uint8_t* segment = data + at;
    at += n;
    if (ssl) {
      broken = Uninterrupted(ssl, [&] { return SSL_write(ssl, segment, static_cast<int>(n)); }) <= 0;
    } else {
      broken = Uninterrupted([&] { return ::send(fd, segment, n, MSG_NOSIGNAL); }) != static_cast<ssize_t>(n);
    }
    if (broken) break;
    if (way == 3) continue;  // handshake bytes: the server's counter does not see them
    sent.insert(sent.end(), segment, segment + n);
    h.WaitRead(before, sent.size());
  }

  // Our end, then everything the server sends until it closes the connection.
  if (ssl) SSL_shutdown(ssl);  // close_notify
  ::shutdown(fd, SHUT_WR);
  TqelBytes received;
  bool reset = false;
  for (;;) {
    std::uint8_t buf[16384];
    int n;
    if (ssl) {
      n = Uninterrupted(ssl, [&] { return SSL_read(ssl, buf, sizeof buf); });
      if (n <= 0) {
        const int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
          Fail("the server kept a TLS connection open after its peer ended it");
        reset = e != SSL_ERROR_ZERO_RETURN;
        break;
      }
    } else {
      n = static_cast<int>(Uninterrupted([&] { return ::recv(fd, buf, sizeof buf, 0); }));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        Fail("the server kept a TCP connection open after its peer ended it");
      if (n <= 0) {
        reset = n < 0;
        break;
      }
    }
    received.insert(received.end(), buf, buf + n);
  }
  if (ssl) SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();

  if (way == 3) return 0;  // TLS records, not ours to read
  std::size_t rest = 0;
  const auto answers = Frames(received, kStunHeaderSize + 0xFFFF, &rest);
  if (rest != 0 && !reset) Fail("the server sent bytes that are not whole STUN messages");
  CheckAnswers(answers, Asked(Frames(sent, kStreamMaxMessage)), "stream");
  return 0;
}
