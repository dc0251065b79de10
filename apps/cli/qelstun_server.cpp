// qelstun-server: the STUN server component as a headless program.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "apps/cli/cli_support.h"
#include "apps/cli/users_file.h"
#include "apps/common/log_lines.h"
#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/text.h"
#include "velotrix/stun/qelP2P.h"

using namespace qel;

namespace {

const char* kDescription =
    "qelstun-server - answer STUN Binding requests over UDP, TCP and TLS\n\n"
    "Listens on the given addresses and answers every Binding request with the sender's\n"
    "reflexive address and the attributes its options enable. Prints one line per event on\n"
    "standard output: \"#start server\", \"#listening ADDR:PORT\" for every binding (the port\n"
    "actually bound), \"#exception: MESSAGE\" for every failure, \"#stop server\" on SIGINT or\n"
    "SIGTERM. Exit status: 0 after a signal, 1 when no binding could be opened, 64 on a usage\n"
    "error.\n\n"
    "NAT BEHAVIOUR DISCOVERY\n"
    "--alt-address ADDR[:PORT] gives the server a second address (the port defaults to the\n"
    "--listen port + 1, or an ephemeral one with port 0). It then listens on four sockets,\n"
    "{--listen address, ADDR} x {--listen port, alternate port}, each printed as #listening,\n"
    "names the socket differing in both in OTHER-ADDRESS, and answers CHANGE-REQUEST from\n"
    "the socket asked for. --listen must then name one address of ADDR's family (not the\n"
    "any address). Without it no OTHER-ADDRESS is sent and a request to change is answered\n"
    "420. RESPONSE-PORT is honoured: the answer goes to that port of the sender's address.\n\n"
    "SECURITY\n"
    "Only well-formed STUN requests are answered; anything else is dropped and counted, never\n"
    "printed. --rate-limit N[/BURST] lets each source address send N requests a second (BURST\n"
    "at once, default 2N); the rest are dropped. With --long-term, --nonce-secret-file FILE\n"
    "makes nonces stateless (FILE's bytes, at least 16, are the key; give every instance of a\n"
    "realm the same file and a nonce from one is good at all, across restarts too); without\n"
    "it nonces are kept in memory (at most 100,000). --users is checked at start: a line\n"
    "without a password, or (with --long-term) a file without users, is refused. Refused\n"
    "credentials are printed as \"#exception: ...\" with the peer's address and port and the\n"
    "user name, never a password or the secret; text from the network is escaped (no\n"
    "control characters) in the output and the log file.\n\n"
    "TCP AND TLS\n"
    "--tcp adds a TCP listener on every --listen address (same port); --tls-listen ADDR[:PORT]\n"
    "(default port 5349, repeatable) adds TLS listeners with --tls-cert FILE and --tls-key FILE\n"
    "(PEM; TLS 1.2 or later). Each prints \"#listening tcp ADDR:PORT\" or \"#listening tls\n"
    "ADDR:PORT\" after the UDP lines. A connection carries any number of requests, answered in\n"
    "order; it is closed after --tcp-idle-timeout seconds (default 30, at least 10) without a\n"
    "request, and when --tcp-max-connections (default 10000) are open the one idle the longest\n"
    "is closed for a new one. A TLS handshake must end within 10 seconds.\n";

const char* kFooter =
    "\nEXAMPLES\n"
    "  qelstun-server --listen 127.0.0.1:0\n"
    "      serve on an ephemeral loopback port (printed in #listening)\n"
    "  qelstun-server --listen 0.0.0.0:3478 --listen [::]:3478 --fingerprint\n"
    "  qelstun-server --listen 192.0.2.1:3478 --alt-address 192.0.2.2\n"
    "      behaviour discovery on 192.0.2.1 and 192.0.2.2, ports 3478 and 3479\n"
    "  qelstun-server --long-term --users users.txt --realm example.org\n"
    "      require long-term credentials; users.txt holds lines username:password\n"
    "  qelstun-server --long-term --users users.txt --nonce-secret-file nonce.key --rate-limit 20\n"
    "      stateless nonces shared by every instance given nonce.key; 20 requests/s per source\n"
    "  qelstun-server --listen 0.0.0.0:3478 --tcp --tls-listen 0.0.0.0:5349 --tls-cert cert.pem --tls-key key.pem\n"
    "      UDP and TCP on 3478, TLS on 5349\n";

// "N" or "N/BURST", both positive; BURST 0 when not given (the limiter's default, 2N).
std::pair<std::uint32_t, std::uint32_t> ParseRateLimit(const std::string& text) {
  const auto parse = [&](const std::string& part) -> std::uint32_t {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(part.c_str(), &end, 10);
    if (part.empty() || part[0] == '-' || *end != '\0' || errno != 0 || v == 0 || v > 1000000000ul)
      throw CLI::ValidationError("--rate-limit", "not N[/BURST] with positive numbers: " + text);
    return static_cast<std::uint32_t>(v);
  };
  const auto slash = text.find('/');
  if (slash == std::string::npos) return {parse(text), 0};
  return {parse(text.substr(0, slash)), parse(text.substr(slash + 1))};
}

// The whole file is the key, byte for byte; it is never printed.
TqelBytes ReadSecret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CLI::ValidationError("--nonce-secret-file", "cannot read " + path);
  TqelBytes secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (secret.size() < TqelSTUNStatelessNonces::kMinSecretSize)
    throw CLI::ValidationError("--nonce-secret-file", path + " holds fewer than " +
                                                          std::to_string(TqelSTUNStatelessNonces::kMinSecretSize) +
                                                          " bytes (make one with: head -c 32 /dev/urandom > FILE)");
  return secret;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "qelstun-server"};
  app.footer(kFooter);
  std::vector<std::string> listen;
  bool fingerprint = false, noSoftware = false, noOrigin = false, noSource = false, noOther = false;
  bool auth = false, longTerm = false, version = false;
  std::string realm = "Velotrix", usersFile, alternate, alternateDomain, notify = "nosync", logFile, rateLimit,
              secretFile, threads = "1", altAddress;
  int staleNonce = 600, watchdog = 0, monitorTimeout = 0, tcpIdleTimeout = 30, tcpMaxConnections = 10000;
  bool tcp = false;
  std::vector<std::string> tlsListen;
  std::string tlsCert, tlsKey;
  app.add_option("--listen", listen, "ADDR:PORT to listen on ([ADDR]:PORT for IPv6; port 0: ephemeral); repeatable")
      ->default_str("127.0.0.1:3478");
  app.add_flag("--fingerprint", fingerprint, "end every response with FINGERPRINT");
  app.add_flag("--no-software", noSoftware, "leave SOFTWARE out of responses");
  app.add_flag("--no-response-origin", noOrigin, "leave RESPONSE-ORIGIN out");
  app.add_flag("--no-source-address", noSource, "leave SOURCE-ADDRESS out");
  app.add_flag("--no-other-address", noOther, "leave OTHER-ADDRESS out");
  app.add_flag("--auth", auth, "require authentication (without --long-term every request gets 401)");
  app.add_flag("--long-term", longTerm, "require long-term credentials (realm and nonce)");
  app.add_option("--realm", realm, "realm of the long-term challenges")->capture_default_str();
  app.add_option("--stale-nonce", staleNonce, "nonce lifetime in seconds")->capture_default_str();
  app.add_option("--users", usersFile, "file of username:password lines for the password lookup");
  app.add_option("--nonce-secret-file", secretFile,
                 "with --long-term: stateless nonces keyed by FILE's bytes (at least 16), shared by every instance");
  app.add_option("--rate-limit", rateLimit, "N[/BURST]: at most N requests a second per source address (BURST at once)");
  app.add_option("--alternate", alternate, "answer every request 300 with this ALTERNATE-SERVER ADDR:PORT");
  app.add_option("--alternate-domain", alternateDomain, "ALTERNATE-DOMAIN sent with --alternate");
  app.add_option("--alt-address", altAddress,
                 "ADDR[:PORT]: second address for NAT behaviour discovery (four sockets, CHANGE-REQUEST)");
  app.add_option("--notify", notify,
                 "where events run: nosync (on the worker threads, the fastest), async or sync (the main thread)")
      ->check(CLI::IsMember({"nosync", "async", "sync"}))
      ->capture_default_str();
  app.add_option("--threads", threads, "worker threads, each with its own socket on every address: N or auto (one per core)")
      ->check([](const std::string& v) {
        try {
          if (v == "auto" || (StrToInt(v) >= 1 && StrToInt(v) <= 1024)) return std::string();
        } catch (const EConvertError&) {
        }
        return std::string("N from 1 to 1024, or auto");
      })
      ->capture_default_str();
  app.add_option("--log-file", logFile, "log every datagram sent and received to FILE");
  app.add_option("--watchdog", watchdog, "restart the server when it is not running, checking every SECONDS");
  app.add_option("--monitor-timeout", monitorTimeout,
                 "with --watchdog: probe the server and restart it after SECONDS without an answer");
  app.add_flag("--tcp", tcp, "also listen on TCP on every --listen address");
  app.add_option("--tls-listen", tlsListen, "ADDR[:PORT] to listen on with TLS (default port 5349); repeatable");
  app.add_option("--tls-cert", tlsCert, "PEM certificate (chain) of the TLS listeners");
  app.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert");
  app.add_option("--tcp-idle-timeout", tcpIdleTimeout, "seconds a TCP or TLS connection may stay without a request")
      ->capture_default_str()
      ->check(CLI::Range(10, 86400));
  app.add_option("--tcp-max-connections", tcpMaxConnections, "TCP and TLS connections open at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_flag("--version", version, "print the version and exit");

  std::map<std::string, std::string> users;
  std::vector<cli::Endpoint> tlsEndpoints;
  std::shared_ptr<TlsServerContext> tlsContext;
  std::vector<cli::Endpoint> endpoints;
  std::optional<cli::Endpoint> alt, altEndpoint;
  std::pair<std::uint32_t, std::uint32_t> limit{0, 0};
  TqelBytes secret;
  try {
    app.parse(argc, argv);
    if (version) {
      std::cout << "4.5.0\n";
      return 0;
    }
    if (listen.empty()) listen.push_back("127.0.0.1:3478");
    for (const auto& l : listen) {
      auto e = cli::ParseEndpoint(l, std::nullopt);
      if (!e) throw CLI::ValidationError("--listen", "not ADDR:PORT: " + l);
      endpoints.push_back(*e);
    }
    if (!alternate.empty()) {
      alt = cli::ParseEndpoint(alternate, std::nullopt);
      if (!alt) throw CLI::ValidationError("--alternate", "not ADDR:PORT: " + alternate);
    }
    if (!altAddress.empty()) {
      altEndpoint = cli::ParseEndpoint(altAddress, 0);
      if (!altEndpoint) throw CLI::ValidationError("--alt-address", "not ADDR[:PORT]: " + altAddress);
      if (endpoints.size() != 1)
        throw CLI::ValidationError("--alt-address", "needs exactly one --listen (the primary address)");
      if (endpoints.front().ipv6 != altEndpoint->ipv6)
        throw CLI::ValidationError("--alt-address", "needs an address of the --listen address's family");
      if (altEndpoint->port != 0 && altEndpoint->port == endpoints.front().port)
        throw CLI::ValidationError("--alt-address", "needs a port other than the --listen port");
    }
    if (longTerm && usersFile.empty()) throw CLI::ValidationError("--long-term", "needs --users FILE");
    if (!usersFile.empty()) {
      try {
        users = cli::ReadUsersFile(usersFile, longTerm);
      } catch (const cli::UsersFileError& e) {
        throw CLI::ValidationError("--users", e.what());
      }
    }
    if (!secretFile.empty()) {
      if (!longTerm) throw CLI::ValidationError("--nonce-secret-file", "needs --long-term");
      secret = ReadSecret(secretFile);
    }
    if (!rateLimit.empty()) limit = ParseRateLimit(rateLimit);
    for (const auto& l : tlsListen) {
      auto e = cli::ParseEndpoint(l, 5349);
      if (!e) throw CLI::ValidationError("--tls-listen", "not ADDR[:PORT]: " + l);
      tlsEndpoints.push_back(*e);
    }
    if (!tlsEndpoints.empty() && (tlsCert.empty() || tlsKey.empty()))
      throw CLI::ValidationError("--tls-listen", "needs --tls-cert FILE and --tls-key FILE");
    if (tlsEndpoints.empty() && (!tlsCert.empty() || !tlsKey.empty()))
      throw CLI::ValidationError("--tls-cert", "needs --tls-listen ADDR[:PORT]");
    if (!tlsEndpoints.empty()) {
      try {
        tlsContext = TlsServerContext::FromFiles(tlsCert, tlsKey);
      } catch (const ETlsError& e) {
        throw CLI::ValidationError("--tls-cert", e.what());
      }
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "qelstun-server: " << e.what() << "\n(see qelstun-server --help)\n";
    return cli::kExitUsage;
  }

  cli::SignalWatcher signals([](int) { app::ApplicationLoop::Terminate(); });

  TqelSTUNServer server;
  server.SetNotifyEvents(cli::ParseNotify(notify));
  server.SetThreads(threads == "auto" ? 0 : StrToInt(threads));
  auto& o = server.STUNOptions();
  o.SetFingerprint(fingerprint);
  o.SetSoftware(!noSoftware);
  o.BindingAttributes().SetResponseOrigin(!noOrigin);
  o.BindingAttributes().SetSourceAddress(!noSource);
  o.BindingAttributes().SetOtherAddress(!noOther);
  o.Authentication().SetEnabled(auth || longTerm);
  o.Authentication().LongTermCredentials().SetEnabled(longTerm);
  o.Authentication().LongTermCredentials().SetRealm(realm);
  o.Authentication().LongTermCredentials().SetStaleNonce(staleNonce);
  if (!secret.empty()) server.SetNonceSecret(secret);
  std::fill(secret.begin(), secret.end(), 0);
  server.RateLimiter().SetLimit(limit.first, limit.second);
  if (alt) {
    auto& a = o.BindingAttributes().AlternateServer();
    a.SetEnabled(true);
    a.SetIPAddress(alt->host);
    a.SetPort(static_cast<std::uint16_t>(alt->port));
    a.SetFamily(alt->ipv6 ? ipV6 : ipV4);
    a.SetDomain(alternateDomain);
  } else if (!alternateDomain.empty()) {
    o.BindingAttributes().AlternateServer().SetDomain(alternateDomain);
  }
  if (altEndpoint) {
    o.AlternateAddress().SetIPAddress(altEndpoint->host);
    o.AlternateAddress().SetPort(static_cast<std::uint16_t>(altEndpoint->port));
  }
  if (!logFile.empty()) {
    TqelSTUNLogFile log;
    log.SetEnabled(true);
    log.SetFileName(logFile);
    server.SetLogFile(log);
  }
  if (watchdog > 0) {
    server.UDPServer().WatchDog().SetEnabled(true);
    server.UDPServer().WatchDog().SetInterval(watchdog);
    if (monitorTimeout > 0) {
      server.UDPServer().WatchDog().Monitor().SetEnabled(true);
      server.UDPServer().WatchDog().Monitor().SetTimeOut(monitorTimeout);
    }
  }
  for (const auto& e : endpoints) {
    auto& b = server.Bindings().Add();
    b.IP = e.host;
    b.Port = static_cast<std::uint16_t>(e.port);
    b.IPVersion = e.ipv6 ? Id_IPv6 : Id_IPv4;
    b.TCP = tcp;
  }
  for (const auto& e : tlsEndpoints) {
    auto& b = server.UDPServer().StreamBindings().Add();
    b.IP = e.host;
    b.Port = static_cast<std::uint16_t>(e.port);
    b.IPVersion = e.ipv6 ? Id_IPv6 : Id_IPv4;
    b.TLS = true;
  }
  if (tlsContext) server.UDPServer().SetTlsContext(tlsContext);
  StreamLimits streamLimits;
  streamLimits.IdleTimeoutMs = tcpIdleTimeout * 1000;
  streamLimits.MaxConnections = static_cast<std::size_t>(tcpMaxConnections);
  server.UDPServer().SetStreamLimits(streamLimits);
  server.SetPort(endpoints.front().port);
  server.SetHost(endpoints.front().host);
  // The password lookup: never logged or shown.
  server.SetOnSTUNRequestAuthorization([&users](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& user,
                                                const std::string&, std::string& password) {
    if (auto it = users.find(user); it != users.end()) password = it->second;
  });
  server.SetOnSTUNException([](TqelSTUN_Component*, const Exception& e) { cli::Line(apps::ExceptionLine(e)); });

  // Every activation says so, the watchdog's restarts included.
  server.UDPServer().SetOnStartup([](TqelUDPServer_Base*) { cli::Line("#start server"); });
  server.SetActive(true);
  if (!server.Active()) {
    cli::Line("#exception: " + server.LastStartError());
    return 1;
  }
  // The watchdog's probe goes to Port: make it the port actually bound (an ephemeral
  // --listen port would otherwise send every probe to port 0 and restart a healthy server).
  server.SetPort(server.Bindings().Items(0).Port);
  for (std::size_t i = 0; i < server.Bindings().Count(); ++i) {
    const auto& b = server.Bindings().Items(i);
    cli::Line("#listening " + cli::Endpoint{b.IP, b.Port, b.IPVersion == Id_IPv6}.Text());
  }
  for (const auto& l : server.UDPServer().StreamListeners())
    cli::Line(std::string(l.TLS ? "#listening tls " : "#listening tcp ") +
              cli::Endpoint{l.IP, l.Port, l.IPVersion == Id_IPv6}.Text());
  app::ApplicationLoop::Run();
  cli::Line("#stop server");
  server.SetActive(false);
  return 0;
}
