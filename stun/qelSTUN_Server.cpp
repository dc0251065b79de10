#include "velotrix/stun/qelSTUN_Server.h"

#include <algorithm>
#include <tuple>

#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

namespace {

void AddAddress(TqelSTUN_Attribute& a, std::string ip, int port, TIdIPVersion family) {
  a.SetAddress(std::move(ip));
  a.SetPort(static_cast<std::uint16_t>(port));
  a.SetIPVersion(family);
}

// From the socket layer's binary form: no text on the way, and the family is the
// address's own.
void AddAddress(TqelSTUN_Attribute& a, const SocketAddress& address) {
  a.SetAddressBytes(address.AddressBytes());
  a.SetPort(address.Port());
  a.SetIPVersion(address.Family());
}

}  // namespace

// The STUN server's UDP server: in neNoSync a datagram goes from the worker that received
// it straight to DoUDPRead, and a message of a TCP or TLS connection to DoStreamRead, as a
// view of the worker's buffer (no copy, no read record, no handler slot); in the queued
// modes both come through OnUDPRead, whose handler sends each to its own step.
class TqelSTUNServer_Base::Listener final : public TqelUDPServer_Base {
 public:
  explicit Listener(TqelSTUNServer_Base& owner) : FOwner(owner) {}

 protected:
  bool DeliverDirect(TqelUDPSocketServer& aSocket, ByteSpan aData) override {
    FOwner.DoUDPRead(&aSocket, aData);
    return true;
  }
  bool DeliverStreamDirect(TqelStreamRequestSocket& aSocket, ByteSpan aData) override {
    FOwner.DoStreamRead(aSocket, aData);
    return true;
  }

 private:
  TqelSTUNServer_Base& FOwner;
};

TqelSTUNServer_Base::TqelSTUNServer_Base() : FUDPServer(std::make_unique<Listener>(*this)) {
  FUDPServer->SetPort(3478);
  FUDPServer->SetNotifyEvents(neNoSync);
  FUDPServer->SetOnUDPRead([this](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) {
    if (auto* stream = dynamic_cast<TqelStreamRequestSocket*>(s)) return DoStreamRead(*stream, b);
    DoUDPRead(s, b);
  });
  FUDPServer->SetOnUDPException([this](TqelUDPComponent*, TqelUDPSocket*, const Exception& e) { DoUDPException(e); });
}

TqelSTUNServer_Base::~TqelSTUNServer_Base() { Shutdown(); }

void TqelSTUNServer_Base::Shutdown() noexcept {
  BeginDestroy();
  if (!FUDPServer) return;
  // Stop the listeners first (they read this object), then let the server go.
  FUDPServer->SetActive(false);
  FUDPServer.reset();
}

void TqelSTUNServer_Base::SetActive(bool v) {
  if (v && !FSTUNOptions.AlternateAddress().IPAddress().empty()) {
    if (!FUDPServer->Active()) StartWithAlternate();
    return;
  }
  if (v && !FUDPServer->Active()) FChangeSockets = false;
  FUDPServer->SetActive(v);
}

std::string TqelSTUNServer_Base::LastStartError() const {
  {
    std::lock_guard lock(FStartErrorMutex);
    if (!FStartError.empty()) return FStartError;
  }
  return FUDPServer->LastStartError();
}

void TqelSTUNServer_Base::SetLogFile(const Persistent& v) {
  FLogFile.Assign(v);
  FUDPServer->LogFile().Assign(FLogFile);
}

TqelSTUNNoncesQueue& TqelSTUNServer_Base::GetNonces() {
  std::lock_guard lock(FNoncesMutex);
  if (!FNonces) FNonces = std::make_unique<TqelSTUNNoncesQueue>();
  FNonces->SetStaleNonce(FSTUNOptions.Authentication().LongTermCredentials().StaleNonce());
  return *FNonces;
}

