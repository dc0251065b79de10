// qelstun-server: the STUN server component as a headless program.
#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "apps/cli/cli_support.h"
#include "apps/cli/command_line.h"
#include "apps/cli/metrics.h"
#include "apps/cli/service_notify.h"
#include "apps/cli/users_file.h"
#include "apps/cli/traffic_log.h"
#include "apps/common/log_lines.h"
#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/socket.h"
#include "velotrix/platform/text.h"
#include "velotrix/stun/qelP2P.h"

using namespace qel;

namespace {

const char* kDescription =
    "qelstun-server - answer STUN Binding requests over UDP, TCP and TLS\n\n"
    "Listens on the given addresses and answers every Binding request with the sender's\n"
    "reflexive address and the attributes its options enable. Prints one line per event on\n"
    "standard output: \"#start server\", \"#listening ADDR:PORT\" for every binding (the\n"
    "address and port actually bound; IPv6 as [ADDR]:PORT), \"#exception: MESSAGE\" for every\n"
    "failure, \"#reload users: N\" after SIGHUP, \"#stop server\" on SIGINT or SIGTERM.\n"
    "SIGHUP reads the --config file, the users file, the nonce secret file and the TLS\n"
    "certificate again and applies them and the rate limit without dropping a request (a\n"
    "file that cannot be read keeps what is in force), and opens --log-file and --pcap again\n"
    "at their paths (for log rotation; a new capture file starts with its own header).\n"
    "--check runs every check a start runs (options, addresses, files, certificate) without\n"
    "binding and prints one line saying what would start.\n"
    "Under systemd (Type=notify) it reports ready once every binding is open and keeps its\n"
    "watchdog fed. Exit status: 0 after a signal, 1 when no binding could be opened, 64 on a\n"
    "usage error.\n\n"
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
    "without a password, or (with --long-term or --short-term) a file without users, is\n"
    "refused. In a users file a user name holding ':' writes it \\: (and '\\' as \\\\); the\n"
    "password is the rest of the line as it stands. Refused\n"
    "credentials are printed as \"#exception: ...\" with the peer's address and port and the\n"
    "user name, never a password or the secret; text from the network is escaped (no\n"
    "control characters) in the output and the log file. SIGHUP also applies a changed\n"
    "--rate-limit and reads the nonce secret file again.\n\n"
    "TCP AND TLS\n"
    "--tcp adds a TCP listener on every --listen address (same port); --tls-listen ADDR[:PORT]\n"
    "(default port 5349, repeatable) adds TLS listeners with --tls-cert FILE and --tls-key FILE\n"
    "(PEM; TLS 1.2 or later; SIGHUP reads them again). Each prints \"#listening tcp ADDR:PORT\"\n"
    "or \"#listening tls ADDR:PORT\" after the UDP lines. A connection carries any number of\n"
    "requests, answered in order; it is closed after --tcp-idle-timeout seconds (default 30, at\n"
    "least 10) without a request, and when --tcp-max-connections (default 10000) are open the\n"
    "one idle the longest is closed for a new one. A TLS handshake must end within 10 seconds.\n\n"
    "CREDENTIALS\n"
    "Without --long-term or --short-term no credentials are required: a request carrying\n"
    "integrity for a user the server does not know is answered as any other. --short-term\n"
    "requires what an ICE connectivity check carries: USERNAME (such as \"ufragA:ufragB\") and\n"
    "MESSAGE-INTEGRITY or MESSAGE-INTEGRITY-SHA256 keyed with that user's password, no realm\n"
    "or nonce; a request without them is answered 401, one with integrity but no USERNAME\n"
    "400, and the success carries MESSAGE-INTEGRITY under the same key and FINGERPRINT.\n"
    "Every answer to a request that carried FINGERPRINT carries one. Requests of a method\n"
    "other than Binding are dropped unanswered and counted.";

const char* kFooter =
    "\nExamples:\n"
    "  qelstun-server --listen 127.0.0.1:0\n"
    "      serve on an ephemeral loopback port (printed in #listening)\n"
    "  qelstun-server --listen 0.0.0.0:3478 --listen [::]:3478 --fingerprint\n"
    "      every IPv4 and IPv6 address, responses ending with FINGERPRINT\n"
    "  qelstun-server --listen 192.0.2.1:3478 --alt-address 192.0.2.2\n"
    "      behaviour discovery on 192.0.2.1 and 192.0.2.2, ports 3478 and 3479\n"
    "  qelstun-server --long-term --users users.txt --realm example.org\n"
    "      require long-term credentials; users.txt holds lines username:password\n"
    "  qelstun-server --short-term --users ice-users.txt\n"
    "      answer ICE connectivity checks; lines such as ufragA\\:ufragB:password\n"
    "  qelstun-server --long-term --users users.txt --nonce-secret-file nonce.key --rate-limit 20\n"
    "      stateless nonces shared by every instance given nonce.key; 20 requests/s per source\n"
    "  qelstun-server --config /etc/qelstun/qelstun-server.toml\n"
    "      the same options from a TOML file: listen = [\"0.0.0.0:3478\"], fingerprint = true\n"
    "  qelstun-server --config /etc/qelstun/qelstun-server.toml --check\n"
    "      check the file and everything it names; print what would start\n"
    "  qelstun-server --listen 0.0.0.0:3478 --tcp --tls-listen 0.0.0.0:5349 --tls-cert cert.pem --tls-key key.pem\n"
    "      UDP and TCP on 3478, TLS on 5349\n";

struct ServerSettings {
  std::vector<std::string> listen;
  bool fingerprint = false, noSoftware = false, noOrigin = false, noSource = false, noOther = false;
  bool auth = false, longTerm = false, shortTerm = false, version = false, check = false, logHex = false;
  std::string realm = "Velotrix", usersFile, alternate, alternateDomain, notify = "nosync", logFile, pcapFile,
              rateLimit, secretFile, metrics, threads = "1", altAddress;
  int staleNonce = 600, watchdog = 0, monitorTimeout = 0, tcpIdleTimeout = 30, tcpMaxConnections = 10000;
  bool tcp = false;
  std::vector<std::string> tlsListen;
  std::string tlsCert, tlsKey;
};

void AddOptions(CLI::App& app, ServerSettings& s) {
  cli::AddConfigOption(app);
  app.add_option("--listen", s.listen, "ADDR:PORT to listen on ([ADDR]:PORT for IPv6; port 0: ephemeral); repeatable")
      ->default_str("127.0.0.1:3478");
  app.add_flag("--fingerprint", s.fingerprint, "end every response with FINGERPRINT");
  app.add_flag("--no-software", s.noSoftware, "leave SOFTWARE out of responses");
  app.add_flag("--no-response-origin", s.noOrigin, "leave RESPONSE-ORIGIN out");
  app.add_flag("--no-source-address", s.noSource, "leave SOURCE-ADDRESS out");
  app.add_flag("--no-other-address", s.noOther, "leave OTHER-ADDRESS out");
  app.add_flag("--auth", s.auth, "require authentication (needs --long-term or --short-term)");
  app.add_flag("--long-term", s.longTerm, "require long-term credentials (realm and nonce; needs --users)");
  app.add_flag("--short-term", s.shortTerm,
               "require short-term credentials as ICE checks carry them (USERNAME and integrity keyed with the "
               "user's password, no realm or nonce; needs --users)");
  app.add_option("--realm", s.realm, "realm of the long-term challenges")->capture_default_str();
  app.add_option("--stale-nonce", s.staleNonce, "nonce lifetime in seconds")->capture_default_str();
  app.add_option("--users", s.usersFile,
                 "file of username:password lines for the password lookup (\\: is a ':' in a name; SIGHUP reloads it)");
  app.add_option("--nonce-secret-file", s.secretFile,
                 "with --long-term: stateless nonces keyed by FILE's bytes (at least 16), shared by every instance "
                 "(SIGHUP reads it again)");
  app.add_option("--rate-limit", s.rateLimit,
                 "N[/BURST]: at most N requests a second per source address (BURST at once; SIGHUP applies a change)");
  app.add_option("--alternate", s.alternate, "answer every request 300 with this ALTERNATE-SERVER ADDR:PORT");
  app.add_option("--alternate-domain", s.alternateDomain, "ALTERNATE-DOMAIN sent with --alternate");
  app.add_option("--alt-address", s.altAddress,
                 "ADDR[:PORT]: second address for NAT behaviour discovery (four sockets, CHANGE-REQUEST)");
  app.add_option("--notify", s.notify,
                 "where events run: nosync (on the worker threads, the fastest), async or sync (the main thread)")
      ->check(CLI::IsMember({"nosync", "async", "sync"}))
      ->capture_default_str();
  app.add_option("--threads", s.threads,
                 "worker threads, each with its own socket on every address: N or auto (one per core)")
      ->check([](const std::string& v) {
        try {
          if (v == "auto" || (StrToInt(v) >= 1 && StrToInt(v) <= 1024)) return std::string();
        } catch (const EConvertError&) {
        }
        return std::string("N from 1 to 1024, or auto");
      })
      ->capture_default_str();
  cli::AddTrafficOptions(app, s.logFile, s.logHex, s.pcapFile);
  app.add_option("--metrics", s.metrics,
                 "serve Prometheus metrics at http://ADDR:PORT/metrics (an IPv4 address; port 0: any free port)");
  app.add_option("--watchdog", s.watchdog, "restart the server when it is not running, checking every SECONDS");
  app.add_option("--monitor-timeout", s.monitorTimeout,
                 "with --watchdog: probe the server and restart it after SECONDS without an answer");
  app.add_flag("--tcp", s.tcp, "also listen on TCP on every --listen address");
  app.add_option("--tls-listen", s.tlsListen, "ADDR[:PORT] to listen on with TLS (default port 5349); repeatable");
  app.add_option("--tls-cert", s.tlsCert, "PEM certificate (chain) of the TLS listeners (SIGHUP reads it again)");
  app.add_option("--tls-key", s.tlsKey, "PEM private key of --tls-cert");
  app.add_option("--tcp-idle-timeout", s.tcpIdleTimeout, "seconds a TCP or TLS connection may stay without a request")
      ->capture_default_str()
      ->check(CLI::Range(10, 86400));
  app.add_option("--tcp-max-connections", s.tcpMaxConnections, "TCP and TLS connections open at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_flag("--check", s.check,
               "run every check a start runs (options, --config file, users, secret, certificate) without "
               "binding; print what would start and exit (0: valid)");
  app.add_flag("--version", s.version, "print the version and exit");
}

// Options that cannot work together; each refusal says why and what to do instead.
void CheckCombinations(const ServerSettings& s) {
  if (s.auth && !s.longTerm && !s.shortTerm)
    throw cli::UsageError("--auth without --long-term or --short-term would refuse every request with 401",
                          "add --long-term (or --short-term) --users FILE to admit the users in FILE");
  if (s.longTerm && s.shortTerm)
    throw cli::UsageError("--long-term and --short-term are two ways to require credentials", "choose one");
  if ((s.longTerm || s.shortTerm) && s.usersFile.empty())
    throw cli::UsageError(std::string(s.longTerm ? "--long-term" : "--short-term") + " without --users admits nobody",
                          "add --users FILE (lines username:password)");
  if (!s.alternateDomain.empty() && s.alternate.empty())
    throw cli::UsageError("--alternate-domain is sent only with --alternate", "add --alternate ADDR:PORT");
  if (!s.secretFile.empty() && !s.longTerm)
    throw cli::UsageError("--nonce-secret-file makes the nonces of --long-term", "add --long-term, or drop the file");
  if (s.logHex && s.logFile.empty())
    throw cli::UsageError("--log-hex adds to the --log-file entries", "add --log-file FILE");
  if (s.monitorTimeout > 0 && s.watchdog <= 0)
    throw cli::UsageError("--monitor-timeout works only with --watchdog", "add --watchdog SECONDS");
}

using Users = std::map<std::string, std::string>;

// 0.0.0.0 or ::, in any spelling.
bool IsAnyAddress(const std::string& ip) {
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, ip.c_str(), bytes.data()) != 1 && inet_pton(AF_INET6, ip.c_str(), bytes.data()) != 1) return false;
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A file a start would open for writing (created when missing): it, or its folder, must be
// writable by this user.
void CheckWritable(const std::string& option, const std::string& path) {
  if (path.empty()) return;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(path.c_str(), W_OK) == 0 || (errno == ENOENT && ::access(folder.c_str(), W_OK | X_OK) == 0)) return;
  throw cli::UsageError(option + " " + path + ": cannot be written (" + std::strerror(errno) + ")",
                        "give a file this user may write");
}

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

