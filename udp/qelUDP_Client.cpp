#include "velotrix/udp/qelUDP_Client.h"

#include <thread>

#include "velotrix/platform/text.h"
#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Reader

TqelUDPReadThread::TqelUDPReadThread(std::weak_ptr<TqelIdUDPClient> client) : FClient(std::move(client)) {}

TqelUDPReadThread::~TqelUDPReadThread() { StopAndWait(); }

void TqelUDPReadThread::Run() {
  TqelIdThread::Run();
  // Holding the client for the step keeps it alive even if its owner goes meanwhile.
  auto client = FClient.lock();
  if (!client) {
    Terminate();
    return;
  }
  client->ReadStep(*this);
}

void TqelIdUDPClient::ReadStep(TqelUDPReadThread& reader) {
  try {
    if (!reader.Terminated() && FOnThread) FOnThread();
    if (!reader.ReadSocket()) {
      std::this_thread::yield();
      return;
    }
    if (reader.Terminated()) return;
    TqelLock lock(FCS);
    FReadBuffer.resize(BufferSize());
    SocketAddress from;
    const auto n = ReceiveBuffer(FReadBuffer, 10, from);
    // A zero-length datagram counts as nothing, like a timeout.
    if (n && *n > 0 && FOnRead) FOnRead(TqelBytes(FReadBuffer.begin(), FReadBuffer.begin() + static_cast<long>(*n)));
  } catch (...) {
    if (reader.Terminated()) return;
    if (FOnReadException) FOnReadException(std::current_exception());
    reader.SleepUnlessTerminated(std::chrono::milliseconds(10));  // a failing socket must not spin
  }
}

TqelIdUDPClient::~TqelIdUDPClient() { StopReader(); }

void TqelIdUDPClient::StartReader() {
  std::lock_guard lock(FReaderMutex);
  if (FUDPRead) return;
  FUDPRead = std::make_unique<TqelUDPReadThread>(weak_from_this());
  FUDPRead->SetReadSocket(true);
  FUDPRead->Start();
}

void TqelIdUDPClient::StopReader() {
  std::unique_ptr<TqelUDPReadThread> reader;
  {
    std::lock_guard lock(FReaderMutex);
    reader = std::move(FUDPRead);
  }
  if (!reader) return;
  reader->Terminate();
  Wake();
  SafeFreeThread(reader);
}

// ---------------------------------------------------------------------------------------
// Socket object

std::shared_ptr<TqelIdUDPClient> TqelUDPSocketClient::Client() const {
  std::lock_guard lock(FClientMutex);
  return FClient.lock();
}

void TqelUDPSocketClient::SetClient(std::weak_ptr<TqelIdUDPClient> v) {
  std::lock_guard lock(FClientMutex);
  FClient = std::move(v);
}

void TqelUDPSocketClient::Assign(TqelUDPSocket* aSource) {
  TqelUDPSocket_Indy::Assign(aSource);
  if (auto* s = dynamic_cast<TqelUDPSocketClient*>(aSource)) {
    std::lock_guard lock(s->FClientMutex);
    SetClient(s->FClient);
    FProxyRefused = s->FProxyRefused.load();
  }
}

std::shared_ptr<TqelUDPSocket> TqelUDPSocketClient::MakeCopy() {
  auto copy = std::make_shared<TqelUDPSocketClient>();
  copy->Assign(this);
  copy->SetTransportProperty(Transport());
  return copy;
}

void TqelUDPSocketClient::Send(ByteSpan bytes) {
  auto client = Client();
  if (!client) return;
  if (FProxyRefused) throw EqelUDPError(std::string(kUdpProxyUnsupported));
  DoEnterCS();
  struct Leave {
    TqelUDPSocketClient& s;
    ~Leave() { s.DoLeaveCS(); }
  } leave{*this};
  client->SendBytes(bytes);
}

void TqelUDPSocketClient::TransmitText(std::string_view aText) {
  TqelUDPSocket_Indy::TransmitText(aText);
  Send(AsBytes(Utf8ToAscii(aText)));
}

