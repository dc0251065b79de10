#include "velotrix/stun/qelSTUN_Client.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "velotrix/platform/random.h"
#include "velotrix/platform/spares.h"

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
// The client whose TCP answer this thread is delivering now (null: none).
thread_local const TqelSTUNClient_Base* tDeliveringStream = nullptr;
}  // namespace

// Mutated only by the thread that processes the response of its one outstanding request
// (after taking that request out of the queue), before it sends the next: the queue's lock
// orders each step after the last. The atomics are also read by the deadline's thread.
class TqelSTUNExchange {
 public:
  TqelTransactionId Id{};  // its first request's, the one SendRequest returned
  std::atomic<bool> Done{false};  // its outcome was given
  std::atomic<std::uint64_t> Step{0};  // requests filed so far; a deadline is for one step
  std::atomic<bool> IntegrityDiscarded{false};  // an answer to this step failed its integrity
  std::atomic<bool> Evicted{false};  // its request was dropped from the full queue
  // Its place on the client's deadline list, under the client's deadlines lock. While
  // listed the list holds it (Hold): a request dropped from a full queue still ends in time.
  TqelSTUNExchange* DeadlinePrev = nullptr;
  TqelSTUNExchange* DeadlineNext = nullptr;
  std::shared_ptr<TqelSTUNExchange> Hold;
  EventLoop::Clock::time_point Deadline{};
  std::uint64_t DeadlineStep = 0;  // the step the deadline is for
  TqelTransactionId DeadlineRequest{};  // and that step's request
  TqelSTUNRequestOptions Options;
  TIdIPVersion IPVersion = Id_IPv4;
  std::string Host;  // the server asked now, as given (a name, or a redirect's address)
  std::uint16_t Port = 0;
  SocketAddress Server;  // Host:Port resolved once
  SocketAddress First;  // the server asked first
  std::vector<SocketAddress> Tried;  // the servers of the redirects followed (none for most exchanges)
  int Redirects = 0;
};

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

TqelTransactionId TransactionIdOf(ByteSpan bytes) noexcept {
  TqelTransactionId id{};
  std::copy_n(bytes.begin() + 8, id.size(), id.begin());  // the caller checked 20 bytes
  return id;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests

std::string TqelSTUNRequestsQueue::RequestID(const TqelTransactionId& aTransactionId) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(2 * aTransactionId.size(), '0');
  for (std::size_t i = 0; i < aTransactionId.size(); ++i) {
    id[2 * i] = kDigits[aTransactionId[i] >> 4];
    id[2 * i + 1] = kDigits[aTransactionId[i] & 15];
  }
  return id;
}

std::string TqelSTUNClient_Base::RetransmissionID(const TqelTransactionId& aTransactionId) {
  return std::string(reinterpret_cast<const char*>(aTransactionId.data()), aTransactionId.size());
}

TqelSTUNRequestsQueue::TqelSTUNRequestsQueue() {
  SetOwnObjects(true);
  FTable.reserve(kMaxRequests);
  FSpareNodes.reserve(kMaxRequests);
  FSpareItems.reserve(kMaxRequests);
}

TqelSTUNRequestsQueue::~TqelSTUNRequestsQueue() = default;

// Ids are random, but a handler of the send event may set its own: every byte counts.
std::size_t TqelSTUNRequestsQueue::IdHash::operator()(const TqelTransactionId& id) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

void TqelSTUNRequestsQueue::AddRequest(const TqelSTUN_Message& aMessage) {
  auto item = std::make_unique<TqelSTUNRequestItem>();
  item->SetTransactionId(aMessage.Header().TransactionId());
  item->SetMessageIntegrityKey(aMessage.MessageIntegrityKey());
  AddRequest(std::move(item));
}

void TqelSTUNRequestsQueue::AddRequest(std::unique_ptr<TqelSTUNRequestItem> aItem) {
  std::unique_ptr<TqelSTUNRequestItem> evicted;  // freed outside the lock
  std::lock_guard lock(FTableMutex);
  Insert(std::move(aItem), evicted);
}