// What a start or a reload reads besides the options: the users, the rate limit, the
// nonce secret (wiped by its user once handed to the server).
struct ServerInputs {
  std::optional<cli::Endpoint> altAddress;  // --alt-address, parsed
  Users users;
  std::pair<std::uint32_t, std::uint32_t> limit{0, 0};
  TqelBytes secret;
  std::vector<cli::Endpoint> tlsEndpoints;          // --tls-listen, parsed
  std::shared_ptr<TlsServerContext> tlsContext;     // --tls-cert and --tls-key, loaded
};

// The users in force. A reload swaps the whole set at once; a lookup running meanwhile
// finishes with the set it started with.
class UserTable {
 public:
  void Replace(Users users) {
    auto next = std::make_shared<const Users>(std::move(users));
    std::lock_guard lock(FMutex);
    FUsers = std::move(next);
  }
  std::string Password(const std::string& user) const {
    std::shared_ptr<const Users> users;
    {
      std::lock_guard lock(FMutex);
      users = FUsers;
    }
    const auto it = users->find(user);
    return it == users->end() ? std::string() : it->second;
  }

 private:
  mutable std::mutex FMutex;
  std::shared_ptr<const Users> FUsers = std::make_shared<const Users>();
};

// What the program counts itself: its reloads and the users in force. The rest of the
// metrics are the server's own counters.
struct ProgramCounts {
  std::atomic<std::uint64_t> exceptions{0};
  std::atomic<std::uint64_t> reloads{0}, failedReloads{0};
  std::atomic<std::size_t> users{0};
};