void TqelUDPSocketClient::TransmitBytes(ByteSpan aBytes) {
  TqelUDPSocket_Indy::TransmitBytes(aBytes);
  Send(aBytes);
}

// ---------------------------------------------------------------------------------------
// Component

TqelUDPCLient_Base::TqelUDPCLient_Base() : FUDPClient(std::make_shared<TqelIdUDPClient>()) {
  FProxy.SetProxyType(pxySocks5);
  FUDPClient->SetHost("127.0.0.1");
  FUDPClient->SetPort(80);
  FUDPClient->SetOnRead([this](const TqelBytes& b) { OnClientRead(b); });
  FUDPClient->SetOnReadException([this](std::exception_ptr e) { OnClientReadException(e); });
  FUDPClient->SetOnThread([this] { OnClientThread(); });
  // The reader starts at once; its first receive binds the local socket.
  FUDPClient->EnsureBound();
  FUDPClient->StartReader();
}

TqelUDPCLient_Base::~TqelUDPCLient_Base() {
  BeginDestroy();
  {
    std::unique_ptr<TqelUDPRetransmissions> r;
    {
      std::lock_guard lock(FRetransmissionsMutex);
      r = std::move(FRetransmissions);
    }
    r.reset();  // ends the timer thread first
  }
  FHeartBeatTimer.Stop();
  FUDPClient->StopReader();
  FUDPClient.reset();
  DropNotifications();
}

void TqelUDPCLient_Base::StopReading() {
  if (IsDestroying()) return;
  if (FUDPMode == udpmCommands) {
    if (auto* r = FUDPClient->UDPRead()) r->SetReadSocket(false);
    return;
  }
  if (FReadingThread) return;
  FUDPClient->StopReader();
}

std::shared_ptr<TqelUDPSocketClient> TqelUDPCLient_Base::GetUDPSocket() {
  std::lock_guard lock(FSocketMutex);
  if (!FUDPSocket) {
    FUDPSocket = std::make_shared<TqelUDPSocketClient>();
    FUDPSocket->SetTransportProperty(trpUDP);
    FUDPSocket->SetOnException([this](TqelUDPSocket* s, const Exception& e) { OnSocketException(s, e); });
  }
  FUDPSocket->SetClient(FUDPClient);
  FUDPSocket->SetGuid(UdpSocketGuid(FUDPClient->Host(), FUDPClient->Port()));
  FUDPSocket->SetProxyRefused(FProxy.Enabled());
  if (FLogFile.Enabled() && !FLogFile.FileName().empty()) {
    if (!FIdLogFile) FIdLogFile = std::make_shared<TqelIdLogFileClient>();
    FIdLogFile->EnterCS();
    if (FIdLogFile->Filename() != FLogFile.FileName()) FIdLogFile->SetFilename(FLogFile.FileName());
    FIdLogFile->LeaveCS();
    FUDPSocket->SetLogFile(FIdLogFile);
  } else {
    FUDPSocket->SetLogFile(nullptr);
  }
  return FUDPSocket;
}

void TqelUDPCLient_Base::OnClientRead(const TqelBytes& Bytes) {
  if (IsDestroying()) return;
  // A handler may destroy this component (neNoSync, on this thread): after it, only the
  // shared flag is touched.
  const auto alive = AliveFlag();
  std::shared_ptr<TqelUDPSocketClient> socket;
  try {
    if (FProxy.Enabled()) {
      if (!FProxyReported.exchange(true)) throw EqelUDPError(std::string(kUdpProxyUnsupported));
      return;
    }
    socket = GetUDPSocket();
    socket->LogData(Bytes);
    if (socket->Disconnected()) return;
    FReadingThread = true;
    try {
      ReadDatagram(Bytes);
    } catch (...) {
      if (alive->load()) FReadingThread = false;
      throw;
    }
    if (alive->load()) FReadingThread = false;
  } catch (...) {
    if (alive->load()) HandleUDPException(socket ? socket : GetUDPSocket(), std::current_exception());
  }
}