void TqelSTUNRequestsQueue::FileRequest(const TqelTransactionId& aTransactionId, ByteSpan aMessageIntegrityKey,
                                        const SocketAddress& aDestination,
                                        std::shared_ptr<TqelSTUNExchange> aExchange) {
  std::unique_ptr<TqelSTUNRequestItem> evicted;  // both freed outside the lock
  std::shared_ptr<TqelSTUNExchange> released;
  std::lock_guard lock(FTableMutex);
  auto item = TakeKeptOrNew(FSpareItems);
  item->SetTransactionId(aTransactionId);
  item->SetMessageIntegrityKey(aMessageIntegrityKey);
  item->SetDestination(aDestination);
  item->SetExchange(std::move(aExchange));
  Insert(std::move(item), evicted);
  Keep(evicted, released);
}

void TqelSTUNRequestsQueue::Insert(std::unique_ptr<TqelSTUNRequestItem> aItem,
                                   std::unique_ptr<TqelSTUNRequestItem>& evicted) {
  if (FTable.size() >= static_cast<std::size_t>(kMaxRequests)) {
    // Full: the oldest goes; its deadline still ends its exchange. A scan, but only at the
    // bound, where a thousand requests go unanswered.
    auto oldest = FTable.begin();
    for (auto it = FTable.begin(); it != FTable.end(); ++it)
      if (it->second.order < oldest->second.order) oldest = it;
    if (const auto& x = oldest->second.item->Exchange()) x->Evicted = true;
    evicted = Extract(oldest);
  }
  const TqelTransactionId id = aItem->TransactionId();
  if (FSpareNodes.empty()) {
    FTable.emplace(id, Entry{std::move(aItem), ++FFiled});
    return;
  }
  auto node = std::move(FSpareNodes.back());
  FSpareNodes.pop_back();
  node.key() = id;
  node.mapped() = Entry{std::move(aItem), ++FFiled};
  FTable.insert(std::move(node));
}

std::unique_ptr<TqelSTUNRequestItem> TqelSTUNRequestsQueue::Extract(Table::iterator it) {
  auto node = FTable.extract(it);
  auto item = std::move(node.mapped().item);
  if (FSpareNodes.size() < static_cast<std::size_t>(kMaxRequests)) FSpareNodes.push_back(std::move(node));
  return item;
}

void TqelSTUNRequestsQueue::Keep(std::unique_ptr<TqelSTUNRequestItem>& aItem,
                                 std::shared_ptr<TqelSTUNExchange>& released) {
  // Only a plain item is refilled: a subclass filed through AddRequest goes when it goes.
  if (!aItem || FSpareItems.size() >= static_cast<std::size_t>(kMaxRequests)) return;
  const TqelSTUNRequestItem& filed = *aItem;
  if (typeid(filed) != typeid(TqelSTUNRequestItem)) return;
  released = aItem->Exchange();
  aItem->SetExchange(nullptr);
  if (!aItem->ID().empty()) aItem->SetID({});
  FSpareItems.push_back(std::move(aItem));
}

bool TqelSTUNRequestsQueue::RetireRequest(const TqelTransactionId& aTransactionId, bool* aHadKey) {
  std::unique_ptr<TqelSTUNRequestItem> item;  // both let go outside the lock
  std::shared_ptr<TqelSTUNExchange> released;
  std::lock_guard lock(FTableMutex);
  const auto it = Find(aTransactionId);
  if (it == FTable.end()) return false;
  item = Extract(it);
  if (aHadKey != nullptr) *aHadKey = !item->MessageIntegrityKey().empty();
  Keep(item, released);
  return true;
}

bool TqelSTUNRequestsQueue::DeleteRequest(const TqelSTUN_Message& aMessage) {
  return DeleteRequest(aMessage.Header().TransactionId());
}

bool TqelSTUNRequestsQueue::DeleteRequest(const TqelTransactionId& aTransactionId) {
  return RetireRequest(aTransactionId);
}

std::unique_ptr<TqelSTUNRequestItem> TqelSTUNRequestsQueue::TakeRequest(const TqelTransactionId& aTransactionId) {
  std::lock_guard lock(FTableMutex);
  const auto it = Find(aTransactionId);
  if (it == FTable.end()) return nullptr;
  return Extract(it);
}

TqelBytes TqelSTUNRequestsQueue::GetMessageIntegrityKey(const TqelTransactionId& aTransactionId) {
  TqelBytes key;
  WithRequest(aTransactionId, [&](const TqelSTUNRequestItem& item) { key = item.MessageIntegrityKey(); });
  return key;
}

