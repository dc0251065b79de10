// Feeds arbitrary response streams to a STUN client over TCP and TLS through its real
// transport: the TCP client's connection, its reader thread, the TLS session, the client's
// reassembly and response processing (events on the reader thread). The fuzzing thread is
// the server: it accepts the connection the client opens for its request (and the TLS
// handshake), writes the input's segments, each once the client has read the one before,
// then closes the connection, and the client must notice that (a bounded wait). It runs in
// a network namespace of its own where allowed (see Peer).
//
// Input: one byte of settings, then records of [flags][length: 2 bytes][bytes], at most 32.
//   settings bit 0: TLS; bit 1: long-term credentials (with FINGERPRINT); bit 2: short-term
//     credentials instead; bits 3-4, the server's certificate: 0 taken unchecked, 1 verified
//     against itself as the trusted one, 2 verified against another (refused: the client
//     must not connect), 3 verified against a trusted file that is not there (likewise);
//     bit 5: the server named "localhost" instead of 127.0.0.1 (verified by name, not address).
//   flags bit 0: keep the record's own transaction id (else the one of the request the
//     client sent last); bit 1: sign it as the server would (its integrity attributes get
//     the key of that request, and FINGERPRINT is made again), so the paths behind a valid
//     signature run although each run's ids differ.
// Nothing may crash, hang, leak or read out of bounds.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fuzz/fuzz_net.h"
#include "tests/stun/tls_test_util.h"

using namespace qel;
using namespace qel::fuzz;

namespace {

constexpr std::uint8_t kAlternateServer[] = {0x80, 0x23};  // the attribute's type code

class FuzzClient : public TqelSTUNClient {
 public:
  FuzzClient() {
    SetNotifyEvents(neNoSync);  // no main-thread queue to drain here
    SetTransport(stunTCP);
    SetOnSTUNBeforeSend([this](TqelSTUNClient_Base*, TqelSTUN_Message& m) {
      std::lock_guard lock(FMutex);
      FLast = m.Header().TransactionId();
    });
    SetOnSTUNException([this](TqelSTUN_Component*, const Exception& e) {
      std::lock_guard lock(FMutex);
      FLastException = e.Message();
    });
    SetOnSTUNTraffic([this](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
      if (t.Direction == sttReceived) FReceived += t.Bytes.size();
    });
    SetOnSTUNDebug([this](TqelSTUNClient_Base*, const std::string& text) {
      if (text.rfind("redirected to ", 0) == 0) FRedirected = true;
    });
    SetOnSTUNOutcome([this](TqelSTUNClient_Base*, const TqelSTUNOutcome& o) {
      std::lock_guard lock(FMutex);
      FFinished = o.TransactionId;
    });
  }
  // A redirect is followed on the client's exchange thread, after the answer that asked
  // for it was delivered: the exchange ends there (inside our namespace the connection
  // fails at once). The next input starts after that, not while that thread still
  // connects the transport the next request uses.
  void AwaitRedirect(const TqelTransactionId& id) {
    if (!FRedirected.exchange(false)) return;
    if (!WaitUntil([&] {
          std::lock_guard lock(FMutex);
          return FFinished == id;
        }, 3000))
      std::fprintf(stderr, "==FUZZ NOTE== a redirected exchange did not end within 3 s\n");
  }
  TqelTransactionId Last() {
    std::lock_guard lock(FMutex);
    return FLast;
  }
  std::uint64_t Received() const noexcept { return FReceived.load(); }
  std::string LastException() {
    std::lock_guard lock(FMutex);
    return FLastException;
  }
  bool Connected() { return GetTCPClient().Active(); }
  // What a new exchange starts from: no request outstanding, no half message.
  void Reset() {
    GetRequests().Clear();
    DoDisconnect();
  }
  TqelBytes Signed(const TqelBytes& bytes) {
    return SignedAsServer(bytes, GetRequests().GetMessageIntegrityKey(Last()));
  }

 private:
  std::mutex FMutex;
  TqelTransactionId FLast{};
  std::string FLastException;
  std::atomic<std::uint64_t> FReceived{0};
  std::atomic<bool> FRedirected{false};
  TqelTransactionId FFinished{};
};

// The server end: a listener each for TCP and TLS on loopback.
struct Peer {
  // An answer may redirect the client (ALTERNATE-SERVER) to any address: inside a network
  // namespace of our own such a connection fails at once; where none can be made, records
  // that carry the attribute are left out, so the client never connects beyond loopback.
  bool isolated = PrivateNetwork();
  test::TestCertificate certificate{"localhost"};
  test::TestCertificate stranger{"localhost"};  // the same names, another key: not trusted
  std::shared_ptr<TlsServerContext> tls = TlsServerContext::FromFiles(certificate.CertFile(), certificate.KeyFile());
  int plain = Listen(), secure = Listen();

  static int Listen() {
    socklen_t size = 0;
    const sockaddr_storage a = Loopback("127.0.0.1", 0, size);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), size) != 0 || ::listen(fd, 16) != 0)
      Fail("cannot listen on loopback");
    return fd;
  }
  // Closes the connections that wait to be accepted.
  void Drain() const {
    for (int fd : {plain, secure})
      while (Readable(fd, 0)) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ::close(c);
      }
  }
  static std::uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
  }
};