// One scrape: the server's counters, read as they are at this moment, and the program's.
void ExposeMetrics(cli::MetricsScrape& m, TqelSTUNServer& server, const ProgramCounts& counts,
                   const cli::TrafficRecorder* recorder) {
  m.Gauge("qelstun_build_info", "the server's version (the value is always 1)", 1, {{"version", server.Version()}});
  const auto& c = server.Counters();
  const auto value = [](const std::atomic<std::uint64_t>& v) { return static_cast<double>(v.load()); };
  m.Counter("qelstun_requests_total", "well-formed STUN requests taken in (after the rate limiter)", value(c.Requests));
  const std::string responses = "STUN responses sent, by class and error code";
  m.Counter("qelstun_responses_total", responses, value(c.SuccessResponses), {{"class", "success"}, {"code", ""}});
  const std::pair<const char*, const std::atomic<std::uint64_t>*> codes[] = {
      {"300", &c.Errors300}, {"400", &c.Errors400}, {"401", &c.Errors401},
      {"420", &c.Errors420}, {"438", &c.Errors438}, {"other", &c.ErrorsOther}};
  for (const auto& [code, count] : codes) m.Counter("qelstun_responses_total", responses, value(*count), {{"class", "error"}, {"code", code}});
  const std::string dropped = "datagrams dropped unanswered, by reason";
  m.Counter("qelstun_dropped_total", dropped, value(c.NonStunDrops), {{"reason", "not_stun"}});
  m.Counter("qelstun_dropped_total", dropped, value(c.RateLimitedDrops), {{"reason", "rate_limited"}});
  m.Counter("qelstun_dropped_total", dropped, value(c.UnservedMethodDrops), {{"reason", "unserved_method"}});
  // The transport's own counts: everything the sockets moved, STUN or not.
  const UdpServerCounters t = server.TransportCounters();
  const auto count = [](std::uint64_t v) { return static_cast<double>(v); };
  m.Counter("qelstun_dropped_total", dropped, count(t.TruncatedDrops), {{"reason", "truncated"}});
  const std::string datagrams = "UDP datagrams received and sent, by direction";
  m.Counter("qelstun_datagrams_total", datagrams, count(t.DatagramsIn), {{"direction", "in"}});
  m.Counter("qelstun_datagrams_total", datagrams, count(t.DatagramsOut), {{"direction", "out"}});
  const std::string bytes = "UDP payload bytes received and sent, by direction";
  m.Counter("qelstun_bytes_total", bytes, count(t.BytesIn), {{"direction", "in"}});
  m.Counter("qelstun_bytes_total", bytes, count(t.BytesOut), {{"direction", "out"}});
  const std::string errors = "socket receive and send failures";
  m.Counter("qelstun_socket_errors_total", errors, count(t.ReceiveErrors), {{"operation", "receive"}});
  m.Counter("qelstun_socket_errors_total", errors, count(t.SendErrors), {{"operation", "send"}});
  m.Counter("qelstun_worker_loops_total", "rounds of the workers' readiness loops (their wake-ups)", count(t.Loops));
  m.Counter("qelstun_auth_failures_total", "credentials refused (wrong key, unknown user or realm)",
            value(c.AuthFailures));
  m.Gauge("qelstun_nonces_live", "nonces held in the nonce store (0 with stateless nonces)",
          static_cast<double>(server.NoncesLive()));
  m.Counter("qelstun_exceptions_total", "failures reported by the server (each also an #exception line)",
            value(counts.exceptions));
  m.Counter("qelstun_reloads_total", "SIGHUP reloads, by result", value(counts.reloads), {{"result", "ok"}});
  m.Counter("qelstun_reloads_total", "SIGHUP reloads, by result", value(counts.failedReloads), {{"result", "failed"}});
  m.Gauge("qelstun_users", "users in force for long-term or short-term credentials", static_cast<double>(counts.users.load()));
  if (recorder) {
    const std::string failures = "writes to --log-file and --pcap that failed (the first is reported)";
    m.Counter("qelstun_record_write_failures_total", failures, count(recorder->LogWriteFailures()), {{"file", "log"}});
    m.Counter("qelstun_record_write_failures_total", failures, count(recorder->PcapWriteFailures()), {{"file", "pcap"}});
  }
}

