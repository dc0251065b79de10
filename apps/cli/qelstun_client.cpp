// qelstun-client: the STUN client component as a headless program.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "apps/cli/cli_support.h"
#include "apps/cli/command_line.h"
#include "apps/cli/message_text.h"
#include "apps/cli/traffic_log.h"
#include "apps/common/log_lines.h"
#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/text.h"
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
    "HOST:PORT\". With --json it prints one JSON object per line and result instead.\n"
    "Over UDP a request is sent again at RTO, 3 RTO, 7 RTO, ... until --max-retries\n"
    "transmissions have gone out, and the client gives up 16 RTO after the last one\n"
    "(RFC 5389: 39.5 s with the defaults); over TCP it waits 39.5 s.\n"
    "The password of --user comes from --password-file (its first line) or the\n"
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
    "server cannot do it (\"#nat_behavior: ...\" says why) or failed; 2 no response. With\n"
    "--json the result is one JSON object: server, status (complete, no-response,\n"
    "unsupported or failed), mapping, filtering and nat (or message), local_address,\n"
    "other_address and mapped ([{test, address}]).";

const char* kFooter =
    "\nExamples:\n"
    "  qelstun-client 127.0.0.1:3478\n"
    "      one Binding request over UDP\n"
    "  qelstun-client --tcp --count 3 --interval 500 stun.example.org\n"
    "      three requests over TCP, half a second apart\n"
    "  qelstun-client --tls stun.example.org\n"
    "      one request over TLS, the certificate checked against stun.example.org\n"
    "  qelstun-client --tls 127.0.0.1:5349 --ca-file test-ca.pem\n"
    "      over TLS to a server whose certificate test-ca.pem issued\n"
    "  QELSTUN_PASSWORD=secret qelstun-client --user alice 127.0.0.1:3478\n"
    "      long-term credentials (the server challenges, the client answers by itself)\n"
    "  qelstun-client --json 127.0.0.1:3478\n"
    "      {\"request\":1,\"server\":\"127.0.0.1:3478\",\"mapped\":\"127.0.0.1:40000\",...}\n"
    "  qelstun-client --nat-behavior stun.example.org --rto 200 --max-retries 4\n"
    "      what kind of NAT this host is behind\n";

// A behaviour discovery's result as one JSON object: the verdict (or why there is none) and
// the addresses seen, with the same words as the readable lines.
nlohmann::ordered_json NatBehaviorJson(const std::string& aServer, const TqelSTUNNatBehaviorResult& r) {
  static constexpr const char* kStatus[] = {"complete", "no-response", "unsupported", "failed"};
  static_assert(std::size(kStatus) == ndsFailed + 1, "a word for every status");
  nlohmann::ordered_json out = {{"server", aServer}, {"status", kStatus[r.Status]}};
  if (r.Status == ndsComplete) {
    out["mapping"] = NatBehaviorText(r.Mapping);
    out["filtering"] = NatBehaviorText(r.Filtering);
    out["nat"] = r.NatPresent ? "present" : "none";
  } else {
    out["message"] = r.Message;
  }
  if (!r.LocalAddress.empty()) out["local_address"] = r.LocalAddress;
  if (!r.OtherAddress.empty()) out["other_address"] = r.OtherAddress;
  auto mapped = nlohmann::ordered_json::array();
  for (const auto& [test, address] : r.Mapped) mapped.push_back({{"test", test}, {"address", address}});
  out["mapped"] = std::move(mapped);
  return out;
}

// The attributes of a response as JSON: [{"type": NAME, "value": ...}] in message order;
// FINGERPRINT's and PRIORITY's values are numbers, ERROR-CODE's an object with code and
// reason (an ICE tie-breaker is hexadecimal text: JSON numbers hold no 64 bits).
nlohmann::ordered_json AttributesJson(const TqelSTUN_Message& m) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& a : cli::DescribeAttributes(m)) {
    nlohmann::ordered_json value = a.value;
    if (a.attribute->AttributeType() == stmaFingerprint) {
      value = static_cast<const TqelSTUN_Attribute_FINGERPRINT*>(a.attribute)->Fingerprint();
    } else if (a.attribute->AttributeType() == stmaPriority) {
      value = static_cast<const TqelSTUN_Attribute_PRIORITY*>(a.attribute)->Priority();
    } else if (a.attribute->AttributeType() == stmaError_Code) {
      const auto* e = static_cast<const TqelSTUN_Attribute_ERROR_CODE*>(a.attribute);
      value = {{"code", e->Code()}, {"reason", e->Reason()}};
    }
    out.push_back({{"type", a.name}, {"value", std::move(value)}});
  }
  return out;
}

