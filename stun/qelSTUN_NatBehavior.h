// NAT behaviour discovery: the mapping and filtering tests of RFC 5780 (section 4), run
// against a server that has an alternate address, to tell how the NAT between this host
// and the server maps and filters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velotrix/platform/thread/loop_thread.h"
#include "velotrix/stun/qelSTUN_Client.h"
#include "velotrix/stun/qelSTUN_Component.h"

namespace qel {

// How a NAT maps, or filters, by what the remote endpoint is.
enum TqelNatBehavior : std::uint8_t {
  nbUnknown,
  nbEndpointIndependent,
  nbAddressDependent,
  nbAddressAndPortDependent
};

// "endpoint-independent", "address-dependent", "address-and-port-dependent" ("unknown").
std::string_view NatBehaviorText(TqelNatBehavior aBehavior) noexcept;

// How a discovery ended.
enum TqelNatDiscoveryStatus : std::uint8_t {
  ndsComplete,     // both behaviours found
  ndsNoResponse,   // the server (or its alternate address) did not answer
  ndsUnsupported,  // the server does not do behaviour discovery (no OTHER-ADDRESS, or 420)
  ndsFailed        // an error response or an exception; Message says which
};

struct TqelSTUNNatBehaviorResult {
  TqelNatDiscoveryStatus Status = ndsFailed;
  std::string Message;  // why it did not complete (empty when it did)
  TqelNatBehavior Mapping = nbUnknown;
  TqelNatBehavior Filtering = nbUnknown;
  // The mapped address of the first test differs from the address it was sent from.
  bool NatPresent = false;
  std::string LocalAddress;  // "ip:port" the first test was sent from ("[ip]:port" for IPv6)
  std::string OtherAddress;  // the server's OTHER-ADDRESS
  // Each test that was answered and the mapped address it reported, in the order run.
  std::vector<std::pair<std::string, std::string>> Mapped;
};

class TqelSTUNNatBehavior;
using TqelSTUNNatBehaviorEvent =
    std::function<void(TqelSTUNNatBehavior* Sender, const TqelSTUNNatBehaviorResult& aResult)>;

// Runs the tests with STUN clients of its own (one local socket for the mapping tests, a
// fresh one for the filtering tests, so the mapping tests leave no filter open behind
// them), each waiting for its answer as long as the retransmission options let a request
// live. Host, Port, IPVersion, RetransmissionOptions and STUNOptions mean what they mean
// on the STUN client.
class TqelSTUNNatBehavior : public TqelSTUN_Component {
 public:
  TqelSTUNNatBehavior();
  ~TqelSTUNNatBehavior() override;

  std::string Host() const;
  void SetHost(std::string v);
  int Port() const noexcept { return FPort.load(); }
  void SetPort(int v) noexcept { FPort = v; }
  TIdIPVersion IPVersion() const noexcept { return FIPVersion.load(); }
  void SetIPVersion(TIdIPVersion v) noexcept { FIPVersion = v; }
  TqelSTUNPRetransmissionClient_Options& RetransmissionOptions() noexcept { return FRetransmissionOptions; }
  void SetRetransmissionOptions(const Persistent& v) { FRetransmissionOptions.Assign(v); }
  TqelSTUNClient_Options& STUNOptions() noexcept { return FSTUNOptions; }
  void SetSTUNOptions(const Persistent& v) { FSTUNOptions.Assign(v); }
  // Where OnNatBehavior runs after Start: the discovery's own thread (neNoSync) or the
  // main thread (the queued modes; default neAsynchronous).
  TwsNotifyEvent NotifyEvents() const noexcept { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent v) noexcept { FNotifyEvents = v; }
  void SetOnNatBehavior(TqelSTUNNatBehaviorEvent h) { FOnNatBehavior.Set(std::move(h)); }

  // Runs the tests on the calling thread and returns what they found; never raises.
  // Set the options first; they are read once, at the start.
  TqelSTUNNatBehaviorResult Discover();
  // Runs Discover on a thread of its own and hands the result to OnNatBehavior. Does
  // nothing while a discovery started this way is running.
  void Start();
  bool Running() const noexcept { return FRunning.load(); }
  // How long one test waits for its answer: until its request's last retransmission
  // interval has passed.
  int TestTimeoutMS() const;

 private:
  struct Probe;
  struct Answer;
  std::unique_ptr<Probe> MakeProbe();
  // Sends one test and waits for its answer; nullopt when none came in time (or the
  // discovery is being stopped).
  std::optional<Answer> Ask(Probe& aProbe, const std::string& aHost, int aPort, std::uint32_t aChangeFlags,
                            bool aAnySource);
  void Deliver(const TqelSTUNNatBehaviorResult& aResult);

  mutable std::mutex FHostMutex;
  std::string FHost = "127.0.0.1";
  std::atomic<int> FPort{3478};
  std::atomic<TIdIPVersion> FIPVersion{Id_IPv4};
  TqelSTUNPRetransmissionClient_Options FRetransmissionOptions;
  TqelSTUNClient_Options FSTUNOptions;
  std::atomic<TwsNotifyEvent> FNotifyEvents{neAsynchronous};
  TqelEventHandler<TqelSTUNNatBehaviorEvent> FOnNatBehavior;
  // Guards what the probes heard; FWake wakes a test waiting for its answer or to stop.
  std::mutex FWaitMutex;
  std::condition_variable FWake;
  bool FStop = false;
  std::mutex FThreadMutex;
  TaskThreads FDiscovery;  // the discovery runs
  std::atomic<std::thread::id> FDiscoveryThread{};  // while it runs
  std::atomic<bool> FRunning{false};
};

}  // namespace qel