// --check's one line: what a start with these settings would open and require.
std::string CheckLine(const ServerSettings& s, const std::vector<cli::Endpoint>& endpoints, const ServerInputs& inputs) {
  std::string line = "#check: valid; would listen on";
  for (const auto& e : endpoints) {
    line += " udp " + cli::AddressText(e.host, e.port);
    if (s.tcp) line += " tcp " + cli::AddressText(e.host, e.port);
  }
  for (const auto& e : inputs.tlsEndpoints) line += " tls " + cli::AddressText(e.host, e.port);
  if (inputs.altAddress) line += " with the alternate address " + inputs.altAddress->host + " (four sockets)";
  if (s.longTerm) {
    line += "; long-term credentials for " + std::to_string(inputs.users.size()) + " users in realm \"" +
            EscapeText(s.realm) + "\"";
    if (!inputs.secret.empty()) line += " with stateless nonces";
  } else if (s.shortTerm) {
    line += "; short-term credentials for " + std::to_string(inputs.users.size()) + " users";
  } else {
    line += "; no credentials";
  }
  if (inputs.limit.first != 0) line += "; rate limit " + s.rateLimit + " per source";
  if (!s.alternate.empty()) line += "; every request redirected to " + s.alternate;
  if (!s.metrics.empty()) line += "; metrics at http://" + s.metrics + "/metrics";
  if (!s.logFile.empty()) line += "; log " + s.logFile;
  if (!s.pcapFile.empty()) line += "; capture " + s.pcapFile;
  return line;
}