void TqelUDPCLient_Base::OnClientReadException(std::exception_ptr E) {
  if (IsDestroying()) return;
  HandleUDPException(GetUDPSocket(), E);
}

void TqelUDPCLient_Base::OnClientThread() {
  if (FUDPMode == udpmCommands) ProcessCommands();
}

void TqelUDPCLient_Base::ReadDatagram(const TqelBytes& aBytes) {
  auto socket = GetUDPSocket();
  socket->SetMsgRead(aBytes);
  NotifyUDPRead(socket);
}

void TqelUDPCLient_Base::StartHeartBeat() {
  if (FHeartBeat.Enabled())
    FHeartBeatTimer.Start("HeartBeat", NotifyEvents(), FHeartBeat.Interval() * 1000, [](TqelTimer*) {});
}

void TqelUDPCLient_Base::StopHeartBeat() { FHeartBeatTimer.Disable(); }

TqelUDPRetransmissions& TqelUDPCLient_Base::GetRetransmissions() {
  std::lock_guard lock(FRetransmissionsMutex);
  if (!FRetransmissions) {
    FRetransmissions = std::make_unique<TqelUDPRetransmissions>();
    FRetransmissions->SetOnRetry([this](TqelUDPRetransmissions*, const TqelBytes& b) { OnRetransmissionRetry(b); });
    FRetransmissions->SetOnException(
        [this](TqelUDPRetransmissions*, const Exception& e) { OnRetransmissionException(e); });
    FRetransmissions->SetMaxRetries(FRetransmissionOptions.MaxRetries());
    FRetransmissions->SetRTO(FRetransmissionOptions.RTO());
    FRetransmissions->SetEnabled(FRetransmissionOptions.Enabled());
  }
  return *FRetransmissions;
}

void TqelUDPCLient_Base::OnRetransmissionRetry(const TqelBytes& Bytes) { GetUDPSocket()->WriteData(ByteSpan(Bytes)); }

void TqelUDPCLient_Base::OnRetransmissionException(const Exception& E) {
  HandleUDPException(GetUDPSocket(), E.Clone());
}

void TqelUDPCLient_Base::AddBytes(ByteSpan ABytes) {
  std::lock_guard lock(FCommandsMutex);
  if (!FCommands) FCommands = std::make_unique<TqelQueueCommands>();
  FCommands->AddBytes(ABytes);
}

void TqelUDPCLient_Base::AddCommand(TqelUDPCommands aCommand) {
  std::lock_guard lock(FCommandsMutex);
  if (!FCommands) FCommands = std::make_unique<TqelQueueCommands>();
  FCommands->AddCommand(aCommand);
}

void TqelUDPCLient_Base::ProcessCommands() {
  TqelQueueCommands* q;
  {
    std::lock_guard lock(FCommandsMutex);
    q = FCommands.get();
  }
  if (q == nullptr) return;
  for (;;) {
    auto* item = static_cast<TqelQueueCommand*>(q->GetItem(0));
    if (item == nullptr) return;
    if (item->Command() == tcmWriteBytes) {
      try {
        if (FProxy.Enabled()) throw EqelUDPError(std::string(kUdpProxyUnsupported));
        FUDPClient->SendBytes(item->Bytes());
        AfterCommand(item->Command());
      } catch (...) {
        std::shared_ptr<TqelUDPSocketClient> socket;
        {
          std::lock_guard lock(FSocketMutex);
          socket = FUDPSocket;
        }
        HandleUDPException(socket, std::current_exception());
      }
    }
    q->DeleteItem(0);
  }
}

void TqelUDPCLient_Base::OnSocketException(TqelUDPSocket* Sender, const Exception& E) {
  HandleUDPException(SharedSocket(Sender), E.Clone());
}

void TqelUDPCLient_Base::WriteTextData(std::string_view aValue) { GetUDPSocket()->WriteData(aValue); }

void TqelUDPCLient_Base::WriteBytesData(ByteSpan aValue) { GetUDPSocket()->WriteData(aValue); }

}  // namespace qel
