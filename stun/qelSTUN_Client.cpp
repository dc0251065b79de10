#include "velotrix/stun/qelSTUN_Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "velotrix/platform/spares.h"
#include "velotrix/stun/qelSTUN_ClientPrivate.h"

// The STUN client's exchanges: a request asked for, its deadline, what its answer means
// and what comes of it (a success, an error, a challenge answered, a redirect followed).
// The transports are in qelSTUN_ClientTransports.cpp, the requests table and the ids in
// qelSTUN_ClientRequests.cpp.

namespace qel {

// ---------------------------------------------------------------------------------------
// Options

void TqelSTUNClient_Authentication::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNClient_Authentication>(Source, [this](const TqelSTUNClient_Authentication& s) {
        static_cast<fields::STUNClientAuthentication&>(*this) = s;
      }))
    Persistent::Assign(Source);
}

void TqelSTUNClient_Options::Assign(const Persistent& Source) {
  TqelSTUN_Options::Assign(Source);
  AssignFrom<TqelSTUNClient_Options>(
      Source, [this](const TqelSTUNClient_Options& s) { static_cast<fields::STUNClientOptions&>(*this) = s; });
}

// ---------------------------------------------------------------------------------------
// Exchanges

namespace {

// The same IP address and port (and IPv6 scope).
bool SameEndpoint(const SocketAddress& a, const SocketAddress& b) noexcept {
  const sockaddr* x = a.Raw();
  const sockaddr* y = b.Raw();
  if (x->sa_family != y->sa_family) return false;
  if (x->sa_family == AF_INET) {
    const auto* p = reinterpret_cast<const sockaddr_in*>(x);
    const auto* q = reinterpret_cast<const sockaddr_in*>(y);
    return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
  }
  if (x->sa_family == AF_INET6) {
    const auto* p = reinterpret_cast<const sockaddr_in6*>(x);
    const auto* q = reinterpret_cast<const sockaddr_in6*>(y);
    return p->sin6_port == q->sin6_port && p->sin6_scope_id == q->sin6_scope_id &&
           std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof p->sin6_addr) == 0;
  }
  return false;
}

std::string EndpointText(const SocketAddress& a) {
  if (a.Raw()->sa_family == AF_INET6) return "[" + a.IP() + "]:" + std::to_string(a.Port());
  if (a.Raw()->sa_family == AF_INET) return a.IP() + ":" + std::to_string(a.Port());
  return "(unknown)";
}

