#include "velotrix/stun/qelSTUN_Server.h"

#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Options

void TqelSTUNServer_AlternateServer::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_AlternateServer>(Source, [this](const TqelSTUNServer_AlternateServer& s) {
        FEnabled = s.FEnabled;
        FIPAddress = s.FIPAddress;
        FPort = s.FPort;
        FFamily = s.FFamily;
        FDomain = s.FDomain;
      }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_BindingAttributes_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_BindingAttributes_Options>(
          Source, [this](const TqelSTUNServer_BindingAttributes_Options& s) {
            FResponseOrigin = s.FResponseOrigin;
            FSourceAddress = s.FSourceAddress;
            FOtherAddress = s.FOtherAddress;
            FAlternateServer->Assign(*s.FAlternateServer);
          }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Authentication_LongTermCredentials::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_Authentication_LongTermCredentials>(
          Source, [this](const TqelSTUNServer_Authentication_LongTermCredentials& s) {
            FStaleNonce = s.FStaleNonce;
            FEnabled = s.FEnabled;
            FRealm = s.FRealm;
          }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Authentication_ShortTermCredentials::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_Authentication_ShortTermCredentials>(
          Source, [this](const TqelSTUNServer_Authentication_ShortTermCredentials& s) { FEnabled = s.FEnabled; }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Authentication::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_Authentication>(Source, [this](const TqelSTUNServer_Authentication& s) {
        FLongTermCredentials->Assign(*s.FLongTermCredentials);
        FShortTermCredentials->Assign(*s.FShortTermCredentials);
        FEnabled = s.FEnabled;
      }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Options::Assign(const Persistent& Source) {
  TqelSTUN_Options::Assign(Source);
  AssignFrom<TqelSTUNServer_Options>(Source, [this](const TqelSTUNServer_Options& s) {
    FAuthentication->Assign(*s.FAuthentication);
    FBindingAttributes->Assign(*s.FBindingAttributes);
  });
}

// ---------------------------------------------------------------------------------------
// Nonces

void TqelSTUNNoncesQueue::SweepLocked(std::uint64_t now) {
  while (!FOrder.empty()) {
    auto it = FNonces.find(FOrder.front());
    if (it != FNonces.end() && it->second->Expires() > now && FNonces.size() < kMaxNonces) break;
    if (it != FNonces.end()) FNonces.erase(it);  // expired, or the oldest over the bound
    FOrder.pop_front();
  }
}

std::string TqelSTUNNoncesQueue::AddNonce(const std::string& aRealm) {
  auto item = std::make_unique<TqelSTUNNonceItem>();
  std::string nonce = NewGuidText();
  item->SetID(nonce);
  item->SetRealm(aRealm);
  const std::uint64_t now = TickCountMS();
  const std::int64_t life = static_cast<std::int64_t>(FStaleNonce.load()) * 1000;
  item->SetExpires(life > 0 ? now + static_cast<std::uint64_t>(life) : now);
  TqelLock lock(FLock);
  SweepLocked(now);
  FOrder.push_back(nonce);
  FNonces.emplace(nonce, std::move(item));
  return nonce;
}

TqelStunNonceState TqelSTUNNoncesQueue::GetNonceState(const std::string& aNonce) {
  TqelLock lock(FLock);
  auto it = FNonces.find(aNonce);
  if (it == FNonces.end()) return stnsNonceUnknown;
  if (it->second->Expires() > TickCountMS()) return stnsNonceValid;
  FNonces.erase(it);
  return stnsNonceStaled;
}

std::size_t TqelSTUNNoncesQueue::NonceCount() const {
  TqelLock lock(FLock);
  return FNonces.size();
}

// ---------------------------------------------------------------------------------------
// Server

namespace {

constexpr std::uint16_t FamilyOf(TwsIPVersion v) noexcept { return v == ipV6 ? 2 : 1; }

void AddAddress(TqelSTUN_Attribute& a, std::string ip, int port, std::uint16_t family) {
  a.SetAddress(std::move(ip));
  a.SetPort(static_cast<std::uint16_t>(port));
  a.SetFamily(family);
}

}  // namespace

TqelSTUNServer_Base::TqelSTUNServer_Base() : FUDPServer(std::make_unique<TqelUDPServer_Base>()) {
  FUDPServer->SetPort(3478);
  FUDPServer->SetNotifyEvents(neNoSync);
  FUDPServer->SetOnUDPRead([this](TqelUDPComponent*, TqelUDPSocket* s, const TqelBytes& b) { DoUDPRead(s, b); });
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

void TqelSTUNServer_Base::DoUDPRead(TqelUDPSocket* Socket, const TqelBytes& Bytes) {
  if (Socket == nullptr || IsDestroying()) return;
  try {
    DoProcessMessage(*Socket, Bytes);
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

void TqelSTUNServer_Base::DoProcessMessage(TqelUDPSocket& Socket, const TqelBytes& Bytes) {
  if (Bytes.size() < kStunHeaderSize) return;
  TqelSTUN_Message request;
  TqelSTUN_Message response;
  if ((Bytes[0] & 0xC0) != 0) {
    DoResponseError(Socket, request, response, 400, "Invalid Header Format");
    return;
  }
  request.SetOnRequestMessageIntegrityPassword(
      [this](TqelSTUN_Message* m, const std::string& u, const std::string& r, std::string& p) {
        DoRequestMessageIntegrityPassword(m, u, r, p);
      });
  request.Read(Bytes);
  response.Header().SetMagicCookie(request.Header().MagicCookie());
  response.Header().SetTransactionId(request.Header().TransactionId());
  if (request.Fingerprint() == stfsFingerprintInvalid) throw EqelSTUNServerError("Invalid Fingerprint");
  if (FSTUNOptions.Fingerprint()) response.SetFingerprint(stfsFingerprintValid);
  if (request.MessageIntegrity() == stisMessageIntegrityInvalid) throw EqelSTUNServerError("Invalid Message Integrity");
  if (request.MessageIntegrity() == stisMessageIntegrityInvalidRequest) {
    DoResponseError(Socket, request, response, 400, "Invalid Request");
    throw EqelSTUNServerError("Invalid Message Integrity");
  }
  switch (GetMessageClass(request.Header().MessageType())) {
    case stmcRequest:
      if (FSTUNOptions.BindingAttributes().AlternateServer().Enabled()) {
        DoResponseError(Socket, request, response, 300, "Try Alternate");
      } else if (GetMessageMethod(request.Header().MessageType()) != 0x001) {
        DoResponseError(Socket, request, response, 400, "Invalid Request");
        throw EqelSTUNServerError("Invalid Request");
      } else if (DoAuthentication(Socket, request, response)) {
        DoResponseSuccess(Socket, request, response);
      }
      break;
    case stmcIndication:
      DoResponseError(Socket, request, response, 400, "Invalid Request");
      break;
    default:
      break;  // responses are not answered
  }
}

bool TqelSTUNServer_Base::DoAuthentication(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                           TqelSTUN_Message& Response) {
  const auto& auth = FSTUNOptions.Authentication();
  if (!auth.Enabled()) return true;
  if (!CheckUnknownAttributes(Socket, Request, Response)) return false;
  if (auth.LongTermCredentials().Enabled()) return CheckLongTermCredentials(Socket, Request, Response);
  DoResponseError(Socket, Request, Response, 401, "Unauthorized");
  return false;
}

bool TqelSTUNServer_Base::CheckUnknownAttributes(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                                 TqelSTUN_Message& Response) {
  TqelStunMessageAttributes unknown;
  for (const auto& a : Request.Attributes())
    if (a->AttributeType() == stmaPassword_Algorithm || a->AttributeType() == stmaUserhash) unknown.Include(a->AttributeType());
  if (unknown.Empty()) return true;
  Response.Attributes().Add<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES>().SetUnknownAttributes(unknown);
  DoResponseError(Socket, Request, Response, 420, "Unknown Attribute");
  return false;
}

bool TqelSTUNServer_Base::CheckLongTermCredentials(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                                   TqelSTUN_Message& Response) {
  TqelStunNonceState state = stnsNonceUnknown;
  if (const auto* nonce = Request.Attributes().Get<TqelSTUN_Attribute_NONCE>())
    state = GetNonces().GetNonceState(nonce->Nonce());
  const bool protectedRequest = Request.Attributes().GetAttribute(stmaMesssage_Integrity) != nullptr ||
                                Request.Attributes().GetAttribute(stmaMesssage_Integrity_SHA256) != nullptr;
  if (state == stnsNonceValid && protectedRequest) return true;
  const auto& ltc = FSTUNOptions.Authentication().LongTermCredentials();
  Response.Attributes().Add<TqelSTUN_Attribute_NONCE>().SetNonce(GetNonces().AddNonce(ltc.Realm()));
  Response.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm(ltc.Realm());
  if (state == stnsNonceStaled) {
    DoResponseError(Socket, Request, Response, 438, "Stale Nonce");
  } else {
    DoResponseError(Socket, Request, Response, 401, "Unauthorized");
  }
  return false;
}

void TqelSTUNServer_Base::DoResponseSuccess(TqelUDPSocket& Socket, TqelSTUN_Message& Request,
                                            TqelSTUN_Message& Response) {
  const auto [peerIP, peerPort] = Socket.PeerAddress();
  const std::uint16_t family = FamilyOf(Socket.IPVersion());
  if (Request.Header().MagicCookie() == kStunMagicCookie) {
    auto& x = Response.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    x.SetTransactionId(Request.Header().TransactionId());
    AddAddress(x, peerIP, peerPort, family);
  } else {
    AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_MAPPED_ADDRESS>(), peerIP, peerPort, family);
  }
  const auto& ba = FSTUNOptions.BindingAttributes();
  const std::string localIP = Socket.LocalIP();
  if (ba.ResponseOrigin() && !localIP.empty())
    AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_RESPONSE_ORIGIN>(), localIP, Socket.LocalPort(), family);
  if (ba.SourceAddress() && !localIP.empty())
    AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_SOURCE_ADDRESS>(), localIP, Socket.LocalPort(), family);
  if (ba.OtherAddress()) {
    auto& bindings = Bindings();
    for (std::size_t i = 1; i < bindings.Count(); ++i) {
      const auto& b = bindings.Items(i);
      AddAddress(Response.Attributes().Add<TqelSTUN_Attribute_OTHER_ADDRESS>(), b.IP, b.Port,
                 b.IPVersion == Id_IPv6 ? 2 : 1);
    }
  }
  if (FSTUNOptions.Software()) Response.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware(std::string(kStunSoftware));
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
               FamilyOf(alt.Family()));
    if (!alt.Domain().empty()) Response.Attributes().Add<TqelSTUN_Attribute_Alternate_Domain>().SetDomain(alt.Domain());
  }
  if (FSTUNOptions.Software()) Response.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware(std::string(kStunSoftware));
  bool accept = true;
  if (auto h = FOnSTUNRequestError.Get()) (*h)(this, Request, Response, accept);
  if (accept) DoSendResponseError(Socket, Response);
}

void TqelSTUNServer_Base::SendResponse(TqelUDPSocket& Socket, TqelSTUN_Message& Response, TqelStunMessageClass cls) {
  Response.Header().SetMessageType_Method(stmmBinding);
  Response.Header().SetMessageType_Class(cls);
  const std::size_t length = Response.Attributes().PaddedLength();
  if (length > 0xFFFF) throw EqelSTUNError(std::string(kStunInvalidMessageLength));
  Response.Header().SetMessageLength(static_cast<std::uint16_t>(length));
  const TqelBytes bytes = Response.Write();
  Socket.WriteData(ByteSpan(bytes));
}

void TqelSTUNServer_Base::DoSendResponseSuccess(TqelUDPSocket& Socket, TqelSTUN_Message& Response) {
  SendResponse(Socket, Response, stmcResponseSuccess);
}

void TqelSTUNServer_Base::DoSendResponseError(TqelUDPSocket& Socket, TqelSTUN_Message& Response) {
  SendResponse(Socket, Response, stmcResponseError);
}

}  // namespace qel
