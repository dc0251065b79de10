// The UDP server: listens on one or more bindings, turns every datagram into a read
// notification whose socket object answers the sender, and can be restarted by a watchdog.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velotrix/net/udp.h"
#include "velotrix/platform/thread/loop_thread.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/udp/qelUDP_Classes.h"

namespace qel {

namespace fields {
struct SocketWatchDog {
  bool FEnabled = false;
  int FInterval = 60;
  int FAttempts = 0;
};
struct UDPWatchDogMonitorServer {
  bool FEnabled = false;
  int FTimeOut = 10;
};
}  // namespace fields

class TqelSocketWatchDog_Options : public Persistent, private fields::SocketWatchDog {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketWatchDog_Options)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  int Interval() const noexcept { return FInterval; }  // seconds
  void SetInterval(int v) noexcept { FInterval = v; }
  int Attempts() const noexcept { return FAttempts; }
  void SetAttempts(int v) noexcept { FAttempts = v; }
};

QEL_DECLARE_OPTIONS(TqelUDPWatchDog_Options, TqelSocketWatchDog_Options);

class TqelUDPWatchDogMonitorServer_Options : public Persistent, private fields::UDPWatchDogMonitorServer {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelUDPWatchDogMonitorServer_Options)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  int TimeOut() const noexcept { return FTimeOut; }  // seconds
  void SetTimeOut(int v) noexcept { FTimeOut = v; }
};

namespace fields {
struct UDPWatchDogServer {
  OwnedOptions<TqelUDPWatchDogMonitorServer_Options> FMonitor;
};
}  // namespace fields

// Assign copies Enabled, Interval and Attempts from any watchdog options, and Monitor
// from server watchdog options.
class TqelUDPWatchDogServer_Options : public TqelUDPWatchDog_Options, private fields::UDPWatchDogServer {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelUDPWatchDogServer_Options)
  void Assign(const Persistent& Source) override;
  TqelUDPWatchDogMonitorServer_Options& Monitor() noexcept { return *FMonitor; }
  const TqelUDPWatchDogMonitorServer_Options& Monitor() const noexcept { return *FMonitor; }
  void SetMonitor(const Persistent& v) { FMonitor->Assign(v); }
};

// The socket-layer server: active exactly when it has a current binding.
class TqelIdUDPServer : public UdpServer {};

// The socket object that describes one received datagram and answers its peer from the
// binding, and the address, the datagram arrived on. In the handler of a worker's own
// thread the answer joins the worker's batch of replies; from any other thread, or on a
// copy kept for later, it is sent at once.
class TqelUDPSocketServer : public TqelUDPSocket_Indy {
 public:
  std::shared_ptr<TqelIdUDPServer> Server() const;
  // aLocal: the address and port the datagram was sent to (the receiving binding's own
  // address, or for a wildcard binding the address the kernel reported).
  virtual void BindPeer(std::weak_ptr<TqelIdUDPServer> aServer, std::size_t aBinding, const SocketAddress& aPeer,
                        const SocketAddress& aLocal, int aInterfaceIndex);
  // The same for a socket object whose server is set already (a worker's own).
  void BindDatagram(std::size_t aBinding, const SocketAddress& aPeer, const SocketAddress& aLocal, int aInterfaceIndex);
  // The index of the receiving binding in the server's Bindings.
  std::size_t Binding() const noexcept { return FBinding.load(std::memory_order_relaxed); }
  // Sends aValue to the peer from another binding of the server (from its bound address):
  // an answer asked to come from elsewhere. aPeerPort, when not 0, sends it to that port of
  // the peer's address instead of the peer's own port (never to another address). Never
  // raises, like WriteData.
  void WriteDataFrom(std::size_t aBinding, ByteSpan aValue, std::uint16_t aPeerPort = 0) noexcept;
  void Assign(TqelUDPSocket* aSource) override;
  std::shared_ptr<TqelUDPSocket> MakeCopy() override;
  // The identity is the Base64 of the peer's "address:port", made when first asked for.
  void SetGuidFromPeer() noexcept { FGuidFromPeer = true; }
  // The connection a message came on when this object stands for a message of a TCP or TLS
  // connection (TqelStreamRequestSocket); 0 for a datagram.
  virtual std::uint64_t StreamConnection() const noexcept { return 0; }
  // Whether that connection is a TLS one (the message is the decrypted bytes).
  virtual bool StreamTLS() const noexcept { return false; }

