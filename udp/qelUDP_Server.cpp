#include "velotrix/udp/qelUDP_Server.h"

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/text.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/udp/qelUDP_Client.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Options

void TqelSocketWatchDog_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketWatchDog_Options>(Source, [this](const TqelSocketWatchDog_Options& s) {
        FEnabled = s.FEnabled;
        FInterval = s.FInterval;
        FAttempts = s.FAttempts;
      }))
    Persistent::Assign(Source);
}

void TqelUDPWatchDogMonitorServer_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelUDPWatchDogMonitorServer_Options>(Source, [this](const TqelUDPWatchDogMonitorServer_Options& s) {
        FEnabled = s.FEnabled;
        FTimeOut = s.FTimeOut;
      }))
    Persistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------
// Socket object

std::shared_ptr<TqelIdUDPServer> TqelUDPSocketServer::Server() const {
  std::lock_guard lock(FServerMutex);
  return FServer.lock();
}

void TqelUDPSocketServer::BindPeer(std::weak_ptr<TqelIdUDPServer> aServer, std::string aPeerIP, int aPeerPort,
                                   std::string aLocalIP, int aLocalPort, TIdIPVersion aIPVersion) {
  {
    std::lock_guard lock(FServerMutex);
    FServer = aServer;
  }
  SetAddresses(std::move(aPeerIP), aPeerPort, std::move(aLocalIP), aLocalPort, aIPVersion == Id_IPv6 ? ipV6 : ipV4);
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
  }
}

std::string TqelUDPSocketServer::GetGuid() {
  if (FGuidFromPeer.exchange(false)) SetGuid(UdpSocketGuid(IP(), Port()));
  return TqelUDPSocket_Indy::GetGuid();
}

std::shared_ptr<TqelUDPSocket> TqelUDPSocketServer::MakeCopy() {
  auto copy = std::make_shared<TqelUDPSocketServer>();
  copy->Assign(this);
  copy->SetTransportProperty(Transport());
  return copy;
}

void TqelUDPSocketServer::Send(ByteSpan bytes) {
  auto server = Server();
  if (!server) return;
  const auto [ip, port] = PeerAddress();
  DoEnterCS();
  struct Leave {
    TqelUDPSocketServer& s;
    ~Leave() { s.DoLeaveCS(); }
  } leave{*this};
  server->SendBuffer(ip, static_cast<std::uint16_t>(port), ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4, bytes);
}

void TqelUDPSocketServer::TransmitText(std::string_view aText) {
  TqelUDPSocket_Indy::TransmitText(aText);
  TransmitBytes(AsBytes(Utf8ToAscii(aText)));  // logged again, as bytes
}

void TqelUDPSocketServer::TransmitBytes(ByteSpan aBytes) {
  TqelUDPSocket_Indy::TransmitBytes(aBytes);
  Send(aBytes);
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
  // thread keeps running posted calls meanwhile), then stop the server itself.
  app::WaitWhileDraining([this] { return FThreadsRunning.load() == 0; });
  {
    std::lock_guard lock(FThreadsMutex);
    for (auto& t : FThreads)
      if (t.thread.joinable()) t.thread.join();
    FThreads.clear();
  }
  SetActive(false);
  StopWatchDog();
  std::shared_ptr<TqelIdUDPServer> server;
  {
    std::lock_guard lock(FServerMutex);
    server = std::move(FUDPServer);
  }
  if (server) server->Deactivate();
  server.reset();
  DropNotifications();
}

TqelIdUDPServer& TqelUDPServer_Base::Server() {
  std::lock_guard lock(FServerMutex);
  if (!FUDPServer) {
    FUDPServer = std::make_shared<TqelIdUDPServer>();
    FUDPServer->SetOnRead([this](TIdSocketHandle& b, ByteSpan d) { OnServerRead(b, d); });
    FUDPServer->SetOnException(
        [this](TIdSocketHandle& b, const std::string& m, const std::string&) { OnServerException(b, m); });
  }
  return *FUDPServer;
}

