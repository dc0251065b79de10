#include "velotrix/tcp/qelTCP_Client.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Reader

TqelTCPReadThread::TqelTCPReadThread(std::weak_ptr<TqelIdTCPClient> aClient, TqelTCPMode mode)
    : FClient(std::move(aClient)), FTCPMode(mode) {}

TqelTCPReadThread::~TqelTCPReadThread() { StopAndWait(); }

void TqelTCPReadThread::Terminate() noexcept {
  TqelIdThread::Terminate();
  FLoop.Stop();
}

void TqelTCPReadThread::Watch(const std::shared_ptr<TcpClientSocket>& socket) {
  if (socket == FWatched) return;
  if (FWatched && FWatchedFd >= 0) FLoop.Remove(FWatchedFd);
  FWatched = nullptr;
  FWatchedFd = -1;
  const int fd = socket ? socket->Fd() : -1;
  if (fd < 0) return;
  FLoop.Add(fd, EPOLLIN | EPOLLRDHUP, FReadable);
  FWatched = socket;
  FWatchedFd = fd;
}

void TqelTCPReadThread::Run() {
  TqelIdThread::Run();
  auto client = FClient.lock();  // alive for the whole cycle
  if (!client) {
    Terminate();
    return;
  }
  auto fail = [&](std::exception_ptr e) {
    if (FTCPMode == tcpmCommands) {
      SetReadSocket(false);
    } else {
      Terminate();
    }
    SetExecuting(true);
    if (client->OnReadException) client->OnReadException(e);
    SetExecuting(false);
  };
  try {
    if (!Terminated() && client->OnThread) client->OnThread();
    auto s = ReadSocket() ? client->Socket() : nullptr;
    Watch(s);
    if (Terminated()) return;
    if (!s || !FWatched) {
      FLoop.RunOnce(-1);  // nothing to read: sleep until woken (a command, a connect, the end)
      return;
    }
    if (s->InputBufferIsEmpty()) {
      FReadable.ready = false;
      FLoop.RunOnce(-1);  // until data, a close (ours or the peer's) or a wake-up
      if (Terminated()) return;
      if (FReadable.ready) {
        client->EnterCS();
        struct Leave {
          TqelIdTCPClient& c;
          ~Leave() { c.LeaveCS(); }
        } leave{*client};
        s->CheckForDataOnSource(0);  // ready: takes what is there without waiting
      }
    }
    if (!Terminated() && !s->InputBufferIsEmpty() && client->OnRead) {
      SetExecuting(true);
      struct Reset {
        TqelTCPReadThread& t;
        ~Reset() { t.SetExecuting(false); }
      } reset{*this};
      client->OnRead();
    }
    if (Terminated()) return;
    s->CheckForDisconnect(false);
  } catch (const EIdSilentException&) {
    fail(std::current_exception());
    if (FTCPMode == tcpmDefault) Terminate();  // the thread ends after this cycle
  } catch (...) {
    fail(std::current_exception());
  }
}

TqelIdTCPClient::~TqelIdTCPClient() {
  StopReader();
  if (auto s = Socket()) s->Disconnect();
}

std::shared_ptr<TcpClientSocket> TqelIdTCPClient::Socket() const {
  std::lock_guard lock(FMutex);
  return FSocket;
}

bool TqelIdTCPClient::Connected() const {
  auto s = Socket();
  return s && s->Connected();
}

TqelTCPReadThread& TqelIdTCPClient::TCPRead() {
  std::lock_guard lock(FMutex);
  if (!FTCPRead) {
    FTCPRead = std::make_unique<TqelTCPReadThread>(weak_from_this(), TCPMode);
    FTCPRead->Start();
  }
  return *FTCPRead;
}

void TqelIdTCPClient::WakeReader() {
  std::lock_guard lock(FMutex);
  if (FTCPRead) FTCPRead->Wake();
}