// One accepted connection (with its TLS session when it is one).
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool Write(const TqelBytes& bytes) {
    if (bytes.empty()) return true;
    if (ssl) return Uninterrupted(ssl, [&] { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }) > 0;
    return Uninterrupted([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }) ==
           static_cast<ssize_t>(bytes.size());
  }
  void Close() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool once = [] {
    std::signal(SIGPIPE, SIG_IGN);  // a write to a connection the client closed
    return true;
  }();
  (void)once;
  static Peer& peer = *new Peer;
  // One client for every input (its threads make one per input slow), cleared of what the
  // last input left. The realm and nonce of the last challenge answered stay, as they
  // would for a user.
  static FuzzClient& client = *new FuzzClient;
  const std::uint8_t settings = data[0];
  const bool useTls = settings & 1;
  auto& auth = client.STUNOptions().Authentication();
  client.STUNOptions().SetFingerprint((settings & 6) != 0);
  auth.SetCredentials((settings & 2) != 0   ? stauLongTermCredential
                      : (settings & 4) != 0 ? stauShortTermCredential
                                            : stauNone);
  auth.SetUsername("alice");
  auth.SetPassword("secret");
  const int verify = (settings >> 3) & 3;
  const bool refused = useTls && verify >= 2;  // the handshake must fail
  auto& tcp = client.GetTCPClient();
  tcp.SetTLS(useTls);
  tcp.SetTLSInsecure(verify == 0);
  tcp.TLSOptions().SetRootCertFile(verify == 1   ? peer.certificate.CertFile()
                                   : verify == 2 ? peer.stranger.CertFile()
                                                 : peer.certificate.CertFile() + ".missing");
  client.SetHost((settings & 0x20) ? "localhost" : "127.0.0.1");
  client.SetPort(Peer::PortOf(useTls ? peer.secure : peer.plain));

  // The client connects (and shakes hands) inside SendRequest, on this thread: the server
  // end accepts on another.
  // The last input's answers may have made the client send again after its connection
  // closed (a challenge answered late), on a new connection: drop that one first.
  for (int i = 0; i < 3 && client.Connected(); ++i) {
    client.Reset();
    WaitUntil([&] { return !client.Connected(); }, 500);
  }
  peer.Drain();
  if (client.Connected()) return 0;
  Connection c;
  std::atomic<bool> askedAlready{false};
  std::thread acceptor([&] {
    const int listener = useTls ? peer.secure : peer.plain;
    // Until a connection comes, or the client gave up without one.
    const bool come = WaitUntil([&] { return Readable(listener, 0) || askedAlready.load(); }, 3000);
    if (!come || !Readable(listener, 0)) return;
    c.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c.fd < 0) return;
    const int on = 1;  // each segment leaves at once, not after the client's delayed ACK
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!useTls) return;
    c.ssl = SSL_new(peer.tls->Raw());
    SSL_set_fd(c.ssl, c.fd);
    if (Uninterrupted(c.ssl, [&] { return SSL_accept(c.ssl); }) == 1) return;
    if (!refused) Fail("the TLS handshake with the client failed: " + TlsErrorText());
    c.Close();
    c = Connection{};
  });
  const auto asked = std::chrono::steady_clock::now();
  const TqelTransactionId id = client.SendRequest();
  askedAlready = true;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  acceptor.join();
  if (refused) {
    // A certificate it cannot trust (or no trusted file): the client never connected, and
    // said why.
    if (client.Connected() || c.fd >= 0) Fail("the client connected to a server it could not verify");
    client.Reset();
    return 0;
  }
  if (c.fd < 0) {
    // The last input's answers redirected the client, which may still be trying the other
    // server (outside a network namespace of our own, for up to its connect time-out):
    // reported, not ended on, so the run goes on.
    std::fprintf(stderr, "==FUZZ NOTE== the client did not connect (SendRequest took %lld ms, connected %d, last exception: %s)\n",
                 static_cast<long long>(took.count()), client.Connected(), client.LastException().c_str());
    client.Reset();
    client.AwaitRedirect(id);
    return 0;
  }

  std::uint64_t sent = client.Received();
  for (const Record& r : Records(data, size, 1, 32)) {
    const std::uint8_t flags = r.flags;
    if (!peer.isolated && std::search(r.bytes.begin(), r.bytes.end(), kAlternateServer, kAlternateServer + 2) != r.bytes.end())
      continue;
    TqelBytes bytes = (flags & 1) == 0 ? WithTransactionId(r.bytes, client.Last()) : TqelBytes(r.bytes.begin(), r.bytes.end());
    if (flags & 2) bytes = client.Signed(bytes);
    if (!c.Write(bytes)) break;  // the client has closed the connection
    sent += bytes.size();
    // The next segment once the client has read this one (or closed the connection).
    WaitUntil([&] { return client.Received() >= sent || !client.Connected(); }, 500);
  }
  c.Close();
  if (!WaitUntil([&] { return !client.Connected(); }, 3000)) Fail("the client kept a connection its server closed");
  client.Reset();
  client.AwaitRedirect(id);
  return 0;
}
