// The STUN client component: sends Binding requests over UDP (retransmitted) or TCP,
// matches responses, answers long-term challenges and follows alternate-server redirects.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velotrix/platform/event_loop.h"
#include "velotrix/runtime/qelBase_Queues.h"
#include "velotrix/stun/qelSTUN_Classes.h"
#include "velotrix/stun/qelSTUN_Component.h"
#include "velotrix/tcp/qelTCP_Client.h"
#include "velotrix/udp/qelUDP_Client.h"

namespace qel {

namespace fields {
struct STUNClientAuthentication {
  bool FMessageIntegritySHA256 = false;
  TqelStunCredentials FCredentials = stauNone;
  std::string FPassword;
  std::string FUsername;
};
}  // namespace fields

class TqelSTUNClient_Authentication : public Persistent, private fields::STUNClientAuthentication {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSTUNClient_Authentication)
  void Assign(const Persistent& Source) override;
  TqelStunCredentials Credentials() const noexcept { return FCredentials; }
  void SetCredentials(TqelStunCredentials v) noexcept { FCredentials = v; }
  // A secret: never logged or shown.
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  const std::string& Username() const noexcept { return FUsername; }
  void SetUsername(std::string v) { FUsername = std::move(v); }
  // Also sign with MESSAGE-INTEGRITY-SHA256 (under the same key as MESSAGE-INTEGRITY). Off
  // by default: only for a server known to support it, as many refuse the unknown kind.
  bool MessageIntegritySHA256() const noexcept { return FMessageIntegritySHA256; }
  void SetMessageIntegritySHA256(bool v) noexcept { FMessageIntegritySHA256 = v; }
};

namespace fields {
struct STUNClientOptions {
  OwnedOptions<TqelSTUNClient_Authentication> FAuthentication;
};
}  // namespace fields

class TqelSTUNClient_Options : public TqelSTUN_Options, private fields::STUNClientOptions {
 public:
  TqelSTUNClient_Options() { SetSoftware(false); }
  const char* ClassName() const noexcept override { return "TqelSTUNClient_Options"; }
  void Assign(const Persistent& Source) override;
  TqelSTUNClient_Authentication& Authentication() noexcept { return *FAuthentication; }
  const TqelSTUNClient_Authentication& Authentication() const noexcept { return *FAuthentication; }
  void SetAuthentication(const Persistent& v) { FAuthentication->Assign(v); }
};

class TqelSTUNPRetransmissionClient_Options : public TqelUDPRetransmissionClient_Options {
 public:
  TqelSTUNPRetransmissionClient_Options() { FEnabled = true; }
  QEL_OPTIONS_CLASS_NAME(TqelSTUNPRetransmissionClient_Options)
};

class TqelSTUN_ResponseBinding {
 public:
  // The mapped address as the socket layer holds it: family, address bytes and port, with
  // text made only when asked for (IP()). Empty when the response carried no address.
  const SocketAddress& Address() const noexcept { return FAddress; }
  void SetAddress(const SocketAddress& v) noexcept { FAddress = v; }
  TwsIPVersion IPVersion() const noexcept { return FIPVersion; }
  void SetIPVersion(TwsIPVersion v) noexcept { FIPVersion = v; }
  const std::string& RemoteIP() const noexcept { return FRemoteIP; }
  void SetRemoteIP(std::string v) { FRemoteIP = std::move(v); }
  std::uint16_t RemotePort() const noexcept { return FRemotePort; }
  void SetRemotePort(std::uint16_t v) noexcept { FRemotePort = v; }

 private:
  TwsIPVersion FIPVersion = ipV4;
  std::string FRemoteIP;
  std::uint16_t FRemotePort = 0;
  SocketAddress FAddress;
};

class TqelSTUN_ResponseError {
 public:
  std::uint16_t Code() const noexcept { return FCode; }
  void SetCode(std::uint16_t v) noexcept { FCode = v; }
  const std::string& Reason() const noexcept { return FReason; }
  void SetReason(std::string v) { FReason = std::move(v); }