// The same id filed twice (a send handler's own id) is answered in filing order.
TqelSTUNRequestsQueue::Table::iterator TqelSTUNRequestsQueue::Find(const TqelTransactionId& aTransactionId) {
  auto [first, last] = FTable.equal_range(aTransactionId);
  if (first == last) return FTable.end();
  auto found = first;
  for (++first; first != last; ++first)
    if (first->second.order < found->second.order) found = first;
  return found;
}

int TqelSTUNRequestsQueue::Count() const {
  std::lock_guard lock(FTableMutex);
  return static_cast<int>(FTable.size());
}

void TqelSTUNRequestsQueue::Clear() {
  decltype(FTable) dropped;  // freed outside the lock
  {
    std::lock_guard lock(FTableMutex);
    dropped.swap(FTable);
    FTable.reserve(kMaxRequests);
  }
  TqelQueueBase::Clear();
}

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

namespace {

// The transport's log follows the component's: the name is copied when it changed (its
// version says so, no names are compared), the switch whenever it differs. With
// onlyWhileOff the name of an open log stays until it is closed.
void FollowLog(TqelSocketLogFile& log, const TqelSocketLogFile& from, std::atomic<std::uint64_t>& copied,
               bool onlyWhileOff) {
  const bool enabled = from.Enabled();
  if (!enabled && log.Enabled()) log.SetEnabled(false);
  const std::uint64_t version = from.FileNameVersion();  // read first: a later change shows next time
  if (version != copied.load(std::memory_order_relaxed) && !(onlyWhileOff && log.Enabled())) {
    log.SetFileName(from.FileName());
    copied.store(version, std::memory_order_relaxed);
  }
  if (enabled && !log.Enabled()) log.SetEnabled(true);
}

}  // namespace

TqelUDPCLient_Base& TqelSTUNClient_Base::GetUDPClient() const {
  auto* udp = FUDPClientMade.load(std::memory_order_acquire);
  if (udp == nullptr) udp = &MakeUDPClient();
  FollowLog(udp->LogFile(), FLogFile, FUDPLogVersion, false);
  return *udp;
}

TqelUDPCLient_Base& TqelSTUNClient_Base::MakeUDPClient() const {
  std::lock_guard lock(FTransportsMutex);
  if (!FUDPClient && IsDestroying()) throw EqelSTUNClientError("The STUN client is being destroyed");
  if (!FUDPClient) {
    auto udp = std::make_unique<TqelUDPCLient_Base>();
    udp->SetRetransmissionOptions(FRetransmissionOptions);
    auto* self = const_cast<TqelSTUNClient_Base*>(this);
    udp->SetOnUDPRead([self](TqelUDPComponent* c, TqelUDPSocket* socket, const TqelBytes& b) {
      if (self->HasTrafficHandler())
        self->TapReceivedDatagram(*static_cast<TqelUDPCLient_Base*>(c), &socket->MsgFrom(), ByteSpan(b));
      self->DoUDPRead(*socket, b);
    });
    udp->SetOnUDPException([self](TqelUDPComponent*, TqelUDPSocket*, const Exception& e) { self->DoUDPException(e); });
    FUDPClient = std::move(udp);
    if (!IsDestroying()) FUDPClientMade.store(FUDPClient.get(), std::memory_order_release);
  }
  return *FUDPClient;
}

TqelTCPCLient_Base& TqelSTUNClient_Base::GetTCPClient() const {
  auto* tcp = FTCPClientMade.load(std::memory_order_acquire);
  if (tcp == nullptr) tcp = &MakeTCPClient();
  // The name of an open log is left alone until it is closed.
  FollowLog(tcp->LogFile(), FLogFile, FTCPLogVersion, true);
  return *tcp;
}

// The client's TCP transport. In its own delivery mode (neNoSync: on the reader) and
// with no log to write, what the connection read goes to the client where it lies in the
// receive buffer; otherwise it travels as any TCP component's read does, to OnBinary.
class TqelSTUNClient_Base::TcpTransport final : public TqelTCPCLient_Base {
 public:
  explicit TcpTransport(TqelSTUNClient_Base& owner) : FOwner(owner) {}
  ~TcpTransport() override { Shutdown(); }  // the reader calls the override below

