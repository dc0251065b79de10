// The STUN server component: answers Binding requests over UDP, with its option tree,
// long-term authentication and nonce store.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/runtime/qelBase_Queues.h"
#include "velotrix/stun/qelSTUN_Classes.h"
#include "velotrix/stun/qelSTUN_Component.h"
#include "velotrix/stun/qelSTUN_ServerGuards.h"
#include "velotrix/udp/qelUDP_Server.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Options

namespace fields {
struct STUNServerAlternateServer {
  std::string FDomain;
  bool FEnabled = false;
  TwsIPVersion FFamily = ipV4;
  std::string FIPAddress;
  std::uint16_t FPort = 3478;
};
struct STUNServerLongTermCredentials {
  bool FEnabled = false;
  std::string FRealm = "Velotrix";
  int FStaleNonce = 600;
};
struct STUNServerShortTermCredentials {
  bool FEnabled = false;
};
struct STUNServerAlternateAddress {
  std::string FIPAddress;
  std::uint16_t FPort = 0;
};
}  // namespace fields

class TqelSTUNServer_AlternateServer : public Persistent, private fields::STUNServerAlternateServer {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSTUNServer_AlternateServer)
  void Assign(const Persistent& Source) override;
  const std::string& Domain() const noexcept { return FDomain; }
  void SetDomain(std::string v) { FDomain = std::move(v); }
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  TwsIPVersion Family() const noexcept { return FFamily; }
  void SetFamily(TwsIPVersion v) noexcept { FFamily = v; }
  const std::string& IPAddress() const noexcept { return FIPAddress; }
  void SetIPAddress(std::string v) { FIPAddress = std::move(v); }
  std::uint16_t Port() const noexcept { return FPort; }
  void SetPort(std::uint16_t v) noexcept { FPort = v; }
};

namespace fields {
struct STUNServerBindingAttributes {
  OwnedOptions<TqelSTUNServer_AlternateServer> FAlternateServer;
  bool FOtherAddress = true;
  bool FResponseOrigin = true;
  bool FSourceAddress = true;
};
}  // namespace fields

class TqelSTUNServer_BindingAttributes_Options : public Persistent, private fields::STUNServerBindingAttributes {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSTUNServer_BindingAttributes_Options)
  void Assign(const Persistent& Source) override;
  TqelSTUNServer_AlternateServer& AlternateServer() noexcept { return *FAlternateServer; }
  const TqelSTUNServer_AlternateServer& AlternateServer() const noexcept { return *FAlternateServer; }
  void SetAlternateServer(const Persistent& v) { FAlternateServer->Assign(v); }
  bool OtherAddress() const noexcept { return FOtherAddress; }
  void SetOtherAddress(bool v) noexcept { FOtherAddress = v; }
  bool ResponseOrigin() const noexcept { return FResponseOrigin; }
  void SetResponseOrigin(bool v) noexcept { FResponseOrigin = v; }
  bool SourceAddress() const noexcept { return FSourceAddress; }
  void SetSourceAddress(bool v) noexcept { FSourceAddress = v; }
};

class TqelSTUNServer_Authentication_LongTermCredentials : public Persistent,
                                                          private fields::STUNServerLongTermCredentials {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSTUNServer_Authentication_LongTermCredentials)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  const std::string& Realm() const noexcept { return FRealm; }
  void SetRealm(std::string v) { FRealm = std::move(v); }
  int StaleNonce() const noexcept { return FStaleNonce; }  // seconds
  void SetStaleNonce(int v) noexcept { FStaleNonce = v; }
};

// With Authentication.Enabled (and long-term credentials off): every request must carry
// USERNAME and MESSAGE-INTEGRITY or MESSAGE-INTEGRITY-SHA256 keyed with that user's
// password (OnSTUNRequestAuthorization gives it, with an empty realm), as an ICE check does.
class TqelSTUNServer_Authentication_ShortTermCredentials : public Persistent,
                                                           private fields::STUNServerShortTermCredentials {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSTUNServer_Authentication_ShortTermCredentials)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
};

