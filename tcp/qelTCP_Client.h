// The TCP client: connects to one server, reads every chunk on a reader thread and hands
// it over as a binary message, writes bytes, reports connect, disconnect and errors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "velotrix/platform/event_loop.h"
#include "velotrix/runtime/qelBase_Queues.h"
#include "velotrix/tcp/qelTCP_Classes.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelTCPError, Exception);

inline constexpr std::string_view kTcpProxyUnsupported =
    "Proxies are not available in this product: nothing was connected (turn Proxy.Enabled off)";

enum TqelTCPMode : std::uint8_t { tcpmDefault, tcpmCommands };

// The TCP client's own command queue (the UDP client has classes of the same names).
namespace tcp {
enum TqelTCPCommands : std::uint8_t { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };

class TqelQueueCommand : public TqelCommandItem<TqelTCPCommands> {
 public:
  TqelTCPCommands Command() const noexcept { return GetCommand(); }
};
class TqelQueueCommands : public TqelCommandQueue<TqelQueueCommand, tcmWriteBytes> {};
}  // namespace tcp

class TqelIdTCPClient;

// The reader: a readiness loop that sleeps until the connection has data or closes, a
// command is queued, or it is told to end; it never wakes on a clock.
class TqelTCPReadThread : public TqelIdThread {
 public:
  explicit TqelTCPReadThread(std::weak_ptr<TqelIdTCPClient> aClient, TqelTCPMode mode);
  ~TqelTCPReadThread() override;
  bool ReadSocket() const noexcept { return FReadSocket.load(); }
  void SetReadSocket(bool v) noexcept {
    FReadSocket = v;
    FLoop.Wake();  // watched or not from the next round on
  }
  TqelTCPMode TCPMode() const noexcept { return FTCPMode; }
  // Ends the loop's wait at once, so that the next round runs now (a queued command).
  void Wake() noexcept { FLoop.Wake(); }
  void Terminate() noexcept override;

 protected:
  void Run() override;

 private:
  struct Readable : IoHandler {
    bool ready = false;
    void OnIoReady(std::uint32_t) override { ready = true; }
  };
  // Watches socket (or nothing) from now on.
  void Watch(const std::shared_ptr<TcpClientSocket>& socket);
  std::weak_ptr<TqelIdTCPClient> FClient;
  std::atomic<bool> FReadSocket{false};
  TqelTCPMode FTCPMode;
  EventLoop FLoop;
  Readable FReadable;
  std::shared_ptr<TcpClientSocket> FWatched;  // held while watched: its descriptor stays open
  int FWatchedFd = -1;
};

// The socket-layer client: settings, the socket, the reader, the callbacks.
class TqelIdTCPClient : public std::enable_shared_from_this<TqelIdTCPClient> {
 public:
  std::string Host;
  std::uint16_t Port = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  bool UseNagle = false;
  int ConnectTimeout = 0;
  int ReadTimeout = -1;
  TqelTCPMode TCPMode = tcpmDefault;
  std::shared_ptr<TlsClientContext> Tls;  // TLS over the connection when set

  std::function<void()> OnConnected, OnDisconnectedStatus, OnThread, OnRead;
  std::function<void(std::exception_ptr)> OnReadException;

  ~TqelIdTCPClient();
  std::shared_ptr<TcpClientSocket> Socket() const;
  bool Connected() const;
  // Connects (raising on failure), reports OnConnected inside the connect, then reads.
  void Connect();
  // Stops reading, closes, reports the disconnected status.
  void Disconnect();
  // Ends a connect in progress on another thread at once (it fails as a closed socket),
  // and every later one: for an owner about to free the client.
  void Cancel() noexcept;
  // The reader, made on first use (command mode keeps one for the client's life).
  TqelTCPReadThread& TCPRead();
  // Ends and frees the reader. Called from the reader's own handler with retired, the
  // reader is kept there (for whoever frees the owner to wait for) instead of freeing itself.
  void StopReader(RetiredThreads* retired = nullptr);
  // Lets the reader run a round now, if there is one.
  void WakeReader();
  void EnterCS() noexcept { FCS.Acquire(); }
  void LeaveCS() noexcept { FCS.Release(); }