namespace {

TqelSTUNTraffic SocketTraffic(TqelUDPSocket& Socket, TqelSTUNTrafficDirection direction, ByteSpan bytes) {
  TqelSTUNTraffic t;
  t.Direction = direction;
  t.LocalIP = Socket.LocalIP();
  t.LocalPort = Socket.LocalPort();
  std::tie(t.PeerIP, t.PeerPort) = Socket.PeerAddress();
  if (const auto* stream = dynamic_cast<const TqelUDPSocketServer*>(&Socket); stream && stream->StreamConnection() != 0) {
    t.Transport = stunTCP;
    t.TLS = stream->StreamTLS();
  }
  t.Bytes = bytes;
  return t;
}

// An answer sent from another binding than the one the request came to, or to another
// port of the peer: the record names the socket it actually left from and where it went.
TqelSTUNTraffic AlternateTraffic(TqelUDPSocketServer& Socket, std::size_t aBinding, std::uint16_t aPeerPort,
                                 ByteSpan bytes) {
  TqelSTUNTraffic t = SocketTraffic(Socket, sttSent, bytes);
  if (aPeerPort != 0) t.PeerPort = aPeerPort;
  if (aBinding != Socket.Binding()) {
    const auto server = Socket.Server();
    const SocketAddress local = server ? server->BoundAddress(aBinding) : SocketAddress();
    t.LocalIP = local.Empty() || local.IsAny() ? std::string() : local.IP();
    t.LocalPort = local.Empty() ? 0 : local.Port();
  }
  return t;
}

}  // namespace

void TqelSTUNServer_Base::DoUDPRead(TqelUDPSocket* Socket, ByteSpan Bytes) {
  if (Socket != nullptr) ReadRequest(*Socket, Bytes);
}

void TqelSTUNServer_Base::DoStreamRead(TqelStreamRequestSocket& Socket, ByteSpan Bytes) { ReadRequest(Socket, Bytes); }

void TqelSTUNServer_Base::ReadRequest(TqelUDPSocket& Socket, ByteSpan Bytes) {
  if (IsDestroying()) return;
  try {
    if (HasTrafficHandler()) FireSTUNTraffic(SocketTraffic(Socket, sttReceived, Bytes));
    DoProcessMessage(Socket, Bytes);
  } catch (const Exception& e) {
    DoSTUNException(e);
  } catch (const std::exception& e) {
    DoSTUNException(EExternalError(e.what()));
  }
}

void TqelSTUNServer_Base::DoUDPException(const Exception& E) { DoSTUNException(E); }

void TqelSTUNServer_Base::DoSTUNException(const Exception& E) {
  if (auto h = FOnSTUNException.Get()) (*h)(this, E);
}

void TqelSTUNServer_Base::DoRequestMessageIntegrityPassword(TqelSTUN_Message* Sender, const std::string& aUsername,
                                                            const std::string& aRealm, std::string& Password) {
  // The password passes through; it is never logged or kept.
  if (auto h = FOnSTUNRequestAuthorization.Get()) (*h)(this, *Sender, aUsername, aRealm, Password);
}

// What one request's processing knows beyond its two messages: the peer's address bytes,
// and what the password lookups made while it was read found.
struct TqelSTUNServer_Base::RequestContext {
  TqelSTUNSourceAddress Source;
  bool HandlerRaised = false;     // the application's lookup raised: not the datagram's fault
  bool EmptyPassword = false;     // a lookup left the password empty: no such user
  // The request's method: its answers carry it.
  std::uint16_t Method = stmmBinding;
  // Set once the request's integrity verified: the kind and key its success is sealed with
  // (the key is the verified attribute's, held by the request).
  TqelStunMessageAttribute SealKind = stmaMapped_None;
  const TqelBytes* SealKey = nullptr;
  // Where the success leaves from and goes to, when not the usual socket and peer port:
  // the binding a CHANGE-REQUEST asked for, the port of RESPONSE-PORT.
  std::optional<std::size_t> SendBinding;
  std::uint16_t ResponsePort = 0;
};