// CLI11's PositiveNumber names the whole range of a double when it refuses; this says it.
CLI::Validator AtLeastOne() {
  return CLI::Validator(
      [](const std::string& text) {
        try {
          if (std::stoll(text) >= 1) return std::string();
        } catch (const std::exception&) {
        }
        return std::string("must be a whole number of at least 1, not ") + text;
      },
      "N>=1");
}

struct ClientSettings {
  std::string target = "127.0.0.1:3478", user, passwordFile, notify = "async", logFile, pcapFile, tlsTarget, caFile, natTarget;
  bool insecure = false;
  bool tcp = false, ipv6 = false, noRetransmissions = false, shortTerm = false, fingerprint = false, software = false,
       json = false, version = false, logHex = false, sha256 = false;
  int rto = 500, maxRetries = 7, count = 1, interval = 1000, timeout = -1;
};

void AddOptions(CLI::App& app, ClientSettings& s) {
  cli::AddConfigOption(app);
  auto* targetOption = app.add_option("target", s.target, "HOST[:PORT] of the STUN server")->capture_default_str();
  auto* tcpOption = app.add_flag("--tcp", s.tcp, "use TCP (one connection per exchange)");
  app.add_option("--tls", s.tlsTarget, "HOST[:PORT] of a STUN server to ask over TLS (default port 5349)")
      ->excludes(targetOption)
      ->excludes(tcpOption);
  app.add_option("--ca-file", s.caFile, "with --tls: PEM file of the authorities to trust instead of the system's");
  app.add_flag("--insecure", s.insecure, "with --tls: take any certificate (NOT verified)");
  app.add_flag("--ipv6", s.ipv6, "resolve and send over IPv6 (implied by an IPv6 literal)");
  app.add_option("--rto", s.rto, "initial retransmission interval in ms (UDP)")
      ->capture_default_str()
      ->check(AtLeastOne());
  app.add_option("--max-retries", s.maxRetries, "transmissions of a request in all (UDP)")
      ->capture_default_str()
      ->check(AtLeastOne());
  app.add_flag("--no-retransmissions", s.noRetransmissions, "send each request once (UDP)");
  app.add_option("--user", s.user, "long-term credentials for NAME (with FINGERPRINT)");
  app.add_option("--password-file", s.passwordFile, "file whose first line is the password of --user");
  app.add_flag("--short-term", s.shortTerm, "with --user: short-term credentials instead");
  app.add_flag("--sha256", s.sha256,
               "with --user: also sign with MESSAGE-INTEGRITY-SHA256 (only for a server known to take it)");
  app.add_flag("--fingerprint", s.fingerprint, "add FINGERPRINT to requests");
  app.add_flag("--software", s.software, "add SOFTWARE to requests");
  app.add_option("--count", s.count, "number of requests")->capture_default_str()->check(AtLeastOne());
  app.add_option("--interval", s.interval, "ms between requests")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", s.timeout, "ms to wait for an answer (default: the end of RFC 5389's schedule)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--notify", s.notify, "where events run: nosync, async or sync")
      ->check(CLI::IsMember({"nosync", "async", "sync"}))
      ->capture_default_str();
  cli::AddTrafficOptions(app, s.logFile, s.logHex, s.pcapFile);
  app.add_option("--nat-behavior", s.natTarget, "HOST[:PORT]: find the NAT's mapping and filtering behaviour (UDP)");
  app.add_flag("--json", s.json, "print one JSON object per line and result instead of the lines above");
  app.add_flag("--version", s.version, "print the version and exit");
}

// The server argument: HOST, HOST:PORT, [IPV6] or [IPV6]:PORT. An IPv6 address without
// brackets is refused rather than guessed at ("::1:3478" is an address and a port, or an
// address), and so is a colon without a port.
cli::Endpoint ParseTarget(const std::string& text, int defaultPort) {
  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons > 1 && (text.empty() || text[0] != '['))
    throw cli::UsageError("an IPv6 address without brackets: " + text,
                          "write it [ADDR]:PORT or [ADDR], for example [::1]:3478");
  const auto e = cli::ParseEndpoint(text, defaultPort);
  if (e) return *e;
  if (!text.empty() && text.back() == ':')
    throw cli::UsageError("no port after the colon: " + text,
                          "give HOST:PORT, or HOST alone for port " + std::to_string(defaultPort));
  throw cli::UsageError("not HOST[:PORT]: " + text, "a port is a number from 0 to 65535; IPv6 is written [ADDR]:PORT");
}