void TqelIdTCPClient::StopReader(RetiredThreads* retired) {
  std::unique_ptr<TqelTCPReadThread> reader;
  {
    std::lock_guard lock(FMutex);
    reader = std::move(FTCPRead);
  }
  if (!reader) return;
  reader->Terminate();
  if (retired) {
    SafeFreeThread(reader, *retired);
  } else {
    SafeFreeThread(reader);
  }
}

void TqelIdTCPClient::Connect() {
  if (TCPMode == tcpmDefault) StopReader();
  auto socket = std::make_shared<TcpClientSocket>();
  {
    std::lock_guard lock(FMutex);
    if (FCancelled) throw EIdClosedSocket("Socket is closed");
    FConnecting = socket;
  }
  struct Done {
    TqelIdTCPClient& c;
    ~Done() {
      std::lock_guard lock(c.FMutex);
      c.FConnecting = nullptr;
    }
  };
  {
    Done done{*this};
    socket->Connect(Host, Port, IPVersion, ConnectTimeout, UseNagle, Tls.get());
  }
  if (ReadTimeout > 0) socket->SetReceiveTimeout(ReadTimeout);
  {
    std::lock_guard lock(FMutex);
    FSocket = socket;
  }
  if (OnConnected) OnConnected();
  try {
    TCPRead().SetReadSocket(true);
  } catch (...) {
    socket->Disconnect();
    throw;
  }
}

void TqelIdTCPClient::Cancel() noexcept {
  std::shared_ptr<TcpClientSocket> connecting;
  {
    std::lock_guard lock(FMutex);
    FCancelled = true;
    connecting = FConnecting;
  }
  if (connecting) connecting->Disconnect();  // wakes its connect
}

void TqelIdTCPClient::Disconnect() {
  std::unique_ptr<TqelTCPReadThread> reader;
  {
    std::lock_guard lock(FMutex);
    if (FTCPRead) {
      if (TCPMode == tcpmCommands) {
        FTCPRead->SetReadSocket(false);
      } else {
        FTCPRead->Terminate();
      }
    }
  }
  auto s = Socket();
  if (s) s->Disconnect();  // also wakes a reader waiting for data
  if (OnDisconnectedStatus) OnDisconnectedStatus();
  if (s) s->ClearInput();
  if (TCPMode == tcpmDefault) {
    {
      std::lock_guard lock(FMutex);
      if (FTCPRead && FTCPRead->IsCurrentThread()) return;  // it ends by itself after this cycle
      reader = std::move(FTCPRead);
    }
    SafeFreeThread(reader);
  }
}

// ---------------------------------------------------------------------------------------
// Component

TqelTCPCLient_Common::TqelTCPCLient_Common() {
  FTCPKeepAlive.SetTime(7200000);
  FTCPKeepAlive.SetInterval(1000);
  FProxy.SetPort(8080);
  FProxy.SetProxyType(pxyHTTP);
  FWatchDog.SetInterval(10);
  SetNotifyEvents(kDefaultNotifyEvents);
}

TqelTCPCLient_Common::~TqelTCPCLient_Common() { Shutdown(); }

void TqelTCPCLient_Common::Shutdown() noexcept {
  BeginDestroy();
  try {
    std::shared_ptr<TqelIdTCPClient> client;
    {
      std::lock_guard lock(FClientMutex);
      client = FTCPClient;
    }
    if (client) {
      client->Cancel();
      if (auto s = client->Socket()) s->Disconnect();
      client->StopReader(&FRetiredReaders);
    }
    // A reader replaced from its own handler may still be in it, in this component.
    FRetiredReaders.WaitAll();
    StopWatchDog();
    FHeartBeatTimer.Stop();
    if (auto c = TakeConnection()) c->MarkFreed();
  } catch (...) {
  }
  DropNotifications();
}

std::shared_ptr<TqelIdTCPClient> TqelTCPCLient_Common::Client() const {
  std::lock_guard lock(FClientMutex);
  return FTCPClient;
}

std::shared_ptr<TqelTCPConnectionClient> TqelTCPCLient_Common::Connection() const {
  std::lock_guard lock(FConnectionMutex);
  return FTCPConnection;
}