 private:
  std::uint16_t FCode = 0;
  std::string FReason;
};

// How a request ended: a success or an error response (of the last request of its
// exchange: challenges answered and redirects followed come before), or a failure.
enum TqelSTUNOutcomeKind : std::uint8_t { stokSuccess, stokErrorResponse, stokFailure };
// Why a request failed.
enum TqelSTUNFailure : std::uint8_t {
  stfNone,
  stfTimeout,     // no answer by the end of the schedule (TransactionTimeout)
  stfIntegrity,   // answers came, and every one was discarded for its integrity
  stfTransport,   // the datagram could not be sent, the connection failed or carried no STUN
  stfResolution,  // the server's name did not resolve
};
// "timeout", "integrity", "transport", "resolution" ("" for stfNone).
const char* FailureName(TqelSTUNFailure aFailure) noexcept;

// The one outcome of a request, reported once by OnSTUNOutcome.
struct TqelSTUNOutcome {
  TqelTransactionId TransactionId{};  // the one SendRequest returned
  TqelSTUNOutcomeKind Kind = stokFailure;
  TqelSTUNFailure Failure = stfNone;  // for stokFailure
  std::string Text;                   // for stokFailure: what happened, for a person
  TqelSTUN_ResponseBinding Binding;   // for stokSuccess
  TqelSTUN_ResponseError Error;       // for stokErrorResponse
  bool Succeeded() const noexcept { return Kind == stokSuccess; }
};

// What one request (and the requests that follow it in its exchange: challenge answers and
// redirects) does differently from the component's settings.
struct TqelSTUNRequestOptions {
  // Take the response from whatever address it comes from. By default a UDP response is
  // taken only from the address the request was sent to, so an off-path sender cannot
  // answer; the NAT-behaviour tests ask the server to answer from its other address or
  // port, and set this. The transaction id and integrity are checked all the same.
  bool AnySource = false;
};

// The client's record of one exchange: a SendRequest and the requests that follow it.
// Defined by the client; a request item only refers to it.
class TqelSTUNExchange;

class TqelSTUNRequestItem : public TqelQueueItemBase {
 public:
  // The request's transaction id: what the queue files it under.
  const TqelTransactionId& TransactionId() const noexcept { return FTransactionId; }
  void SetTransactionId(const TqelTransactionId& v) noexcept { FTransactionId = v; }
  // The key a response's integrity is checked with: the request's MESSAGE-INTEGRITY key
  // (long-term), the password (short-term), or empty (no credentials).
  const TqelBytes& MessageIntegrityKey() const noexcept { return FMessageIntegrityKey; }
  void SetMessageIntegrityKey(ByteSpan v) { FMessageIntegrityKey.assign(v.begin(), v.end()); }
  // Where the request went (UDP): the only address its response is taken from, unless
  // its exchange takes any.
  const SocketAddress& Destination() const noexcept { return FDestination; }
  void SetDestination(const SocketAddress& v) noexcept { FDestination = v; }
  const std::shared_ptr<TqelSTUNExchange>& Exchange() const noexcept { return FExchange; }
  void SetExchange(std::shared_ptr<TqelSTUNExchange> v) noexcept { FExchange = std::move(v); }

 private:
  TqelTransactionId FTransactionId{};
  TqelBytes FMessageIntegrityKey;
  SocketAddress FDestination;
  std::shared_ptr<TqelSTUNExchange> FExchange;
};

