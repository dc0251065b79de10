#include "velotrix/stun/qelSTUN_Client.h"

#include "velotrix/platform/random.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Options

void TqelSTUNClient_Authentication::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNClient_Authentication>(Source, [this](const TqelSTUNClient_Authentication& s) {
        FCredentials = s.FCredentials;
        FPassword = s.FPassword;
        FUsername = s.FUsername;
      }))
    Persistent::Assign(Source);
}

void TqelSTUNClient_Options::Assign(const Persistent& Source) {
  TqelSTUN_Options::Assign(Source);
  AssignFrom<TqelSTUNClient_Options>(
      Source, [this](const TqelSTUNClient_Options& s) { FAuthentication->Assign(*s.FAuthentication); });
}

// ---------------------------------------------------------------------------------------
// Requests

void TqelSTUNRequestsQueue::AddRequest(const TqelSTUN_Message& aMessage) {
  auto item = std::make_unique<TqelSTUNRequestItem>();
  item->SetID(aMessage.Header().TransactionIdString());
  item->SetMessageIntegrityKey(aMessage.MessageIntegrityKey());
  TqelListLock lock(*this);
  while (Count() >= kMaxRequests) DeleteItem(0);  // the oldest goes
  AddItem(std::move(item));
}

bool TqelSTUNRequestsQueue::DeleteRequest(const TqelSTUN_Message& aMessage) {
  return DeleteItem(aMessage.Header().TransactionIdString());
}

TqelBytes TqelSTUNRequestsQueue::GetMessageIntegrityKey(const std::string& aTransactionId) {
  TqelListLock lock(*this);
  if (auto* item = Get<TqelSTUNRequestItem>(aTransactionId)) return item->MessageIntegrityKey();
  return {};
}

// ---------------------------------------------------------------------------------------
// Component

TqelSTUNClient_Base::TqelSTUNClient_Base() {
  SetPort(3478);  // makes both transports
}

TqelSTUNClient_Base::~TqelSTUNClient_Base() { Shutdown(); }

void TqelSTUNClient_Base::Shutdown() noexcept {
  BeginDestroy();
  // The transports' threads call back into this component: they go first.
  std::unique_ptr<TqelUDPCLient_Base> udp;
  std::unique_ptr<TqelTCPCLient_Base> tcp;
  {
    std::lock_guard lock(FTransportsMutex);
    udp = std::move(FUDPClient);
    tcp = std::move(FTCPClient);
  }
  udp.reset();
  tcp.reset();
}

TqelUDPCLient_Base& TqelSTUNClient_Base::GetUDPClient() const {
  std::lock_guard lock(FTransportsMutex);
  if (!FUDPClient && IsDestroying()) throw EqelSTUNClientError("The STUN client is being destroyed");
  if (!FUDPClient) {
    FUDPClient = std::make_unique<TqelUDPCLient_Base>();
    FUDPClient->SetRetransmissionOptions(FRetransmissionOptions);
    auto* self = const_cast<TqelSTUNClient_Base*>(this);
    FUDPClient->SetOnUDPRead([self](TqelUDPComponent*, TqelUDPSocket*, const TqelBytes& b) { self->DoUDPRead(b); });
    FUDPClient->SetOnUDPException(
        [self](TqelUDPComponent*, TqelUDPSocket*, const Exception& e) { self->DoUDPException(e); });
  }
  // Copied on every use, written only when it changed.
  auto& log = FUDPClient->LogFile();
  if (log.FileName() != FLogFile.FileName()) log.SetFileName(FLogFile.FileName());
  if (log.Enabled() != FLogFile.Enabled()) log.SetEnabled(FLogFile.Enabled());
  return *FUDPClient;
}

TqelTCPCLient_Base& TqelSTUNClient_Base::GetTCPClient() const {
  std::lock_guard lock(FTransportsMutex);
  if (!FTCPClient && IsDestroying()) throw EqelSTUNClientError("The STUN client is being destroyed");
  if (!FTCPClient) {
    FTCPClient = std::make_unique<TqelTCPCLient_Base>();
    auto* self = const_cast<TqelSTUNClient_Base*>(this);
    FTCPClient->SetOnBinary([self](TqelTCPConnection*, const TqelBytes& d) { self->DoTCPBinary(d); });
    FTCPClient->SetOnException([self](TqelTCPConnection*, const Exception& e) { self->DoTCPException(e); });
  }
  auto& log = FTCPClient->LogFile();
  if (!log.Enabled() && log.FileName() != FLogFile.FileName()) log.SetFileName(FLogFile.FileName());
  if (log.Enabled() != FLogFile.Enabled()) log.SetEnabled(FLogFile.Enabled());
  return *FTCPClient;
}