std::shared_ptr<TqelTCPConnectionClient> TqelTCPCLient_Common::TakeConnection() {
  std::shared_ptr<TqelTCPConnectionClient> c;
  {
    std::lock_guard lock(FConnectionMutex);
    c = std::exchange(FTCPConnection, nullptr);
  }
  FConnectionGone.notify_all();
  return c;
}

void TqelTCPCLient_Common::WakeReader() {
  if (auto client = Client()) client->WakeReader();
}

bool TqelTCPCLient_Common::Active() const {
  auto c = Client();
  return c && c->Connected();
}

std::shared_ptr<TqelIdTCPClient> TqelTCPCLient_Common::ResetClient() {
  std::shared_ptr<TqelIdTCPClient> old;
  {
    std::lock_guard lock(FClientMutex);
    // Shutdown marks the component before it cancels the client it finds here: a client
    // made after that would connect uncancelled.
    if (IsDestroying()) throw EIdClosedSocket("Socket is closed");
    if (FTCPClient && FTCPMode == tcpmCommands) return FTCPClient;
    old = std::move(FTCPClient);
    auto c = std::make_shared<TqelIdTCPClient>();
    c->TCPMode = FTCPMode;
    c->OnConnected = [this] { DoClientConnected(); };
    c->OnDisconnectedStatus = [this] { DoClientDisconnected(); };
    c->OnThread = [this] { DoClientThread(); };
    c->OnRead = [this] { DoClientRead(); };
    c->OnReadException = [this](std::exception_ptr e) { DoClientReadException(e); };
    FTCPClient = c;
  }
  if (old) old->StopReader(&FRetiredReaders);
  return Client();
}

void TqelTCPCLient_Common::Log(const std::function<void(TqelIdLogFileClient&)>& write) {
  std::lock_guard lock(FLogMutex);
  if (FInterceptLogFile && FInterceptLogFile->Active()) write(*FInterceptLogFile);
}

void TqelTCPCLient_Common::LogWrite(ByteSpan bytes) {
  Log([&](TqelIdLogFileClient& l) { l.Sent(ToText(bytes)); });
}

std::string TqelTCPCLient_Common::Host() const {
  std::lock_guard lock(FTargetMutex);
  return FHost;
}

void TqelTCPCLient_Common::SetHost(std::string v) {
  std::lock_guard lock(FTargetMutex);
  FHost = std::move(v);
}

int TqelTCPCLient_Common::Port() const {
  std::lock_guard lock(FTargetMutex);
  return FPort;
}

void TqelTCPCLient_Common::SetPort(int v) {
  std::lock_guard lock(FTargetMutex);
  FPort = v;
}

TIdIPVersion TqelTCPCLient_Common::IPVersion() const {
  std::lock_guard lock(FTargetMutex);
  return FIPVersion;
}

void TqelTCPCLient_Common::SetIPVersion(TIdIPVersion v) {
  std::lock_guard lock(FTargetMutex);
  FIPVersion = v;
}

TqelTCPCLient_Common::Endpoint TqelTCPCLient_Common::Target() const {
  std::lock_guard lock(FTargetMutex);
  return {FHost, FPort, FIPVersion};
}

void TqelTCPCLient_Common::SetActive(bool value) {
  if (IsDestroying()) return;
  if (!value) {
    FWatchDogEnabled = false;
    auto c = Connection();
    if (!c || FDisconnecting) return;
    try {
      StopReadThreadIfNoSync();
      if (auto client = Client()) client->Disconnect();
    } catch (...) {
      HandleException(Connection(), ExceptionMessage(std::current_exception()), std::current_exception());
    }
    return;
  }
  Activate(FConnectTimeout, Target());
}