// Outstanding requests by transaction id (all 12 bytes of it) in a hash table: an answer
// finds its request with one lookup. Bounded: at most kMaxRequests, the oldest dropped
// first; a response for a dropped request is ignored like any unknown one. The requests
// live in the table, not in the inherited list: use the calls below (Count and Clear are
// the table's own; the inherited lookups by ID text find nothing).
class TqelSTUNRequestsQueue : public TqelQueueBase {
 public:
  static constexpr int kMaxRequests = 1000;
  TqelSTUNRequestsQueue();
  ~TqelSTUNRequestsQueue() override;
  // The transaction id's 12 bytes in hexadecimal, for a person or a log
  // (TransactionIdString stops at a zero byte, and random ids have them).
  static std::string RequestID(const TqelTransactionId& aTransactionId);
  // Files the message's request, keyed to check its response with the key it was sent with.
  void AddRequest(const TqelSTUN_Message& aMessage);
  // Files a prepared item under its TransactionId.
  void AddRequest(std::unique_ptr<TqelSTUNRequestItem> aItem);
  // Removes the request unanswered (so does Clear, and TakeRequest): its exchange ends at
  // its deadline. False when none is outstanding with this id.
  bool DeleteRequest(const TqelSTUN_Message& aMessage);
  bool DeleteRequest(const TqelTransactionId& aTransactionId);
  // Removes the request and hands it over; null when none is outstanding with this id.
  std::unique_ptr<TqelSTUNRequestItem> TakeRequest(const TqelTransactionId& aTransactionId);
  // Calls f with the outstanding request, under the queue's lock; false when there is none.
  template <typename F>
  bool WithRequest(const TqelTransactionId& aTransactionId, F&& f) {
    std::lock_guard lock(FTableMutex);
    const auto it = Find(aTransactionId);
    if (it == FTable.end()) return false;
    std::forward<F>(f)(static_cast<const TqelSTUNRequestItem&>(*it->second.item));
    return true;
  }
  TqelBytes GetMessageIntegrityKey(const TqelTransactionId& aTransactionId);
  int Count() const;
  void Clear() override;

  // The client's own filing and retiring: the item and the table's node of an answered
  // request are kept (at most kMaxRequests of each) and filled again for the next one, so
  // a request costs the heap nothing once the table has been at its working size.
  void FileRequest(const TqelTransactionId& aTransactionId, ByteSpan aMessageIntegrityKey,
                   const SocketAddress& aDestination, std::shared_ptr<TqelSTUNExchange> aExchange);
  // Removes the request, keeping its item; false when none is outstanding with this id.
  // aHadKey (optional): whether the removed request carried a MESSAGE-INTEGRITY key.
  bool RetireRequest(const TqelTransactionId& aTransactionId, bool* aHadKey = nullptr);

 private:
  struct IdHash {
    std::size_t operator()(const TqelTransactionId& id) const noexcept;
  };
  struct Entry {
    std::unique_ptr<TqelSTUNRequestItem> item;
    std::uint64_t order = 0;  // filing order: the smallest is the oldest
  };
  using Table = std::unordered_multimap<TqelTransactionId, Entry, IdHash>;
  // The earliest filed with this id (the lock is held); end() when none.
  Table::iterator Find(const TqelTransactionId& aTransactionId);
  // Files aItem in a spare node where one is kept (the lock is held); the oldest goes at
  // the bound, its item into evicted.
  void Insert(std::unique_ptr<TqelSTUNRequestItem> aItem, std::unique_ptr<TqelSTUNRequestItem>& evicted);
  // Unlinks the entry and keeps its node (the lock is held); hands its item over.
  std::unique_ptr<TqelSTUNRequestItem> Extract(Table::iterator it);
  // Keeps an item for the next request when it is a plain one and there is room (the
  // lock is held; aItem is then empty, else left to its owner to free after the lock);
  // its exchange goes to released, to be let go after the lock too.
  void Keep(std::unique_ptr<TqelSTUNRequestItem>& aItem, std::shared_ptr<TqelSTUNExchange>& released);
  // Takes the request out and keeps its item; answered false marks its exchange as left
  // without an answer (its deadline then ends it).
  bool Remove(const TqelTransactionId& aTransactionId, bool answered, bool* aHadKey);
  mutable std::mutex FTableMutex;
  Table FTable;
  std::uint64_t FFiled = 0;
  std::vector<Table::node_type> FSpareNodes;
  std::vector<std::unique_ptr<TqelSTUNRequestItem>> FSpareItems;
};

