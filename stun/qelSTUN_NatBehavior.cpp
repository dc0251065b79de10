#include "velotrix/stun/qelSTUN_NatBehavior.h"

#include <algorithm>
#include <chrono>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/stun/qelP2P.h"

namespace qel {

std::string_view NatBehaviorText(TqelNatBehavior aBehavior) noexcept {
  switch (aBehavior) {
    case nbEndpointIndependent: return "endpoint-independent";
    case nbAddressDependent: return "address-dependent";
    case nbAddressAndPortDependent: return "address-and-port-dependent";
    default: return "unknown";
  }
}

namespace {

std::string EndpointText(const std::string& ip, int port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

constexpr std::uint32_t kChangeIP = TqelSTUN_Attribute_CHANGE_REQUEST::kChangeIP;
constexpr std::uint32_t kChangePort = TqelSTUN_Attribute_CHANGE_REQUEST::kChangePort;

}  // namespace

// What one test heard back.
struct TqelSTUNNatBehavior::Answer {
  std::string Mapped;      // "ip:port"
  std::string MappedIP;
  int MappedPort = 0;
  std::string OtherIP;     // OTHER-ADDRESS, when the answer carried one
  int OtherPort = 0;
  std::uint16_t ErrorCode = 0;  // an error response: its code and reason
  std::string ErrorReason;
};

// One local socket (a STUN client of its own) and the test it waits for. Guarded by the
// component's FWaitMutex.
struct TqelSTUNNatBehavior::Probe {
  TqelTransactionId Awaited{};  // the transaction id of the request last sent
  std::uint32_t ChangeFlags = 0;
  std::optional<Answer> Heard;
  std::string Failure;  // an exception of the client
  // Last, so it is destroyed (its threads stopped) before what its handlers use.
  TqelSTUNClient Client;
};

TqelSTUNNatBehavior::TqelSTUNNatBehavior() = default;

TqelSTUNNatBehavior::~TqelSTUNNatBehavior() {
  BeginDestroy();
  {
    std::lock_guard lock(FWaitMutex);
    FStop = true;
  }
  FWake.notify_all();
  {
    // A Start in progress on another thread ends first: a discovery it started may be the
    // one freeing this object (from its own handler), before that Start has let go of the
    // mutex. A discovery freeing this object from its own handler (neNoSync) is not waited
    // for: it touches nothing of this object after the handler returns, and frees its
    // thread itself.
    std::lock_guard lock(FThreadMutex);
    FDiscovery.StopAll();
  }
  app::Withdraw(this);
}

std::string TqelSTUNNatBehavior::Host() const {
  std::lock_guard lock(FHostMutex);
  return FHost;
}

void TqelSTUNNatBehavior::SetHost(std::string v) {
  std::lock_guard lock(FHostMutex);
  FHost = std::move(v);
}

int TqelSTUNNatBehavior::TestTimeoutMS() const {
  // The scheduler sends at 0, RTO, 3 RTO, ... and drops the request one doubled interval
  // after its last send: RTO x (2^MaxRetries - 1) in all.
  const long long rto = std::max(0, FRetransmissionOptions.RTO());
  const int sends = FRetransmissionOptions.Enabled() ? std::clamp(FRetransmissionOptions.MaxRetries(), 1, 30) : 1;
  const long long total = rto * ((1LL << sends) - 1);
  return static_cast<int>(std::min<long long>(total, 3'600'000));
}

std::unique_ptr<TqelSTUNNatBehavior::Probe> TqelSTUNNatBehavior::MakeProbe() {
  auto probe = std::make_unique<Probe>();
  Probe* p = probe.get();
  auto& c = p->Client;
  c.SetNotifyEvents(neNoSync);
  c.SetIPVersion(IPVersion());
  c.SetRetransmissionOptions(FRetransmissionOptions);
  c.SetSTUNOptions(FSTUNOptions);
  c.SetTransport(stunUDP);
  // Every request of the test (a challenge's answer too) carries the test's CHANGE-REQUEST,
  // and the answer awaited is the one to the request sent last.
  c.SetOnSTUNBeforeSend([this, p](TqelSTUNClient_Base*, TqelSTUN_Message& m) {
    std::lock_guard lock(FWaitMutex);
    if (p->ChangeFlags != 0) m.Attributes().Add<TqelSTUN_Attribute_CHANGE_REQUEST>().SetFlags(p->ChangeFlags);
    p->Awaited = m.Header().TransactionId();
  });
  c.SetOnSTUNResponseSuccess([this, p](TqelSTUNClient_Base*, const TqelSTUN_Message& m,
                                       const TqelSTUN_ResponseBinding& b) {
    Answer a;
    a.Mapped = EndpointText(b.RemoteIP(), b.RemotePort());
    a.MappedIP = b.RemoteIP();
    a.MappedPort = b.RemotePort();
    if (const auto* other = m.Attributes().GetAttribute(stmaOther_Address); other != nullptr && other->Port() != 0) {
      a.OtherIP = other->Address();
      a.OtherPort = other->Port();
    }
    {
      std::lock_guard lock(FWaitMutex);
      if (m.Header().TransactionId() != p->Awaited || p->Heard) return;
      p->Heard = std::move(a);
    }
    FWake.notify_all();
  });
  c.SetOnSTUNResponseError([this, p](TqelSTUNClient_Base*, const TqelSTUN_Message& m, const TqelSTUN_ResponseError& e) {
    {
      std::lock_guard lock(FWaitMutex);
      if (m.Header().TransactionId() != p->Awaited || p->Heard) return;
      Answer a;
      a.ErrorCode = e.Code();
      a.ErrorReason = e.Reason();
      p->Heard = std::move(a);
    }
    FWake.notify_all();
  });
  c.SetOnSTUNException([this, p](TqelSTUN_Component*, const Exception& e) {
    {
      std::lock_guard lock(FWaitMutex);
      if (p->Failure.empty()) p->Failure = e.Message();
    }
    FWake.notify_all();
  });
  return probe;
}

std::optional<TqelSTUNNatBehavior::Answer> TqelSTUNNatBehavior::Ask(Probe& aProbe, const std::string& aHost, int aPort,
                                                                    std::uint32_t aChangeFlags, bool aAnySource) {
  {
    std::lock_guard lock(FWaitMutex);
    aProbe.ChangeFlags = aChangeFlags;
    aProbe.Awaited = {};
    aProbe.Heard.reset();
    aProbe.Failure.clear();
  }
  aProbe.Client.SetHost(aHost);
  aProbe.Client.SetPort(aPort);
  TqelSTUNRequestOptions options;
  options.AnySource = aAnySource;
  aProbe.Client.SendRequest(options);
  std::unique_lock lock(FWaitMutex);
  FWake.wait_for(lock, std::chrono::milliseconds(TestTimeoutMS()),
                 [&] { return FStop || aProbe.Heard.has_value() || !aProbe.Failure.empty(); });
  if (!aProbe.Failure.empty() && !aProbe.Heard) throw EqelSTUNClientError(aProbe.Failure);
  return aProbe.Heard;
}

TqelSTUNNatBehaviorResult TqelSTUNNatBehavior::Discover() {
  TqelSTUNNatBehaviorResult r;
  const std::string host = Host();
  const int port = Port();
  const auto stopped = [this] {
    std::lock_guard lock(FWaitMutex);
    return FStop;
  };
  // An answer that is not a success ends the discovery; says whether it did.
  const auto refused = [&r](const std::optional<Answer>& a, const std::string& where) {
    if (!a) {
      r.Status = ndsNoResponse;
      r.Message = "no response from " + where;
      return true;
    }
    if (a->ErrorCode == 0) return false;
    // A server that cannot change address or port says so by refusing CHANGE-REQUEST.
    r.Status = a->ErrorCode == 420 ? ndsUnsupported : ndsFailed;
    r.Message = a->ErrorCode == 420 ? "the server does not support behaviour discovery (" + where +
                                          " refused CHANGE-REQUEST)"
                                    : where + " answered " + std::to_string(a->ErrorCode) + " " + a->ErrorReason;
    return true;
  };
  try {
    const std::string primary = EndpointText(host, port);
    // Mapping tests: one local socket, to the primary address, to the alternate address
    // on the primary port, then to the alternate address and port.
    auto mapping = MakeProbe();
    const auto first = Ask(*mapping, host, port, 0, false);
    if (refused(first, primary)) return r;
    r.Mapped.emplace_back("mapping test I", first->Mapped);
    const SocketAddress server = ResolveAddress(host, static_cast<std::uint16_t>(port), IPVersion());
    SocketAddress local = RouteSource(server);
    local.SetPort(static_cast<std::uint16_t>(mapping->Client.GetUDPClient().LocalPort()));
    r.LocalAddress = EndpointText(local.IP(), local.Port());
    // Compared as addresses: the same IPv6 address has more than one text.
    r.NatPresent = first->MappedIP.empty() ||
                   !(ResolveAddress(first->MappedIP, static_cast<std::uint16_t>(first->MappedPort), IPVersion()) == local);
    if (first->OtherIP.empty()) {
      r.Status = ndsUnsupported;
      r.Message = "the server does not support behaviour discovery (no OTHER-ADDRESS from " + primary + ")";
      return r;
    }
    r.OtherAddress = EndpointText(first->OtherIP, first->OtherPort);
    const std::string alternateOnPrimaryPort = EndpointText(first->OtherIP, port);
    const auto second = Ask(*mapping, first->OtherIP, port, 0, false);
    if (refused(second, alternateOnPrimaryPort)) return r;
    r.Mapped.emplace_back("mapping test II", second->Mapped);
    if (second->Mapped == first->Mapped) {
      r.Mapping = nbEndpointIndependent;
    } else {
      const auto third = Ask(*mapping, first->OtherIP, first->OtherPort, 0, false);
      if (refused(third, r.OtherAddress)) return r;
      r.Mapped.emplace_back("mapping test III", third->Mapped);
      r.Mapping = third->Mapped == second->Mapped ? nbAddressDependent : nbAddressAndPortDependent;
    }
    mapping.reset();
    if (stopped()) throw EqelSTUNClientError("Stopped");

    // Filtering tests, from a fresh socket so no filter the mapping tests opened is in the
    // way: whether an answer from the alternate address and port gets through, and if not,
    // whether one from the primary address's other port does.
    auto filtering = MakeProbe();
    const auto base = Ask(*filtering, host, port, 0, false);
    if (refused(base, primary)) return r;
    r.Mapped.emplace_back("filtering test I", base->Mapped);
    const auto changed = Ask(*filtering, host, port, kChangeIP | kChangePort, true);
    if (changed && refused(changed, primary)) return r;
    if (changed) {
      r.Filtering = nbEndpointIndependent;
    } else {
      if (stopped()) throw EqelSTUNClientError("Stopped");
      const auto portChanged = Ask(*filtering, host, port, kChangePort, true);
      if (portChanged && refused(portChanged, primary)) return r;
      r.Filtering = portChanged ? nbAddressDependent : nbAddressAndPortDependent;
    }
    if (stopped()) throw EqelSTUNClientError("Stopped");
    r.Status = ndsComplete;
  } catch (const Exception& e) {
    r.Status = ndsFailed;
    r.Message = e.Message();
  } catch (const std::exception& e) {
    r.Status = ndsFailed;
    r.Message = e.what();
  }
  return r;
}

void TqelSTUNNatBehavior::Start() {
  // From its own handler in neNoSync the thread cannot wait for itself: not restarted. This
  // is decided before the lock, which a destructor running meanwhile holds while it joins
  // this very thread.
  if (std::this_thread::get_id() == FDiscoveryThread.load()) return;
  std::lock_guard lock(FThreadMutex);
  if (IsDestroying() || FRunning.exchange(true)) return;
  FDiscovery.WaitAll();  // the last run, finished or about to
  FDiscovery.Spawn([this, alive = AliveFlag()] {
    FDiscoveryThread = std::this_thread::get_id();
    const auto result = Discover();
    FRunning = false;  // a handler on the main thread may start the next one
    try {
      Deliver(result);
    } catch (...) {
      // The component has no exception event: a raising neNoSync handler ends nothing but
      // its own call (never the process, from a thread of ours).
    }
    if (!alive->load()) return;  // the handler may have freed the component
    FDiscoveryThread = std::thread::id();
  });
}

void TqelSTUNNatBehavior::Deliver(const TqelSTUNNatBehaviorResult& aResult) {
  if (IsDestroying()) return;
  RunInMode(NotifyEvents(), [this, aResult] { if (auto h = FOnNatBehavior.Get()) (*h)(this, aResult); }, this,
            AliveFlag());
}

}  // namespace qel