 protected:
  void TransmitText(std::string_view aText) override;
  void TransmitBytes(ByteSpan aBytes) override;
  std::string GetGuid() override;
  // A copy of a socket whose identity is not made yet makes it from the same peer when
  // asked: a queued datagram costs no text nobody reads.
  void AssignGuid(TqelUDPSocket* aSource) override;
  // Where every answer goes out: from a binding's socket to a peer (a stream request
  // object answers on its connection instead).
  virtual void Send(std::size_t binding, const SocketAddress& to, const SocketAddress& local, ByteSpan bytes);
  // The worker delivering this object on its own thread right now (never set on a copy).
  UdpServer::Worker* DeliveringWorker() const noexcept { return FWorker.load(std::memory_order_relaxed); }

 private:
  friend class TqelUDPServer_Base;
  mutable std::mutex FServerMutex;
  std::weak_ptr<TqelIdUDPServer> FServer;
  std::atomic<std::size_t> FBinding{0};
  std::atomic<int> FInterfaceIndex{0};
  std::atomic<UdpServer::Worker*> FWorker{nullptr};
  std::atomic<bool> FGuidFromPeer{false};
};

// The socket object for one whole message of a TCP or TLS connection of the server. Its
// answers go back on that connection, after the ones given before, whatever binding or
// peer port is asked for. It reaches the application through OnUDPRead in the queued modes,
// like a datagram; in neNoSync a subclass of the server may take it first
// (TqelUDPServer_Base::DeliverStreamDirect).
class TqelStreamRequestSocket final : public TqelUDPSocketServer {
 public:
  // The connection (numbered by the socket layer, never 0) and the worker that owns it.
  void BindConnection(std::size_t aWorker, std::uint64_t aConnection, bool aTLS) noexcept;
  std::uint64_t StreamConnection() const noexcept override { return FConnection.load(std::memory_order_relaxed); }
  bool StreamTLS() const noexcept override { return FTLS.load(std::memory_order_relaxed); }
  void Assign(TqelUDPSocket* aSource) override;
  std::shared_ptr<TqelUDPSocket> MakeCopy() override;

 protected:
  void Send(std::size_t binding, const SocketAddress& to, const SocketAddress& local, ByteSpan bytes) override;

 private:
  std::atomic<std::size_t> FConnectionWorker{0};
  std::atomic<std::uint64_t> FConnection{0};
  std::atomic<bool> FTLS{false};
};

class TqelUDPServer_Base;
using TqelUDPOnBeforeWatchDogEvent = std::function<void(TqelUDPServer_Base* Sender, bool& Handled)>;
using TqelUDPServerNotifyEvent = std::function<void(TqelUDPServer_Base* Sender)>;

class TqelUDPServer_Base : public TqelUDPComponent {
 public:
  TqelUDPServer_Base();
  ~TqelUDPServer_Base() override;

  // Reading: whether the socket layer has a current binding. Writing: starts or stops at
  // once, under the component lock. A failed start is not raised (see LastStartError).
  bool Active() const;
  void SetActive(bool value);
  // Start, stop or restart later, on a thread of their own; they return at once.
  void Start();
  void Stop();
  void ReStart();
  // Why the last start failed (empty after a successful one).
  std::string LastStartError() const;
  // Worker threads made at the next start, each a readiness loop with its own socket on
  // every binding: 1 by default; 0 or less means one per processor core.
  int Threads() { return Server().Threads(); }
  void SetThreads(int v) { Server().SetThreads(v); }
  // Datagrams and bytes in and out, truncated drops and loop rounds since the server was
  // made; safe to read from any thread at any time.
  UdpServerCounters Counters() const;
  // Connections and messages of the stream listeners; safe from any thread.
  StreamServerCounters StreamCounters() const;