TqelSTUNRequestsQueue& TqelSTUNClient_Base::GetRequests() const {
  std::lock_guard lock(FRequestsMutex);
  if (!FRequests) FRequests = std::make_unique<TqelSTUNRequestsQueue>();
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

TqelTransactionId TqelSTUNClient_Base::NewTransactionId() {
  TqelTransactionId id;
  OsRandomBytes(id.data(), id.size());
  for (auto& b : id) b = static_cast<std::uint8_t>('a' + b % 26);
  return id;
}

void TqelSTUNClient_Base::Report(std::exception_ptr e) {
  if (IsDestroying()) return;
  try {
    std::rethrow_exception(CloneException(e));
  } catch (const Exception& ex) {
    DoSTUNException(ex);
  }
}

void TqelSTUNClient_Base::SendRequest() {
  try {
    FConsecutiveChallenges = 0;  // a new chain
    std::string realm, nonce;
    {
      std::lock_guard lock(FChallengeMutex);
      realm = FRealm;
      nonce = FNonce;
    }
    if (FSTUNOptions.Authentication().Credentials() == stauLongTermCredential && !realm.empty() && !nonce.empty()) {
      DoSendLongTermRequest(realm, nonce);
    } else {
      DoSendBindingRequest();
    }
  } catch (...) {
    Report(std::current_exception());
  }
}

void TqelSTUNClient_Base::DoSendBindingRequest() {
  TqelSTUN_Message m;
  DoPrepareBindingRequest(m);
  DoSendRequest(m);
}

void TqelSTUNClient_Base::DoSendLongTermRequest(const std::string& aRealm, const std::string& aNonce) {
  TqelSTUN_Message m;
  DoPrepareBindingRequest(m);
  const auto& auth = FSTUNOptions.Authentication();
  m.SetUsername(auth.Username());
  m.SetPassword(auth.Password());
  m.SetRealm(aRealm);
  m.SetNonce(aNonce);
  m.SetCredentials(auth.Credentials());
  DoSendRequest(m);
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
  } else {
    m.SetCredentials(stauNone);
  }
  if (FSTUNOptions.Software()) m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware(std::string(kStunSoftware));
}

void TqelSTUNClient_Base::DoSendRequest(TqelSTUN_Message& m) {
  if (auto h = FOnSTUNBeforeSend.Get()) (*h)(this, m);
  const std::size_t length = m.Attributes().PaddedLength();
  if (length > 0xFFFF) throw EqelSTUNError(std::string(kStunInvalidMessageLength));
  m.Header().SetMessageLength(static_cast<std::uint16_t>(length));
  if (Transport() == stunUDP) {
    const TqelBytes bytes = m.Write();
    GetRequests().AddRequest(m);  // filed before the bytes leave
    GetUDPClient().WriteData(ByteSpan(bytes));
    if (FRetransmissionOptions.Enabled()) DoAddRetransmission(m.Header().TransactionIdString(), bytes);
    return;
  }
  auto& tcp = GetTCPClient();
  if (!tcp.Active()) tcp.Connect(10000);
  if (!tcp.Active()) return;  // the transport reported why
  const TqelBytes bytes = m.Write();
  GetRequests().AddRequest(m);
  tcp.WriteData(ByteSpan(bytes));
}

void TqelSTUNClient_Base::DoAddRetransmission(const std::string& id, const TqelBytes& bytes) {
  auto& r = GetUDPClient().GetRetransmissions();
  r.SetRTO(FRetransmissionOptions.RTO());
  r.SetMaxRetries(FRetransmissionOptions.MaxRetries());
  r.SetEnabled(true);
  auto item = std::make_unique<TqelUDPRetransmissionItem>();
  item->SetID(id);
  item->SetBytes(bytes);
  r.AddItem(std::move(item));
}

void TqelSTUNClient_Base::DoDeleteRetransmission(const std::string& id) {
  GetUDPClient().GetRetransmissions().DeleteItem(id);
}

void TqelSTUNClient_Base::DoUDPRead(const TqelBytes& Bytes) {
  if (IsDestroying()) return;
  try {
    DoProcessMessage(Bytes);
  } catch (...) {
    Report(std::current_exception());
  }
}

