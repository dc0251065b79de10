// The common jobs in a few lines: ask a server for this host's reflexive address, and run
// a server inside a program. Both sit on the components of <velotrix/stun/qelP2P.h> (which
// stay the full interface) and need no main-thread loop: their events run on the
// components' own threads.
//
//   auto result = velotrix::QueryBinding("stun.example.org", 3478).get();
//   if (result) std::cout << result.Text() << '\n';        // 203.0.113.7:40132
//
//   velotrix::Server server({.address = "127.0.0.1", .port = 0});
//   std::cout << server.Port() << '\n';
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "velotrix/stun/qelP2P.h"

namespace velotrix {

// An IP address and port as the socket layer holds them: Family(), AddressBytes(), Port();
// IP() makes the text.
using Address = qel::SocketAddress;

// "192.0.2.1:3478" or "[2001:db8::1]:3478"; empty for an empty address.
std::string ToString(const Address& aAddress);

// Every member has a default (also for -Wextra's check of designated initializers), so
// {.tcp = true} says only what differs.
struct QueryOptions {
  bool tcp = false;  // over TCP (one connection for the exchange) instead of UDP
  // Long-term credentials: the server's challenge is answered with them.
  std::string username{};
  std::string password{};
  // UDP resends: the first after rto, each later one after twice the wait before it, sends
  // in all. The answer is waited for until the end of RFC 8489's schedule (39.5 s with
  // these defaults), or timeout when it is set.
  std::chrono::milliseconds rto{500};
  int sends = 7;
  std::chrono::milliseconds timeout{0};
};

// What a query came to: the reflexive address, or why there is none.
class BindingResult {
 public:
  BindingResult() = default;
  explicit BindingResult(qel::TqelSTUNOutcome aOutcome) : FOutcome(std::move(aOutcome)) {}
  // A success response came.
  bool Ok() const noexcept { return FOutcome.Kind == qel::stokSuccess; }
  explicit operator bool() const noexcept { return Ok(); }
  // The reflexive address (empty unless Ok, or when the response carried none).
  const Address& Mapped() const noexcept { return FOutcome.Binding.Address(); }
  // The address as text when Ok; otherwise what went wrong: "error 401 Unauthorized",
  // "timeout: no response from 192.0.2.1:3478 within 39500 ms", "resolution: ...".
  std::string Text() const;
  // Everything the client knows: kind, failure reason, error code, binding, transaction id.
  const qel::TqelSTUNOutcome& Outcome() const noexcept { return FOutcome; }

 private:
  qel::TqelSTUNOutcome FOutcome;
};

// Sends one Binding request to host:port on a thread of its own and returns at once; the
// future holds the result once the answer came or the wait ended (it always comes: every
// request ends in one outcome). host may be a name or an IPv4 or IPv6 address.
std::future<BindingResult> QueryBinding(std::string host, std::uint16_t port = 3478, QueryOptions options = {});

// Returns the password of user in realm, or nothing for a user it does not know (whose
// requests are then refused). Called on the server's threads, possibly several at once.
using PasswordLookup = std::function<std::optional<std::string>(const std::string& user, const std::string& realm)>;

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address ("::1" needs nothing more); "" for all of IPv4
  std::uint16_t port = 3478;          // 0: a free port, see Port()
  bool tcp = false;                   // a TCP listener on the same address and port too
  // With a lookup, every request must carry long-term credentials of this realm.
  PasswordLookup passwords{};
  std::string realm = "Velotrix";
};

// A STUN server that listens from its constructor (which throws qel::EqelSTUNServerError
// with the reason when it cannot) until its destructor.
class Server {
 public:
  explicit Server(ServerOptions aOptions = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The port bound (the one asked for, or the free one found for 0), UDP and TCP alike.
  std::uint16_t Port() const;
  // The address and port bound.
  Address Bound() const;
  // The component, for whatever the options do not cover.
  qel::TqelSTUNServer& Component() noexcept { return *FServer; }

 private:
  std::unique_ptr<qel::TqelSTUNServer> FServer;
};

// Waits until the process gets SIGINT or SIGTERM and returns its number. The first call
// installs handlers for the two (so they no longer end the process), whatever thread
// receives them.
int WaitForStopSignal();

}  // namespace velotrix