  TIdSocketHandles& Bindings() { return Server().Bindings(); }
  void SetBindings(const TIdSocketHandles& v) { Server().Bindings().Assign(v); }
  // TCP and TLS listeners besides the bindings' own TCP ones (TIdSocketHandle::TCP).
  TIdStreamBindings& StreamBindings() { return Server().StreamBindings(); }
  std::vector<TIdStreamBinding> StreamListeners() { return Server().StreamListeners(); }
  void SetStreamLimits(const StreamLimits& v) { Server().SetStreamLimits(v); }
  // The TLS listeners' certificate and key; may be replaced while the server runs.
  void SetTlsContext(std::shared_ptr<TlsServerContext> v) { Server().SetTlsContext(std::move(v)); }
  const std::string& Host() const noexcept { return FHost; }
  void SetHost(std::string v) { FHost = std::move(v); }
  int Port() const noexcept { return FPort.load(); }
  void SetPort(int v) noexcept { FPort = v; }
  TIdIPVersion IPVersion() const noexcept { return FIPVersion.load(); }
  void SetIPVersion(TIdIPVersion v) noexcept { FIPVersion = v; }
  bool TLS() const noexcept { return FTLS; }
  void SetTLS(bool v) noexcept { FTLS = v; }
  bool UseNagle() const noexcept { return FUseNagle; }
  void SetUseNagle(bool v) noexcept { FUseNagle = v; }
  int ConnectTimeout() const noexcept { return FConnectTimeout; }
  void SetConnectTimeout(int v) noexcept { FConnectTimeout = v; }
  int ReadTimeout() const noexcept { return FReadTimeout; }
  void SetReadTimeout(int v) noexcept { FReadTimeout = v; }
  int WriteTimeout() const noexcept { return FWriteTimeout; }
  void SetWriteTimeout(int v) noexcept { FWriteTimeout = v; }
  TqelUDPLogFile& LogFile() noexcept { return FLogFile; }
  void SetLogFile(const Persistent& v) { FLogFile.Assign(v); }
  TqelUDPWatchDogServer_Options& WatchDog() noexcept { return FWatchDog; }
  void SetWatchDog(const Persistent& v) { FWatchDog.Assign(v); }
  TqelUDPTLS_Options& TLSOptions() noexcept { return FTLSOptions; }
  void SetTLSOptions(const Persistent& v) { FTLSOptions.Assign(v); }
  TqelUDPHeartBeat_Options& HeartBeat() noexcept { return FHeartBeat; }
  void SetOnBeforeWatchDog(TqelUDPOnBeforeWatchDogEvent h) { FOnBeforeWatchDog.Set(std::move(h)); }
  void SetOnStartup(TqelUDPServerNotifyEvent h) { FOnStartup.Set(std::move(h)); }
  void SetOnShutdown(TqelUDPServerNotifyEvent h) { FOnShutdown.Set(std::move(h)); }
  int WatchDogAttempts() const noexcept { return FWatchDogAttempts.load(); }
  // Restarts the watchdog's monitor asked for because a probe went unanswered.
  std::uint64_t WatchDogRestarts() const noexcept { return FWatchDogRestarts.load(); }
  bool WatchDogRunning() const;
  // Probe datagrams of the monitor that came back.
  std::uint64_t WatchDogProbesAnswered() const noexcept { return FWatchDogProbesAnswered.load(); }
  // A monitor round is out and not answered yet: its probe datagram has not come back, or
  // a worker has not run its probe.
  bool WatchDogWaiting() const;
  // Where the monitor reads the time for its TimeOut (empty: TickCountMS). Set it before
  // the server is activated: it is read without a lock. A test gives a clock of its own and
  // runs the watchdog's ticks itself, so a time-out passes without waiting for it.
  void SetClock(TqelClock clock) { FClock = std::move(clock); }

  // Does nothing in this class.
  void WriteData(std::string_view) {}

 protected:
  // Makes the socket object for a datagram (or, with no peer, for an error of a binding).
  virtual std::shared_ptr<TqelUDPSocketServer> CreateSocket(std::size_t aBinding, const SocketAddress* aPeer,
                                                            const SocketAddress* aLocal, int aInterfaceIndex);
  virtual void OnServerRead(UdpServer::Worker& AWorker, const UdpDatagram& AData);
  // A whole message from a stream connection, on the worker's own stream request object
  // (whose answers go back on the connection): to DeliverStreamDirect, or to OnUDPRead in
  // the component's mode as a datagram is.
  virtual void OnStreamRead(UdpServer::Worker& AWorker, const StreamMessage& AMessage);
  virtual void OnServerException(std::size_t ABinding, const SocketAddress* APeer, const std::string& AMessage);
  virtual void OnSocketException(TqelUDPSocket* Sender, const Exception& E);
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  virtual void WatchDogMonitor();
  virtual bool IsWatchDogMonitorMessage(ByteSpan aBytes);
  virtual void OnWatchDogTimer();
  virtual void OnWatchDogTimerException(const Exception& E);
  virtual void AfterStartup();
  virtual void AfterShutdown();
  // In neNoSync, a datagram on a worker's own socket object: a subclass that processes it
  // right here, from the worker's buffer, returns true; otherwise (the default) it is
  // copied into MsgRead and goes to OnUDPRead. Called on the worker thread.
  virtual bool DeliverDirect(TqelUDPSocketServer& aSocket, ByteSpan aData);
  // The same for a whole message of a TCP or TLS connection.
  virtual bool DeliverStreamDirect(TqelStreamRequestSocket& aSocket, ByteSpan aData);