void TqelTCPCLient_Common::Activate(int connectTimeoutMs, const Endpoint& to) {
  if (IsDestroying()) return;
  try {
    if (auto existing = Client(); existing && existing->Connected()) return;
    // Proxies are not part of this product: never connect directly when the user asked
    // for one.
    if (FProxy.Enabled()) throw EqelTCPError(std::string(kTcpProxyUnsupported));
    std::shared_ptr<TlsClientContext> tls;
    if (FTLS) {
      TlsClientSettings settings;
      settings.ServerName = to.Host;
      settings.CAFile = FTLSOptions.RootCertFile();
      settings.Verify = !FTLSInsecure;
      tls = TlsClientContext::Make(settings);
    }
    auto client = ResetClient();
    client->Tls = std::move(tls);
    client->Host = to.Host;
    client->Port = static_cast<std::uint16_t>(to.Port);
    client->UseNagle = FUseNagle;
    client->IPVersion = to.Family;
    client->ConnectTimeout = connectTimeoutMs;
    client->ReadTimeout = FReadTimeout;
    {
      std::lock_guard lock(FLogMutex);
      const bool logging = FLogFile.Enabled() && !FLogFile.FileName().empty();
      if (logging && !FInterceptLogFile) FInterceptLogFile = std::make_unique<TqelIdLogFileClient>();
      if (FInterceptLogFile) {
        FInterceptLogFile->SetReplaceCRLF(false);
        if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(FLogFile.FileName());
        FInterceptLogFile->SetActive(logging);
      }
    }
    FWatchDogEnabled = FWatchDog.Enabled();
    client->Connect();
  } catch (...) {
    if (IsDestroying()) return;  // a connect ended by Shutdown: nobody to tell
    HandleException(Connection(), ExceptionMessage(std::current_exception()), std::current_exception());
    if (FWatchDogEnabled) StartWatchDog();
  }
}

bool TqelTCPCLient_Common::Connect(int aTimeout) {
  if (aTimeout <= 0) {
    SetActive(true);
  } else {
    Activate(FConnectTimeout > 0 ? std::min(FConnectTimeout, aTimeout) : aTimeout, Target());
  }
  return Connection() != nullptr && aTimeout > 0;
}

bool TqelTCPCLient_Common::ConnectTo(std::string aHost, int aPort, TIdIPVersion aFamily, int aTimeout) {
  Endpoint to{std::move(aHost), aPort, aFamily};
  {
    std::lock_guard lock(FTargetMutex);
    FHost = to.Host;
    FPort = to.Port;
    FIPVersion = to.Family;
  }
  const int ms = aTimeout <= 0 ? FConnectTimeout : FConnectTimeout > 0 ? std::min(FConnectTimeout, aTimeout) : aTimeout;
  Activate(ms, to);
  return Connection() != nullptr;
}

bool TqelTCPCLient_Common::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  // Woken when the connection goes, not on a clock.
  std::unique_lock lock(FConnectionMutex);
  return FConnectionGone.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return !FTCPConnection; });
}

void TqelTCPCLient_Common::DoClientConnected() {
  if (IsDestroying()) return;
  auto client = Client();
  auto s = client ? client->Socket() : nullptr;
  if (s) {
    if (FWriteTimeout > 0) s->SetSendTimeout(FWriteTimeout);
    if (FTLSOptions.IOHandler() == iohSChannel && FReadTimeout < 0) s->SetReceiveTimeout(10);
    if (FTCPKeepAlive.Enabled()) s->SetKeepAlive(true, FTCPKeepAlive.Time(), FTCPKeepAlive.Interval());
  }
  try {
    CreateConnection();
  } catch (...) {
    HandleException(Connection(), ExceptionMessage(std::current_exception()), std::current_exception());
  }
}

void TqelTCPCLient_Common::CreateConnection() {
  auto c = std::make_shared<TqelTCPConnectionClient>();
  c->SetTransportProperty(trpTCP);
  c->SetOnBinary([this](TqelTCPConnectionClient* conn, const TqelBytes& b) { DoConnectionBinary(conn, b); });
  c->SetOnBytes([this](TqelTCPConnectionClient* conn, ByteSpan b) { DoConnectionBytes(conn, b); });
  c->SetOnBeforeDisconnect([this](TqelTCPConnection_Indy*) { DoConnectionBeforeDisconnect(); });
  auto client = Client();
  c->SetTCPConnection(client ? client->Socket() : nullptr);
  {
    std::lock_guard lock(FConnectionMutex);
    FTCPConnection = c;
  }
  Log([](TqelIdLogFileClient& l) { l.Connect(); });
  NotifyConnect(c);
}