 protected:
  void DoConnectionBytes(TqelTCPConnectionClient* Connection, ByteSpan Bytes) override {
    if (NotifyEvents() != neNoSync || LogFile().Enabled()) return TqelTCPCLient_Base::DoConnectionBytes(Connection, Bytes);
    if (!IsDestroying()) FOwner.DoTCPBinary(Bytes);
  }

 private:
  TqelSTUNClient_Base& FOwner;
};

TqelTCPCLient_Base& TqelSTUNClient_Base::MakeTCPClient() const {
  std::lock_guard lock(FTransportsMutex);
  if (!FTCPClient && IsDestroying()) throw EqelSTUNClientError("The STUN client is being destroyed");
  if (!FTCPClient) {
    auto* self = const_cast<TqelSTUNClient_Base*>(this);
    auto tcp = std::make_unique<TcpTransport>(*self);
    tcp->SetOnBinary([self](TqelTCPConnection*, const TqelBytes& d) { self->DoTCPBinary(d); });
    tcp->SetOnException([self](TqelTCPConnection*, const Exception& e) { self->DoTCPException(e); });
    FTCPClient = std::move(tcp);
    if (!IsDestroying()) FTCPClientMade.store(FTCPClient.get(), std::memory_order_release);
  }
  return *FTCPClient;
}

TqelSTUNRequestsQueue& TqelSTUNClient_Base::GetRequests() const {
  if (auto* q = FRequestsMade.load(std::memory_order_acquire)) return *q;
  std::lock_guard lock(FRequestsMutex);
  if (!FRequests) {
    FRequests = std::make_unique<TqelSTUNRequestsQueue>();
    FRequestsMade.store(FRequests.get(), std::memory_order_release);
  }
  return *FRequests;
}