// What the client dropped without failing a request, by reason. Each drop also goes to
// OnSTUNDebug as a line saying what and why.
struct TqelSTUNClientDrops {
  std::uint64_t Undecodable = 0;      // no STUN response that reads: too short, bad header or value, bad FINGERPRINT
  std::uint64_t Unmatched = 0;        // no request outstanding with its transaction id, or not a response
  std::uint64_t WrongSource = 0;      // from another address than the server its request went to
  std::uint64_t Unauthenticated = 0;  // integrity missing or wrong where its request carried credentials
  std::uint64_t Exceptions = 0;       // exceptions raised by the OnSTUNException handler itself
};

class TqelSTUNClient_Base;
using TqelSTUNBeforeSendEvent = std::function<void(TqelSTUNClient_Base* Sender, TqelSTUN_Message& aMessage)>;
using TqelSTUNResponseSuccessEvent = std::function<void(TqelSTUNClient_Base* Sender, const TqelSTUN_Message& aMessage,
                                                        const TqelSTUN_ResponseBinding& aBinding)>;
using TqelSTUNResponseErrorEvent = std::function<void(TqelSTUNClient_Base* Sender, const TqelSTUN_Message& aMessage,
                                                      const TqelSTUN_ResponseError& aError)>;
// Sender is the component, as for every other event of the client.
using TqelSTUNOutcomeEvent = std::function<void(TqelSTUNClient_Base* Sender, const TqelSTUNOutcome& aOutcome)>;
// A line for a debug log: what the client dropped and why, a redirect followed or refused.
using TqelSTUNDebugEvent = std::function<void(TqelSTUNClient_Base* Sender, const std::string& aText)>;

QEL_DECLARE_EXCEPTION(EqelSTUNClientError, Exception);

// Exchanges. SendRequest starts one: the configured Host and Port are resolved once, and
// the request, the answers to challenges and the requests of redirects all belong to it.
// A redirect (a 300 with ALTERNATE-SERVER) is followed only from a response that passed
// the exchange's checks, to a server of the exchange's address family that the exchange
// has not asked yet, at most kMaxRedirects times; Host and Port stay as configured.
// Otherwise the 300 is reported through OnSTUNResponseError.
//
// Over TCP each exchange has a connection of its own, and exchanges take turns: one asked
// while another is on the connection waits (at most kMaxRequests of them), and its request
// goes out, from the exchange thread, once that one ended; its wait for an answer starts then.
//
// Responses. A datagram that does not read, matches no outstanding request, comes from
// another address than its request went to (unless the exchange takes any), or lacks
// valid integrity where its request carried credentials (a 401 or 438 challenge aside) is
// dropped: counted (Drops), reported to OnSTUNDebug, and the request goes on waiting.
// Over TCP the connection is the exchange's: such a response ends it with an exception.
//
// Outcomes. Every SendRequest ends in exactly one OnSTUNOutcome, delivered as NotifyEvents
// says (in the queued modes on the main thread, which must then drain its queue; in
// neNoSync on the thread where the outcome became known), after the event that tells the
// same thing (OnSTUNResponseSuccess, OnSTUNResponseError, OnSTUNException). One known at
// once (a name that does not resolve, a refused connection) is delivered before
// SendRequest returns when that thread may deliver it.
class TqelSTUNClient_Base : public TqelSTUN_Component {
 public:
  // A chain of requests answers at most this many challenges in a row without a success.
  static constexpr int kMaxConsecutiveChallenges = 3;
  // An exchange follows at most this many redirects.
  static constexpr int kMaxRedirects = 3;

  TqelSTUNClient_Base();
  ~TqelSTUNClient_Base() override;