 private:
  friend class TUDPServerThread;
  TqelIdUDPServer& Server();
  void DoSetActive(bool value);
  void SpawnServerThread(std::string method);
  void RunServerThread(const std::string& method, const std::shared_ptr<std::atomic<bool>>& alive);
  std::string MonitorSecret() const;
  // Runs a user handler of the server itself (startup, shutdown, watchdog): an exception
  // goes to OnUDPException. False when the handler freed the server (touch nothing then).
  bool CallHandler(const std::function<void()>& aCall) noexcept;
  // Hands one datagram or stream message, on a worker's own socket object (filled by
  // aFill), to aDirect (neNoSync; false: not taken) or else to OnUDPRead.
  template <typename Socket, typename Fill, typename Direct>
  void Deliver(UdpServer::Worker& aWorker, Socket& aSocket, ByteSpan aData, Fill&& aFill, Direct&& aDirect);
  // Fills a socket object for one datagram: identity, log writer, server, addresses.
  void PrepareSocket(TqelUDPSocketServer& aSocket, std::size_t aBinding, const SocketAddress& aPeer,
                     const SocketAddress& aLocal, int aInterfaceIndex);
  // Identity and log writer only.
  void PrepareLog(TqelUDPSocketServer& aSocket);
  // The socket layer's server, for a worker's socket objects (taken once per worker).
  std::weak_ptr<TqelIdUDPServer> WeakServer() const;

  mutable std::mutex FServerMutex;
  std::shared_ptr<TqelIdUDPServer> FUDPServer;
  TqelUDPHeartBeat_Options FHeartBeat;
  TqelUDPLogFile FLogFile;
  std::mutex FLogMutex;
  std::shared_ptr<TqelIdUDPLogFile> FIdLogFile;
  TqelUDPWatchDogServer_Options FWatchDog;
  mutable std::mutex FSecretMutex;
  std::string FWatchDogMonitorSecret;
  std::atomic<std::uint32_t> FWatchDogMonitorStart{0};
  std::atomic<bool> FWatchDogMonitorWaiting{false};
  std::atomic<std::uint64_t> FWatchDogWorkerProbe{0};  // the workers' probe in flight (0: none)
  std::atomic<std::uint64_t> FWatchDogProbeCount{0};
  std::atomic<std::uint64_t> FWatchDogRestarts{0};
  std::atomic<std::uint64_t> FWatchDogProbesAnswered{0};
  TqelEventHandler<TqelUDPOnBeforeWatchDogEvent> FOnBeforeWatchDog;
  std::atomic<int> FWatchDogAttempts{0};
  TqelTimerSlot FWatchDogTimer;
  std::atomic<bool> FWatchDogEnabled{false};
  TqelClock FClock;  // set before activation, read without a lock
  std::string FHost;
  std::atomic<int> FPort{80};
  bool FTLS = false;
  TqelUDPTLS_Options FTLSOptions;
  bool FUseNagle = false;
  std::atomic<TIdIPVersion> FIPVersion{Id_IPv4};
  int FConnectTimeout = 0;
  int FReadTimeout = -1;
  int FWriteTimeout = 0;
  TqelEventHandler<TqelUDPServerNotifyEvent> FOnShutdown;
  TqelEventHandler<TqelUDPServerNotifyEvent> FOnStartup;
  mutable std::mutex FStartErrorMutex;
  std::string FLastStartError;

  // The start, stop and restart threads (SpawnServerThread).
  TaskThreads FServerThreads;
  // One error handler object shared by every socket object the server makes.
  std::shared_ptr<const TqelUDPSocketExceptionEvent> FSocketExceptionHandler;
};

// The short-lived thread that starts, stops or restarts a server. The server tracks these
// threads and waits for them when it is destroyed, so none acts on a freed server.
class TUDPServerThread {
 public:
  static void Start(TqelUDPServer_Base& aServer) { aServer.SpawnServerThread("start"); }
  static void Stop(TqelUDPServer_Base& aServer) { aServer.SpawnServerThread("stop"); }
  static void ReStart(TqelUDPServer_Base& aServer) { aServer.SpawnServerThread("restart"); }
};

}  // namespace qel