void TqelTCPCLient_Common::DoClientRead() {
  if (IsDestroying()) return;
  auto c = Connection();  // held for the read: never freed under it
  if (!c || c->Disconnected()) return;
  const auto alive = AliveFlag();
  FReadingThread = true;
  try {
    c->ReadAll();
  } catch (...) {
    if (alive->load()) HandleException(c, ExceptionMessage(std::current_exception()), std::current_exception());
  }
  if (alive->load()) FReadingThread = false;
}

void TqelTCPCLient_Common::DoConnectionBinary(TqelTCPConnectionClient* Connection, const TqelBytes& Stream) {
  if (IsDestroying()) return;
  auto c = std::static_pointer_cast<TqelTCPConnectionClient>(Connection->shared_from_this());
  try {
    Log([&](TqelIdLogFileClient& l) { l.Received(ToText(Stream)); });
    c->SetMsgBinaryReceived(Stream);
    NotifyBinary(c);
  } catch (...) {
    HandleException(c, ExceptionMessage(std::current_exception()), std::current_exception());
  }
}

void TqelTCPCLient_Common::DoConnectionBytes(TqelTCPConnectionClient* Connection, ByteSpan Bytes) {
  Connection->DoBinary(TqelBytes(Bytes.begin(), Bytes.end()));
}

void TqelTCPCLient_Common::DoClientReadException(std::exception_ptr E) {
  if (IsDestroying()) return;
  auto c = Connection();
  HandleException(c, ExceptionMessage(E), E);
  if (!c) return;
  if (auto client = Client())
    if (auto s = client->Socket()) s->ClearInput();
  bool closedSocket = false;
  try {
    std::rethrow_exception(E);
  } catch (const EIdClosedSocket&) {
    closedSocket = true;
  } catch (...) {
  }
  if (!closedSocket) NotifyDisconnect(c);
}

void TqelTCPCLient_Common::DoClientDisconnected() {
  if (IsDestroying()) return;
  try {
    NotifyDisconnect(Connection());
  } catch (...) {
    HandleException(nullptr, ExceptionMessage(std::current_exception()), std::current_exception());
  }
}

void TqelTCPCLient_Common::NotifyDisconnect(const std::shared_ptr<TqelTCPConnection>& Connection) {
  if (!Connection) return;
  // Whichever path sees the disconnect first reports it; the others find nothing.
  std::shared_ptr<TqelTCPConnectionClient> c;
  {
    std::lock_guard lock(FConnectionMutex);
    if (FTCPConnection != Connection) return;
    c = std::exchange(FTCPConnection, nullptr);
  }
  FConnectionGone.notify_all();
  FDisconnecting = true;
  struct Reset {
    std::atomic<bool>& f;
    ~Reset() { f = false; }
  } reset{FDisconnecting};
  c->SetDisconnected(true);
  Log([](TqelIdLogFileClient& l) { l.Disconnect(); });
  TqelTCPComponent::NotifyDisconnect(c);
}

void TqelTCPCLient_Common::StopReadThreadIfNoSync() {
  if (NotifyEvents() == neNoSync) StopReadThread();
}

void TqelTCPCLient_Common::StopReadThread() {
  if (IsDestroying()) return;
  if (auto c = Connection()) c->SetMustDisconnect(true);
  auto client = Client();
  if (!client) return;
  if (FTCPMode == tcpmCommands) {
    client->TCPRead().SetReadSocket(false);
    return;
  }
  if (FReadingThread) return;  // called from the read callback: it ends by itself
  client->StopReader(&FRetiredReaders);
}