  std::string Host() const { return GetUDPClient().Host(); }
  void SetHost(std::string v);
  int Port() const { return GetUDPClient().Port(); }
  void SetPort(int v);
  TIdIPVersion IPVersion() const { return GetUDPClient().IPVersion(); }
  void SetIPVersion(TIdIPVersion v);
  TwsNotifyEvent NotifyEvents() const { return GetUDPClient().NotifyEvents(); }
  void SetNotifyEvents(TwsNotifyEvent v);
  TqelSTUNTransport Transport() const noexcept { return FTransport.load(); }
  void SetTransport(TqelSTUNTransport v) noexcept { FTransport = v; }
  TqelSTUNPRetransmissionClient_Options& RetransmissionOptions() noexcept { return FRetransmissionOptions; }
  void SetRetransmissionOptions(const Persistent& v) { FRetransmissionOptions.Assign(v); }
  TqelSTUNClient_Options& STUNOptions() noexcept { return FSTUNOptions; }
  void SetSTUNOptions(const Persistent& v) { FSTUNOptions.Assign(v); }
  TqelSTUNLogFile& LogFile() noexcept { return FLogFile; }
  void SetLogFile(const Persistent& v) { FLogFile.Assign(v); }

  void SetOnSTUNBeforeSend(TqelSTUNBeforeSendEvent h) { FOnSTUNBeforeSend.Set(std::move(h)); }
  void SetOnSTUNException(TqelSTUNExceptionEvent h) { FOnSTUNException.Set(std::move(h)); }
  void SetOnSTUNResponseError(TqelSTUNResponseErrorEvent h) { FOnSTUNResponseError.Set(std::move(h)); }
  void SetOnSTUNResponseSuccess(TqelSTUNResponseSuccessEvent h) { FOnSTUNResponseSuccess.Set(std::move(h)); }
  // Called where the datagram was processed (a transport thread in neNoSync); the text is
  // made only while a handler is set.
  void SetOnSTUNDebug(TqelSTUNDebugEvent h) { FOnSTUNDebug.Set(std::move(h)); }

  void SetOnSTUNOutcome(TqelSTUNOutcomeEvent h) { FOnSTUNOutcome.Set(std::move(h)); }

  // How long a request waits for its answer, in ms, before it fails with stfTimeout; 0
  // (the default) follows RFC 8489: over UDP the last resend plus 16 RTOs (39.5 s with the
  // default RTO of 500 ms and 7 sends), over TCP 39.5 s. Each request of an exchange
  // (a challenge answered, a redirect followed) waits afresh.
  int TransactionTimeout() const noexcept { return FTransactionTimeout.load(); }
  void SetTransactionTimeout(int v) noexcept { FTransactionTimeout = v; }
  // The wait in force for the next request.
  int EffectiveTransactionTimeout() const noexcept;

  // Sends one Binding request, starting an exchange, and returns its transaction id (the
  // one OnSTUNOutcome will carry). Errors go to OnSTUNException and OnSTUNOutcome, never
  // out of here (a host that does not resolve is reported once, and nothing is sent).
  TqelTransactionId SendRequest() { return SendRequest(TqelSTUNRequestOptions{}); }
  TqelTransactionId SendRequest(const TqelSTUNRequestOptions& aOptions);

  // What was dropped so far (a snapshot).
  TqelSTUNClientDrops Drops() const noexcept;

  TqelUDPCLient_Base& GetUDPClient() const;
  TqelTCPCLient_Base& GetTCPClient() const;
  TqelSTUNRequestsQueue& GetRequests() const;

 protected:
  // Stops the transports' threads; the first statement of every concrete destructor.
  void Shutdown() noexcept;