namespace {

// The request being processed on this thread, for the response writer (the virtual
// steps between them carry only the messages).
thread_local void* tCurrentRequest = nullptr;

class CurrentRequestScope {
 public:
  explicit CurrentRequestScope(void* context) noexcept : FPrevious(tCurrentRequest) { tCurrentRequest = context; }
  ~CurrentRequestScope() { tCurrentRequest = FPrevious; }
  CurrentRequestScope(const CurrentRequestScope&) = delete;
  CurrentRequestScope& operator=(const CurrentRequestScope&) = delete;

 private:
  void* FPrevious;
};

// A classic client's parser takes every attribute value as a whole number of 32-bit words:
// texts are padded with spaces, and a list of an odd number of codes repeats one. REALM and
// NONCE are echoed back by their receiver and stay as they are (no classic client uses them).
void PadForClassicClient(TqelSTUN_Message& response) {
  const auto padded = [](std::string text) {
    text.append((4 - text.size() % 4) % 4, ' ');
    return text;
  };
  for (TqelSTUN_Attribute* a : response.Attributes()) {
    switch (a->AttributeType()) {
      case stmaSoftware: {
        auto* t = dynamic_cast<TqelSTUN_Attribute_SOFTWARE*>(a);
        if (t != nullptr) t->SetSoftware(padded(t->Software()));
        break;
      }
      case stmaAlternate_Domain: {
        auto* t = dynamic_cast<TqelSTUN_Attribute_Alternate_Domain*>(a);
        if (t != nullptr) t->SetDomain(padded(t->Domain()));
        break;
      }
      case stmaError_Code: {
        auto* e = dynamic_cast<TqelSTUN_Attribute_ERROR_CODE*>(a);
        if (e != nullptr) e->SetReason(padded(e->Reason()));
        break;
      }
      case stmaUnknown_Attributes: {
        auto* u = dynamic_cast<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES*>(a);
        if (u == nullptr) break;
        const TqelBytes written = u->Write();
        if (ReadWord(written, 2) % 4 == 0) break;
        std::vector<std::uint16_t> codes = u->UnknownCodes();
        codes.push_back(ReadWord(written, kStunAttributeHeaderSize));  // the first code, again
        u->SetUnknownCodes(std::move(codes));
        break;
      }
      default:
        break;
    }
  }
}

std::string UsernameOf(const TqelSTUN_Message& request) {
  const auto* user = request.Attributes().Get<TqelSTUN_Attribute_USERNAME>();
  return user ? user->Username() : std::string();
}

}  // namespace

bool TqelSTUNServer_Base::LongTermMode() const noexcept {
  const auto& auth = FSTUNOptions.Authentication();
  return auth.Enabled() && auth.LongTermCredentials().Enabled();
}

bool TqelSTUNServer_Base::ShortTermMode() const noexcept {
  const auto& auth = FSTUNOptions.Authentication();
  return auth.Enabled() && auth.ShortTermCredentials().Enabled() && !auth.LongTermCredentials().Enabled();
}

std::size_t TqelSTUNServer_Base::NoncesLive() {
  std::lock_guard lock(FNoncesMutex);
  return FNonces ? FNonces->NonceCount() : 0;
}

