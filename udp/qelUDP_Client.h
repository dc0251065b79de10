// The UDP client: sends to one host and port, receives every datagram on its local socket
// on a reader thread, and reports each as a read notification.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "velotrix/platform/event_loop.h"
#include "velotrix/net/udp.h"
#include "velotrix/runtime/qelBase_Queues.h"
#include "velotrix/udp/qelUDP_Classes.h"
#include "velotrix/udp/qelUDP_Retransmission.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelUDPError, Exception);

inline constexpr std::string_view kUdpProxyUnsupported =
    "UDP through a proxy is not supported: nothing is sent or received while Proxy.Enabled is set";

enum TqelUDPCommands : std::uint8_t { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };
enum TqelUDPMode : std::uint8_t { udpmDefault, udpmCommands };

class TqelQueueCommand : public TqelCommandItem<TqelUDPCommands> {
 public:
  TqelUDPCommands Command() const noexcept { return GetCommand(); }
};
class TqelQueueCommands : public TqelCommandQueue<TqelQueueCommand, tcmWriteBytes> {};

class TqelIdUDPClient;

// The reader: a readiness loop that sleeps until a datagram reaches the client's socket,
// a command is queued, the socket changes or the reader is told to end; it never wakes on
// a clock.
class TqelUDPReadThread : public TqelIdThread {
 public:
  explicit TqelUDPReadThread(std::weak_ptr<TqelIdUDPClient> client);
  ~TqelUDPReadThread() override;
  bool ReadSocket() const noexcept { return FReadSocket.load(); }
  void SetReadSocket(bool v) noexcept {
    FReadSocket = v;
    FLoop.Wake();  // watched or not from the next round on
  }
  // Ends the loop's wait at once, so that the next round runs now.
  void Wake() noexcept { FLoop.Wake(); }
  void Terminate() noexcept override;

 protected:
  void Run() override;

 private:
  friend class TqelIdUDPClient;
  struct Readable : IoHandler {
    TqelUDPReadThread* reader = nullptr;
    void OnIoReady(std::uint32_t events) override;
  };
  std::weak_ptr<TqelIdUDPClient> FClient;
  std::atomic<bool> FReadSocket{false};
  EventLoop FLoop;
  Readable FReadable;
  std::shared_ptr<DatagramSocket> FWatched;    // the socket the loop watches, kept open meanwhile
  std::shared_ptr<TqelIdUDPClient> FCurrent;  // the client, for the round in progress
};

// The socket-layer client with its receive buffer, lock, reader and callbacks.
class TqelIdUDPClient : public UdpClient, public std::enable_shared_from_this<TqelIdUDPClient> {
 public:
  using TReadEvent = std::function<void(const TqelBytes& Bytes, const SocketAddress& From)>;
  using TReadExceptionEvent = std::function<void(std::exception_ptr aException)>;
  using TThreadEvent = std::function<void()>;

  TqelIdUDPClient() = default;
  ~TqelIdUDPClient() override;

  void SetOnRead(TReadEvent h) { FOnRead = std::move(h); }
  void SetOnReadException(TReadExceptionEvent h) { FOnReadException = std::move(h); }
  void SetOnThread(TThreadEvent h) { FOnThread = std::move(h); }
  // Makes and starts the reader (once); call after the callbacks are set.
  void StartReader();
  // Ends the reader: waits for it, or, on the reader itself, lets it free itself.
  void StopReader();
  // Lets the reader run a round now (queued commands).
  void WakeReader();
  TqelUDPReadThread* UDPRead() const noexcept { return FUDPRead.get(); }
  void EnterCS() noexcept { FCS.Acquire(); }
  void LeaveCS() noexcept { FCS.Release(); }

 protected:
  void SocketChanged() override { WakeReader(); }

 private:
  friend class TqelUDPReadThread;
  void ReadStep(TqelUDPReadThread& reader);
  // Takes the datagrams waiting (a bounded number per round) and delivers each.
  void ReceiveAll(TqelUDPReadThread& reader);
  TReadEvent FOnRead;
  TReadExceptionEvent FOnReadException;
  TThreadEvent FOnThread;
  std::unique_ptr<TqelUDPReadThread> FUDPRead;
  mutable std::mutex FReaderMutex;
  TqelBytes FReadBuffer;
  TqelBytes FDatagram;  // the datagram being delivered (under FCS)
  TqelCriticalSection FCS;
};

// The client's single socket object.
class TqelUDPSocketClient : public TqelUDPSocket_Indy {
 public:
  std::shared_ptr<TqelIdUDPClient> Client() const;
  void SetClient(std::weak_ptr<TqelIdUDPClient> v);
  void Assign(TqelUDPSocket* aSource) override;
  std::shared_ptr<TqelUDPSocket> MakeCopy() override;

  // Set while the owner has a SOCKS proxy enabled: every send is refused.
  void SetProxyRefused(bool v) noexcept { FProxyRefused = v; }

  // Sends to `to` instead of the client's Host:Port (no name is resolved); logged and
  // reported like WriteData, and like it never raises. False when the send failed (its
  // text also in *aError, when given).
  bool WriteDataTo(const SocketAddress& to, ByteSpan aValue, std::string* aError = nullptr) noexcept;

 protected:
  void TransmitText(std::string_view aText) override;
  void TransmitBytes(ByteSpan aBytes) override;

 private:
  // Sends to Host:Port, or to *to when given.
  void Send(ByteSpan bytes, const SocketAddress* to = nullptr);
  mutable std::mutex FClientMutex;
  std::weak_ptr<TqelIdUDPClient> FClient;
  std::atomic<bool> FProxyRefused{false};
};