  // Socket's MsgFrom says who sent the datagram.
  virtual void DoUDPRead(const TqelUDPSocket& Socket, const TqelBytes& Bytes);
  virtual void DoUDPException(const Exception& E);
  // Bytes read from the connection: whole messages are taken where they lie, a message
  // split between reads is completed in a buffer of its own.
  virtual void DoTCPBinary(ByteSpan Data);
  virtual void DoTCPException(const Exception& E);
  virtual void DoDisconnect();
  virtual void DoRequestMessageIntegrityKey(const TqelTransactionId& aTransactionId, TqelBytes& MessageIntegrityKey);
  // One received message; aFrom is its sender over UDP, null over TCP (the connection's).
  virtual void DoProcessMessage(ByteSpan Bytes, const SocketAddress* aFrom);
  virtual void DoSendRequest(TqelSTUN_Message& aMessage, const std::shared_ptr<TqelSTUNExchange>& aExchange);
  virtual void DoPrepareBindingRequest(TqelSTUN_Message& aMessage);
  virtual void DoSendLongTermRequest(const std::string& aRealm, const std::string& aNonce,
                                     const std::shared_ptr<TqelSTUNExchange>& aExchange);
  virtual void DoSendBindingRequest(const std::shared_ptr<TqelSTUNExchange>& aExchange);
  virtual void DoSTUNException(const Exception& E);

 private:
  enum DropReason : std::uint8_t { dropUndecodable, dropUnmatched, dropWrongSource, dropUnauthenticated, dropException };