void TqelSTUNServer_Base::DoProcessMessage(TqelUDPSocket& Socket, ByteSpan Bytes) {
  // What is not a STUN request is never answered (an answer to a forged source would
  // reflect traffic at it) and never reported one line at a time: it is counted.
  if (!IsStunRequestDatagram(Bytes)) {
    FCounters.NonStunDrops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only Binding is served. Another method's request is counted and dropped: an error
  // answer would be more bytes than came in, and a client of that method would only be
  // told what it can learn from the silence. The one exception: sending every client
  // elsewhere answers every method.
  const std::uint16_t method = GetMessageMethod(ReadWord(Bytes, 0));
  if (method != stmmBinding && !FSTUNOptions.BindingAttributes().AlternateServer().Enabled()) {
    FCounters.UnservedMethodDrops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  RequestContext context;
  context.Method = method;
  // The limiter and the nonces take the address bytes as received; text only for a socket
  // object that holds none (one made by hand).
  const SocketAddress& peer = Socket.PeerSocketAddress();
  context.Source = peer.Empty() ? TqelSTUNSourceAddress::FromText(Socket.IP())
                                : TqelSTUNSourceAddress::FromBytes(peer.AddressBytes());
  if (FRateLimiter.Enabled() && !FRateLimiter.Allow(context.Source, TickCountMS())) {
    FCounters.RateLimitedDrops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TqelSTUN_Message request;
  TqelSTUN_Message response;
  const bool shortTerm = ShortTermMode();
  // The reader checks integrity under the short-term key when short-term credentials are
  // required (USERNAME alone, no REALM or NONCE).
  if (shortTerm) request.SetCredentials(stauShortTermCredential);
  request.SetOnRequestMessageIntegrityPassword(
      [this, &context](TqelSTUN_Message* m, const std::string& u, const std::string& r, std::string& p) {
        try {
          DoRequestMessageIntegrityPassword(m, u, r, p);
        } catch (...) {
          context.HandlerRaised = true;
          throw;
        }
        context.EmptyPassword = context.EmptyPassword || p.empty();
      });
  try {
    request.Read(Bytes);
  } catch (const EqelSTUNError&) {
    if (context.HandlerRaised) throw;
    FCounters.NonStunDrops.fetch_add(1, std::memory_order_relaxed);  // a malformed attribute
    return;
  }
  // A wrong FINGERPRINT says the datagram is not STUN after all.
  if (request.Fingerprint() == stfsFingerprintInvalid) {
    FCounters.NonStunDrops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  FCounters.Requests.fetch_add(1, std::memory_order_relaxed);
  CurrentRequestScope scope(&context);
  response.Header().SetMagicCookie(request.Header().MagicCookie());
  response.Header().SetTransactionId(request.Header().TransactionId());
  // FINGERPRINT on every answer when asked, and on the answers to a request that carried
  // one (its sender demultiplexes by it, and drops answers without it).
  if (FSTUNOptions.Fingerprint() || request.Fingerprint() == stfsFingerprintValid)
    response.SetFingerprint(stfsFingerprintValid);

  // A server that requires no credentials has no key for a request's integrity: without
  // a user the lookup knows, the request is answered as any other, unsealed.
  const bool authenticating = FSTUNOptions.Authentication().Enabled();
  const bool noKey = request.MessageIntegrity() == stisMessageIntegrityInvalidRequest ||
                     (request.MessageIntegrity() != stisNone && context.EmptyPassword && !context.HandlerRaised);
  if (!authenticating && noKey) {
    // answered below like a request without integrity
  } else if (request.MessageIntegrity() == stisMessageIntegrityInvalidRequest) {
    FCounters.AuthFailures.fetch_add(1, std::memory_order_relaxed);
    DoResponseError(Socket, request, response, 400, "Invalid Request");
    throw EqelSTUNAuthenticationError("Invalid Message Integrity", Socket.IP(), Socket.Port(), UsernameOf(request));
  }
  // An empty password means the lookup knows no such user: never a credential, whatever
  // the MAC says (anyone can compute a MAC under an empty password).
  const bool refused = (authenticating || !noKey) &&
                       (request.MessageIntegrity() == stisMessageIntegrityInvalid ||
                        (request.MessageIntegrity() == stisMessageIntegrityValid && context.EmptyPassword));
  if (refused) {
    TqelStunNonceState state = stnsNonceValid;
    if (LongTermMode()) {
      // The nonce is judged first: a client whose nonce is stale or not ours is challenged
      // afresh, its key is not looked at.
      state = JudgeNonce(request, context.Source);
      if (state != stnsNonceValid) {
        AddChallenge(response, request, state, context.Source);
        DoResponseError(Socket, request, response, state == stnsNonceStaled ? 438 : 401,
                        state == stnsNonceStaled ? "Stale Nonce" : "Unauthorized");
        return;
      }
    }
    RefuseCredentials(Socket, request, response, context, state, "Invalid Message Integrity");
  }
  if (request.MessageIntegrity() == stisMessageIntegrityValid && !context.EmptyPassword) {
    // The last integrity attribute checked decided; MESSAGE-INTEGRITY-SHA256 follows
    // MESSAGE-INTEGRITY, so its presence says which one it was. The success is sealed
    // with the key that verified it.
    const auto* sha256 = request.Attributes().Get<TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>();
    const auto* sha1 = request.Attributes().Get<TqelSTUN_Attribute_MESSAGE_INTEGRITY>();
    const TqelSTUN_Attribute_Integrity* decided = sha256 != nullptr ? static_cast<const TqelSTUN_Attribute_Integrity*>(sha256) : sha1;
    if (decided != nullptr && !decided->Key().empty()) {
      context.SealKind = decided->AttributeType();
      context.SealKey = &decided->Key();
      // A connectivity check is demultiplexed by its FINGERPRINT: a sealed short-term
      // answer always ends with one.
      if (shortTerm) response.SetFingerprint(stfsFingerprintValid);
    }
  }

  if (FSTUNOptions.BindingAttributes().AlternateServer().Enabled()) {
    DoResponseError(Socket, request, response, 300, "Try Alternate");
  } else if (CheckUnknownAttributes(Socket, request, response) && DoAuthentication(Socket, request, response)) {
    DoResponseSuccess(Socket, request, response);
  }
}

bool TqelSTUNServer_Base::DoAuthentication(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                           TqelSTUN_Message& Response) {
  const auto& auth = FSTUNOptions.Authentication();
  if (!auth.Enabled()) return true;
  if (auth.LongTermCredentials().Enabled()) return CheckLongTermCredentials(Socket, Request, Response);
  // Short-term: integrity that reached this point has verified under a known user's
  // password (processing refuses any other); a request without it is refused, with no
  // REALM or NONCE to try again with.
  if (ShortTermMode() && Request.MessageIntegrity() == stisMessageIntegrityValid) return true;
  DoResponseError(Socket, Request, Response, 401, "Unauthorized");
  return false;
}

bool TqelSTUNServer_Base::CheckUnknownAttributes(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                                 TqelSTUN_Message& Response) {
  // Comprehension-required types the codec does not know are refused in every mode; the
  // two it knows but the server does not implement, when authentication is on.
  std::vector<std::uint16_t> codes;
  for (const std::uint16_t code : Request.SkippedAttributeTypes())
    if (code < 0x8000 && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  TqelStunMessageAttributes unknown;
  if (FSTUNOptions.Authentication().Enabled())
    for (const auto& a : Request.Attributes())
      if (a->AttributeType() == stmaPassword_Algorithm || a->AttributeType() == stmaUserhash)
        unknown.Include(a->AttributeType());
  // A change of address or port needs the four sockets; without them the request is one
  // this server cannot honour (a CHANGE-REQUEST without flags is an ordinary request).
  if (const auto* change = Request.Attributes().Get<TqelSTUN_Attribute_CHANGE_REQUEST>();
      change != nullptr && (change->ChangeIP() || change->ChangePort()) && !ChangeSocketOf(Socket))
    unknown.Include(stmaChange_Request);
  if (unknown.Empty() && codes.empty()) return true;
  auto& list = Response.Attributes().Add<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES>();
  list.SetUnknownAttributes(unknown);
  list.SetUnknownCodes(std::move(codes));
  DoResponseError(Socket, Request, Response, 420, "Unknown Attribute");
  return false;
}

TqelStunNonceState TqelSTUNServer_Base::JudgeNonce(const TqelSTUN_Message& Request,
                                                   const TqelSTUNSourceAddress& source) {
  const auto* nonce = Request.Attributes().Get<TqelSTUN_Attribute_NONCE>();
  if (nonce == nullptr) return stnsNonceUnknown;
  if (FStatelessNonces.Enabled())
    return FStatelessNonces.Judge(nonce->Nonce(), FSTUNOptions.Authentication().LongTermCredentials().Realm(), source,
                                  TqelSTUNStatelessNonces::WallClockSeconds());
  return GetNonces().GetNonceState(nonce->Nonce());
}

std::string TqelSTUNServer_Base::IssueNonce(const TqelSTUNSourceAddress& source) {
  const auto& ltc = FSTUNOptions.Authentication().LongTermCredentials();
  if (FStatelessNonces.Enabled()) {
    std::string nonce =
        FStatelessNonces.Issue(ltc.Realm(), source, TqelSTUNStatelessNonces::WallClockSeconds(), ltc.StaleNonce());
    if (!nonce.empty()) return nonce;  // empty: the secret went away meanwhile
  }
  return GetNonces().AddNonce(ltc.Realm());
}

void TqelSTUNServer_Base::AddChallenge(TqelSTUN_Message& Response, const TqelSTUN_Message& Request,
                                       TqelStunNonceState state, const TqelSTUNSourceAddress& source) {
  // A nonce that is still good goes back as it came: the client can tell that its
  // credentials, not its nonce, were refused, and a refusal stores nothing.
  const auto* presented = Request.Attributes().Get<TqelSTUN_Attribute_NONCE>();
  Response.Attributes().Add<TqelSTUN_Attribute_NONCE>().SetNonce(
      state == stnsNonceValid && presented != nullptr ? presented->Nonce() : IssueNonce(source));
  Response.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm(
      FSTUNOptions.Authentication().LongTermCredentials().Realm());
}

void TqelSTUNServer_Base::RefuseCredentials(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                            TqelSTUN_Message& Response, const RequestContext& context,
                                            TqelStunNonceState state, const char* reason) {
  FCounters.AuthFailures.fetch_add(1, std::memory_order_relaxed);
  if (LongTermMode()) AddChallenge(Response, Request, state, context.Source);
  DoResponseError(Socket, Request, Response, 401, "Unauthorized");
  throw EqelSTUNAuthenticationError(reason, Socket.IP(), Socket.Port(), UsernameOf(Request));
}

bool TqelSTUNServer_Base::CheckLongTermCredentials(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                                   TqelSTUN_Message& Response) {
  const auto* context = static_cast<const RequestContext*>(tCurrentRequest);
  const TqelSTUNSourceAddress source = context ? context->Source : TqelSTUNSourceAddress{};
  const TqelStunNonceState state = JudgeNonce(Request, source);
  // Integrity that reached this point has verified (processing refuses a wrong one).
  const bool protectedRequest = Request.Attributes().GetAttribute(stmaMesssage_Integrity) != nullptr ||
                                Request.Attributes().GetAttribute(stmaMesssage_Integrity_SHA256) != nullptr;
  if (state == stnsNonceValid && protectedRequest) {
    const auto* realm = Request.Attributes().Get<TqelSTUN_Attribute_REALM>();
    if (realm == nullptr || realm->Realm() != FSTUNOptions.Authentication().LongTermCredentials().Realm()) {
      if (context == nullptr) throw EqelSTUNServerError("Unknown Realm");
      RefuseCredentials(Socket, Request, Response, *context, state, "Unknown Realm");
    }
    return true;
  }
  AddChallenge(Response, Request, state, source);
  if (state == stnsNonceStaled) {
    DoResponseError(Socket, Request, Response, 438, "Stale Nonce");
  } else {
    DoResponseError(Socket, Request, Response, 401, "Unauthorized");
  }
  return false;
}

void TqelSTUNServer_Base::DoResponseSuccess(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                            TqelSTUN_Message& Response) {
  // The server's sockets give both addresses in binary form: the peer as received, and
  // the address the request was sent to (for a wildcard binding, as the kernel told it).
  const SocketAddress& peer = Socket.PeerSocketAddress();
  const auto& ba = FSTUNOptions.BindingAttributes();
  // Behaviour discovery: the socket the answer leaves from (asked for by CHANGE-REQUEST)
  // is its RESPONSE-ORIGIN, and OTHER-ADDRESS names the socket that differs from the
  // receiving one in address and port.
  auto* context = static_cast<RequestContext*>(tCurrentRequest);
  const std::optional<std::size_t> received = ChangeSocketOf(Socket);
  std::size_t sendFrom = received.value_or(0);
  if (const auto* change = Request.Attributes().Get<TqelSTUN_Attribute_CHANGE_REQUEST>(); received && change != nullptr)
    sendFrom ^= (change->ChangeIP() ? kChangeAddressBit : 0) | (change->ChangePort() ? kChangePortBit : 0);
  const bool changed = received && sendFrom != *received;
  const SocketAddress& local = changed ? Bindings().Items(sendFrom).BoundAddress() : Socket.LocalSocketAddress();
  // RESPONSE-PORT moves the answer to another port of the same address, never elsewhere.
  // Such an answer carries only what the asker needs: no SOURCE-ADDRESS, no SOFTWARE.
  std::uint16_t responsePort = 0;
  if (const auto* rp = Request.Attributes().Get<TqelSTUN_Attribute_RESPONSE_PORT>();
      rp != nullptr && rp->ResponsePort() != 0 && rp->ResponsePort() != peer.Port() && !peer.Empty())
    responsePort = rp->ResponsePort();
  if (context != nullptr) {
    context->SendBinding = changed ? std::optional<std::size_t>(sendFrom) : std::nullopt;
    context->ResponsePort = responsePort;
  }
  const bool lean = responsePort != 0;
  TqelSTUN_Attribute* mappedAttribute;
  if (Request.Header().MagicCookie() == kStunMagicCookie) {
    auto& x = Response.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    x.SetTransactionId(Request.Header().TransactionId());
    mappedAttribute = &x;
  } else {
    mappedAttribute = &Response.Attributes().Add<TqelSTUN_Attribute_MAPPED_ADDRESS>();
  }
  TqelSTUN_Attribute& mapped = *mappedAttribute;
  // SOURCE-ADDRESS and CHANGED-ADDRESS are for classic clients only: to a client of the
  // current protocol they are unknown comprehension-required kinds, which it must refuse.
  const bool classic = Request.Header().MagicCookie() != kStunMagicCookie;
  const bool sourceAddress = ba.SourceAddress() && classic;
  if (!peer.Empty()) {
    AddAddress(mapped, peer);
    if (ba.ResponseOrigin() && !local.Empty()) AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_RESPONSE_ORIGIN>(), local);
    if (sourceAddress && !lean && !local.Empty())
      AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_SOURCE_ADDRESS>(), local);
  } else {
    const auto [peerIP, peerPort] = Socket.PeerAddress();
    const TIdIPVersion family = Socket.IPVersion();
    AddAddress(mapped, peerIP, peerPort, family);
    const std::string localIP = Socket.LocalIP();
    if (ba.ResponseOrigin() && !localIP.empty())
      AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_RESPONSE_ORIGIN>(), localIP, Socket.LocalPort(), family);
    if (sourceAddress && !localIP.empty())
      AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_SOURCE_ADDRESS>(), localIP, Socket.LocalPort(), family);
  }
  // Only a server that can answer from elsewhere has an other address to offer. A classic
  // client learns it from CHANGED-ADDRESS, without which its test of a change of address
  // and port finds nothing to compare with.
  if (received) {
    const SocketAddress& other = Bindings().Items(*received ^ (kChangeAddressBit | kChangePortBit)).BoundAddress();
    if (classic) AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_CHANGED_ADDRESS>(), other);
    if (ba.OtherAddress()) AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_OTHER_ADDRESS>(), other);
  }
  if (FSTUNOptions.Software() && !lean)
    Response.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware(std::string(kStunSoftware));
  bool accept = true;
  if (auto h = FOnSTUNRequestSuccess.Get()) (*h)(this, Request, Response, accept);
  if (accept) DoSendResponseSuccess(Socket, Response);
}

