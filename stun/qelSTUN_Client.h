// The STUN client component: sends Binding requests over UDP (retransmitted) or TCP,
// matches responses, answers long-term challenges and follows alternate-server redirects.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "velotrix/runtime/qelBase_Queues.h"
#include "velotrix/stun/qelSTUN_Classes.h"
#include "velotrix/stun/qelSTUN_Component.h"
#include "velotrix/tcp/qelTCP_Client.h"
#include "velotrix/udp/qelUDP_Client.h"

namespace qel {

class TqelSTUNClient_Authentication : public Persistent {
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

 private:
  TqelStunCredentials FCredentials = stauNone;
  std::string FPassword;
  std::string FUsername;
};

class TqelSTUNClient_Options : public TqelSTUN_Options {
 public:
  TqelSTUNClient_Options() { SetSoftware(false); }
  const char* ClassName() const noexcept override { return "TqelSTUNClient_Options"; }
  void Assign(const Persistent& Source) override;
  TqelSTUNClient_Authentication& Authentication() noexcept { return *FAuthentication; }
  const TqelSTUNClient_Authentication& Authentication() const noexcept { return *FAuthentication; }
  void SetAuthentication(const Persistent& v) { FAuthentication->Assign(v); }

 private:
  std::unique_ptr<TqelSTUNClient_Authentication> FAuthentication = std::make_unique<TqelSTUNClient_Authentication>();
};

class TqelSTUNPRetransmissionClient_Options : public TqelUDPRetransmissionClient_Options {
 public:
  TqelSTUNPRetransmissionClient_Options() { FEnabled = true; }
  QEL_OPTIONS_CLASS_NAME(TqelSTUNPRetransmissionClient_Options)
};

class TqelSTUN_ResponseBinding {
 public:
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

class TqelSTUNRequestItem : public TqelQueueItemBase {
 public:
  const TqelBytes& MessageIntegrityKey() const noexcept { return FMessageIntegrityKey; }
  void SetMessageIntegrityKey(ByteSpan v) { FMessageIntegrityKey.assign(v.begin(), v.end()); }

 private:
  TqelBytes FMessageIntegrityKey;
};

// Outstanding requests by transaction id. Bounded: at most kMaxRequests, the oldest
// dropped first; a response for a dropped request is ignored like any unknown one.
class TqelSTUNRequestsQueue : public TqelQueueBase {
 public:
  static constexpr int kMaxRequests = 1000;
  TqelSTUNRequestsQueue() { SetOwnObjects(true); }
  void AddRequest(const TqelSTUN_Message& aMessage);
  bool DeleteRequest(const TqelSTUN_Message& aMessage);
  TqelBytes GetMessageIntegrityKey(const std::string& aTransactionId);
};

class TqelSTUNClient_Base;
using TqelSTUNBeforeSendEvent = std::function<void(TqelSTUNClient_Base* Sender, TqelSTUN_Message& aMessage)>;
using TqelSTUNResponseSuccessEvent = std::function<void(TqelSTUNClient_Base* Sender, const TqelSTUN_Message& aMessage,
                                                        const TqelSTUN_ResponseBinding& aBinding)>;
using TqelSTUNResponseErrorEvent = std::function<void(TqelSTUNClient_Base* Sender, const TqelSTUN_Message& aMessage,
                                                      const TqelSTUN_ResponseError& aError)>;

QEL_DECLARE_EXCEPTION(EqelSTUNClientError, Exception);

class TqelSTUNClient_Base : public TqelSTUN_Component {
 public:
  // A chain of requests answers at most this many challenges in a row without a success.
  static constexpr int kMaxConsecutiveChallenges = 3;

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

  // Sends one Binding request; errors go to OnSTUNException, never out of here.
  void SendRequest();

  TqelUDPCLient_Base& GetUDPClient() const;
  TqelTCPCLient_Base& GetTCPClient() const;
  TqelSTUNRequestsQueue& GetRequests() const;

 protected:
  // Stops the transports' threads; the first statement of every concrete destructor.
  void Shutdown() noexcept;

  virtual void DoUDPRead(const TqelBytes& Bytes);
  virtual void DoUDPException(const Exception& E);
  virtual void DoTCPBinary(const TqelBytes& Data);
  virtual void DoTCPException(const Exception& E);
  virtual void DoDisconnect();
  virtual void DoRequestMessageIntegrityKey(const std::string& aTransactionId, TqelBytes& MessageIntegrityKey);
  virtual void DoProcessMessage(const TqelBytes& Bytes);
  virtual void DoSendRequest(TqelSTUN_Message& aMessage);
  virtual void DoPrepareBindingRequest(TqelSTUN_Message& aMessage);
  virtual void DoSendLongTermRequest(const std::string& aRealm, const std::string& aNonce);
  virtual void DoSendBindingRequest();
  virtual void DoSTUNException(const Exception& E);

 private:
  static TqelTransactionId NewTransactionId();
  void DoAddRetransmission(const std::string& id, const TqelBytes& bytes);
  void DoDeleteRetransmission(const std::string& id);
  // aSentWithCredentials: the request answered carried integrity.
  bool DoLongTermChallenge(const TqelSTUN_Message& aMessage, bool aSentWithCredentials);
  bool DoTryAlternateServer(const TqelSTUN_Message& aMessage);
  static TqelSTUN_ResponseBinding GetResponseBinding(const TqelSTUN_Message& aMessage);
  static TqelSTUN_ResponseError GetResponseError(const TqelSTUN_Message& aMessage);
  void Report(std::exception_ptr e);

  mutable std::mutex FTransportsMutex;
  mutable std::unique_ptr<TqelUDPCLient_Base> FUDPClient;
  mutable std::unique_ptr<TqelTCPCLient_Base> FTCPClient;
  mutable std::mutex FRequestsMutex;
  mutable std::unique_ptr<TqelSTUNRequestsQueue> FRequests;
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
  TqelEventHandler<TqelSTUNBeforeSendEvent> FOnSTUNBeforeSend;
  TqelEventHandler<TqelSTUNExceptionEvent> FOnSTUNException;
  TqelEventHandler<TqelSTUNResponseErrorEvent> FOnSTUNResponseError;
  TqelEventHandler<TqelSTUNResponseSuccessEvent> FOnSTUNResponseSuccess;
};

}  // namespace qel
