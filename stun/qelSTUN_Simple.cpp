#include "velotrix/stun/qelSTUN_Simple.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>

namespace velotrix {

std::string ToString(const Address& aAddress) {
  if (aAddress.Empty()) return {};
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "[" + std::string.
  std::string text;
  if (aAddress.Family() == qel::Id_IPv6) {
    text += '[';
    text += aAddress.IP();
    text += ']';
  } else {
    text = aAddress.IP();
  }
  text += ':';
  text += std::to_string(aAddress.Port());
  return text;
}

std::string BindingResult::Text() const {
  switch (FOutcome.Kind) {
    case qel::stokSuccess:
      return ToString(Mapped());
    case qel::stokErrorResponse:
      return "error " + std::to_string(FOutcome.Error.Code()) + " " + FOutcome.Error.Reason();
    case qel::stokFailure:
      break;
  }
  return std::string(qel::FailureName(FOutcome.Failure)) + ": " + FOutcome.Text;
}

std::future<BindingResult> QueryBinding(std::string host, std::uint16_t port, QueryOptions options) {
  return std::async(std::launch::async, [host = std::move(host), port, options = std::move(options)] {
    std::mutex m;
    std::condition_variable told;
    std::optional<qel::TqelSTUNOutcome> outcome;
    {
      // Events on the client's own threads: nothing waits for a main-thread loop.
      qel::TqelSTUNClient client;
      client.SetNotifyEvents(qel::neNoSync);
      client.SetHost(host);
      client.SetPort(port);
      client.SetTransport(options.tcp ? qel::stunTCP : qel::stunUDP);
      client.RetransmissionOptions().SetRTO(static_cast<int>(options.rto.count()));
      client.RetransmissionOptions().SetMaxRetries(options.sends);
      client.SetTransactionTimeout(static_cast<int>(options.timeout.count()));
      const int wait = client.EffectiveTransactionTimeout();
      client.GetTCPClient().SetConnectTimeout(wait);
      if (!options.username.empty()) {
        auto& auth = client.STUNOptions().Authentication();
        auth.SetCredentials(qel::stauLongTermCredential);
        auth.SetUsername(options.username);
        auth.SetPassword(options.password);
        client.STUNOptions().SetFingerprint(true);  // so that the answer to a challenge carries integrity
      }
      client.SetOnSTUNOutcome([&](qel::TqelSTUNClient_Base*, const qel::TqelSTUNOutcome& o) {
        std::lock_guard lock(m);
        outcome = o;
        told.notify_all();
      });
      const auto id = client.SendRequest();
      // The client's deadline ends every request; this bound only guards against a fault.
      std::unique_lock lock(m);
      if (!told.wait_for(lock, std::chrono::milliseconds(wait) + std::chrono::seconds(5),
                         [&] { return outcome.has_value(); })) {
        outcome.emplace();
        outcome->TransactionId = id;
        outcome->Failure = qel::stfTimeout;
        outcome->Text = "no outcome from the client";
      }
    }  // the client's threads end here, before the result leaves
    return BindingResult(std::move(*outcome));
  });
}

Server::Server(ServerOptions aOptions) : FServer(std::make_unique<qel::TqelSTUNServer>()) {
  auto& s = *FServer;
  s.SetNotifyEvents(qel::neNoSync);  // answered on the listener threads
  auto& b = s.Bindings().Add();
  b.IP = aOptions.address;
  b.Port = aOptions.port;
  b.IPVersion = qel::AddressFamilyOf(aOptions.address, qel::Id_IPv4);
  b.TCP = aOptions.tcp;
  if (aOptions.passwords) {
    auto& auth = s.STUNOptions().Authentication();
    auth.SetEnabled(true);
    auth.LongTermCredentials().SetEnabled(true);
    auth.LongTermCredentials().SetRealm(aOptions.realm);
    s.SetOnSTUNRequestAuthorization([lookup = std::move(aOptions.passwords)](
                                        qel::TqelSTUNServer_Base*, const qel::TqelSTUN_Message&,
                                        const std::string& user, const std::string& realm, std::string& password) {
      if (auto p = lookup(user, realm)) password = std::move(*p);
    });
  }
  s.SetActive(true);
  if (!s.Active()) throw qel::EqelSTUNServerError(s.LastStartError());
}

Server::~Server() { FServer->SetActive(false); }

std::uint16_t Server::Port() const { return FServer->Bindings().Items(0).Port; }

Address Server::Bound() const { return FServer->Bindings().Items(0).BoundAddress(); }

namespace {

sem_t gStopSignal;
std::atomic<int> gStopSignalNumber{0};

extern "C" void OnStopSignal(int signal) {
  gStopSignalNumber.store(signal);
  sem_post(&gStopSignal);  // async-signal-safe
}

}  // namespace

int WaitForStopSignal() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    sem_init(&gStopSignal, 0, 0);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  });
  while (sem_wait(&gStopSignal) != 0 && errno == EINTR) {
  }
  return gStopSignalNumber.load();
}

}  // namespace velotrix