// Parses argv (and the --config file it names) into s and reads the users file.
std::optional<int> Parse(int argc, char** argv, ServerSettings& s, std::vector<cli::Endpoint>& endpoints,
                         std::optional<cli::Endpoint>& alt, ServerInputs& inputs, std::ostream& err = std::cerr) {
  CLI::App app{kDescription, "qelstun-server"};
  app.footer(kFooter);
  AddOptions(app, s);
  return cli::ParseCommandLine(app, argc, argv, [&] {
    if (s.version) return;
    CheckCombinations(s);
    if (s.listen.empty()) s.listen.push_back("127.0.0.1:3478");
    for (const auto& l : s.listen) {
      auto e = cli::ParseEndpoint(l, std::nullopt);
      if (!e)
        throw cli::UsageError("--listen: not ADDR:PORT: " + l,
                              std::count(l.begin(), l.end(), ':') > 1 ? "an IPv6 address is written [ADDR]:PORT"
                                                                      : "give the port too, for example " +
                                                                            l.substr(0, l.find(':')) + ":3478 (0: any free port)");
      // A host name is bound (and so shown) as the address it resolves to.
      try {
        e->host = ResolveAddress(e->host, 0, e->ipv6 ? Id_IPv6 : Id_IPv4).IP();
      } catch (const Exception& x) {
        throw cli::UsageError("--listen " + l + ": " + x.Message(), "");
      }
      endpoints.push_back(*e);
    }
    if (!s.metrics.empty()) {
      const auto m = cli::ParseEndpoint(s.metrics, std::nullopt);
      if (!m) throw cli::UsageError("--metrics: not ADDR:PORT: " + s.metrics, "for example --metrics 127.0.0.1:9478");
      cli::MetricsEndpoint::CheckAddress(*m);
    }
    if (!s.alternate.empty()) {
      alt = cli::ParseEndpoint(s.alternate, std::nullopt);
      if (!alt) throw cli::UsageError("--alternate: not ADDR:PORT: " + s.alternate, "");
    }
    if (!s.altAddress.empty()) {
      auto& a = inputs.altAddress;
      a = cli::ParseEndpoint(s.altAddress, 0);
      if (!a) throw cli::UsageError("--alt-address: not ADDR[:PORT]: " + s.altAddress, "");
      if (endpoints.size() != 1)
        throw cli::UsageError("--alt-address needs exactly one --listen (the primary address)", "");
      if (endpoints.front().ipv6 != a->ipv6)
        throw cli::UsageError("--alt-address needs an address of the --listen address's family", "");
      if (a->port != 0 && a->port == endpoints.front().port)
        throw cli::UsageError("--alt-address needs a port other than the --listen port", "");
      if (IsAnyAddress(endpoints.front().host))
        throw cli::UsageError("--alt-address needs --listen to name one address of this host, not the any address " +
                                  endpoints.front().host,
                              "give the primary address, for example --listen 192.0.2.1:3478 --alt-address 192.0.2.2");
    }
    if (!s.usersFile.empty()) {
      try {
        inputs.users = cli::ReadUsersFile(s.usersFile, s.longTerm || s.shortTerm);
      } catch (const cli::UsersFileError& e) {
        throw cli::UsageError(e.what(), "");
      }
    }
    if (!s.secretFile.empty()) inputs.secret = ReadSecret(s.secretFile);
    if (!s.rateLimit.empty()) inputs.limit = ParseRateLimit(s.rateLimit);
    for (const auto& l : s.tlsListen) {
      auto e = cli::ParseEndpoint(l, 5349);
      if (!e) throw cli::UsageError("--tls-listen: not ADDR[:PORT]: " + l, "an IPv6 address is written [ADDR]:PORT");
      inputs.tlsEndpoints.push_back(*e);
    }
    if (!inputs.tlsEndpoints.empty() && (s.tlsCert.empty() || s.tlsKey.empty()))
      throw cli::UsageError("--tls-listen needs a certificate", "add --tls-cert FILE and --tls-key FILE");
    if (inputs.tlsEndpoints.empty() && (!s.tlsCert.empty() || !s.tlsKey.empty()))
      throw cli::UsageError("--tls-cert and --tls-key are used only by TLS listeners", "add --tls-listen ADDR[:PORT]");
    if (!inputs.tlsEndpoints.empty()) {
      try {
        inputs.tlsContext = TlsServerContext::FromFiles(s.tlsCert, s.tlsKey);
      } catch (const ETlsError& e) {
        throw cli::UsageError(std::string("--tls-cert: ") + e.what(), "");
      }
    }
  }, err);
}

}  // namespace

