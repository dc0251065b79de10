#include "velotrix/udp/qelUDP_Server.h"

#include <algorithm>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/spares.h"
#include "velotrix/platform/text.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/udp/qelUDP_Client.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Options

void TqelSocketWatchDog_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketWatchDog_Options>(
          Source, [this](const TqelSocketWatchDog_Options& s) { static_cast<fields::SocketWatchDog&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelUDPWatchDogMonitorServer_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelUDPWatchDogMonitorServer_Options>(Source, [this](const TqelUDPWatchDogMonitorServer_Options& s) {
        static_cast<fields::UDPWatchDogMonitorServer&>(*this) = s;
      }))
    Persistent::Assign(Source);
}

void TqelUDPWatchDogServer_Options::Assign(const Persistent& Source) {
  TqelUDPWatchDog_Options::Assign(Source);
  AssignFrom<TqelUDPWatchDogServer_Options>(
      Source, [this](const TqelUDPWatchDogServer_Options& s) { static_cast<fields::UDPWatchDogServer&>(*this) = s; });
}

// ---------------------------------------------------------------------------------------
// Socket object

std::shared_ptr<TqelIdUDPServer> TqelUDPSocketServer::Server() const {
  std::lock_guard lock(FServerMutex);
  return FServer.lock();
}

void TqelUDPSocketServer::BindPeer(std::weak_ptr<TqelIdUDPServer> aServer, std::size_t aBinding,
                                   const SocketAddress& aPeer, const SocketAddress& aLocal, int aInterfaceIndex) {
  {
    std::lock_guard lock(FServerMutex);
    FServer = std::move(aServer);
  }
  BindDatagram(aBinding, aPeer, aLocal, aInterfaceIndex);
}

void TqelUDPSocketServer::BindDatagram(std::size_t aBinding, const SocketAddress& aPeer, const SocketAddress& aLocal,
                                       int aInterfaceIndex) {
  FBinding.store(aBinding, std::memory_order_relaxed);
  FInterfaceIndex.store(aInterfaceIndex, std::memory_order_relaxed);
  SetSocketAddresses(aPeer, aLocal);
}