void TqelSTUNClient_Base::SetHost(std::string v) {
  GetTCPClient().SetHost(v);
  GetUDPClient().SetHost(std::move(v));
}
void TqelSTUNClient_Base::SetPort(int v) {
  GetUDPClient().SetPort(v);
  GetTCPClient().SetPort(v);
}
void TqelSTUNClient_Base::SetIPVersion(TIdIPVersion v) {
  GetUDPClient().SetIPVersion(v);
  GetTCPClient().SetIPVersion(v);
}
void TqelSTUNClient_Base::SetNotifyEvents(TwsNotifyEvent v) {
  GetUDPClient().SetNotifyEvents(v);
  GetTCPClient().SetNotifyEvents(v);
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

namespace {

// Ids drawn from the kernel's generator a batch at a time: one system call for many
// requests. Each thread has its own batch; a forked child starts a batch of its own, so
// parent and child never send the same ids.
struct IdBatch {
  static constexpr std::size_t kIds = 32;
  std::array<std::uint8_t, kIds * kStunTransactionIdSize> bytes{};
  std::size_t next = kIds;  // ids used so far (all: draw a new batch)
};
thread_local IdBatch tIdBatch;

void ForgetIdBatch() noexcept { tIdBatch.next = IdBatch::kIds; }

}  // namespace

// 96 bits from the kernel's cryptographic generator: an off-path sender cannot guess the
// id of a request in flight.
TqelTransactionId TqelSTUNClient_Base::NewTransactionId() {
  static const bool forkAware = (pthread_atfork(nullptr, nullptr, ForgetIdBatch), true);
  (void)forkAware;
  auto& b = tIdBatch;
  if (b.next == IdBatch::kIds) {
    OsRandomBytes(b.bytes.data(), b.bytes.size());
    b.next = 0;
  }
  TqelTransactionId id;
  auto* used = b.bytes.data() + b.next++ * id.size();
  std::copy_n(used, id.size(), id.begin());
  std::fill_n(used, id.size(), 0);  // handed out once
  return id;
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
  const auto mode = NotifyEvents();
  if (mode == neNoSync) return FireOutcome(o);  // which looks for the handler itself
  if (!FOnSTUNOutcome) return;
  switch (mode) {
    case neNoSync:
      return;
    case neAsynchronous:
      QueueToMainThread([this, alive = AliveFlag(), o = std::move(o)] {
        if (alive->load()) FireOutcome(o);
      }, this);
      return;
    case neSynchronous:
      SyncWithMainThread([this, &o] { FireOutcome(o); }, this, AliveFlag().get());
      return;
  }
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

std::shared_ptr<TqelSTUNExchange> TqelSTUNClient_Base::TcpExchange() {
  std::lock_guard lock(FTcpExchangeMutex);
  return FTcpExchange;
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
  if (tDeliveringStream == this && (send->Fresh || !GetTCPClient().Active())) return SendOverTcpOffThread(std::move(send));
  SendOverTcp(*send);
}

void TqelSTUNClient_Base::SendOverTcpOffThread(std::unique_ptr<TcpSend> aSend) noexcept {
  std::shared_ptr<TcpSend> held(std::move(aSend));
  try {
    ExchangeThread().Loop().Post([this, alive = AliveFlag(), held] {
      if (!alive->load()) return;
      try {
        SendOverTcp(*held);
      } catch (...) {
        if (!alive->load()) return;
        Report(std::current_exception());
        Fail(*held->Exchange, stfTransport, ExceptionMessage(std::current_exception()));
      }
    });
  } catch (...) {
    // No thread to connect on (the client is being destroyed, or none could be made): the
    // send ends here, and with it the exchange.
    EndTcpSend(*held->Exchange);
    if (IsDestroying()) return;
    Report(std::current_exception());
    try {
      Fail(*held->Exchange, stfTransport, ExceptionMessage(std::current_exception()));
    } catch (...) {
      Report(std::current_exception());
    }
  }
}

std::unique_ptr<TqelSTUNClient_Base::TcpSend> TqelSTUNClient_Base::NextTcpTurnLocked() {
  std::unique_ptr<TcpSend> next;
  if (!FTcpWaiting.empty()) {
    next = std::move(FTcpWaiting.front());
    FTcpWaiting.pop_front();
    next->Fresh = true;
    ++FTcpSending;
  }
  FTcpExchange = next ? next->Exchange : nullptr;
  FTcpExchangeSet = FTcpExchange != nullptr;
  return next;
}

void TqelSTUNClient_Base::EndTcpSend(const TqelSTUNExchange& x) noexcept {
  std::unique_ptr<TcpSend> next;
  {
    std::lock_guard lock(FTcpExchangeMutex);
    if (FTcpExchange.get() != &x) return;
    if (--FTcpSending > 0 || !x.Done) return;
    next = NextTcpTurnLocked();
  }
  if (next && !IsDestroying()) SendOverTcpOffThread(std::move(next));
}

void TqelSTUNClient_Base::SendOverTcp(TcpSend& aSend) {
  const auto alive = AliveFlag();  // a handler called below may free this client
  TqelSTUNExchange& x = *aSend.Exchange;
  struct Ending {  // however this send ends, the turn may pass on
    TqelSTUNClient_Base& c;
    const TqelSTUNExchange& x;
    const std::shared_ptr<std::atomic<bool>>& alive;
    ~Ending() {
      if (alive->load()) c.EndTcpSend(x);
    }
  } ending{*this, x, alive};
  auto& tcp = GetTCPClient();
  // An exchange starts on a connection of its own; one left by an exchange that ended
  // without closing it (a transport error) is closed first.
  if (aSend.Fresh && tcp.Active()) DoDisconnect();
  if (!tcp.Active()) {
    // One connection per exchange, to the server it asks now; the name as given (a TLS
    // connection verifies the certificate against it).
    tcp.ConnectTo(aSend.Host, aSend.Port, aSend.Family, 10000);
  }
  if (!alive->load() || x.Done) return;  // ended meanwhile (a handler, a transport error)
  if (!tcp.Active()) {  // the transport reported why, and ended the exchange with it
    Fail(x, stfTransport, "no connection to " + aSend.Host + ":" + std::to_string(aSend.Port));
    return;
  }
  ArmDeadline(aSend.Exchange, aSend.Item->TransactionId());
  GetRequests().AddRequest(std::move(aSend.Item));
  if (HasTrafficHandler()) TapSent(TcpTraffic(sttSent, ByteSpan(aSend.Bytes)));
  if (!alive->load()) return;
  tcp.WriteData(ByteSpan(aSend.Bytes));
}

LoopWorker& TqelSTUNClient_Base::ExchangeThread() {
  std::lock_guard lock(FTransportsMutex);
  if (IsDestroying()) throw EqelSTUNClientError("The STUN client is being destroyed");
  if (!FExchangeThread) FExchangeThread = MakeStartedThread<LoopWorker>();
  return *FExchangeThread;
}

TqelSTUNTraffic TqelSTUNClient_Base::UdpTraffic(TqelSTUNTrafficDirection direction, TqelUDPCLient_Base& udp,
                                                const SocketAddress* peer, ByteSpan bytes) {
  TqelSTUNTraffic t;
  t.Direction = direction;
  t.LocalPort = udp.LocalPort();
  if (peer != nullptr && !peer->Empty()) {
    t.PeerIP = peer->IP();
    t.PeerPort = peer->Port();
  } else {
    t.PeerIP = udp.Host();
    t.PeerPort = udp.Port();
  }
  t.Bytes = bytes;
  return t;
}

TqelSTUNTraffic TqelSTUNClient_Base::TcpTraffic(TqelSTUNTrafficDirection direction, ByteSpan bytes) const {
  auto& tcp = GetTCPClient();
  TqelSTUNTraffic t;
  t.Direction = direction;
  t.Transport = stunTCP;
  t.TLS = tcp.TLS();
  if (auto c = tcp.Connection()) {
    t.LocalIP = c->LocalIP();
    t.LocalPort = c->LocalPort();
    t.PeerIP = c->IP();
    t.PeerPort = c->Port();
  } else {
    t.PeerIP = tcp.Host();
    t.PeerPort = tcp.Port();
  }
  t.Bytes = bytes;
  return t;
}

// Before the bytes are handed over, so that no answer (recorded by the reader, on another
// thread) can come ahead of its request; a failing handler is reported and the send goes on.
void TqelSTUNClient_Base::TapSent(const TqelSTUNTraffic& traffic) noexcept {
  if (IsDestroying()) return;
  try {
    FireSTUNTraffic(traffic);
  } catch (...) {
    Report(std::current_exception());
  }
}

void TqelSTUNClient_Base::TapReceivedDatagram(TqelUDPCLient_Base& udp, const SocketAddress* from,
                                              ByteSpan bytes) noexcept {
  if (IsDestroying()) return;
  try {
    FireSTUNTraffic(UdpTraffic(sttReceived, udp, from, bytes));
  } catch (...) {
    Report(std::current_exception());
  }
}

void TqelSTUNClient_Base::DoAddRetransmission(const std::string& id, const TqelBytes& bytes) {
  auto& r = GetUDPClient().GetRetransmissions();
  // Resends go where their request went, not to Host:Port resolved again. Bound here, on
  // first use, so a client that never resends runs no timer.
  std::call_once(FRetryBound, [&] {
    r.SetOnRetry([this](TqelUDPRetransmissions*, const TqelBytes& b) { DoRetransmit(b); });
  });
  r.SetRTO(FRetransmissionOptions.RTO());
  r.SetMaxRetries(FRetransmissionOptions.MaxRetries());
  r.SetEnabled(true);
  r.AddBytes(id, ByteSpan(bytes));
}

void TqelSTUNClient_Base::DoDeleteRetransmission(const std::string& id) {
  GetUDPClient().GetRetransmissions().DeleteItem(id);
}

// On the retransmission timer, under the retransmission queue's lock: the requests queue's
// lock is taken only to copy the destination out, so no path holds both the other way.
void TqelSTUNClient_Base::DoRetransmit(const TqelBytes& bytes) {
  if (IsDestroying() || bytes.size() < kStunHeaderSize) return;
  SocketAddress to;
  if (!GetRequests().WithRequest(TransactionIdOf(bytes), [&](const TqelSTUNRequestItem& r) { to = r.Destination(); }))
    return;  // answered meanwhile
  // A resend is traffic of this component too.
  if (HasTrafficHandler()) TapSent(UdpTraffic(sttSent, GetUDPClient(), &to, ByteSpan(bytes)));
  GetUDPClient().WriteDataTo(to, ByteSpan(bytes));
}

void TqelSTUNClient_Base::DoUDPRead(const TqelUDPSocket& Socket, const TqelBytes& Bytes) {
  if (IsDestroying()) return;
  try {
    DoProcessMessage(Bytes, &Socket.MsgFrom());
  } catch (...) {
    Report(std::current_exception());
  }
}

namespace {

// The length of the STUN message whose header starts at header (20 bytes there), checked
// as a stream's framing needs it: a bad first byte or length ends the stream.
std::size_t FramedLength(const std::uint8_t* header) {
  if ((header[0] & 0xC0) != 0) throw EqelSTUNError(std::string(kStunInvalidHeaderFormat));
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  if (length % 4 != 0) throw EqelSTUNError(std::string(kStunInvalidMessageLength));  // every STUN message is
  return kStunHeaderSize + length;                                                    // a multiple of 4 long
}

}  // namespace

void TqelSTUNClient_Base::DoTCPBinary(ByteSpan Data) {
  if (IsDestroying()) return;
  // What a response asks next over TCP connects off this thread (DoSendRequest).
  struct Delivering {
    const TqelSTUNClient_Base* previous = tDeliveringStream;
    explicit Delivering(const TqelSTUNClient_Base* c) { tDeliveringStream = c; }
    ~Delivering() { tDeliveringStream = previous; }
  } delivering(this);
  try {
    if (HasTrafficHandler()) FireSTUNTraffic(TcpTraffic(sttReceived, Data));
    // Messages are split from the byte stream by their header's length. A message begun
    // in an earlier read is completed first, in FStream; the rest are processed where they
    // lie in Data, and only a message this read does not complete is copied (to FStream).
    std::size_t used = 0;
    std::uint64_t connection;
    TqelBytes begun;
    {
      std::lock_guard lock(FStreamMutex);
      connection = FStreamConnection;
      try {
        while (!FStream.empty()) {
          const std::size_t want = FStream.size() < kStunHeaderSize ? kStunHeaderSize : FramedLength(FStream.data());
          if (FStream.size() >= want) {
            begun.swap(FStream);
            break;
          }
          const std::size_t more = std::min(want - FStream.size(), Data.size() - used);
          if (more == 0) return;  // all of Data went into it
          FStream.insert(FStream.end(), Data.begin() + static_cast<std::ptrdiff_t>(used),
                         Data.begin() + static_cast<std::ptrdiff_t>(used + more));
          used += more;
        }
      } catch (...) {
        FStream.clear();
        throw;
      }
    }
    if (!begun.empty()) DoProcessMessage(begun, nullptr);
    while (Data.size() - used >= kStunHeaderSize) {
      std::size_t length;
      try {
        length = FramedLength(Data.data() + used);
      } catch (...) {
        std::lock_guard lock(FStreamMutex);
        FStream.clear();
        throw;
      }
      if (Data.size() - used < length) break;
      DoProcessMessage(Data.subspan(used, length), nullptr);
      used += length;
    }
    if (used < Data.size()) {
      std::lock_guard lock(FStreamMutex);
      // Unless the connection was dropped meanwhile: a new exchange starts on a new one.
      if (FStreamConnection == connection)
        FStream.assign(Data.begin() + static_cast<std::ptrdiff_t>(used), Data.end());
    }
  } catch (...) {
    Report(std::current_exception());
  }
}

void TqelSTUNClient_Base::DoUDPException(const Exception& E) { FireException(E); }

void TqelSTUNClient_Base::DoTCPException(const Exception& E) {
  FireException(E);
  // The connection is the exchange's: whatever ends it ends the exchange.
  if (auto x = TcpExchange()) Fail(*x, stfTransport, E.Message());
}

void TqelSTUNClient_Base::DoSTUNException(const Exception& E) {
  FireException(E);
  DoDisconnect();
}

void TqelSTUNClient_Base::DoDisconnect() {
  if (Transport() != stunTCP || IsDestroying()) return;
  {
    std::lock_guard lock(FStreamMutex);
    FStream.clear();  // a new exchange starts on a new connection
    ++FStreamConnection;
  }
  GetTCPClient().SetActive(false);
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
    b.SetIPVersion(a->Family() == 2 ? ipV6 : ipV4);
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
  const std::string target = (alt->Family() == 2 ? "[" + alt->Address() + "]" : alt->Address()) + ":" +
                             std::to_string(alt->Port());
  const TIdIPVersion family = alt->Family() == 2 ? Id_IPv6 : Id_IPv4;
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