void TqelSTUNClient_Base::DoTCPBinary(const TqelBytes& Data) {
  if (IsDestroying()) return;
  try {
    // Reassemble STUN messages from the byte stream by their header's length.
    std::vector<TqelBytes> complete;
    {
      std::lock_guard lock(FStreamMutex);
      FStream.insert(FStream.end(), Data.begin(), Data.end());
      while (FStream.size() >= kStunHeaderSize) {
        if ((FStream[0] & 0xC0) != 0) {
          FStream.clear();
          throw EqelSTUNError(std::string(kStunInvalidHeaderFormat));
        }
        const std::size_t length = ReadWord(FStream, 2);
        if (length % 4 != 0) {  // every STUN message is a multiple of 4 bytes long
          FStream.clear();
          throw EqelSTUNError(std::string(kStunInvalidMessageLength));
        }
        if (FStream.size() < kStunHeaderSize + length) break;
        const auto end = FStream.begin() + static_cast<std::ptrdiff_t>(kStunHeaderSize + length);
        complete.emplace_back(FStream.begin(), end);
        FStream.erase(FStream.begin(), end);
      }
    }
    for (const auto& m : complete) DoProcessMessage(m);
  } catch (...) {
    Report(std::current_exception());
  }
}

void TqelSTUNClient_Base::DoUDPException(const Exception& E) {
  if (auto h = FOnSTUNException.Get()) (*h)(this, E);
}

void TqelSTUNClient_Base::DoTCPException(const Exception& E) {
  if (auto h = FOnSTUNException.Get()) (*h)(this, E);
}

void TqelSTUNClient_Base::DoSTUNException(const Exception& E) {
  if (auto h = FOnSTUNException.Get()) (*h)(this, E);
  DoDisconnect();
}

void TqelSTUNClient_Base::DoDisconnect() {
  if (Transport() != stunTCP || IsDestroying()) return;
  {
    std::lock_guard lock(FStreamMutex);
    FStream.clear();  // a new exchange starts on a new connection
  }
  GetTCPClient().SetActive(false);
}

void TqelSTUNClient_Base::DoRequestMessageIntegrityKey(const std::string& aTransactionId,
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

bool TqelSTUNClient_Base::DoLongTermChallenge(const TqelSTUN_Message& m, bool aSentWithCredentials) {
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
  DoSendLongTermRequest(realm->Realm(), nonce->Nonce());
  return true;
}

bool TqelSTUNClient_Base::DoTryAlternateServer(const TqelSTUN_Message& m) {
  const auto* alt = m.Attributes().Get<TqelSTUN_Attribute_ALTERNATE_SERVER>();
  if (alt == nullptr || alt->Address().empty()) return false;
  SetHost(alt->Address());
  SetPort(alt->Port());
  if (alt->Family() == 1) SetIPVersion(Id_IPv4);
  if (alt->Family() == 2) SetIPVersion(Id_IPv6);
  SendRequest();
  return true;
}

void TqelSTUNClient_Base::DoProcessMessage(const TqelBytes& Bytes) {
  if (Bytes.size() >= kStunHeaderSize) {
    if ((Bytes[0] & 0xC0) != 0) throw EqelSTUNError(std::string(kStunInvalidHeaderFormat));
    TqelSTUN_Message m;
    m.SetOnRequestMessageIntegrityKey(
        [this](TqelSTUN_Message*, const std::string& id, TqelBytes& key) { DoRequestMessageIntegrityKey(id, key); });
    m.Read(Bytes);
    if (m.Fingerprint() == stfsFingerprintInvalid) throw EqelSTUNClientError("Invalid Fingerprint");
    if (m.MessageIntegrity() == stisMessageIntegrityInvalid || m.MessageIntegrity() == stisMessageIntegrityInvalidRequest)
      throw EqelSTUNClientError("Invalid Message Integrity");
    if (FRetransmissionOptions.Enabled() && Transport() == stunUDP) DoDeleteRetransmission(m.Header().TransactionIdString());
    switch (GetMessageClass(m.Header().MessageType())) {
      case stmcRequest:
        throw EqelSTUNClientError("Invalid Message Class Identifier");
      case stmcIndication:
        break;
      case stmcResponseSuccess: {
        if (!GetRequests().DeleteRequest(m)) return;  // not ours, or answered already
        FConsecutiveChallenges = 0;
        if (auto h = FOnSTUNResponseSuccess.Get()) (*h)(this, m, GetResponseBinding(m));
        break;
      }
      case stmcResponseError: {
        const bool sentWithCredentials = !GetRequests().GetMessageIntegrityKey(m.Header().TransactionIdString()).empty();
        if (!GetRequests().DeleteRequest(m)) return;
        if (FSTUNOptions.Authentication().Credentials() == stauLongTermCredential &&
            DoLongTermChallenge(m, sentWithCredentials))
          return;
        if (auto h = FOnSTUNResponseError.Get()) {
          const auto error = GetResponseError(m);
          if (error.Code() >= 300 && error.Code() < 400 && DoTryAlternateServer(m)) break;
          (*h)(this, m, error);
        }
        break;
      }
    }
  }
  DoDisconnect();
}

}  // namespace qel