void TqelUDPSocketServer::Assign(TqelUDPSocket* aSource) {
  TqelUDPSocket_Indy::Assign(aSource);
  if (auto* s = dynamic_cast<TqelUDPSocketServer*>(aSource)) {
    auto server = [&] {
      std::lock_guard lock(s->FServerMutex);
      return s->FServer;
    }();
    std::lock_guard lock(FServerMutex);
    FServer = std::move(server);
    FBinding.store(s->Binding(), std::memory_order_relaxed);
    FInterfaceIndex.store(s->FInterfaceIndex.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

std::string TqelUDPSocketServer::GetGuid() {
  if (FGuidFromPeer.exchange(false)) SetGuid(UdpSocketGuid(IP(), Port()));
  return TqelUDPSocket_Indy::GetGuid();
}

void TqelUDPSocketServer::AssignGuid(TqelUDPSocket* aSource) {
  auto* s = dynamic_cast<TqelUDPSocketServer*>(aSource);
  if (s != nullptr && s->FGuidFromPeer.load()) {
    FGuidFromPeer = true;  // the addresses were copied first: same peer, same identity
    return;
  }
  TqelUDPSocket_Indy::AssignGuid(aSource);
}

std::shared_ptr<TqelUDPSocket> TqelUDPSocketServer::MakeCopy() {
  // Copies are made per queued datagram on a worker and freed on the main thread: their
  // memory comes back through the shared spare blocks rather than the heap.
  auto copy = std::allocate_shared<TqelUDPSocketServer>(SharedBlockAllocator<TqelUDPSocketServer>());
  copy->Assign(this);
  copy->SetTransportProperty(Transport());
  return copy;
}

void TqelUDPSocketServer::Send(std::size_t binding, const SocketAddress& to, const SocketAddress& local,
                               ByteSpan bytes) {
  auto* worker = DeliveringWorker();
  // On the delivering worker's thread the answer joins its batch: no lock, no system call.
  if (worker != nullptr && worker->IsCurrentThread()) {
    worker->Reply(binding, to, local, FInterfaceIndex.load(std::memory_order_relaxed), bytes);
    return;
  }
  auto server = Server();
  if (!server) return;
  DoEnterCS();
  struct Leave {
    TqelUDPSocketServer& s;
    ~Leave() { s.DoLeaveCS(); }
  } leave{*this};
  server->SendFrom(binding, to, local, FInterfaceIndex.load(std::memory_order_relaxed), bytes);
}

void TqelUDPSocketServer::TransmitText(std::string_view aText) {
  TqelUDPSocket_Indy::TransmitText(aText);
  TransmitBytes(AsBytes(Utf8ToAscii(aText)));  // logged again, as bytes
}

void TqelUDPSocketServer::TransmitBytes(ByteSpan aBytes) {
  TqelUDPSocket_Indy::TransmitBytes(aBytes);
  Send(Binding(), PeerSocketAddress(), LocalSocketAddress(), aBytes);
}

void TqelUDPSocketServer::WriteDataFrom(std::size_t aBinding, ByteSpan aValue, std::uint16_t aPeerPort) noexcept {
  try {
    TqelUDPSocket_Indy::TransmitBytes(aValue);
    SocketAddress to = PeerSocketAddress();
    if (aPeerPort != 0) to.SetPort(aPeerPort);
    if (aBinding == Binding()) {
      Send(aBinding, to, LocalSocketAddress(), aValue);
      return;
    }
    auto server = Server();
    if (!server || aBinding >= server->Bindings().Count()) throw ESocketError("Cannot send: no such binding");
    Send(aBinding, to, server->Bindings().Items(aBinding).BoundAddress(), aValue);
  } catch (...) {
    ReportException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------------------
// Stream request object

void TqelStreamRequestSocket::BindConnection(std::size_t aWorker, std::uint64_t aConnection, bool aTLS) noexcept {
  FConnectionWorker.store(aWorker, std::memory_order_relaxed);
  FConnection.store(aConnection, std::memory_order_relaxed);
  FTLS.store(aTLS, std::memory_order_relaxed);
}

void TqelStreamRequestSocket::Assign(TqelUDPSocket* aSource) {
  TqelUDPSocketServer::Assign(aSource);
  if (auto* s = dynamic_cast<TqelStreamRequestSocket*>(aSource))
    BindConnection(s->FConnectionWorker.load(std::memory_order_relaxed), s->StreamConnection(), s->StreamTLS());
}

std::shared_ptr<TqelUDPSocket> TqelStreamRequestSocket::MakeCopy() {
  auto copy = std::allocate_shared<TqelStreamRequestSocket>(SharedBlockAllocator<TqelStreamRequestSocket>());
  copy->Assign(this);
  copy->SetTransportProperty(Transport());
  return copy;
}

void TqelStreamRequestSocket::Send(std::size_t, const SocketAddress&, const SocketAddress&, ByteSpan bytes) {
  // Answered on the connection, whatever binding or port was asked for. On the
  // connection's own worker the answer is queued on it directly; from elsewhere the
  // worker's loop writes it, in the order the answers were given.
  const std::uint64_t connection = StreamConnection();
  if (auto* worker = DeliveringWorker(); worker != nullptr && worker->IsCurrentThread()) {
    worker->StreamReply(connection, bytes);
  } else if (auto server = Server()) {
    server->StreamSend(FConnectionWorker.load(std::memory_order_relaxed), connection, bytes);
  }
}

// ---------------------------------------------------------------------------------------
// Component

TqelUDPServer_Base::TqelUDPServer_Base()
    : FSocketExceptionHandler(std::make_shared<const TqelUDPSocketExceptionEvent>(
          [this](TqelUDPSocket* s, const Exception& e) { OnSocketException(s, e); })) {
  SetNotifyEvents(neNoSync);
  FWatchDog.SetEnabled(false);
  FWatchDog.SetInterval(10);
}

TqelUDPServer_Base::~TqelUDPServer_Base() {
  BeginDestroy();
  // No start, stop or restart thread may outlive the server: wait for them (the main
  // thread keeps running posted calls meanwhile), then stop the server itself. One of them
  // may be running this destructor (a handler freeing the server): that one is not waited
  // for; it touches nothing of the server once its handler returns, and frees itself.
  FServerThreads.StopAll();
  SetActive(false);
  StopWatchDog();
  std::shared_ptr<TqelIdUDPServer> server;
  {
    std::lock_guard lock(FServerMutex);
    server = std::move(FUDPServer);
  }
  if (server) {
    server->Deactivate();
    // A worker that stopped the server from its handler may still be in that handler (and
    // in this component): it is waited for, unless this is that handler freeing the server.
    server->WaitForRetiredWorkers();
    // Another thread's batch may hold the socket layer a little longer (answers waiting to
    // leave): from now on it calls nothing of this component.
    server->SetOnException(nullptr);
    server->SetOnRead(nullptr);
    server->SetOnStreamRead(nullptr);
  }
  server.reset();
  DropNotifications();
}

TqelIdUDPServer& TqelUDPServer_Base::Server() {
  std::lock_guard lock(FServerMutex);
  if (!FUDPServer) {
    FUDPServer = std::make_shared<TqelIdUDPServer>();
    FUDPServer->SetOnRead([this](UdpServer::Worker& w, const UdpDatagram& d) { OnServerRead(w, d); });
    FUDPServer->SetOnStreamRead([this](UdpServer::Worker& w, const StreamMessage& m) { OnStreamRead(w, m); });
    FUDPServer->SetOnException([this](std::size_t b, const SocketAddress* peer, const std::string& m,
                                      const std::string&) { OnServerException(b, peer, m); });
  }
  return *FUDPServer;
}

UdpServerCounters TqelUDPServer_Base::Counters() const {
  std::shared_ptr<TqelIdUDPServer> server;
  {
    std::lock_guard lock(FServerMutex);
    server = FUDPServer;
  }
  return server ? server->Counters() : UdpServerCounters{};
}

StreamServerCounters TqelUDPServer_Base::StreamCounters() const {
  std::shared_ptr<TqelIdUDPServer> server;
  {
    std::lock_guard lock(FServerMutex);
    server = FUDPServer;
  }
  return server ? server->StreamCounters() : StreamServerCounters{};
}

bool TqelUDPServer_Base::Active() const {
  std::lock_guard lock(FServerMutex);
  return FUDPServer && FUDPServer->Active();
}

std::string TqelUDPServer_Base::LastStartError() const {
  std::lock_guard lock(FStartErrorMutex);
  return FLastStartError;
}

// No lock of the component is held here: the start, the stop (which waits for the
// workers) and the startup and shutdown handlers run with none, so that a handler may
// start, stop or free this server from any thread while another thread does the same.
void TqelUDPServer_Base::SetActive(bool value) { DoSetActive(value); }

void TqelUDPServer_Base::DoSetActive(bool value) {
  try {
    auto& server = Server();
    if (value) {
      if (server.Active() || IsDestroying()) return;  // no start of a server being freed
      if (server.IsWorkerThread()) {
        // A worker of a stop in progress (its handler) cannot wait for that stop, which
        // waits for it: the start runs on a thread of its own once the handler returns.
        Start();
        return;
      }
      bool started = false;
      server.Activate([this, &started](UdpServer& s) {
        s.SetHost(FHost);
        s.Bindings().SetDefaultPort(static_cast<std::uint16_t>(FPort.load()));
        s.SetIPVersion(FIPVersion.load());
        FWatchDogEnabled = FWatchDog.Enabled();
        started = true;
      });
      if (!started) return;  // another thread started it meanwhile
      {
        std::lock_guard lock(FStartErrorMutex);
        FLastStartError.clear();
      }
      AfterStartup();
    } else {
      FWatchDogEnabled = false;
      server.Deactivate();
      AfterShutdown();
    }
  } catch (const std::exception& e) {
    if (value) {
      std::lock_guard lock(FStartErrorMutex);
      FLastStartError = e.what();
    }
    // A failed start is dropped; with the watchdog on, the watchdog retries it.
    if (FWatchDogEnabled) {
      try {
        StartWatchDog();
      } catch (...) {
      }
    }
  }
}

void TqelUDPServer_Base::Start() { TUDPServerThread::Start(*this); }
void TqelUDPServer_Base::Stop() { TUDPServerThread::Stop(*this); }
void TqelUDPServer_Base::ReStart() { TUDPServerThread::ReStart(*this); }

void TqelUDPServer_Base::SpawnServerThread(std::string method) {
  if (IsDestroying()) return;
  FServerThreads.Spawn([this, method = std::move(method), alive = AliveFlag()] {
    try {
      RunServerThread(method, alive);
    } catch (...) {
    }
  });
}

void TqelUDPServer_Base::RunServerThread(const std::string& method, const std::shared_ptr<std::atomic<bool>>& alive) {
  if (IsDestroying()) return;
  if (method == "start") {
    SetActive(true);
  } else if (method == "stop") {
    SetActive(false);
  } else if (method == "restart") {
    // Stop, then start, on this thread: the stop has ended when the start begins, so
    // nothing waits on a clock for it.
    if (Active()) SetActive(false);
    if (!alive->load()) return;  // a shutdown handler freed the server
    if (!Active() && !IsDestroying()) SetActive(true);
  }
}

bool TqelUDPServer_Base::CallHandler(const std::function<void()>& aCall) noexcept {
  const auto alive = AliveFlag();
  try {
    aCall();
  } catch (...) {
    if (alive->load()) HandleUDPException(nullptr, std::current_exception());
  }
  return alive->load();
}

std::string TqelUDPServer_Base::MonitorSecret() const {
  std::lock_guard lock(FSecretMutex);
  return FWatchDogMonitorSecret;
}

void TqelUDPServer_Base::AfterStartup() {
  {
    std::lock_guard lock(FSecretMutex);
    FWatchDogMonitorSecret = NewGuidText();
  }
  if (FWatchDogEnabled) StartWatchDog();
  if (IsDestroying()) return;  // no event from a server being destroyed
  if (auto h = FOnStartup.Get()) CallHandler([&] { (*h)(this); });
}

void TqelUDPServer_Base::AfterShutdown() {
  {
    std::lock_guard lock(FSecretMutex);
    FWatchDogMonitorSecret.clear();
  }
  StopWatchDog();
  if (IsDestroying()) return;
  if (auto h = FOnShutdown.Get()) CallHandler([&] { (*h)(this); });
}

void TqelUDPServer_Base::PrepareSocket(TqelUDPSocketServer& aSocket, std::size_t aBinding, const SocketAddress& aPeer,
                                       const SocketAddress& aLocal, int aInterfaceIndex) {
  PrepareLog(aSocket);
  aSocket.BindPeer(WeakServer(), aBinding, aPeer, aLocal, aInterfaceIndex);
}

std::weak_ptr<TqelIdUDPServer> TqelUDPServer_Base::WeakServer() const {
  std::lock_guard lock(FServerMutex);
  return FUDPServer;
}

void TqelUDPServer_Base::PrepareLog(TqelUDPSocketServer& aSocket) {
  aSocket.SetGuidFromPeer();
  if (FLogFile.Enabled() && !FLogFile.FileName().empty()) {
    std::lock_guard lock(FLogMutex);
    if (!FIdLogFile) FIdLogFile = std::make_shared<TqelIdUDPLogFile>();
    FIdLogFile->EnterCS();
    FIdLogFile->SetFilename(FLogFile.FileName());
    FIdLogFile->LeaveCS();
    aSocket.SetLogFile(FIdLogFile);
  } else if (aSocket.LogFile()) {
    aSocket.SetLogFile(nullptr);
  }
}

std::shared_ptr<TqelUDPSocketServer> TqelUDPServer_Base::CreateSocket(std::size_t aBinding, const SocketAddress* aPeer,
                                                                      const SocketAddress* aLocal,
                                                                      int aInterfaceIndex) {
  auto socket = std::make_shared<TqelUDPSocketServer>();
  try {
    socket->SetTransportProperty(trpUDP);
    socket->SetOnExceptionShared(FSocketExceptionHandler);
    SocketAddress local;
    if (aLocal != nullptr) {
      local = *aLocal;
    } else if (auto& bindings = Bindings(); aBinding < bindings.Count()) {
      local = bindings.Items(aBinding).BoundAddress();
    }
    PrepareSocket(*socket, aBinding, aPeer ? *aPeer : SocketAddress(), local, aInterfaceIndex);
  } catch (...) {
    HandleUDPException(socket, std::current_exception());
  }
  return socket;
}

namespace {

// What a worker keeps for its deliveries: one socket object, filled again for every
// datagram, so that receiving makes no object per datagram. It is held by no shared_ptr:
// whoever wants to keep it gets a copy (SharedSocket), and the queued modes queue copies.
// Only the worker's thread touches it; its server is set once, when the worker first
// delivers (the socket layer's server of a component never changes).
struct ServerWorkerState {
  TqelUDPSocketServer socket;
  TqelStreamRequestSocket stream;  // the same for messages of the worker's stream connections
};

template <typename ServerOf>
ServerWorkerState& WorkerState(UdpServer::Worker& worker,
                               const std::shared_ptr<const TqelUDPSocketExceptionEvent>& onException,
                               ServerOf&& serverOf) {
  auto& slot = worker.UserData();
  if (!slot) {
    auto state = std::make_shared<ServerWorkerState>();
    const std::weak_ptr<TqelIdUDPServer> server = serverOf();
    state->socket.SetTransportProperty(trpUDP);
    state->socket.SetOnExceptionShared(onException);
    state->socket.BindPeer(server, 0, SocketAddress(), SocketAddress(), 0);
    state->stream.SetTransportProperty(trpTCP);
    state->stream.SetOnExceptionShared(onException);
    state->stream.BindPeer(server, 0, SocketAddress(), SocketAddress(), 0);
    slot = std::move(state);
  }
  return *static_cast<ServerWorkerState*>(slot.get());
}

}  // namespace

void TqelUDPServer_Base::OnServerRead(UdpServer::Worker& AWorker, const UdpDatagram& AData) {
  if (IsDestroying()) return;
  if (IsWatchDogMonitorMessage(AData.Data)) return;
  Deliver(
      AWorker, WorkerState(AWorker, FSocketExceptionHandler, [this] { return WeakServer(); }).socket, AData.Data,
      [&](TqelUDPSocketServer& s) { s.BindDatagram(AData.Binding, AData.Peer, AData.Local, AData.InterfaceIndex); },
      [this](TqelUDPSocketServer& s, ByteSpan b) { return DeliverDirect(s, b); });
}

void TqelUDPServer_Base::OnStreamRead(UdpServer::Worker& AWorker, const StreamMessage& AMessage) {
  if (IsDestroying()) return;
  Deliver(
      AWorker, WorkerState(AWorker, FSocketExceptionHandler, [this] { return WeakServer(); }).stream, AMessage.Data,
      [&](TqelStreamRequestSocket& s) {
        // Binding 0: a stream message is answered on its connection, never from a binding.
        s.BindDatagram(0, AMessage.Peer, AMessage.Local, 0);
        s.BindConnection(AWorker.Index(), AMessage.Connection, AMessage.TLS);
      },
      [this](TqelStreamRequestSocket& s, ByteSpan b) { return DeliverStreamDirect(s, b); });
}

template <typename Socket, typename Fill, typename Direct>
void TqelUDPServer_Base::Deliver(UdpServer::Worker& aWorker, Socket& aSocket, ByteSpan aData, Fill&& aFill,
                                 Direct&& aDirect) {
  // A handler may destroy this component (neNoSync, on this thread): after it, only the
  // flag and the worker's own state are touched.
  const auto alive = AliveFlag();
  // Not owning: the worker owns the object, and delivery holds no reference past the call.
  const std::shared_ptr<TqelUDPSocketServer> shared(std::shared_ptr<void>(), &aSocket);
  try {
    PrepareLog(aSocket);
    aFill(aSocket);
    aSocket.ClearRawException();
    aSocket.LogData(aData);
    aSocket.FWorker.store(&aWorker, std::memory_order_relaxed);
    // The bytes are copied only for a handler that reads them from the socket object or
    // from a queued record.
    if (NotifyEvents() != neNoSync || !aDirect(aSocket, aData)) {
      aSocket.SetMsgRead(aData);
      NotifyUDPRead(shared);
    }
  } catch (...) {
    if (alive->load()) HandleUDPException(shared, std::current_exception());
  }
  aSocket.FWorker.store(nullptr, std::memory_order_relaxed);
}

bool TqelUDPServer_Base::DeliverDirect(TqelUDPSocketServer&, ByteSpan) { return false; }

bool TqelUDPServer_Base::DeliverStreamDirect(TqelStreamRequestSocket&, ByteSpan) { return false; }

void TqelUDPServer_Base::OnServerException(std::size_t ABinding, const SocketAddress* APeer, const std::string& AMessage) {
  if (IsDestroying()) return;
  std::shared_ptr<TqelUDPSocketServer> socket;
  try {
    socket = CreateSocket(ABinding, APeer, nullptr, 0);
    socket->SetRawException(std::make_exception_ptr(Exception(AMessage)));
    NotifyUDPException(socket);
  } catch (...) {
    HandleUDPException(socket, std::current_exception());
  }
}

void TqelUDPServer_Base::OnSocketException(TqelUDPSocket* Sender, const Exception& E) {
  HandleUDPException(SharedSocket(Sender), E.Clone());
}

bool TqelUDPServer_Base::WatchDogRunning() const { return FWatchDogTimer.Running(); }

bool TqelUDPServer_Base::WatchDogWaiting() const {
  if (FWatchDogMonitorWaiting) return true;
  const std::uint64_t token = FWatchDogWorkerProbe.load();
  if (token == 0) return false;
  std::lock_guard lock(FServerMutex);
  return FUDPServer && !FUDPServer->WorkersAnswered(token);
}

void TqelUDPServer_Base::StartWatchDog() {
  // An interval of 0 or less does not arm the watchdog.
  if (FWatchDog.Enabled())
    FWatchDogTimer.Start("WatchDog", NotifyEvents(), FWatchDog.Interval() * 1000,
                         [this](TqelTimer*) { OnWatchDogTimer(); },
                         [this](TqelTimer*, const Exception& e) { OnWatchDogTimerException(e); });
}

void TqelUDPServer_Base::StopWatchDog() { FWatchDogTimer.Stop(); }

void TqelUDPServer_Base::OnWatchDogTimer() {
  if (IsDestroying() || !FWatchDogEnabled) return;  // stopped meanwhile
  bool handled = false;
  if (auto h = FOnBeforeWatchDog.Get()) {
    if (!CallHandler([&] { (*h)(this, handled); })) return;  // freed by its handler
  }
  if (handled) return;
  // The timer runs in this component's mode, so in the queued modes this is the main
  // thread already. In neNoSync (the headless program's default) the monitor runs on the
  // timer's thread rather than not at all (it touches only atomics and the locked probe text).
  if (!Active()) {
    RunInMode(NotifyEvents(), [this] { Start(); }, this, AliveFlag());
  } else if (FWatchDog.Monitor().Enabled()) {
    RunInMode(NotifyEvents(), [this] { WatchDogMonitor(); }, this, AliveFlag());
  }
  if (FWatchDog.Attempts() > 0 && ++FWatchDogAttempts >= FWatchDog.Attempts()) StopWatchDog();
}

void TqelUDPServer_Base::OnWatchDogTimerException(const Exception& E) { HandleUDPException(nullptr, E.Clone()); }

// Each tick sends the probe datagram to the first binding's own address (its loopback for
// a wildcard binding, in the binding's family) and posts a probe to every worker's loop. A
// round is answered when the datagram came back and every worker ran its probe: a worker
// stuck in a handler is noticed even while another answers the datagram. A round that
// stays unanswered for the monitor's TimeOut restarts the server.
void TqelUDPServer_Base::WatchDogMonitor() {
  const std::string secret = MonitorSecret();
  if (secret.empty()) return;
  std::shared_ptr<TqelIdUDPServer> server;
  {
    std::lock_guard lock(FServerMutex);
    server = FUDPServer;
  }
  if (!server) return;
  const std::uint32_t now = static_cast<std::uint32_t>(FClock ? FClock() : TickCountMS());
  const std::uint64_t token = FWatchDogWorkerProbe.load();
  const bool workersBehind = token != 0 && !server->WorkersAnswered(token);
  const bool waiting = FWatchDogMonitorWaiting || workersBehind;
  if (waiting && static_cast<std::uint32_t>(now - FWatchDogMonitorStart.load()) >=
                     static_cast<std::uint32_t>(FWatchDog.Monitor().TimeOut()) * 1000u) {
    FWatchDogMonitorWaiting = false;
    FWatchDogWorkerProbe = 0;
    ++FWatchDogRestarts;
    ReStart();
    return;
  }
  if (!waiting) FWatchDogMonitorStart = now;
  if (!workersBehind) {
    const std::uint64_t next = ++FWatchDogProbeCount;
    FWatchDogWorkerProbe = next;
    server->ProbeWorkers(next);
  }
  SocketAddress to = server->BoundAddress(0);
  if (to.Empty()) return;
  if (to.IsAny()) to = ResolveAddress(to.Family() == Id_IPv6 ? "::1" : "127.0.0.1", to.Port(), to.Family());
  FWatchDogMonitorWaiting = true;  // set before sending: an answer may arrive at once
  DatagramSocket probe;
  probe.Open(to.Family());
  probe.SendTo(to, ByteSpan(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
}

bool TqelUDPServer_Base::IsWatchDogMonitorMessage(ByteSpan aBytes) {
  if (!FWatchDog.Monitor().Enabled()) return false;
  {
    // Compared in place: no text is made for the datagrams that are not the probe.
    std::lock_guard lock(FSecretMutex);
    const auto& secret = FWatchDogMonitorSecret;
    if (secret.empty() || secret.size() != aBytes.size() ||
        !std::equal(aBytes.begin(), aBytes.end(), reinterpret_cast<const std::uint8_t*>(secret.data())))
      return false;
  }
  FWatchDogMonitorWaiting = false;
  ++FWatchDogProbesAnswered;
  return true;
}

}  // namespace qel