namespace fields {
struct STUNServerAuthentication {
  bool FEnabled = false;
  OwnedOptions<TqelSTUNServer_Authentication_LongTermCredentials> FLongTermCredentials;
  OwnedOptions<TqelSTUNServer_Authentication_ShortTermCredentials> FShortTermCredentials;
};
}  // namespace fields

class TqelSTUNServer_Authentication : public Persistent, private fields::STUNServerAuthentication {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSTUNServer_Authentication)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  TqelSTUNServer_Authentication_LongTermCredentials& LongTermCredentials() noexcept { return *FLongTermCredentials; }
  const TqelSTUNServer_Authentication_LongTermCredentials& LongTermCredentials() const noexcept {
    return *FLongTermCredentials;
  }
  void SetLongTermCredentials(const Persistent& v) { FLongTermCredentials->Assign(v); }
  TqelSTUNServer_Authentication_ShortTermCredentials& ShortTermCredentials() noexcept { return *FShortTermCredentials; }
  const TqelSTUNServer_Authentication_ShortTermCredentials& ShortTermCredentials() const noexcept {
    return *FShortTermCredentials;
  }
  void SetShortTermCredentials(const Persistent& v) { FShortTermCredentials->Assign(v); }
};

// The server's second address for behaviour discovery. With an IPAddress the server
// listens on four sockets: {primary, alternate} address x {primary, alternate} port, and
// answers CHANGE-REQUEST from the socket asked for. Port 0 means the primary port + 1 (an
// ephemeral port when the primary port is ephemeral).
class TqelSTUNServer_AlternateAddress : public Persistent, private fields::STUNServerAlternateAddress {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSTUNServer_AlternateAddress)
  void Assign(const Persistent& Source) override;
  const std::string& IPAddress() const noexcept { return FIPAddress; }
  void SetIPAddress(std::string v) { FIPAddress = std::move(v); }
  std::uint16_t Port() const noexcept { return FPort; }
  void SetPort(std::uint16_t v) noexcept { FPort = v; }
};

namespace fields {
struct STUNServerOptions {
  OwnedOptions<TqelSTUNServer_AlternateAddress> FAlternateAddress;
  OwnedOptions<TqelSTUNServer_Authentication> FAuthentication;
  OwnedOptions<TqelSTUNServer_BindingAttributes_Options> FBindingAttributes;
};
}  // namespace fields

class TqelSTUNServer_Options : public TqelSTUN_Options, private fields::STUNServerOptions {
 public:
  const char* ClassName() const noexcept override { return "TqelSTUNServer_Options"; }
  // From any TqelSTUN_Options: Fingerprint and Software; from server options, the tree.
  void Assign(const Persistent& Source) override;
  TqelSTUNServer_Authentication& Authentication() noexcept { return *FAuthentication; }
  const TqelSTUNServer_Authentication& Authentication() const noexcept { return *FAuthentication; }
  void SetAuthentication(const Persistent& v) { FAuthentication->Assign(v); }
  TqelSTUNServer_BindingAttributes_Options& BindingAttributes() noexcept { return *FBindingAttributes; }
  const TqelSTUNServer_BindingAttributes_Options& BindingAttributes() const noexcept { return *FBindingAttributes; }
  void SetBindingAttributes(const Persistent& v) { FBindingAttributes->Assign(v); }
  TqelSTUNServer_AlternateAddress& AlternateAddress() noexcept { return *FAlternateAddress; }
  const TqelSTUNServer_AlternateAddress& AlternateAddress() const noexcept { return *FAlternateAddress; }
  void SetAlternateAddress(const Persistent& v) { FAlternateAddress->Assign(v); }
};

// ---------------------------------------------------------------------------------------
// Nonces

class TqelSTUNNonceItem : public TqelQueueItemBase {
 public:
  // The TickCountMS reading from which the nonce is stale (a monotonic clock).
  std::uint64_t Expires() const noexcept { return FExpires; }
  void SetExpires(std::uint64_t v) noexcept { FExpires = v; }
  const std::string& Realm() const noexcept { return FRealm; }
  void SetRealm(std::string v) { FRealm = std::move(v); }

 private:
  std::uint64_t FExpires = 0;
  std::string FRealm;
};