 private:
  friend class TqelTCPReadThread;
  mutable std::mutex FMutex;
  std::shared_ptr<TcpClientSocket> FSocket;
  std::shared_ptr<TcpClientSocket> FConnecting;  // while Connect runs
  bool FCancelled = false;
  std::unique_ptr<TqelTCPReadThread> FTCPRead;
  TqelCriticalSection FCS;
};

class TqelTCPCLient_Common : public TqelTCPComponent {
 public:
  TqelTCPCLient_Common();
  ~TqelTCPCLient_Common() override;

  // Reading: connected. Writing: connects or disconnects on this thread; failures go to
  // OnException (a failed connect with no connection, at once on this thread).
  bool Active() const;
  void SetActive(bool value);
  // Active := True, connecting within aTimeout ms (or ConnectTimeout, when that is
  // shorter); true when a connection exists afterwards and aTimeout > 0.
  bool Connect(int aTimeout);
  // Active := False; true once the connection is gone within aTimeout ms.
  bool Disconnect(int aTimeout);

  std::shared_ptr<TqelTCPConnectionClient> Connection() const;
  // Where the next connect goes; set and read from any thread (a connect takes all three
  // at once, as they are when it starts).
  std::string Host() const;
  void SetHost(std::string v);
  int Port() const;
  void SetPort(int v);
  TIdIPVersion IPVersion() const;
  void SetIPVersion(TIdIPVersion v);
  // Connect to exactly this server (Host, Port and IPVersion set to it in one step):
  // whatever another thread sets meanwhile goes to the next connect, not this one. aTimeout
  // as for Connect (0: ConnectTimeout); true when a connection exists afterwards.
  bool ConnectTo(std::string aHost, int aPort, TIdIPVersion aFamily, int aTimeout);
  // TLS over the connection: the server's certificate is verified against
  // TLSOptions.RootCertFile (or, when empty, the system's store) and must name Host, which
  // is also sent as SNI. Verification is on whatever TLSOptions.VerifyCertificate says;
  // only TLSInsecure turns it off.
  bool TLS() const noexcept { return FTLS; }
  void SetTLS(bool v) noexcept { FTLS = v; }
  // Takes any certificate: for tests against a server one cannot verify, never by default.
  bool TLSInsecure() const noexcept { return FTLSInsecure; }
  void SetTLSInsecure(bool v) noexcept { FTLSInsecure = v; }
  bool UseNagle() const noexcept { return FUseNagle; }
  void SetUseNagle(bool v) noexcept { FUseNagle = v; }
  int ConnectTimeout() const noexcept { return FConnectTimeout; }
  void SetConnectTimeout(int v) noexcept { FConnectTimeout = v; }
  int ReadTimeout() const noexcept { return FReadTimeout; }
  void SetReadTimeout(int v) noexcept { FReadTimeout = v; }
  int WriteTimeout() const noexcept { return FWriteTimeout; }
  void SetWriteTimeout(int v) noexcept { FWriteTimeout = v; }
  TqelTCPMode TCPMode() const noexcept { return FTCPMode; }
  void SetTCPMode(TqelTCPMode v) noexcept { FTCPMode = v; }
  TqelTCPKeepAlive& TCPKeepAlive() noexcept { return FTCPKeepAlive; }
  TqelTCPLogFile& LogFile() noexcept { return FLogFile; }
  void SetLogFile(const Persistent& v) { FLogFile.Assign(v); }
  // Carried and copied; throttling has no effect in this product.
  TqelTCPThrottle& Throttle() noexcept { return FThrottle; }
  TqelTCPProxy_Options& Proxy() noexcept { return FProxy; }
  TqelTCPTLS_Options& TLSOptions() noexcept { return FTLSOptions; }
  TqelTCPWatchDog_Options& WatchDog() noexcept { return FWatchDog; }
  TqelTCPHeartBeat_Options& HeartBeat() noexcept { return FHeartBeat; }
  int WatchDogAttempts() const noexcept { return FWatchDogAttempts.load(); }
  bool WatchDogRunning() const;

  void AddCommand(tcp::TqelTCPCommands aCommand);
  void AddBytes(ByteSpan ABytes);

  void NotifyDisconnect(const std::shared_ptr<TqelTCPConnection>& Connection) override;