// A numeric address's socket form, without any resolver (empty when text is no address).
SocketAddress NumericAddress(const std::string& text, std::uint16_t port) {
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return SocketAddress::FromBytes(ByteSpan(bytes.data(), 4), port);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return SocketAddress::FromBytes(ByteSpan(bytes), port);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Component

TqelSTUNClient_Base::TqelSTUNClient_Base() {
  SetPort(3478);  // makes both transports
}

TqelSTUNClient_Base::~TqelSTUNClient_Base() { Shutdown(); }

void TqelSTUNClient_Base::Shutdown() noexcept {
  BeginDestroy();
  std::unique_ptr<LoopWorker> deadlines;
  std::vector<std::shared_ptr<TqelSTUNExchange>> listed;  // the list held them: let go after the lock
  {
    std::lock_guard lock(FDeadlinesMutex);
    deadlines = std::move(FDeadlines);
    while (FDeadlineHead != nullptr) UnlistDeadline(*FDeadlineHead, listed.emplace_back());
    FDeadlineTimerSet = false;
  }
  SafeFreeThread(deadlines);
  listed.clear();
  // The transports' threads call back into this component: they go first.
  std::unique_ptr<TqelUDPCLient_Base> udp;
  std::unique_ptr<TqelTCPCLient_Base> tcp;
  std::unique_ptr<LoopWorker> exchange;
  {
    std::lock_guard lock(FTransportsMutex);
    FUDPClientMade = nullptr;
    FTCPClientMade = nullptr;
    udp = std::move(FUDPClient);
    tcp = std::move(FTCPClient);
    exchange = std::move(FExchangeThread);
  }
  // The exchange thread may be connecting over TCP: that connect ends at once, and the
  // thread is waited for before the transports it uses go.
  if (tcp) tcp->Shutdown();
  SafeFreeThread(exchange);
  udp.reset();
  tcp.reset();
}

TqelSTUNClientDrops TqelSTUNClient_Base::Drops() const noexcept {
  TqelSTUNClientDrops d;
  d.Undecodable = FDrops[dropUndecodable].load(std::memory_order_relaxed);
  d.Unmatched = FDrops[dropUnmatched].load(std::memory_order_relaxed);
  d.WrongSource = FDrops[dropWrongSource].load(std::memory_order_relaxed);
  d.Unauthenticated = FDrops[dropUnauthenticated].load(std::memory_order_relaxed);
  d.Exceptions = FDrops[dropException].load(std::memory_order_relaxed);
  return d;
}

void TqelSTUNClient_Base::Debug(const std::function<std::string()>& text) {
  if (auto h = FOnSTUNDebug.Get()) (*h)(this, text());
}

void TqelSTUNClient_Base::Drop(DropReason reason, const std::function<std::string()>& why) {
  FDrops[reason].fetch_add(1, std::memory_order_relaxed);
  Debug(why);
}

void TqelSTUNClient_Base::Report(std::exception_ptr e) noexcept {
  if (IsDestroying()) return;
  try {
    std::rethrow_exception(CloneException(e));
  } catch (const Exception& ex) {
    try {
      DoSTUNException(ex);
    } catch (...) {
      FDrops[dropException].fetch_add(1, std::memory_order_relaxed);
    }
  } catch (...) {
    FDrops[dropException].fetch_add(1, std::memory_order_relaxed);
  }
}

void TqelSTUNClient_Base::FireException(const Exception& E) noexcept {
  try {
    if (auto h = FOnSTUNException.Get()) (*h)(this, E);
  } catch (...) {
    FDrops[dropException].fetch_add(1, std::memory_order_relaxed);
  }
}

TqelTransactionId TqelSTUNClient_Base::SendRequest(const TqelSTUNRequestOptions& aOptions) {
  // One block from the shared spares holds the exchange and its counts.
  auto x = std::allocate_shared<TqelSTUNExchange>(SharedBlockAllocator<TqelSTUNExchange>());
  try {
    x->Id = NewTransactionId();
    FConsecutiveChallenges = 0;  // a new chain
    x->Options = aOptions;
    x->Host = Host();
    // An address literal says its family: "::1" needs no IPVersion set beside it.
    x->IPVersion = AddressFamilyOf(x->Host, IPVersion());
    if (x->IPVersion != IPVersion()) SetIPVersion(x->IPVersion);
    x->Port = static_cast<std::uint16_t>(Port());
    // Resolved once for the whole exchange: a name that does not resolve is one error,
    // not one per resend.
    try {
      x->Server = ResolveAddress(x->Host, x->Port, x->IPVersion);
      x->First = x->Server;
    } catch (...) {
      Report(std::current_exception());
      Fail(*x, stfResolution, ExceptionMessage(std::current_exception()));
      return x->Id;
    }
    SendInExchange(x);
  } catch (...) {
    Report(std::current_exception());
    Fail(*x, stfTransport, ExceptionMessage(std::current_exception()));
  }
  return x->Id;
}

const char* FailureName(TqelSTUNFailure aFailure) noexcept {
  switch (aFailure) {
    case stfTimeout: return "timeout";
    case stfIntegrity: return "integrity";
    case stfTransport: return "transport";
    case stfResolution: return "resolution";
    case stfNone: break;
  }
  return "";
}

int TqelSTUNClient_Base::EffectiveTransactionTimeout() const noexcept {
  if (const int t = FTransactionTimeout.load(); t > 0) return t;
  constexpr long long kLastWaitRTOs = 16;         // RFC 8489's Rm
  constexpr long long kReliableTimeout = 39'500;  // RFC 8489's Ti
  constexpr long long kCap = 3'600'000;           // an hour: beyond this a schedule is a typo
  constexpr long long kFloor = 100;               // an RTO of 0 still waits for an answer
  if (Transport() == stunTCP) return static_cast<int>(kReliableTimeout);
  const long long rto = std::max(0, FRetransmissionOptions.RTO());
  const int sends = FRetransmissionOptions.Enabled() ? std::max(1, FRetransmissionOptions.MaxRetries()) : 1;
  // The scheduler's last resend goes out at RTO * (2^(sends-1) - 1).
  long long lastSend = 0;
  for (int i = 1; i < sends && lastSend < kCap; ++i) lastSend += rto << std::min(i - 1, 40);
  return static_cast<int>(std::clamp(lastSend + kLastWaitRTOs * rto, kFloor, kCap));
}

void TqelSTUNClient_Base::Fail(TqelSTUNExchange& x, TqelSTUNFailure failure, std::string text) {
  TqelSTUNOutcome o;
  o.Kind = stokFailure;
  o.Failure = failure;
  o.Text = std::move(text);
  Finish(x, std::move(o));
}

void TqelSTUNClient_Base::Finish(TqelSTUNExchange& x, TqelSTUNOutcome o) {
  if (x.Done.exchange(true)) return;
  std::shared_ptr<TqelSTUNExchange> released;  // let go after the lock
  {
    // Off the list; the loop's timer stays set for what was the earliest, and finds
    // nothing due or the next one when it fires.
    std::lock_guard lock(FDeadlinesMutex);
    UnlistDeadline(x, released);
  }
  if (FTcpExchangeSet.load()) {  // no lock for an exchange that never used TCP
    std::unique_ptr<TcpSend> next;
    {
      std::lock_guard lock(FTcpExchangeMutex);
      // With a send of its own still in progress, that send passes the turn on when it ends.
      if (FTcpExchange.get() == &x && FTcpSending == 0) next = NextTcpTurnLocked();
    }
    if (next && !IsDestroying()) SendOverTcpOffThread(std::move(next));
  }
  if (IsDestroying()) return;
  o.TransactionId = x.Id;
  if (!FOnSTUNOutcome) return;
  RunInMode(NotifyEvents(), [this, o = std::move(o)] { FireOutcome(o); }, this, AliveFlag());
}

void TqelSTUNClient_Base::FireOutcome(const TqelSTUNOutcome& o) {
  if (IsDestroying()) return;
  auto h = FOnSTUNOutcome.Get();
  if (!h) return;
  try {
    (*h)(this, o);
  } catch (...) {
    ReportCurrentException([this](const Exception& e) { FireException(e); });
  }
}

void TqelSTUNClient_Base::ArmDeadline(const std::shared_ptr<TqelSTUNExchange>& aExchange,
                                      const TqelTransactionId& aRequest) {
  const std::uint64_t step = ++aExchange->Step;
  aExchange->IntegrityDiscarded = false;
  aExchange->Evicted = false;  // of an earlier step's request
  const auto when = EventLoop::Clock::now() + std::chrono::milliseconds(EffectiveTransactionTimeout());
  std::shared_ptr<TqelSTUNExchange> released;  // let go after the lock
  std::lock_guard lock(FDeadlinesMutex);
  if (IsDestroying()) return;
  if (!FDeadlines) {
    FDeadlines = std::make_unique<LoopWorker>();
    FDeadlines->Start();
  }
  auto& x = *aExchange;
  UnlistDeadline(x, released);  // a later step replaces the earlier one's deadline
  x.Deadline = when;
  x.DeadlineStep = step;
  x.DeadlineRequest = aRequest;
  x.Hold = aExchange;
  // Every exchange waits as long as the next, so the place is almost always the tail.
  TqelSTUNExchange* after = FDeadlineTail;
  while (after != nullptr && after->Deadline > when) after = after->DeadlinePrev;
  x.DeadlinePrev = after;
  x.DeadlineNext = after != nullptr ? after->DeadlineNext : FDeadlineHead;
  (x.DeadlineNext != nullptr ? x.DeadlineNext->DeadlinePrev : FDeadlineTail) = &x;
  (after != nullptr ? after->DeadlineNext : FDeadlineHead) = &x;
  if (!FDeadlineTimerSet || when < FDeadlineTimerAt) SetDeadlineTimer(when);
}

void TqelSTUNClient_Base::UnlistDeadline(TqelSTUNExchange& x, std::shared_ptr<TqelSTUNExchange>& released) noexcept {
  if (!x.Hold) return;  // not listed
  (x.DeadlinePrev != nullptr ? x.DeadlinePrev->DeadlineNext : FDeadlineHead) = x.DeadlineNext;
  (x.DeadlineNext != nullptr ? x.DeadlineNext->DeadlinePrev : FDeadlineTail) = x.DeadlinePrev;
  x.DeadlinePrev = x.DeadlineNext = nullptr;
  released = std::move(x.Hold);
}

void TqelSTUNClient_Base::SetDeadlineTimer(EventLoop::Clock::time_point when) {
  auto& loop = FDeadlines->Loop();
  if (FDeadlineTimerSet) loop.CancelTimer(FDeadlineTimer);  // one running now finds it is not current
  FDeadlineTimerSet = true;
  FDeadlineTimerAt = when;
  const std::uint64_t generation = ++FDeadlineTimerGeneration;
  FDeadlineTimer = loop.AddTimer(when, [this, generation] { OnDeadlines(generation); });
}

// On the deadlines' thread: the exchanges due are taken off the list one at a time, each
// ended with no lock held.
void TqelSTUNClient_Base::OnDeadlines(std::uint64_t aGeneration) {
  bool first = true;
  for (;;) {
    std::shared_ptr<TqelSTUNExchange> due;
    std::uint64_t step = 0;
    TqelTransactionId request{};
    {
      std::lock_guard lock(FDeadlinesMutex);
      if (first && aGeneration == FDeadlineTimerGeneration) FDeadlineTimerSet = false;  // this timer has fired
      first = false;
      if (IsDestroying()) return;
      TqelSTUNExchange* head = FDeadlineHead;
      if (head == nullptr) return;
      if (head->Deadline > EventLoop::Clock::now()) {
        if (!FDeadlineTimerSet || head->Deadline < FDeadlineTimerAt) SetDeadlineTimer(head->Deadline);
        return;
      }
      step = head->DeadlineStep;
      request = head->DeadlineRequest;
      UnlistDeadline(*head, due);
    }
    OnDeadline(due, step, request);
  }
}

// On the deadlines' thread. The request is taken out first: a response being processed
// now has it already, and then its outcome is the response's.
void TqelSTUNClient_Base::OnDeadline(const std::shared_ptr<TqelSTUNExchange>& aExchange, std::uint64_t aStep,
                                     const TqelTransactionId& aRequest) {
  auto& x = *aExchange;
  if (IsDestroying() || x.Done || x.Step != aStep) return;
  try {
    if (!GetRequests().DeleteRequest(aRequest) && !x.Evicted) return;
    const std::string server = EndpointText(x.Server);
    if (Transport() == stunTCP) {
      DoDisconnect();
    } else {
      DoDeleteRetransmission(RetransmissionID(aRequest));
    }
    if (x.IntegrityDiscarded)
      Fail(x, stfIntegrity, "every response from " + server + " failed its integrity check");
    else
      Fail(x, stfTimeout, "no response from " + server + " within " + std::to_string(EffectiveTransactionTimeout()) + " ms");
  } catch (...) {
    Report(std::current_exception());
  }
}

void TqelSTUNClient_Base::SendInExchange(const std::shared_ptr<TqelSTUNExchange>& aExchange) {
  if (FSTUNOptions.Authentication().Credentials() == stauLongTermCredential) {
    std::string realm, nonce;
    {
      std::lock_guard lock(FChallengeMutex);
      realm = FRealm;
      nonce = FNonce;
    }
    if (!realm.empty() && !nonce.empty()) return DoSendLongTermRequest(realm, nonce, aExchange);
  }
  DoSendBindingRequest(aExchange);
}

void TqelSTUNClient_Base::DoSendBindingRequest(const std::shared_ptr<TqelSTUNExchange>& aExchange) {
  TqelSTUN_Message m;
  DoPrepareBindingRequest(m);
  DoSendRequest(m, aExchange);
}

void TqelSTUNClient_Base::DoSendLongTermRequest(const std::string& aRealm, const std::string& aNonce,
                                                const std::shared_ptr<TqelSTUNExchange>& aExchange) {
  TqelSTUN_Message m;
  DoPrepareBindingRequest(m);
  const auto& auth = FSTUNOptions.Authentication();
  m.SetUsername(auth.Username());
  m.SetPassword(auth.Password());
  m.SetRealm(aRealm);
  m.SetNonce(aNonce);
  m.SetCredentials(auth.Credentials());
  m.SetWriteIntegritySHA256(auth.MessageIntegritySHA256());
  DoSendRequest(m, aExchange);
  std::lock_guard lock(FChallengeMutex);
  FRealm = aRealm;
  FNonce = aNonce;
}

void TqelSTUNClient_Base::DoPrepareBindingRequest(TqelSTUN_Message& m) {
  m.Header().SetMessageType_Class(stmcRequest);
  m.Header().SetMessageType_Method(stmmBinding);
  m.Header().SetMagicCookie(kStunMagicCookie);
  m.Header().SetMessageLength(0);
  m.Header().SetTransactionId(NewTransactionId());
  if (FSTUNOptions.Fingerprint()) m.SetFingerprint(stfsFingerprintValid);
  const auto& auth = FSTUNOptions.Authentication();
  if (auth.Credentials() == stauShortTermCredential) {
    m.SetCredentials(stauShortTermCredential);
    m.SetUsername(auth.Username());
    m.SetPassword(auth.Password());
    m.SetWriteIntegritySHA256(auth.MessageIntegritySHA256());
  } else {
    m.SetCredentials(stauNone);
  }
  if (FSTUNOptions.Software()) m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware(std::string(kStunSoftware));
}

void TqelSTUNClient_Base::DoSendRequest(TqelSTUN_Message& m, const std::shared_ptr<TqelSTUNExchange>& aExchange) {
  if (aExchange->Step == 0) m.Header().SetTransactionId(aExchange->Id);  // the id SendRequest returns
  if (auto h = FOnSTUNBeforeSend.Get()) (*h)(this, m);
  const TqelSTUNExchange& x = *aExchange;
  const TqelTransactionId id = m.Header().TransactionId();
  // Once the request is filed its answer may be processed on another thread, which owns
  // the exchange from then on: nothing of it is read here after that.
  const SocketAddress to = x.Server;
  if (Transport() == stunUDP) {
    const TqelBytes bytes = m.Write();
    ArmDeadline(aExchange, id);
    // Filed before the bytes leave; the response's integrity is checked with the key the
    // request was signed with.
    GetRequests().FileRequest(id, m.MessageIntegrityKey(), to, aExchange);
    if (FRetransmissionOptions.Enabled()) DoAddRetransmission(RetransmissionID(id), bytes);
    if (HasTrafficHandler()) TapSent(UdpTraffic(sttSent, GetUDPClient(), &to, ByteSpan(bytes)));
    std::string error;
    if (!GetUDPClient().WriteDataTo(to, ByteSpan(bytes), &error)) {
      // Reported to OnSTUNException already; nothing will answer a request that never left.
      GetRequests().DeleteRequest(id);
      if (FRetransmissionOptions.Enabled()) DoDeleteRetransmission(RetransmissionID(id));
      Fail(*aExchange, stfTransport, error);
    }
    return;
  }
  auto item = std::make_unique<TqelSTUNRequestItem>();
  item->SetTransactionId(id);
  item->SetMessageIntegrityKey(m.MessageIntegrityKey());
  item->SetDestination(to);
  item->SetExchange(aExchange);
  auto send = std::make_unique<TcpSend>();
  send->Host = x.Host;
  send->Port = x.Port;
  send->Family = x.IPVersion;
  send->Item = std::move(item);
  send->Bytes = m.Write();
  send->Exchange = aExchange;
  bool full = false;
  {
    std::lock_guard lock(FTcpExchangeMutex);
    if (FTcpExchange && FTcpExchange != aExchange) {
      // Another exchange is on the transport: this one waits its turn.
      full = FTcpWaiting.size() >= static_cast<std::size_t>(TqelSTUNRequestsQueue::kMaxRequests);
      if (!full) {
        FTcpWaiting.push_back(std::move(send));
        return;
      }
    } else {
      send->Fresh = !FTcpExchange;
      FTcpExchange = aExchange;
      FTcpExchangeSet = true;
      ++FTcpSending;
    }
  }
  if (full) {
    Fail(*aExchange, stfTransport, "too many requests waiting for the TCP connection");
    return;
  }
  // Asked while a TCP answer is delivered (a challenge or a redirect, or a handler's new
  // request): a connect and a TLS handshake would hold that thread (the reader, or the main
  // thread) for as long as they take. They run on the exchange thread.
  if (DeliveringTcpAnswer(this) && (send->Fresh || !GetTCPClient().Active())) return SendOverTcpOffThread(std::move(send));
  SendOverTcp(*send);
}

void TqelSTUNClient_Base::DoSTUNException(const Exception& E) {
  FireException(E);
  DoDisconnect();
}

void TqelSTUNClient_Base::DoRequestMessageIntegrityKey(const TqelTransactionId& aTransactionId,
                                                       TqelBytes& MessageIntegrityKey) {
  MessageIntegrityKey = GetRequests().GetMessageIntegrityKey(aTransactionId);
}

TqelSTUN_ResponseBinding TqelSTUNClient_Base::GetResponseBinding(const TqelSTUN_Message& m) {
  TqelSTUN_ResponseBinding b;
  const TqelSTUN_Attribute* a = m.Attributes().GetAttribute(stmaXOR_Mapped_Address);
  if (a == nullptr) a = m.Attributes().GetAttribute(stmaMapped_Address);
  if (a != nullptr) {
    b.SetIPVersion(a->IPVersion());
    b.SetRemotePort(a->Port());
    b.SetRemoteIP(a->Address());
    b.SetAddress(NumericAddress(b.RemoteIP(), b.RemotePort()));
  }
  return b;
}

TqelSTUN_ResponseError TqelSTUNClient_Base::GetResponseError(const TqelSTUN_Message& m) {
  TqelSTUN_ResponseError e;
  if (const auto* a = m.Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>()) {
    e.SetCode(a->Code());
    e.SetReason(a->Reason());
  }
  return e;
}

bool TqelSTUNClient_Base::DoLongTermChallenge(const TqelSTUN_Message& m, bool aSentWithCredentials,
                                              const std::shared_ptr<TqelSTUNExchange>& aExchange) {
  const auto* realm = m.Attributes().Get<TqelSTUN_Attribute_REALM>();
  const auto* nonce = m.Attributes().Get<TqelSTUN_Attribute_NONCE>();
  if (realm == nullptr || nonce == nullptr) return false;
  // A 401 to credentials sent with this very realm and nonce refuses the credentials
  // themselves: sending them again changes nothing, so the refusal is reported at once.
  if (aSentWithCredentials && GetResponseError(m).Code() == 401) {
    std::lock_guard lock(FChallengeMutex);
    if (realm->Realm() == FRealm && nonce->Nonce() == FNonce) return false;
  }
  // A server that keeps challenging cannot make the client loop: past the bound the
  // challenge is reported as the error it is.
  if (++FConsecutiveChallenges > kMaxConsecutiveChallenges) return false;
  DoSendLongTermRequest(realm->Realm(), nonce->Nonce(), aExchange);
  return true;
}

// RFC 8489's rules for ALTERNATE-SERVER: same address family as the request, a server not
// asked yet in this exchange, a bounded number of hops. Host and Port stay as configured.
bool TqelSTUNClient_Base::DoTryAlternateServer(const TqelSTUN_Message& m,
                                               const std::shared_ptr<TqelSTUNExchange>& aExchange) {
  const auto* alt = m.Attributes().Get<TqelSTUN_Attribute_ALTERNATE_SERVER>();
  if (alt == nullptr || alt->Address().empty()) return false;
  TqelSTUNExchange& x = *aExchange;
  const TIdIPVersion family = alt->IPVersion();
  const std::string target = (family == Id_IPv6 ? "[" + alt->Address() + "]" : alt->Address()) + ":" +
                             std::to_string(alt->Port());
  if ((alt->Family() != 1 && alt->Family() != 2) || family != x.IPVersion) {
    Debug([&] { return "redirect to " + target + " not followed: not the address family of this exchange"; });
    return false;
  }
  if (x.Redirects >= kMaxRedirects) {
    Debug([&] { return "redirect to " + target + " not followed: " + std::to_string(kMaxRedirects) +
                       " redirects already"; });
    return false;
  }
  const SocketAddress next = ResolveAddress(alt->Address(), alt->Port(), family);
  const bool asked = SameEndpoint(x.First, next) ||
                     std::any_of(x.Tried.begin(), x.Tried.end(), [&](const auto& t) { return SameEndpoint(t, next); });
  if (asked) {
    Debug([&] { return "redirect to " + target + " not followed: already asked in this exchange"; });
    return false;
  }
  Debug([&] { return "redirected to " + target; });
  ++x.Redirects;
  x.Host = alt->Address();
  x.Port = alt->Port();
  x.Server = next;
  x.Tried.push_back(next);
  DoDisconnect();  // over TCP the next server gets a connection of its own
  SendInExchange(aExchange);
  return true;
}

void TqelSTUNClient_Base::DoProcessMessage(ByteSpan Bytes, const SocketAddress* aFrom) {
  const bool udp = aFrom != nullptr;
  auto from = [&] { return udp ? " from " + EndpointText(*aFrom) : std::string(); };
  if (Bytes.size() < kStunHeaderSize) {
    Drop(dropUndecodable, [&] { return "dropped " + std::to_string(Bytes.size()) + " bytes" + from() +
                                       ": shorter than a STUN header"; });
    return;
  }
  const TqelTransactionId id = TransactionIdOf(Bytes);
  const auto type = ReadWord(Bytes, 0);
  const auto cls = GetMessageClass(type);
  if ((Bytes[0] & 0xC0) != 0 || (cls != stmcResponseSuccess && cls != stmcResponseError)) {
    Drop(dropUnmatched, [&] { return "dropped a datagram" + from() + ": not a STUN response"; });
    return;
  }
  // Matched before anything is decoded: what answers no request of ours costs nothing more.
  SocketAddress destination;
  bool anySource = false;
  bool sentWithCredentials = false;
  std::shared_ptr<TqelSTUNExchange> exchange;
  auto& requests = GetRequests();
  if (!requests.WithRequest(id, [&](const TqelSTUNRequestItem& r) {
        destination = r.Destination();
        exchange = r.Exchange();
        anySource = exchange && exchange->Options.AnySource;
        sentWithCredentials = !r.MessageIntegrityKey().empty();
      })) {
    Drop(dropUnmatched, [&] { return "dropped a response" + from() + ": no request outstanding with its transaction id"; });
    return;
  }
  if (udp && !anySource && !SameEndpoint(*aFrom, destination)) {
    Drop(dropWrongSource, [&] { return "dropped a response" + from() + ": its request went to " +
                                       EndpointText(destination); });
    return;
  }

  // Over UDP a response that fails a check is dropped and its request waits on (the real
  // answer may be behind it). Over TCP the connection carries this exchange only: such a
  // response ends it, reported as the error it is.
  auto refuse = [&](DropReason reason, const std::string& what, std::string_view error) {
    if (udp) {
      // Remembered: a request whose every answer goes this way fails for its integrity.
      if (reason == dropUnauthenticated && exchange) exchange->IntegrityDiscarded = true;
      Drop(reason, [&] { return "dropped a response" + from() + ": " + what; });
      return;
    }
    if (!requests.RetireRequest(id)) return;  // ended meanwhile
    FDrops[reason].fetch_add(1, std::memory_order_relaxed);
    Report(std::make_exception_ptr(EqelSTUNClientError(std::string(error))));
    if (exchange) Fail(*exchange, reason == dropUnauthenticated ? stfIntegrity : stfTransport, std::string(error));
  };

  TqelSTUN_Message m;
  m.SetOnRequestMessageIntegrityKey([this](TqelSTUN_Message* sender, const std::string&, TqelBytes& key) {
    DoRequestMessageIntegrityKey(sender->Header().TransactionId(), key);
  });
  try {
    m.Read(Bytes);
  } catch (const EqelSTUNError& e) {
    return refuse(dropUndecodable, e.Message(), e.Message());
  }
  if (m.Fingerprint() == stfsFingerprintInvalid) return refuse(dropUndecodable, "wrong FINGERPRINT", "Invalid Fingerprint");

  // Integrity is checked with the key its request was sent with; where that request
  // carried credentials it must be there. A 401 or 438 challenge is answered without it
  // (its own rules bound how often).
  const auto* code = m.Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>();
  const bool challenge = cls == stmcResponseError && code != nullptr && (code->Code() == 401 || code->Code() == 438);
  if (!challenge) {
    if (m.MessageIntegrity() != stisNone && m.MessageIntegrity() != stisMessageIntegrityValid)
      return refuse(dropUnauthenticated, "wrong integrity", "Invalid Message Integrity");
    if (m.MessageIntegrity() != stisMessageIntegrityValid && sentWithCredentials)
      return refuse(dropUnauthenticated, "no integrity, and its request carried credentials", "Invalid Message Integrity");
  }

  bool requestHadKey = false;
  if (!requests.RetireRequest(id, &requestHadKey)) return;  // answered meanwhile
  if (!udp && exchange) TcpAnswered(*exchange);
  // (A resend still queued after the options were switched off finds no request and is not sent.)
  if (udp && FRetransmissionOptions.Enabled()) DoDeleteRetransmission(RetransmissionID(id));
  // A handler that raises is reported; the outcome stands.
  auto call = [this](const auto& handler) {
    try {
      handler();
    } catch (...) {
      Report(std::current_exception());
    }
  };
  TqelSTUNOutcome outcome;
  if (cls == stmcResponseSuccess) {
    FConsecutiveChallenges = 0;
    outcome.Kind = stokSuccess;
    outcome.Binding = GetResponseBinding(m);
    if (auto h = FOnSTUNResponseSuccess.Get()) call([&] { (*h)(this, m, outcome.Binding); });
  } else {
    try {
      if (FSTUNOptions.Authentication().Credentials() == stauLongTermCredential && exchange &&
          DoLongTermChallenge(m, requestHadKey, exchange))
        return;
      outcome.Error = GetResponseError(m);
      const auto code = outcome.Error.Code();
      if (code >= 300 && code < 400 && exchange && DoTryAlternateServer(m, exchange)) return;
    } catch (...) {
      // The exchange's next request could not go out.
      Report(std::current_exception());
      if (exchange) Fail(*exchange, stfTransport, ExceptionMessage(std::current_exception()));
      return;
    }
    outcome.Kind = stokErrorResponse;
    if (auto h = FOnSTUNResponseError.Get()) call([&] { (*h)(this, m, outcome.Error); });
  }
  // Closed before the outcome is given: the TCP transport may then pass to another
  // exchange, whose connection this must not close.
  DoDisconnect();
  if (exchange) Finish(*exchange, std::move(outcome));
}

}  // namespace qel