bool TqelUDPServer_Base::Active() const {
  std::lock_guard lock(FServerMutex);
  return FUDPServer && FUDPServer->Active();
}

std::string TqelUDPServer_Base::LastStartError() const {
  std::lock_guard lock(FStartErrorMutex);
  return FLastStartError;
}

void TqelUDPServer_Base::SetActive(bool value) {
  EnterCS();
  struct Leave {
    TqelUDPServer_Base& s;
    ~Leave() { s.LeaveCS(); }
  } leave{*this};
  DoSetActive(value);
}

void TqelUDPServer_Base::DoSetActive(bool value) {
  try {
    auto& server = Server();
    if (value) {
      if (server.Active()) return;
      server.SetHost(FHost);
      server.Bindings().SetDefaultPort(static_cast<std::uint16_t>(FPort.load()));
      server.SetIPVersion(FIPVersion.load());
      FWatchDogEnabled = FWatchDog.Enabled();
      server.Activate();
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
  std::lock_guard lock(FThreadsMutex);
  if (IsDestroying()) return;
  // Reap the threads that have ended.
  for (auto it = FThreads.begin(); it != FThreads.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = FThreads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++FThreadsRunning;
  FThreads.push_back({std::thread([this, method = std::move(method), done] {
                        try {
                          RunServerThread(method);
                        } catch (...) {
                        }
                        done->store(true);
                        --FThreadsRunning;
                        app::Kick();
                      }),
                      done});
}

void TqelUDPServer_Base::RunServerThread(const std::string& method) {
  if (IsDestroying()) return;
  if (method == "start") {
    SetActive(true);
  } else if (method == "stop") {
    SetActive(false);
  } else if (method == "restart") {
    if (Active()) SpawnServerThread("stop");
    // Bounded: a server that does not stop within 10 s is left alone.
    const auto deadline = TickCountMS() + 10000;
    while (Active() && !IsDestroying() && TickCountMS() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!Active() && !IsDestroying()) SpawnServerThread("start");
  }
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
  if (auto h = FOnStartup.Get()) (*h)(this);
}

void TqelUDPServer_Base::AfterShutdown() {
  {
    std::lock_guard lock(FSecretMutex);
    FWatchDogMonitorSecret.clear();
  }
  StopWatchDog();
  if (auto h = FOnShutdown.Get()) (*h)(this);
}

std::shared_ptr<TqelUDPSocketServer> TqelUDPServer_Base::CreateSocket(TIdSocketHandle& aBinding) {
  auto socket = std::make_shared<TqelUDPSocketServer>();
  try {
    socket->SetTransportProperty(trpUDP);
    socket->SetOnExceptionShared(FSocketExceptionHandler);
    socket->SetGuidFromPeer();
    if (FLogFile.Enabled() && !FLogFile.FileName().empty()) {
      std::lock_guard lock(FLogMutex);
      if (!FIdLogFile) FIdLogFile = std::make_shared<TqelIdUDPLogFile>();
      FIdLogFile->EnterCS();
      FIdLogFile->SetFilename(FLogFile.FileName());
      FIdLogFile->LeaveCS();
      socket->SetLogFile(FIdLogFile);
    }
    std::weak_ptr<TqelIdUDPServer> server;
    {
      std::lock_guard lock(FServerMutex);
      server = FUDPServer;
    }
    socket->BindPeer(server, aBinding.PeerIP, aBinding.PeerPort, aBinding.IP, aBinding.Port,
                     aBinding.IPVersion == Id_IPv6 ? Id_IPv6 : Id_IPv4);
  } catch (...) {
    HandleUDPException(socket, std::current_exception());
  }
  return socket;
}

void TqelUDPServer_Base::OnServerRead(TIdSocketHandle& ABinding, ByteSpan AData) {
  if (IsDestroying()) return;
  const auto alive = AliveFlag();
  std::shared_ptr<TqelUDPSocketServer> socket;
  try {
    TqelBytes copy(AData.begin(), AData.end());
    if (IsWatchDogMonitorMessage(copy)) return;
    socket = CreateSocket(ABinding);
    socket->LogData(copy);
    socket->SetMsgRead(std::move(copy));
    NotifyUDPRead(socket);
  } catch (...) {
    if (alive->load()) HandleUDPException(socket, std::current_exception());
  }
}

void TqelUDPServer_Base::OnServerException(TIdSocketHandle& ABinding, const std::string& AMessage) {
  if (IsDestroying()) return;
  std::shared_ptr<TqelUDPSocketServer> socket;
  try {
    socket = CreateSocket(ABinding);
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

void TqelUDPServer_Base::StartWatchDog() {
  // An interval of 0 or less does not arm the watchdog.
  if (FWatchDog.Enabled())
    FWatchDogTimer.Start("WatchDog", NotifyEvents(), FWatchDog.Interval() * 1000,
                         [this](TqelTimer*) { OnWatchDogTimer(); },
                         [this](TqelTimer*, const Exception& e) { OnWatchDogTimerException(e); });
}

void TqelUDPServer_Base::StopWatchDog() { FWatchDogTimer.Stop(); }

void TqelUDPServer_Base::OnWatchDogTimer() {
  if (IsDestroying()) return;
  bool handled = false;
  if (auto h = FOnBeforeWatchDog.Get()) (*h)(this, handled);
  if (handled) return;
  if (NotifyEvents() != neNoSync) {
    const auto alive = AliveFlag();
    if (!Active()) {
      QueueToMainThread([this, alive] { if (alive->load()) Start(); }, this);
    } else if (FWatchDog.Monitor().Enabled()) {
      QueueToMainThread([this, alive] { if (alive->load()) WatchDogMonitor(); }, this);
    }
  } else if (!Active()) {
    Start();
  }
  if (FWatchDog.Attempts() > 0 && ++FWatchDogAttempts >= FWatchDog.Attempts()) StopWatchDog();
}

void TqelUDPServer_Base::OnWatchDogTimerException(const Exception& E) { HandleUDPException(nullptr, E.Clone()); }

void TqelUDPServer_Base::WatchDogMonitor() {
  const std::string secret = MonitorSecret();
  if (secret.empty()) return;
  const std::uint32_t now = static_cast<std::uint32_t>(TickCountMS());
  if (FWatchDogMonitorWaiting &&
      static_cast<std::uint32_t>(now - FWatchDogMonitorStart.load()) >=
          static_cast<std::uint32_t>(FWatchDog.Monitor().TimeOut()) * 1000u) {
    FWatchDogMonitorWaiting = false;
    ReStart();
    return;
  }
  TqelUDPCLient_Base probe;
  probe.SetNotifyEvents(neNoSync);
  std::string host = "127.0.0.1";
  {
    auto& bindings = Bindings();
    if (bindings.Count() > 0) host = bindings.Items(0).IP;
  }
  if (host.empty() || host == "0.0.0.0" || host == "0:0:0:0:0:0:0:0" || host == "::") host = "127.0.0.1";
  probe.SetHost(host);
  probe.SetPort(FPort.load());
  if (!FWatchDogMonitorWaiting) FWatchDogMonitorStart = now;
  FWatchDogMonitorWaiting = true;  // set before sending: an answer may arrive at once
  probe.WriteData(std::string_view(secret));
}

bool TqelUDPServer_Base::IsWatchDogMonitorMessage(ByteSpan aBytes) {
  if (!FWatchDog.Monitor().Enabled()) return false;
  const std::string secret = MonitorSecret();
  if (secret.empty() || ToText(aBytes) != secret) return false;
  FWatchDogMonitorWaiting = false;
  return true;
}

}  // namespace qel