void TqelTCPCLient_Common::DoConnectionBeforeDisconnect() { StopReadThreadIfNoSync(); }

void TqelTCPCLient_Common::DoClientThread() {
  if (FTCPMode == tcpmCommands) ProcessCommands();
}

void TqelTCPCLient_Common::AddCommand(tcp::TqelTCPCommands aCommand) {
  if (aCommand == tcp::tcmActive) {
    auto client = Client() ? Client() : ResetClient();
    client->TCPRead();
  }
  {
    std::lock_guard lock(FCommandsMutex);
    if (!FCommands) FCommands = std::make_unique<tcp::TqelQueueCommands>();
    FCommands->AddCommand(aCommand);
  }
  WakeReader();
}

void TqelTCPCLient_Common::AddBytes(ByteSpan ABytes) {
  {
    std::lock_guard lock(FCommandsMutex);
    if (!FCommands) FCommands = std::make_unique<tcp::TqelQueueCommands>();
    FCommands->AddBytes(ABytes);
  }
  WakeReader();
}

void TqelTCPCLient_Common::ProcessCommands() {
  tcp::TqelQueueCommands* q;
  {
    std::lock_guard lock(FCommandsMutex);
    q = FCommands.get();
  }
  if (q == nullptr) return;
  while (auto* item = static_cast<tcp::TqelQueueCommand*>(q->GetItem(0))) {
    try {
      switch (item->Command()) {
        case tcp::tcmActive:
          if (!Connection()) {
            Connect(10000);
            DoCommandExecuted(item->Command());
          }
          break;
        case tcp::tcmNotActive:
          if (Connection()) {
            Disconnect(10000);
            DoCommandExecuted(item->Command());
          }
          break;
        case tcp::tcmWriteBytes:
          if (auto client = Client())
            if (auto s = client->Socket()) {
              s->Write(item->Bytes());
              DoCommandExecuted(item->Command());
            }
          break;
        case tcp::tcmNone:
          break;
      }
    } catch (...) {
      HandleException(Connection(), ExceptionMessage(std::current_exception()), std::current_exception());
    }
    q->DeleteItem(0);
  }
}

void TqelTCPCLient_Common::StartHeartBeat() {
  if (FHeartBeat.Enabled())
    FHeartBeatTimer.Start("HeartBeat", NotifyEvents(), FHeartBeat.Interval() * 1000,
                          [this](TqelTimer*) { DoHeartBeatTimer(); });
}

void TqelTCPCLient_Common::StopHeartBeat() { FHeartBeatTimer.Disable(); }

bool TqelTCPCLient_Common::WatchDogRunning() const { return FWatchDogTimer.Running(); }

void TqelTCPCLient_Common::StartWatchDog() {
  if (FWatchDog.Enabled())
    FWatchDogTimer.Start("WatchDog", NotifyEvents(), FWatchDog.Interval() * 1000,
                         [this](TqelTimer*) { DoWatchDogTimer(); },
                         [this](TqelTimer*, const Exception&) { DoWatchDogException(); });
}

void TqelTCPCLient_Common::StopWatchDog() { FWatchDogTimer.Stop(); }

void TqelTCPCLient_Common::DoWatchDogTimer() {
  // Counts ticks; this class makes no connection attempt from them.
  if (FWatchDog.Attempts() >= 1 && ++FWatchDogAttempts >= FWatchDog.Attempts()) StopWatchDog();
}

TqelTCPCLient_Base::~TqelTCPCLient_Base() { Shutdown(); }

void TqelTCPCLient_Base::DoWriteBytes(ByteSpan aValue) {
  auto c = Connection();
  if (!c) return;
  try {
    c->WriteBytes(aValue);
    LogWrite(aValue);
  } catch (...) {
    HandleException(c, ExceptionMessage(std::current_exception()), std::current_exception());
  }
}

void TqelTCPCLient_Base::DoWriteString(std::string_view aValue) { DoWriteBytes(AsBytes(aValue)); }

}  // namespace qel