// The nonces issued and not yet judged stale. Bounded: expired nonces are swept when new
// ones are issued, and at most kMaxNonces are kept (the oldest go first), so a flood of
// unauthenticated requests cannot grow memory without limit. Lookups are by hash, so the
// bound costs nothing per request.
class TqelSTUNNoncesQueue : public TqelQueueBase {
 public:
  static constexpr std::size_t kMaxNonces = 100000;

  TqelSTUNNoncesQueue() { SetOwnObjects(true); }
  int StaleNonce() const noexcept { return FStaleNonce.load(); }
  void SetStaleNonce(int v) noexcept { FStaleNonce = v; }
  std::string AddNonce(const std::string& aRealm);
  // Looks up, tests and (when stale) removes the nonce as one operation under the lock.
  TqelStunNonceState GetNonceState(const std::string& aNonce);
  std::size_t NonceCount() const;
  // What lifetimes are measured against (TickCountMS unless given).
  void SetClock(TqelClock clock);

 private:
  void SweepLocked(std::uint64_t now);
  std::uint64_t NowLocked() const { return FClock ? FClock() : TickCountMS(); }
  TqelClock FClock;  // under FLock
  std::atomic<int> FStaleNonce{600};
  std::unordered_map<std::string, std::unique_ptr<TqelSTUNNonceItem>> FNonces;
  std::deque<std::string> FOrder;  // issue order; entries already judged stale are skipped
};

// ---------------------------------------------------------------------------------------
// Server

class TqelSTUNServer_Base;
using TqelSTUNRequestSuccessEvent = std::function<void(TqelSTUNServer_Base* Sender, const TqelSTUN_Message& aRequest,
                                                       TqelSTUN_Message& aResponse, bool& Accept)>;
using TqelSTUNRequestErrorEvent = std::function<void(TqelSTUNServer_Base* Sender, const TqelSTUN_Message& aRequest,
                                                     TqelSTUN_Message& aResponse, bool& Accept)>;
using TqelSTUNRequestAuthorizationEvent =
    std::function<void(TqelSTUNServer_Base* Sender, const TqelSTUN_Message& aRequest, const std::string& aUsername,
                       const std::string& aRealm, std::string& Password)>;

// Raised (through OnSTUNException) for what gets no answer or after an error answer.
QEL_DECLARE_EXCEPTION(EqelSTUNServerError, Exception);

// Raised after a request's credentials were refused (answered 401): who sent them, from
// where, as which user. Never the password or the key.
class EqelSTUNAuthenticationError : public EqelSTUNServerError {
 public:
  EqelSTUNAuthenticationError(std::string message, std::string peerIP, int peerPort, std::string username)
      : EqelSTUNServerError(std::move(message)),
        FPeerIP(std::move(peerIP)),
        FPeerPort(peerPort),
        FUsername(std::move(username)) {}
  const char* ClassName() const noexcept override { return "EqelSTUNAuthenticationError"; }
  std::exception_ptr Clone() const override { return std::make_exception_ptr(*this); }
  // The peer's address and port as it sent the request.
  const std::string& PeerIP() const noexcept { return FPeerIP; }
  int PeerPort() const noexcept { return FPeerPort; }
  // The request's USERNAME as received (bytes from the network: escape before showing).
  const std::string& Username() const noexcept { return FUsername; }

 private:
  std::string FPeerIP;
  int FPeerPort;
  std::string FUsername;
};

class TqelSTUNServer_Base : public TqelSTUN_Component {
 public:
  TqelSTUNServer_Base();
  ~TqelSTUNServer_Base() override;