int main(int argc, char** argv) {
  ServerSettings settings;
  std::vector<cli::Endpoint> endpoints;
  std::optional<cli::Endpoint> alt;
  ServerInputs inputs;
  if (auto rc = Parse(argc, argv, settings, endpoints, alt, inputs)) return *rc;
  if (settings.version) {
    std::cout << "4.5.0\n";
    return 0;
  }
  if (settings.check) {
    try {
      CheckWritable("--log-file", settings.logFile);
      CheckWritable("--pcap", settings.pcapFile);
    } catch (const cli::UsageError& e) {
      return cli::ReportUsage(std::cerr, "qelstun-server", e.what(), e.Hint());
    }
    cli::Line(CheckLine(settings, endpoints, inputs));
    std::fill(inputs.secret.begin(), inputs.secret.end(), 0);
    return 0;
  }
  ProgramCounts counts;
  counts.users = inputs.users.size();
  UserTable users;
  users.Replace(std::move(inputs.users));

  cli::ServiceNotifier service;
  // SIGHUP's work, set once the server exists; runs on the main thread.
  std::function<void()> reload;
  cli::SignalWatcher signals(
      [&reload](int sig) {
        if (sig == SIGHUP) {
          app::Post([&reload] {
            if (reload) reload();
          });
        } else {
          app::ApplicationLoop::Terminate();
        }
      },
      {SIGINT, SIGTERM, SIGHUP});

  // Opened before the server exists, so it outlives every datagram the server records.
  std::optional<cli::TrafficRecorder> recorder;
  if (auto rc = cli::OpenTrafficRecorder(recorder, "qelstun-server", settings.logFile, settings.logHex, settings.pcapFile)) return *rc;
  TqelSTUNServer server;
  server.SetNotifyEvents(cli::ParseNotify(settings.notify));
  server.SetThreads(settings.threads == "auto" ? 0 : StrToInt(settings.threads));
  auto& o = server.STUNOptions();
  o.SetFingerprint(settings.fingerprint);
  o.SetSoftware(!settings.noSoftware);
  o.BindingAttributes().SetResponseOrigin(!settings.noOrigin);
  o.BindingAttributes().SetSourceAddress(!settings.noSource);
  o.BindingAttributes().SetOtherAddress(!settings.noOther);
  o.Authentication().SetEnabled(settings.auth || settings.longTerm || settings.shortTerm);
  o.Authentication().LongTermCredentials().SetEnabled(settings.longTerm);
  o.Authentication().ShortTermCredentials().SetEnabled(settings.shortTerm);
  o.Authentication().LongTermCredentials().SetRealm(settings.realm);
  o.Authentication().LongTermCredentials().SetStaleNonce(settings.staleNonce);
  if (!inputs.secret.empty()) server.SetNonceSecret(inputs.secret);
  std::fill(inputs.secret.begin(), inputs.secret.end(), 0);
  server.RateLimiter().SetLimit(inputs.limit.first, inputs.limit.second);
  if (alt) {
    auto& a = o.BindingAttributes().AlternateServer();
    a.SetEnabled(true);
    a.SetIPAddress(alt->host);
    a.SetPort(static_cast<std::uint16_t>(alt->port));
    a.SetFamily(alt->ipv6 ? ipV6 : ipV4);
    a.SetDomain(settings.alternateDomain);
  }
  if (inputs.altAddress) {
    o.AlternateAddress().SetIPAddress(inputs.altAddress->host);
    o.AlternateAddress().SetPort(static_cast<std::uint16_t>(inputs.altAddress->port));
  }
  recorder->Attach(server, [&counts](const std::string& report) {
    ++counts.exceptions;
    cli::Line("#exception: " + EscapeText(report));
  });
  if (settings.watchdog > 0) {
    server.UDPServer().WatchDog().SetEnabled(true);
    server.UDPServer().WatchDog().SetInterval(settings.watchdog);
    if (settings.monitorTimeout > 0) {
      server.UDPServer().WatchDog().Monitor().SetEnabled(true);
      server.UDPServer().WatchDog().Monitor().SetTimeOut(settings.monitorTimeout);
    }
  }
  for (const auto& e : endpoints) {
    auto& b = server.Bindings().Add();
    b.IP = e.host;
    b.Port = static_cast<std::uint16_t>(e.port);
    b.IPVersion = e.ipv6 ? Id_IPv6 : Id_IPv4;
    b.TCP = settings.tcp;
  }
  for (const auto& e : inputs.tlsEndpoints) {
    auto& b = server.UDPServer().StreamBindings().Add();
    b.IP = e.host;
    b.Port = static_cast<std::uint16_t>(e.port);
    b.IPVersion = e.ipv6 ? Id_IPv6 : Id_IPv4;
    b.TLS = true;
  }
  if (inputs.tlsContext) server.UDPServer().SetTlsContext(inputs.tlsContext);
  StreamLimits streamLimits;
  streamLimits.IdleTimeoutMs = settings.tcpIdleTimeout * 1000;
  streamLimits.MaxConnections = static_cast<std::size_t>(settings.tcpMaxConnections);
  server.UDPServer().SetStreamLimits(streamLimits);
  server.SetPort(endpoints.front().port);
  server.SetHost(endpoints.front().host);
  // The password lookup: never logged or shown.
  server.SetOnSTUNRequestAuthorization([&users](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& user,
                                                const std::string&, std::string& password) {
    password = users.Password(user);
  });
  server.SetOnSTUNException([&counts](TqelSTUN_Component*, const Exception& e) {
    ++counts.exceptions;
    cli::Line(apps::ExceptionLine(e));
  });
  // Made after the server, so its HTTP thread is joined before the server goes.
  std::unique_ptr<cli::MetricsEndpoint> metrics;
  if (!settings.metrics.empty()) {
    try {
      metrics = std::make_unique<cli::MetricsEndpoint>(
          *cli::ParseEndpoint(settings.metrics, std::nullopt),
          [&server, &counts, &recorder](cli::MetricsScrape& m) {
            ExposeMetrics(m, server, counts, recorder ? &*recorder : nullptr);
          });
    } catch (const cli::UsageError& e) {
      return cli::ReportUsage(std::cerr, "qelstun-server", e.what(), e.Hint());
    }
  }

  // SIGHUP: read the users file, the rate limit and the nonce secret again (their paths and
  // values may come from a changed --config file). The listeners keep answering with what
  // is in force until each swap; a reload that fails changes nothing.
  reload = [&] {
    service.Reloading();
    ServerSettings next;
    std::vector<cli::Endpoint> unusedEndpoints;
    std::optional<cli::Endpoint> unusedAlt;
    ServerInputs nextInputs;
    std::ostringstream errors;
    if (Parse(argc, argv, next, unusedEndpoints, unusedAlt, nextInputs, errors)) {
      // The first line: "qelstun-server: REASON".
      std::string reason = errors.str();
      reason = reason.substr(0, reason.find('\n'));
      reason = reason.substr(reason.find(": ") + 2);
      cli::Line("#exception: reload: " + reason +
                "; nothing was changed (the users, nonce secret, rate limit and certificate in force are kept)");
      ++counts.failedReloads;
    } else {
      const auto count = nextInputs.users.size();
      users.Replace(std::move(nextInputs.users));
      counts.users = count;
      ++counts.reloads;
      server.RateLimiter().SetLimit(nextInputs.limit.first, nextInputs.limit.second);
      server.SetNonceSecret(nextInputs.secret);  // empty: back to the nonce store
      std::fill(nextInputs.secret.begin(), nextInputs.secret.end(), 0);
      // A renewed certificate serves the connections accepted from now on.
      if (nextInputs.tlsContext) server.UDPServer().SetTlsContext(nextInputs.tlsContext);
      cli::Line("#reload users: " + std::to_string(count));
    }
    // Log rotation: the files are opened again at their paths, whatever the reload read.
    if (recorder)
      for (const auto& report : recorder->Reopen()) cli::Line("#exception: reload: " + EscapeText(report));
    service.Ready("reloaded");
  };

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
  std::string listening;
  for (std::size_t i = 0; i < server.Bindings().Count(); ++i) {
    const auto& b = server.Bindings().Items(i);
    const auto text = cli::AddressText(b.IP, b.Port);
    cli::Line("#listening " + text);
    listening += (listening.empty() ? "" : " ") + text;
  }
  for (const auto& l : server.UDPServer().StreamListeners()) {
    const auto text = std::string(l.TLS ? "tls " : "tcp ") + cli::AddressText(l.IP, l.Port);
    cli::Line("#listening " + text);
    listening += " " + text;
  }
  if (metrics) cli::Line("#metrics http://" + metrics->Address() + "/metrics");
  service.Ready("listening on " + listening);
  service.StartWatchdog([&server] { return server.Active(); });
  app::ApplicationLoop::Run();
  service.Stopping();
  cli::Line("#stop server");
  server.SetActive(false);
  return 0;
}
