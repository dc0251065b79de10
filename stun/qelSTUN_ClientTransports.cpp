#include "velotrix/stun/qelSTUN_Client.h"

#include <algorithm>

#include "velotrix/stun/qelSTUN_ClientPrivate.h"

// The STUN client's transports: the UDP and TCP components it sends through and hears
// from, the TCP connection's turns between exchanges, resends, the traffic record, and
// the stream of TCP answers cut into messages.

namespace qel {

namespace {
// The client whose TCP answer this thread is delivering now (null: none).
thread_local const TqelSTUNClient_Base* tDeliveringStream = nullptr;
// The TCP exchange this thread is connecting now (null: none).
thread_local const TqelSTUNExchange* tConnectingFor = nullptr;
// The connection whose bytes this thread is handing to the client now (null: none).
thread_local const TqelTCPConnection* tReadFrom = nullptr;
struct ReadingFrom {
  const TqelTCPConnection* previous = tReadFrom;
  explicit ReadingFrom(const TqelTCPConnection* c) { tReadFrom = c; }
  ~ReadingFrom() { tReadFrom = previous; }
};
}  // namespace

bool DeliveringTcpAnswer(const TqelSTUNClient_Base* aClient) noexcept { return tDeliveringStream == aClient; }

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
  void NotifyConnect(const std::shared_ptr<TqelTCPConnection>& Connection) override {
    FOwner.TcpConnected(Connection);
    TqelTCPCLient_Base::NotifyConnect(Connection);
  }
  void DoConnectionBytes(TqelTCPConnectionClient* Connection, ByteSpan Bytes) override {
    if (NotifyEvents() != neNoSync || LogFile().Enabled()) return TqelTCPCLient_Base::DoConnectionBytes(Connection, Bytes);
    if (IsDestroying()) return;
    ReadingFrom reading(Connection);
    FOwner.DoTCPBinary(Bytes);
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
    tcp->SetOnBinary([self](TqelTCPConnection* c, const TqelBytes& d) {
      ReadingFrom reading(c);
      self->DoTCPBinary(d);
    });
    tcp->SetOnException([self](TqelTCPConnection* c, const Exception& e) { self->DoTCPConnectionException(c, e); });
    FTCPClient = std::move(tcp);
    if (!IsDestroying()) FTCPClientMade.store(FTCPClient.get(), std::memory_order_release);
  }
  return *FTCPClient;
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
  FTcpConnection.reset();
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
    // connection verifies the certificate against it). What the connect reports on this
    // thread is this exchange's.
    struct Connecting {
      const TqelSTUNExchange* previous = tConnectingFor;
      explicit Connecting(const TqelSTUNExchange* x) { tConnectingFor = x; }
      ~Connecting() { tConnectingFor = previous; }
    } connecting(&x);
    tcp.ConnectTo(aSend.Host, aSend.Port, aSend.Family, 10000);
  }
  if (!alive->load() || x.Done) return;  // ended meanwhile (a handler, a transport error)
  if (!tcp.Active()) {  // the transport reported why, and ended the exchange with it
    Fail(x, stfTransport, "no connection to " + aSend.Host + ":" + std::to_string(aSend.Port));
    return;
  }
  {
    // The exchange's next request (after a challenge) goes out on the connection it is
    // on: that connection is its again.
    std::lock_guard lock(FTcpExchangeMutex);
    if (FTcpExchange.get() == &x) FTcpConnection = tcp.Connection();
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
  bool framing = false;  // the stream's framing failed (not a message's processing)
  try {
    if (HasTrafficHandler()) FireSTUNTraffic(TcpTraffic(sttReceived, Data));
    // Messages are split from the byte stream by their header's length. A message begun
    // in an earlier read is completed first, in FStream; the rest are processed where they
    // lie in Data, and only a message this read does not complete is copied (to FStream).
    std::size_t used = 0;
    std::uint64_t connection;
    TqelBytes begun;
    // A connection's bytes never complete a message begun on another: the end of an earlier
    // exchange's connection, read after the next one connected, starts nothing it could meet.
    std::shared_ptr<const void> from;
    if (tReadFrom != nullptr) from = tReadFrom->shared_from_this();
    {
      std::lock_guard lock(FStreamMutex);
      if (from && (FStreamFrom.owner_before(from) || from.owner_before(FStreamFrom))) {
        FStream.clear();
        FStreamFrom = from;
      }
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
        framing = true;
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
        framing = true;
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
    // Bytes of a connection the transport has left already (an earlier exchange's, read
    // after the next one connected): reported, and nothing is closed or ended for them.
    if (tReadFrom != nullptr && GetTCPClient().Connection().get() != tReadFrom) {
      ReportCurrentException([this](const Exception& e) { FireException(e); });
      return;
    }
    const auto alive = AliveFlag();  // the exception's handler may free this client
    Report(std::current_exception());
    // Bytes that cannot start a message end the stream: the answer the exchange waits for
    // can no longer be told apart, so the exchange fails now (and the next one starts on a
    // new connection) instead of holding the transport until its deadline.
    if (framing && alive->load())
      if (auto x = TcpExchangeOf(tReadFrom)) Fail(*x, stfTransport, ExceptionMessage(std::current_exception()));
  }
}

void TqelSTUNClient_Base::DoUDPException(const Exception& E) { FireException(E); }

void TqelSTUNClient_Base::DoTCPException(const Exception& E) { FireException(E); }

void TqelSTUNClient_Base::TcpConnected(const std::shared_ptr<TqelTCPConnection>& Connection) {
  if (tConnectingFor == nullptr) return;
  std::lock_guard lock(FTcpExchangeMutex);
  if (FTcpExchange.get() == tConnectingFor) FTcpConnection = Connection;
}

void TqelSTUNClient_Base::TcpAnswered(const TqelSTUNExchange& x) {
  std::lock_guard lock(FTcpExchangeMutex);
  if (FTcpExchange.get() == &x) FTcpConnection.reset();
}

void TqelSTUNClient_Base::DoTCPConnectionException(TqelTCPConnection* Connection, const Exception& E) {
  const auto alive = AliveFlag();  // the exception's handler may free this client
  DoTCPException(E);
  if (!alive->load()) return;
  // The connection is the exchange's: whatever ends it ends the exchange; an error of a
  // connection an earlier exchange used, delivered after the turn passed, ends none.
  if (auto x = TcpExchangeOf(Connection)) Fail(*x, stfTransport, E.Message());
}

std::shared_ptr<TqelSTUNExchange> TqelSTUNClient_Base::TcpExchangeOf(const TqelTCPConnection* Connection) {
  std::lock_guard lock(FTcpExchangeMutex);
  const bool ours = FTcpExchange != nullptr &&
                    (tConnectingFor == FTcpExchange.get() ||
                     (Connection != nullptr && FTcpConnection.lock().get() == Connection));
  return ours ? FTcpExchange : nullptr;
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

}  // namespace qel