class TqelUDPCLient_Base : public TqelUDPComponent {
 public:
  TqelUDPCLient_Base();
  ~TqelUDPCLient_Base() override;

  std::string Host() const { return FUDPClient->Host(); }
  void SetHost(std::string v) {
    FUDPClient->SetHost(std::move(v));
    FSocketIdentityStale = true;
  }
  // The socket layer keeps 16 bits: 65536 + n stores n.
  int Port() const noexcept { return FUDPClient->Port(); }
  void SetPort(int v) noexcept {
    FUDPClient->SetPort(static_cast<std::uint16_t>(v));
    FSocketIdentityStale = true;
  }
  TIdIPVersion IPVersion() const noexcept { return FUDPClient->IPVersion(); }
  void SetIPVersion(TIdIPVersion v) noexcept { FUDPClient->SetIPVersion(v); }
  bool TLS() const noexcept { return FTLS; }
  void SetTLS(bool v) noexcept { FTLS = v; }
  bool UseNagle() const noexcept { return FUseNagle; }
  void SetUseNagle(bool v) noexcept { FUseNagle = v; }
  TqelUDPMode UDPMode() const noexcept { return FUDPMode.load(); }
  void SetUDPMode(TqelUDPMode v) noexcept {
    FUDPMode = v;
    FUDPClient->WakeReader();  // queued commands go out in the next round
  }

  TqelUDPProxy_Options& Proxy() noexcept { return FProxy; }
  void SetProxy(const Persistent& v) { FProxy.Assign(v); }
  TqelUDPLogFile& LogFile() noexcept { return FLogFile; }
  void SetLogFile(const Persistent& v) { FLogFile.Assign(v); }
  TqelUDPTLS_Options& TLSOptions() noexcept { return FTLSOptions; }
  void SetTLSOptions(const Persistent& v) { FTLSOptions.Assign(v); }
  TqelUDPHeartBeat_Options& HeartBeat() noexcept { return FHeartBeat; }
  TqelUDPRetransmissionClient_Options& RetransmissionOptions() noexcept { return FRetransmissionOptions; }
  void SetRetransmissionOptions(const Persistent& v) { FRetransmissionOptions.Assign(v); }

  // Never raise: a failure reaches OnUDPException.
  void WriteData(std::string_view aValue) { WriteTextData(aValue); }
  void WriteData(ByteSpan aValue) { WriteBytesData(aValue); }
  // Sends to an address already resolved, from the same local socket (a reply may then
  // come from another peer than Host:Port; the read notification's socket says who sent
  // it in MsgFrom). Never raises either; false when the send failed (the text in *aError).
  bool WriteDataTo(const SocketAddress& to, ByteSpan aValue, std::string* aError = nullptr) {
    return GetUDPSocket()->WriteDataTo(to, aValue, aError);
  }
  void AddBytes(ByteSpan ABytes);
  void AddCommand(TqelUDPCommands aCommand);

  // The scheduler, made on first use from RetransmissionOptions.
  TqelUDPRetransmissions& GetRetransmissions();
  // The socket object, made on first use. Its identity (Guid) is made again only after Host
  // or Port changed, its log writer only when the log settings changed.
  std::shared_ptr<TqelUDPSocketClient> GetUDPSocket();
  // The local port the client receives on (its socket is bound from construction).
  int LocalPort() const { return FUDPClient->LocalPort(); }

 protected:
  virtual void StopReading();
  virtual void OnClientRead(const TqelBytes& Bytes, const SocketAddress& From);
  virtual void OnClientReadException(std::exception_ptr E);
  virtual void OnClientThread();
  virtual void ReadDatagram(const TqelBytes& aBytes, const SocketAddress& aFrom);
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();
  virtual void OnRetransmissionRetry(const TqelBytes& Bytes);
  virtual void OnRetransmissionException(const Exception& E);
  virtual void AfterCommand(TqelUDPCommands) {}
  virtual void ProcessCommands();
  virtual void OnSocketException(TqelUDPSocket* Sender, const Exception& E);
  virtual void WriteTextData(std::string_view aValue);
  virtual void WriteBytesData(ByteSpan aValue);

 private:
  std::shared_ptr<TqelIdUDPClient> FUDPClient;
  std::atomic<bool> FReadingThread{false};
  TqelTimerSlot FHeartBeatTimer;
  TqelUDPHeartBeat_Options FHeartBeat;
  TqelUDPRetransmissionClient_Options FRetransmissionOptions;
  std::mutex FRetransmissionsMutex;
  std::unique_ptr<TqelUDPRetransmissions> FRetransmissions;
  std::mutex FCommandsMutex;
  std::unique_ptr<TqelQueueCommands> FCommands;
  std::mutex FSocketMutex;
  std::shared_ptr<TqelUDPSocketClient> FUDPSocket;
  std::shared_ptr<TqelIdLogFileClient> FIdLogFile;
  std::atomic<bool> FSocketIdentityStale{true};  // Host or Port changed since the Guid was made
  bool FSocketLogs = false;  // the socket object has the log writer (under FSocketMutex)
  TqelUDPProxy_Options FProxy;
  TqelUDPLogFile FLogFile;
  bool FTLS = false;
  TqelUDPTLS_Options FTLSOptions;
  bool FUseNagle = false;
  std::atomic<TqelUDPMode> FUDPMode{udpmDefault};
  std::atomic<bool> FProxyReported{false};
};

}  // namespace qel