  static TqelTransactionId NewTransactionId();
  // Sends the exchange's next request: with the stored realm and nonce when credentials
  // are long-term and a challenge was answered before, else a plain one.
  void SendInExchange(const std::shared_ptr<TqelSTUNExchange>& aExchange);
  void DoAddRetransmission(const std::string& id, const TqelBytes& bytes);
  void DoDeleteRetransmission(const std::string& id);
  // A resend: to where its request went, while the request is outstanding.
  void DoRetransmit(const TqelBytes& bytes);
  // aSentWithCredentials: the request answered carried integrity.
  bool DoLongTermChallenge(const TqelSTUN_Message& aMessage, bool aSentWithCredentials,
                           const std::shared_ptr<TqelSTUNExchange>& aExchange);
  bool DoTryAlternateServer(const TqelSTUN_Message& aMessage, const std::shared_ptr<TqelSTUNExchange>& aExchange);
  static TqelSTUN_ResponseBinding GetResponseBinding(const TqelSTUN_Message& aMessage);
  static TqelSTUN_ResponseError GetResponseError(const TqelSTUN_Message& aMessage);
  // Hands e to OnSTUNException; never raises (what the handler raises is dropped, counted).
  void Report(std::exception_ptr e) noexcept;
  // Calls OnSTUNException; an exception it raises is dropped and counted.
  void FireException(const Exception& E) noexcept;
  // Ends the exchange with o, once: later calls do nothing.
  void Finish(TqelSTUNExchange& x, TqelSTUNOutcome o);
  void Fail(TqelSTUNExchange& x, TqelSTUNFailure failure, std::string text);
  void FireOutcome(const TqelSTUNOutcome& o);
  // Sets the deadline of the exchange's request just filed.
  void ArmDeadline(const std::shared_ptr<TqelSTUNExchange>& aExchange, const TqelTransactionId& aRequest);
  void OnDeadline(const std::shared_ptr<TqelSTUNExchange>& aExchange, std::uint64_t aStep,
                  const TqelTransactionId& aRequest);
  // The deadlines' timer: ends every exchange whose deadline has passed, then is set for
  // the next one.
  void OnDeadlines(std::uint64_t aGeneration);
  // Takes the exchange off the deadline list (the lock is held); its hold goes to released.
  void UnlistDeadline(TqelSTUNExchange& x, std::shared_ptr<TqelSTUNExchange>& released) noexcept;
  // Sets the loop's timer for `when` (the lock is held, the loop exists).
  void SetDeadlineTimer(EventLoop::Clock::time_point when);
  // The ID of a request's resends in the scheduler: its 12 bytes as they are (short
  // enough to need no heap block; nobody reads it but the scheduler's lookup).
  static std::string RetransmissionID(const TqelTransactionId& aTransactionId);
  // The TCP transport's error: it ends the exchange whose turn it is when it is an error of
  // that exchange's connection, or of its connect (raised on the thread connecting it).
  void DoTCPConnectionException(TqelTCPConnection* Connection, const Exception& E);
  // The exchange whose turn it is, when Connection is its connection or this thread is
  // connecting it; null otherwise.
  std::shared_ptr<TqelSTUNExchange> TcpExchangeOf(const TqelTCPConnection* Connection);
  // The TCP transport connected, on the thread connecting it.
  void TcpConnected(const std::shared_ptr<TqelTCPConnection>& Connection);
  // x's connection brought its answer: what ends that connection from now on (closing it
  // reports on the closing thread) ends no exchange.
  void TcpAnswered(const TqelSTUNExchange& x);
  // Counts a drop and tells OnSTUNDebug; why() is called only when a handler is set.
  void Drop(DropReason reason, const std::function<std::string()>& why);
  void Debug(const std::function<std::string()>& text);
  // The traffic record of a UDP datagram (peer: where it went or whom it came from; null or
  // empty: Host:Port) or of a TCP message on the current connection.
  static TqelSTUNTraffic UdpTraffic(TqelSTUNTrafficDirection direction, TqelUDPCLient_Base& udp,
                                    const SocketAddress* peer, ByteSpan bytes);
  TqelSTUNTraffic TcpTraffic(TqelSTUNTrafficDirection direction, ByteSpan bytes) const;
  void TapReceivedDatagram(TqelUDPCLient_Base& udp, const SocketAddress* from, ByteSpan bytes) noexcept;
  void TapSent(const TqelSTUNTraffic& traffic) noexcept;
  // A request on its way over TCP: where it goes (the exchange's server when it was made)
  // and what it is.
  struct TcpSend {
    std::string Host;
    std::uint16_t Port = 0;
    TIdIPVersion Family = Id_IPv4;
    std::unique_ptr<TqelSTUNRequestItem> Item;
    TqelBytes Bytes;
    std::shared_ptr<TqelSTUNExchange> Exchange;
    bool Fresh = false;  // the exchange's first on the transport: on a connection of its own
  };
  // Connects (when not connected) and sends a request over TCP, filing it first; one of
  // the sends of the exchange whose turn it is.
  void SendOverTcp(TcpSend& aSend);
  // Posts a send to the exchange thread, where it connects (the exchange's turn is kept).
  void SendOverTcpOffThread(std::unique_ptr<TcpSend> aSend) noexcept;
  // A send of the exchange whose turn it is ended; the turn passes on once the exchange
  // is done and none of its sends is in progress.
  void EndTcpSend(const TqelSTUNExchange& x) noexcept;
  // Under FTcpExchangeMutex: the next waiting exchange takes the turn (null: none waits).
  std::unique_ptr<TcpSend> NextTcpTurnLocked();
  // The thread that connects for a request asked while a TCP answer is being delivered (a
  // challenge or a redirect): made on first use, stopped first by Shutdown.
  LoopWorker& ExchangeThread();

  // Makes the transport under FTransportsMutex on first use (and publishes it below).
  TqelUDPCLient_Base& MakeUDPClient() const;
  TqelTCPCLient_Base& MakeTCPClient() const;