 protected:
  virtual void StopReadThread();
  virtual void StopReadThreadIfNoSync();
  virtual void DoClientRead();
  virtual void DoClientReadException(std::exception_ptr E);
  virtual void DoClientThread();
  virtual void DoHeartBeatTimer() = 0;
  virtual void DoHeartBeatException() = 0;
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();
  virtual void DoCommandExecuted(tcp::TqelTCPCommands aCommand) = 0;
  virtual void ProcessCommands();
  virtual void CreateConnection();
  virtual void DoConnectionBeforeDisconnect();
  virtual void DoClientConnected();
  virtual void DoClientDisconnected();
  virtual void DoConnectionBinary(TqelTCPConnectionClient* Connection, const TqelBytes& Stream);
  // What the connection read, as it lies in the receive buffer (valid for the call only).
  // By default copied and handed to DoConnectionBinary; a subclass that frames the stream
  // itself can take it as it is.
  virtual void DoConnectionBytes(TqelTCPConnectionClient* Connection, ByteSpan Bytes);
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  virtual void DoWatchDogTimer();
  virtual void DoWatchDogException() = 0;
  void LogWrite(ByteSpan bytes);
  std::shared_ptr<TqelIdTCPClient> Client() const;

 public:
  // Stops every thread and drops the connection; the first statement of every concrete
  // destructor (a thread must never call into an overriding class being destroyed). A
  // connect in progress on another thread ends at once, and no other begins. An owner may
  // call it before freeing the component, to end what its own threads do with it.
  void Shutdown() noexcept;

 private:
  struct Endpoint {
    std::string Host;
    int Port = 0;
    TIdIPVersion Family = Id_IPv4;
  };
  Endpoint Target() const;
  // Connects within connectTimeoutMs (0: the socket layer's default).
  void Activate(int connectTimeoutMs, const Endpoint& to);
  std::shared_ptr<TqelIdTCPClient> ResetClient();
  std::shared_ptr<TqelTCPConnectionClient> TakeConnection();
  // Lets the reader run a round now, if there is one.
  void WakeReader();
  void Log(const std::function<void(TqelIdLogFileClient&)>& write);

  mutable std::mutex FClientMutex;
  std::shared_ptr<TqelIdTCPClient> FTCPClient;
  // Readers stopped from their own handler (a reconnect from a read or disconnect handler),
  // still in it; Shutdown waits for them.
  RetiredThreads FRetiredReaders;
  mutable std::mutex FConnectionMutex;
  std::condition_variable FConnectionGone;  // told when FTCPConnection becomes null
  std::shared_ptr<TqelTCPConnectionClient> FTCPConnection;
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FDisconnecting{false};
  TqelTCPKeepAlive FTCPKeepAlive;
  TqelTCPHeartBeat_Options FHeartBeat;
  TqelTimerSlot FHeartBeatTimer;
  std::mutex FCommandsMutex;
  std::unique_ptr<tcp::TqelQueueCommands> FCommands;
  TqelTCPLogFile FLogFile;
  TqelTCPThrottle FThrottle;
  std::mutex FLogMutex;
  std::unique_ptr<TqelIdLogFileClient> FInterceptLogFile;
  TqelTCPProxy_Options FProxy;
  TqelTCPWatchDog_Options FWatchDog;
  std::atomic<int> FWatchDogAttempts{0};
  TqelTimerSlot FWatchDogTimer;
  std::atomic<bool> FWatchDogEnabled{false};
  mutable std::mutex FTargetMutex;  // FHost, FPort, FIPVersion
  std::string FHost;
  int FPort = 80;
  bool FTLS = false;
  bool FTLSInsecure = false;
  TqelTCPTLS_Options FTLSOptions;
  bool FUseNagle = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  int FConnectTimeout = 0;
  int FReadTimeout = -1;
  TqelTCPMode FTCPMode = tcpmDefault;
  int FWriteTimeout = 0;
};

class TqelTCPCLient_Base : public TqelTCPCLient_Common {
 public:
  ~TqelTCPCLient_Base() override;
  // Sends over the current connection; nothing without one. Errors go to OnException.
  void WriteData(ByteSpan aValue) { DoWriteBytes(aValue); }
  void WriteData(std::string_view aValue) { DoWriteString(aValue); }

 protected:
  void DoHeartBeatTimer() override {}
  void DoHeartBeatException() override {}
  void DoCommandExecuted(tcp::TqelTCPCommands) override {}
  void DoWatchDogException() override {}
  virtual void DoWriteBytes(ByteSpan aValue);
  virtual void DoWriteString(std::string_view aValue);
};

}  // namespace qel