  bool Active() const { return FUDPServer->Active(); }
  // With an alternate address (STUNOptions.AlternateAddress), starting lays out the four
  // sockets as Bindings 0 to 3: primary address on the primary and the alternate port,
  // then the alternate address on both; further bindings follow them. The primary is the
  // first binding (or Host and Port when there is none) and must name an address of the
  // alternate's family, not the any address.
  void SetActive(bool v);
  const std::string& Host() const noexcept { return FUDPServer->Host(); }
  void SetHost(std::string v) { FUDPServer->SetHost(std::move(v)); }
  int Port() const noexcept { return FUDPServer->Port(); }
  void SetPort(int v) noexcept { FUDPServer->SetPort(v); }
  TIdIPVersion IPVersion() const noexcept { return FUDPServer->IPVersion(); }
  void SetIPVersion(TIdIPVersion v) noexcept { FUDPServer->SetIPVersion(v); }
  TIdSocketHandles& Bindings() { return FUDPServer->Bindings(); }
  TwsNotifyEvent NotifyEvents() const noexcept { return FUDPServer->NotifyEvents(); }
  void SetNotifyEvents(TwsNotifyEvent v) { FUDPServer->SetNotifyEvents(v); }
  TqelSTUNServer_Options& STUNOptions() noexcept { return FSTUNOptions; }
  void SetSTUNOptions(const Persistent& v) { FSTUNOptions.Assign(v); }
  TqelSTUNLogFile& LogFile() noexcept { return FLogFile; }
  void SetLogFile(const Persistent& v);
  // Why the last start failed (the OS's reason), empty after a successful one.
  std::string LastStartError() const;
  // Whether Bindings 0 to 3 are the four sockets of behaviour discovery (set by a start
  // with an alternate address).
  bool ChangeSockets() const noexcept { return FChangeSockets.load(); }
  // Worker threads of the UDP server (made at the next start): 1 by default, 0 or less
  // for one per processor core.
  int Threads() { return FUDPServer->Threads(); }
  void SetThreads(int v) { FUDPServer->SetThreads(v); }
  // The transport's counters: datagrams and bytes in and out, truncated drops, loop rounds.
  UdpServerCounters TransportCounters() const { return FUDPServer->Counters(); }
  TqelUDPServer_Base& UDPServer() noexcept { return *FUDPServer; }

  void SetOnSTUNException(TqelSTUNExceptionEvent h) { FOnSTUNException.Set(std::move(h)); }
  void SetOnSTUNRequestAuthorization(TqelSTUNRequestAuthorizationEvent h) { FOnSTUNRequestAuthorization.Set(std::move(h)); }
  void SetOnSTUNRequestError(TqelSTUNRequestErrorEvent h) { FOnSTUNRequestError.Set(std::move(h)); }
  void SetOnSTUNRequestSuccess(TqelSTUNRequestSuccessEvent h) { FOnSTUNRequestSuccess.Set(std::move(h)); }

  TqelSTUNNoncesQueue& GetNonces();

  // Per-source rate limiting of requests (off until a limit is set); may be changed while
  // the server runs. Requests over the limit are dropped unanswered and counted.
  TqelSTUNRateLimiter& RateLimiter() noexcept { return FRateLimiter; }
  // With a secret, nonces are stateless (made and judged by MAC, nothing stored), and any
  // server given the same secret and realm accepts them; empty goes back to the nonce
  // store. May be replaced while the server runs. The secret is never logged or shown.
  void SetNonceSecret(ByteSpan secret) { FStatelessNonces.SetSecret(secret); }
  const TqelSTUNStatelessNonces& StatelessNonces() const noexcept { return FStatelessNonces; }
  // What the server has seen and done; readable from any thread at any time.
  const TqelSTUNServerCounters& Counters() const noexcept { return FCounters; }
  // Nonces held in the store (0 with stateless nonces, which hold nothing).
  std::size_t NoncesLive();

 protected:
  // Stops the UDP server's threads; the first statement of every concrete destructor, so
  // no listener calls a virtual of an object being destroyed.
  void Shutdown() noexcept;