  mutable std::mutex FTransportsMutex;
  std::unique_ptr<LoopWorker> FExchangeThread;  // under FTransportsMutex
  mutable std::unique_ptr<TqelUDPCLient_Base> FUDPClient;
  mutable std::unique_ptr<TqelTCPCLient_Base> FTCPClient;
  // The transports and the requests queue once made, read without a lock on every use;
  // cleared by Shutdown before the transports go.
  mutable std::atomic<TqelUDPCLient_Base*> FUDPClientMade{nullptr};
  mutable std::atomic<TqelTCPCLient_Base*> FTCPClientMade{nullptr};
  // The FileNameVersion of LogFile last copied to each transport (~0: never).
  mutable std::atomic<std::uint64_t> FUDPLogVersion{~std::uint64_t{0}};
  mutable std::atomic<std::uint64_t> FTCPLogVersion{~std::uint64_t{0}};
  mutable std::mutex FRequestsMutex;
  mutable std::unique_ptr<TqelSTUNRequestsQueue> FRequests;
  mutable std::atomic<TqelSTUNRequestsQueue*> FRequestsMade{nullptr};
  std::mutex FChallengeMutex;
  std::string FRealm;
  std::string FNonce;
  std::atomic<int> FConsecutiveChallenges{0};
  TqelSTUNPRetransmissionClient_Options FRetransmissionOptions;
  TqelSTUNLogFile FLogFile;
  std::atomic<TqelSTUNTransport> FTransport{stunUDP};
  TqelSTUNClient_Options FSTUNOptions;
  std::mutex FStreamMutex;
  TqelBytes FStream;  // TCP bytes of a message not yet complete
  std::uint64_t FStreamConnection = 0;  // under FStreamMutex: counts DoDisconnect's clears
  // Under FStreamMutex: the connection FStream's bytes came on (bytes of another start afresh).
  std::weak_ptr<const void> FStreamFrom;
  class TcpTransport;  // the TCP client, handing its reads over as they lie (stun client .cpp)
  TqelEventHandler<TqelSTUNBeforeSendEvent> FOnSTUNBeforeSend;
  TqelEventHandler<TqelSTUNExceptionEvent> FOnSTUNException;
  TqelEventHandler<TqelSTUNResponseErrorEvent> FOnSTUNResponseError;
  TqelEventHandler<TqelSTUNResponseSuccessEvent> FOnSTUNResponseSuccess;
  TqelEventHandler<TqelSTUNDebugEvent> FOnSTUNDebug;
  TqelEventHandler<TqelSTUNOutcomeEvent> FOnSTUNOutcome;
  std::atomic<int> FTransactionTimeout{0};
  // TCP exchanges take turns on the one transport: the one whose turn it is configures,
  // connects and writes it (from the caller, the delivering thread or the exchange thread,
  // one send after another); one asked meanwhile waits, and its first request goes out on
  // the exchange thread once the turn passes to it. At most kMaxRequests wait.
  std::mutex FTcpExchangeMutex;
  std::shared_ptr<TqelSTUNExchange> FTcpExchange;  // whose turn it is
  int FTcpSending = 0;  // its sends in progress
  std::deque<std::unique_ptr<TcpSend>> FTcpWaiting;
  std::atomic<bool> FTcpExchangeSet{false};  // FTcpExchange is not null (a hint read without the lock)
  // The connection the exchange whose turn it is sends on; an error of any other (one an
  // earlier exchange used, reported after the turn passed) ends no exchange.
  std::weak_ptr<TqelTCPConnection> FTcpConnection;
  std::mutex FDeadlinesMutex;
  std::unique_ptr<LoopWorker> FDeadlines;  // runs the deadlines' timer, from the first request on
  // The exchanges waiting for an answer, by deadline (earliest first), linked through the
  // exchanges themselves; one loop timer is set for the earliest. Under FDeadlinesMutex.
  TqelSTUNExchange* FDeadlineHead = nullptr;
  TqelSTUNExchange* FDeadlineTail = nullptr;
  bool FDeadlineTimerSet = false;
  EventLoop::Clock::time_point FDeadlineTimerAt{};
  std::uint64_t FDeadlineTimerGeneration = 0;  // which timer is the current one
  EventLoop::TimerId FDeadlineTimer = 0;
  std::array<std::atomic<std::uint64_t>, 5> FDrops{};
  std::once_flag FRetryBound;
};

}  // namespace qel