void TqelSTUNServer_Base::DoResponseError(TqelUDPSocket& Socket, TqelSTUN_Message& Request, TqelSTUN_Message& Response,
                                          std::uint16_t Code, const std::string& Reason) {
  auto& e = Response.Attributes().Add<TqelSTUN_Attribute_ERROR_CODE>();
  e.SetCode(Code);
  e.SetReason(Reason);
  const auto& alt = FSTUNOptions.BindingAttributes().AlternateServer();
  if (Code == 300 && alt.Enabled()) {
    AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_ALTERNATE_SERVER>(), alt.IPAddress(), alt.Port(),
               alt.Family());
    if (!alt.Domain().empty()) Response.Attributes().Add<TqelSTUN_Attribute_Alternate_Domain>().SetDomain(alt.Domain());
  }
  if (FSTUNOptions.Software()) Response.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware(std::string(kStunSoftware));
  bool accept = true;
  if (auto h = FOnSTUNRequestError.Get()) (*h)(this, Request, Response, accept);
  if (accept) DoSendResponseError(Socket, Response);
}

void TqelSTUNServer_Base::SendResponse(TqelUDPSocket& Socket, TqelSTUN_Message& Response, TqelStunMessageClass cls) {
  const auto* context = static_cast<const RequestContext*>(tCurrentRequest);
  // An answer carries its request's method (only Binding is answered with a success).
  Response.Header().SetMethodNumber(context != nullptr ? context->Method : std::uint16_t{stmmBinding});
  Response.Header().SetMessageType_Class(cls);
  if (Response.Header().MagicCookie() != kStunMagicCookie) PadForClassicClient(Response);
  if (cls == stmcResponseSuccess && context != nullptr && context->SealKey != nullptr) {
    // A success to an authenticated request carries integrity under the request's own
    // key, so the client can tell it from a forgery: Write computes it where it stands,
    // over the header (its length counting the MAC) and the attributes before it;
    // FINGERPRINT, when on, comes after.
    if (context->SealKind == stmaMesssage_Integrity_SHA256) {
      Response.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>().SetKey(*context->SealKey);
    } else {
      Response.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY>().SetKey(*context->SealKey);
    }
  }
  // One buffer per thread, reused for every response: answering allocates nothing. The
  // socket copies or sends the bytes before WriteData returns; a handler that answers from
  // inside an answer gets a buffer of its own.
  thread_local TqelBytes tBuffer;
  thread_local bool tBufferBusy = false;
  TqelBytes nested;
  TqelBytes& bytes = tBufferBusy ? nested : tBuffer;
  struct Release {
    bool owned;
    ~Release() {
      if (owned) tBufferBusy = false;
    }
  } release{!tBufferBusy};
  tBufferBusy = true;
  Response.WriteTo(bytes);
  // Counted before it leaves, so whoever reads the answer finds it counted.
  if (cls == stmcResponseSuccess) {
    FCounters.SuccessResponses.fetch_add(1, std::memory_order_relaxed);
  } else {
    const auto* error = Response.Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>();
    FCounters.CountErrorResponse(error ? error->Code() : 0);
  }
  if (cls == stmcResponseSuccess && context != nullptr && (context->SendBinding || context->ResponsePort != 0)) {
    if (auto* s = dynamic_cast<TqelUDPSocketServer*>(&Socket)) {
      const std::size_t from = context->SendBinding.value_or(s->Binding());
      s->WriteDataFrom(from, ByteSpan(bytes), context->ResponsePort);
      if (HasTrafficHandler()) FireSTUNTraffic(AlternateTraffic(*s, from, context->ResponsePort, ByteSpan(bytes)));
      return;
    }
  }
  Socket.WriteData(ByteSpan(bytes));
  if (HasTrafficHandler()) FireSTUNTraffic(SocketTraffic(Socket, sttSent, ByteSpan(bytes)));
}

void TqelSTUNServer_Base::DoSendResponseSuccess(TqelUDPSocket& Socket, TqelSTUN_Message& Response) {
  SendResponse(Socket, Response, stmcResponseSuccess);
}

void TqelSTUNServer_Base::DoSendResponseError(TqelUDPSocket& Socket, TqelSTUN_Message& Response) {
  SendResponse(Socket, Response, stmcResponseError);
}

}  // namespace qel