bool IsIPv4Literal(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "qelstun-client"};
  app.footer(kFooter);
  ClientSettings s;
  AddOptions(app, s);

  cli::Endpoint server;
  std::string password;
  const auto given = [&app](const char* option) { return app.count(option) > 0; };
  if (auto rc = cli::ParseCommandLine(app, argc, argv, [&] {
        if (s.version) return;
        if ((!s.caFile.empty() || s.insecure) && s.tlsTarget.empty())
          throw cli::UsageError(std::string(s.insecure ? "--insecure" : "--ca-file") + " needs --tls HOST[:PORT]",
                                "add --tls HOST[:PORT]");
        if (!s.caFile.empty() && s.insecure)
          throw cli::UsageError("--insecure excludes --ca-file", "keep one of them");
        if (!s.caFile.empty() && !std::ifstream(s.caFile))
          throw cli::UsageError("--ca-file " + s.caFile + ": cannot read it (" + std::strerror(errno) + ")",
                                "give a PEM file of the authorities to trust");
        const bool tls = !s.tlsTarget.empty();
        if (!s.natTarget.empty()) {
          if (given("target")) throw cli::UsageError("--nat-behavior takes the server itself", "drop the target");
          if (s.tcp || tls) throw cli::UsageError("--nat-behavior works over UDP only", "drop --tcp and --tls");
        }
        const std::string& target = tls ? s.tlsTarget : !s.natTarget.empty() ? s.natTarget : s.target;
        server = ParseTarget(target, tls ? 5349 : 3478);
        if (s.ipv6 && IsIPv4Literal(server.host))
          throw cli::UsageError("--ipv6 with the IPv4 address " + server.host, "drop --ipv6, or give an IPv6 address");
        if ((s.tcp || tls) && (given("--rto") || given("--max-retries") || s.noRetransmissions))
          throw cli::UsageError("--rto, --max-retries and --no-retransmissions apply to UDP only",
                                "TCP delivers a request once; drop them or drop --tcp");
        if (s.logHex && s.logFile.empty())
          throw cli::UsageError("--log-hex adds to the --log-file entries", "add --log-file FILE");
        if (s.noRetransmissions && given("--max-retries"))
          throw cli::UsageError("--no-retransmissions contradicts --max-retries",
                                "--no-retransmissions is --max-retries 1; keep one of them");
        if (s.user.empty() && (s.shortTerm || s.sha256 || !s.passwordFile.empty()))
          throw cli::UsageError(std::string(s.shortTerm ? "--short-term" : s.sha256 ? "--sha256" : "--password-file") +
                                    " needs --user",
                                "add --user NAME");
        if (!s.user.empty()) {
          if (!s.passwordFile.empty()) {
            std::ifstream in(s.passwordFile);
            if (!in || !std::getline(in, password)) throw cli::UsageError("cannot read " + s.passwordFile, "");
            if (!password.empty() && password.back() == '\r') password.pop_back();
          } else if (const char* env = std::getenv("QELSTUN_PASSWORD")) {
            password = env;
          } else {
            throw cli::UsageError("--user needs a password",
                                  "give --password-file FILE or set QELSTUN_PASSWORD (never on the command line)");
          }
        }
      }))
    return *rc;
  if (s.version) {
    std::cout << "4.5.0\n";
    return 0;
  }

  // The server, retransmission and STUN settings a Binding client and a behaviour discovery share.
  const auto configure = [&](auto& c) {
    c.SetIPVersion(s.ipv6 || server.ipv6 ? Id_IPv6 : Id_IPv4);
    c.SetHost(server.host);
    c.SetPort(server.port);
    c.RetransmissionOptions().SetEnabled(!s.noRetransmissions);
    c.RetransmissionOptions().SetRTO(s.rto);
    c.RetransmissionOptions().SetMaxRetries(s.maxRetries);
    auto& o = c.STUNOptions();
    o.SetFingerprint(s.fingerprint || !s.user.empty());
    o.SetSoftware(s.software);
    if (!s.user.empty()) {
      o.Authentication().SetCredentials(s.shortTerm ? stauShortTermCredential : stauLongTermCredential);
      o.Authentication().SetUsername(s.user);
      o.Authentication().SetPassword(password);
      o.Authentication().SetMessageIntegritySHA256(s.sha256);
    }
  };

  if (!s.natTarget.empty()) {
    TqelSTUNNatBehavior discovery;
    configure(discovery);
    if (!s.json) cli::Line(apps::RequestLine(server.host, std::to_string(server.port)));
    const auto result = discovery.Discover();
    if (s.json) {
      cli::Line(NatBehaviorJson(cli::AddressText(server.host, server.port), result).dump());
    } else {
      for (const auto& line : apps::NatBehaviorLines(result)) cli::Line(line);
    }
    return result.Status == ndsComplete ? 0 : result.Status == ndsNoResponse ? 2 : 1;
  }

  // Opened before the client exists, so it outlives every datagram the client records.
  std::optional<cli::TrafficRecorder> recorder;
  if (auto rc = cli::OpenTrafficRecorder(recorder, "qelstun-client", s.logFile, s.logHex, s.pcapFile)) return *rc;
  TqelSTUNClient client;
  client.SetNotifyEvents(cli::ParseNotify(s.notify));
  const bool tls = !s.tlsTarget.empty();
  client.SetTransport(s.tcp || tls ? stunTCP : stunUDP);
  if (tls) {
    auto& t = client.GetTCPClient();
    t.SetTLS(true);
    t.TLSOptions().SetRootCertFile(s.caFile);
    t.SetTLSInsecure(s.insecure);
    if (s.insecure)
      std::cerr << "qelstun-client: WARNING: --insecure: the server's certificate is NOT verified; anyone on the "
                   "path can pose as the server and answer with any address\n";
  }
  configure(client);
  recorder->Attach(client, [](const std::string& report) { std::cerr << "qelstun-client: " << EscapeText(report) << '\n'; });

  const std::string shown = cli::AddressText(server.host, server.port);
  std::atomic<int> request{0};
  // One JSON line per result, all with the request's number and the server asked.
  const auto json = [&](nlohmann::ordered_json fields) {
    nlohmann::ordered_json line = {{"request", request.load()}, {"server", shown}, {"transport", tls ? "tls" : s.tcp ? "tcp" : "udp"}};
    line.update(fields);
    cli::Line(line.dump());
  };
  std::atomic<cli::Outcome> outcome{cli::Outcome::Waiting};
  const auto settle = [&outcome](cli::Outcome o) {
    outcome = o;
    app::Kick();  // the main thread waits for this in nosync mode too
  };
  client.SetOnSTUNResponseSuccess([&](TqelSTUNClient_Base*, const TqelSTUN_Message& m, const TqelSTUN_ResponseBinding& b) {
    if (s.json) {
      json({{"mapped", cli::AddressText(b.RemoteIP(), b.RemotePort())},
            {"family", b.IPVersion() == ipV6 ? "ipv6" : "ipv4"},
            {"attributes", AttributesJson(m)}});
    } else {
      for (const auto& line : apps::SuccessLines(m, b)) cli::Line(line);
    }
    settle(cli::Outcome::Bound);
  });
  client.SetOnSTUNResponseError([&](TqelSTUNClient_Base*, const TqelSTUN_Message& m, const TqelSTUN_ResponseError& e) {
    if (s.json) {
      json({{"error", {{"code", e.Code()}, {"reason", e.Reason()}}}, {"attributes", AttributesJson(m)}});
    } else {
      cli::Line(apps::ErrorLine(e));
    }
    // With credentials, a 401 reported (not answered) means they were refused.
    if (e.Code() == 401 && !s.user.empty() && !s.shortTerm)
      std::cerr << "qelstun-client: the server refused the user name or password (401 Unauthorized)\n";
    settle(cli::Outcome::Failed);
  });
  client.SetOnSTUNException([&](TqelSTUN_Component*, const Exception& e) {
    if (s.json) {
      json({{"exception", e.Message()}});
    } else {
      cli::Line(apps::ExceptionLine(e));
    }
    settle(cli::Outcome::Failed);
  });

  cli::RequestPlan plan;
  plan.count = s.count;
  plan.interval = std::chrono::milliseconds(s.interval);
  plan.timeout = std::chrono::milliseconds(
      s.timeout >= 0 ? s.timeout : cli::TransactionTimeoutMs(s.rto, s.maxRetries, !s.noRetransmissions, s.tcp || tls));
  cli::DrainingWaiter waiter;
  return cli::RunRequests(
      plan, waiter, outcome,
      [&] {
        ++request;
        if (!s.json) cli::Line(apps::RequestLine(server.host, std::to_string(server.port)));
        client.SendRequest();
      },
      [&] {
        if (s.json) {
          json({{"timeout", true}});
        } else {
          cli::Line("#timeout: no response from " + shown);
        }
      });
}