  // The bytes are a view of the received datagram, valid for the call.
  virtual void DoUDPRead(TqelUDPSocket* Socket, ByteSpan Bytes);
  // One whole message of a TCP or TLS connection (answers go back on the connection); the
  // same processing as a datagram's.
  virtual void DoStreamRead(TqelStreamRequestSocket& Socket, ByteSpan Bytes);
  virtual void DoUDPException(const Exception& E);
  virtual void DoRequestMessageIntegrityPassword(TqelSTUN_Message* Sender, const std::string& aUsername,
                                                 const std::string& aRealm, std::string& Password);
  virtual bool DoAuthentication(TqelUDPSocket& Socket, TqelSTUN_Message& Request, TqelSTUN_Message& Response);
  virtual void DoResponseSuccess(TqelUDPSocket& Socket, TqelSTUN_Message& Request, TqelSTUN_Message& Response);
  virtual void DoResponseError(TqelUDPSocket& Socket, TqelSTUN_Message& Request, TqelSTUN_Message& Response,
                               std::uint16_t Code, const std::string& Reason);
  virtual void DoSendResponseSuccess(TqelUDPSocket& Socket, TqelSTUN_Message& Response);
  virtual void DoSendResponseError(TqelUDPSocket& Socket, TqelSTUN_Message& Response);
  virtual void DoProcessMessage(TqelUDPSocket& Socket, ByteSpan Bytes);
  virtual void DoSTUNException(const Exception& E);

 private:
  struct RequestContext;
  class Listener;
  bool CheckUnknownAttributes(TqelUDPSocket& Socket, TqelSTUN_Message& Request, TqelSTUN_Message& Response);
  bool CheckLongTermCredentials(TqelUDPSocket& Socket, TqelSTUN_Message& Request, TqelSTUN_Message& Response);
  bool LongTermMode() const noexcept;
  // Authentication with short-term credentials: the password of the request's USERNAME
  // keys its integrity, with no realm or nonce (long-term credentials, when on, win).
  bool ShortTermMode() const noexcept;
  TqelStunNonceState JudgeNonce(const TqelSTUN_Message& Request, const TqelSTUNSourceAddress& source);
  std::string IssueNonce(const TqelSTUNSourceAddress& source);
  void AddChallenge(TqelSTUN_Message& Response, const TqelSTUN_Message& Request, TqelStunNonceState state,
                    const TqelSTUNSourceAddress& source);
  [[noreturn]] void RefuseCredentials(TqelUDPSocket& Socket, TqelSTUN_Message& Request, TqelSTUN_Message& Response,
                                      const RequestContext& context, TqelStunNonceState state, const char* reason);
  void SendResponse(TqelUDPSocket& Socket, TqelSTUN_Message& Response, TqelStunMessageClass cls);
  // Index of the four sockets in Bindings: bit 1 says the alternate address, bit 0 the
  // alternate port. A change of address flips bit 1, of port bit 0; the socket differing in
  // both (OTHER-ADDRESS) is index ^ 3.
  static constexpr std::size_t kChangeAddressBit = 2;
  static constexpr std::size_t kChangePortBit = 1;
  static constexpr std::size_t kChangeSocketCount = 4;
  // The four sockets of behaviour discovery: lays them out in Bindings and starts.
  void StartWithAlternate();
  // The receiving binding's index when it is one of the four sockets.
  std::optional<std::size_t> ChangeSocketOf(const TqelUDPSocket& Socket) const;
  // Where a datagram's and a stream message's processing meet: the traffic record, then
  // DoProcessMessage, inside the exception guard.
  void ReadRequest(TqelUDPSocket& Socket, ByteSpan Bytes);

  std::unique_ptr<TqelUDPServer_Base> FUDPServer;
  std::mutex FNoncesMutex;
  std::unique_ptr<TqelSTUNNoncesQueue> FNonces;
  TqelSTUNLogFile FLogFile;
  TqelSTUNServer_Options FSTUNOptions;
  TqelEventHandler<TqelSTUNExceptionEvent> FOnSTUNException;
  TqelEventHandler<TqelSTUNRequestAuthorizationEvent> FOnSTUNRequestAuthorization;
  TqelEventHandler<TqelSTUNRequestErrorEvent> FOnSTUNRequestError;
  TqelEventHandler<TqelSTUNRequestSuccessEvent> FOnSTUNRequestSuccess;
  TqelSTUNRateLimiter FRateLimiter;
  TqelSTUNStatelessNonces FStatelessNonces;
  TqelSTUNServerCounters FCounters;
  std::atomic<bool> FChangeSockets{false};
  mutable std::mutex FStartErrorMutex;
  std::string FStartError;  // why the four sockets could not be laid out
};

}  // namespace qel
