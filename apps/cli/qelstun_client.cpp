// qelstun-client: the STUN client component as a headless program.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "apps/cli/cli_support.h"
#include "apps/common/log_lines.h"
#include "velotrix/platform/app/main_thread.h"
#include "velotrix/stun/qelP2P.h"

using namespace qel;

namespace {

const char* kDescription =
    "qelstun-client - ask a STUN server for this host's reflexive address\n\n"
    "Sends Binding requests to HOST[:PORT] (default 127.0.0.1:3478; an IPv6 literal as\n"
    "[ADDR]:PORT) and prints what the client window logs: \"*** HOST:PORT***\" per request,\n"
    "then \"#binding: IP:PORT\" and one line per FINGERPRINT, SOFTWARE, RESPONSE-ORIGIN,\n"
    "OTHER-ADDRESS, SOURCE-ADDRESS or CHANGED-ADDRESS attribute and an empty line; or\n"
    "\"#error: CODE REASON\"; or \"#exception: MESSAGE\"; or \"#timeout: no response from\n"
    "HOST:PORT\". The password of --user comes from --password-file (its first line) or the\n"
    "environment variable QELSTUN_PASSWORD, never from the command line.\n"
    "Exit status: 0 every request got a binding; 1 an error response or exception; 2 a\n"
    "timeout; 64 a usage error.\n\n"
    "TLS\n"
    "--tls HOST[:PORT] (default port 5349) asks over TLS 1.2 or later. The server's certificate\n"
    "must chain to the system's trusted authorities (or to --ca-file FILE) and name HOST, which\n"
    "is also sent as SNI. --insecure skips that check (and says so on standard error): anyone\n"
    "on the path can then pose as the server.\n\n"
    "NAT BEHAVIOUR DISCOVERY\n"
    "--nat-behavior HOST[:PORT] runs the mapping and filtering tests of RFC 5780 against a\n"
    "server with an alternate address (qelstun-server --alt-address) and prints\n"
    "\"#mapping: KIND\", \"#filtering: KIND\" (KIND: endpoint-independent, address-dependent\n"
    "or address-and-port-dependent), \"#nat: none|present\", \"#local_address: ADDR\",\n"
    "\"#other_address: ADDR\" and \"#mapped_address: ADDR (TEST)\" per test answered. Each test\n"
    "waits as long as --rto and --max-retries let a request live. Exit status: 0 done; 1 the\n"
    "server cannot do it (\"#nat_behavior: ...\" says why) or failed; 2 no response.";

const char* kFooter =
    "\nEXAMPLES\n"
    "  qelstun-client 127.0.0.1:3478\n"
    "  qelstun-client --tcp --count 3 --interval 500 stun.example.org\n"
    "  qelstun-client --tls stun.example.org\n"
    "  qelstun-client --tls 127.0.0.1:5349 --ca-file test-ca.pem\n"
    "  QELSTUN_PASSWORD=secret qelstun-client --user alice 127.0.0.1:3478\n"
    "      long-term credentials (the server challenges, the client answers by itself)\n"
    "  qelstun-client --nat-behavior stun.example.org --rto 200 --max-retries 4\n"
    "      what kind of NAT this host is behind\n";

// The outcome of the request being waited for.
enum Outcome { Waiting, Bound, Failed };

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "qelstun-client"};
  app.footer(kFooter);
  std::string target = "127.0.0.1:3478", user, passwordFile, notify = "async", logFile, natTarget;
  std::string tlsTarget, caFile;
  bool insecure = false;
  bool tcp = false, ipv6 = false, noRetransmissions = false, shortTerm = false, fingerprint = false, software = false,
       version = false;
  int rto = 500, maxRetries = 7, count = 1, interval = 1000, timeout = -1;
  auto* targetOption = app.add_option("target", target, "HOST[:PORT] of the STUN server")->capture_default_str();
  auto* tcpOption = app.add_flag("--tcp", tcp, "use TCP (one connection per exchange)");
  app.add_option("--tls", tlsTarget, "HOST[:PORT] of a STUN server to ask over TLS (default port 5349)")
      ->excludes(targetOption)
      ->excludes(tcpOption);
  app.add_option("--ca-file", caFile, "with --tls: PEM file of the authorities to trust instead of the system's");
  app.add_flag("--insecure", insecure, "with --tls: take any certificate (NOT verified)");
  app.add_flag("--ipv6", ipv6, "resolve and send over IPv6 (implied by an IPv6 literal)");
  app.add_option("--rto", rto, "initial retransmission interval in ms")->capture_default_str();
  app.add_option("--max-retries", maxRetries, "transmissions of a request in all")->capture_default_str();
  app.add_flag("--no-retransmissions", noRetransmissions, "send each request once");
  app.add_option("--user", user, "long-term credentials for NAME (with FINGERPRINT)");
  app.add_option("--password-file", passwordFile, "file whose first line is the password of --user");
  app.add_flag("--short-term", shortTerm, "with --user: short-term credentials instead");
  app.add_flag("--fingerprint", fingerprint, "add FINGERPRINT to requests");
  app.add_flag("--software", software, "add SOFTWARE to requests");
  app.add_option("--count", count, "number of requests")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--interval", interval, "ms between requests")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", timeout,
                 "ms to wait for an answer (default: the end of the retransmission schedule; 5000 for TCP)");
  app.add_option("--notify", notify, "where events run: nosync, async or sync")
      ->check(CLI::IsMember({"nosync", "async", "sync"}))
      ->capture_default_str();
  app.add_option("--log-file", logFile, "log every datagram sent and received to FILE");
  auto* natOption = app.add_option("--nat-behavior", natTarget,
                                   "HOST[:PORT]: find the NAT's mapping and filtering behaviour (UDP)");
  app.add_flag("--version", version, "print the version and exit");

  cli::Endpoint server;
  std::string password;
  try {
    app.parse(argc, argv);
    if (version) {
      std::cout << "4.5.0\n";
      return 0;
    }
    if ((!caFile.empty() || insecure) && tlsTarget.empty())
      throw CLI::ValidationError(insecure ? "--insecure" : "--ca-file", "needs --tls HOST[:PORT]");
    if (!caFile.empty() && insecure) throw CLI::ValidationError("--insecure", "excludes --ca-file");
    if (!natTarget.empty()) {
      if (app.count("target") > 0) throw CLI::ValidationError("--nat-behavior", "takes the server itself: no target");
      if (tcp || !tlsTarget.empty()) throw CLI::ValidationError("--nat-behavior", "works over UDP only");
      target = natTarget;
    }
    auto e = tlsTarget.empty() ? cli::ParseEndpoint(target, 3478) : cli::ParseEndpoint(tlsTarget, 5349);
    if (!e) throw CLI::ValidationError(tlsTarget.empty() ? "target" : "--tls", "not HOST[:PORT]: " + (tlsTarget.empty() ? target : tlsTarget));
    server = *e;
    if (shortTerm && user.empty()) throw CLI::ValidationError("--short-term", "needs --user");
    if (!user.empty()) {
      if (!passwordFile.empty()) {
        std::ifstream in(passwordFile);
        if (!in || !std::getline(in, password)) throw CLI::ValidationError("--password-file", "cannot read " + passwordFile);
        if (!password.empty() && password.back() == '\r') password.pop_back();
      } else if (const char* env = std::getenv("QELSTUN_PASSWORD")) {
        password = env;
      } else {
        throw CLI::ValidationError("--user", "needs a password: --password-file FILE or QELSTUN_PASSWORD");
      }
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "qelstun-client: " << e.what() << "\n(see qelstun-client --help)\n";
    return cli::kExitUsage;
  }

  if (natOption->count() > 0) {
    TqelSTUNNatBehavior discovery;
    discovery.SetHost(server.host);
    discovery.SetPort(server.port);
    discovery.SetIPVersion(ipv6 || server.ipv6 ? Id_IPv6 : Id_IPv4);
    discovery.RetransmissionOptions().SetEnabled(!noRetransmissions);
    discovery.RetransmissionOptions().SetRTO(rto);
    discovery.RetransmissionOptions().SetMaxRetries(maxRetries);
    auto& d = discovery.STUNOptions();
    d.SetFingerprint(fingerprint || !user.empty());
    d.SetSoftware(software);
    if (!user.empty()) {
      d.Authentication().SetCredentials(shortTerm ? stauShortTermCredential : stauLongTermCredential);
      d.Authentication().SetUsername(user);
      d.Authentication().SetPassword(password);
    }
    cli::Line(apps::RequestLine(server.host, std::to_string(server.port)));
    const auto result = discovery.Discover();
    for (const auto& line : apps::NatBehaviorLines(result)) cli::Line(line);
    return result.Status == ndsComplete ? 0 : result.Status == ndsNoResponse ? 2 : 1;
  }

  TqelSTUNClient client;
  client.SetNotifyEvents(cli::ParseNotify(notify));
  const bool tls = !tlsTarget.empty();
  client.SetTransport(tcp || tls ? stunTCP : stunUDP);
  if (tls) {
    auto& t = client.GetTCPClient();
    t.SetTLS(true);
    t.TLSOptions().SetRootCertFile(caFile);
    t.SetTLSInsecure(insecure);
    if (insecure)
      std::cerr << "qelstun-client: WARNING: --insecure: the server's certificate is NOT verified; anyone on the "
                   "path can pose as the server and answer with any address\n";
  }
  client.SetIPVersion(ipv6 || server.ipv6 ? Id_IPv6 : Id_IPv4);
  client.SetHost(server.host);
  client.SetPort(server.port);
  client.RetransmissionOptions().SetEnabled(!noRetransmissions);
  client.RetransmissionOptions().SetRTO(rto);
  client.RetransmissionOptions().SetMaxRetries(maxRetries);
  auto& o = client.STUNOptions();
  o.SetFingerprint(fingerprint || !user.empty());
  o.SetSoftware(software);
  if (!user.empty()) {
    o.Authentication().SetCredentials(shortTerm ? stauShortTermCredential : stauLongTermCredential);
    o.Authentication().SetUsername(user);
    o.Authentication().SetPassword(password);
  }
  if (!logFile.empty()) {
    TqelSTUNLogFile log;
    log.SetEnabled(true);
    log.SetFileName(logFile);
    client.SetLogFile(log);
  }
  if (timeout < 0) {
    // The retransmission schedule ends when the last interval after the last send expires.
    long long total = rto;
    if (!noRetransmissions)
      for (int i = 1; i < std::max(1, maxRetries); ++i) total += static_cast<long long>(rto) << i;
    timeout = tcp || !tlsTarget.empty() ? 5000 : static_cast<int>(std::min<long long>(total, 3'600'000));
  }

  std::atomic<int> outcome{Waiting};
  client.SetOnSTUNResponseSuccess([&](TqelSTUNClient_Base*, const TqelSTUN_Message& m, const TqelSTUN_ResponseBinding& b) {
    for (const auto& line : apps::SuccessLines(m, b)) cli::Line(line);
    outcome = Bound;
    app::Kick();  // in nosync this runs on a transport thread: the main thread looks again
  });
  client.SetOnSTUNResponseError([&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseError& e) {
    cli::Line(apps::ErrorLine(e));
    // With credentials, a 401 reported (not answered) means they were refused.
    if (e.Code() == 401 && !user.empty() && !shortTerm)
      std::cerr << "qelstun-client: the server refused the user name or password (401 Unauthorized)\n";
    outcome = Failed;
    app::Kick();
  });
  client.SetOnSTUNException([&](TqelSTUN_Component*, const Exception& e) {
    cli::Line(apps::ExceptionLine(e));
    outcome = Failed;
    app::Kick();
  });

  bool anyFailed = false, anyTimeout = false;
  const std::string shown = server.host + ":" + std::to_string(server.port);
  for (int i = 0; i < count; ++i) {
    if (i > 0) app::WaitWhileDraining([] { return false; }, std::chrono::milliseconds(interval));
    outcome = Waiting;
    cli::Line(apps::RequestLine(server.host, std::to_string(server.port)));
    client.SendRequest();
    app::WaitWhileDraining([&] { return outcome.load() != Waiting; }, std::chrono::milliseconds(timeout));
    if (outcome == Failed) anyFailed = true;
    if (outcome == Waiting) {
      cli::Line("#timeout: no response from " + shown);
      anyTimeout = true;
    }
  }
  return anyFailed ? 1 : anyTimeout ? 2 : 0;
}
