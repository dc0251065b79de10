#include "velotrix/udp/qelUDP_Client.h"


#include "velotrix/platform/text.h"
#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

// ---------------------------------------------------------------------------------------
// Reader

TqelUDPReadThread::TqelUDPReadThread(std::weak_ptr<TqelIdUDPClient> client) : FClient(std::move(client)) {
  FReadable.reader = this;
}

TqelUDPReadThread::~TqelUDPReadThread() { StopAndWait(); }

void TqelUDPReadThread::Terminate() noexcept {
  TqelIdThread::Terminate();
  FLoop.Stop();
}

void TqelUDPReadThread::Run() {
  TqelIdThread::Run();
  // Holding the client for the round keeps it alive even if its owner goes meanwhile.
  FCurrent = FClient.lock();
  if (!FCurrent) {
    Terminate();
    return;
  }
  FCurrent->ReadStep(*this);
  FCurrent.reset();
}

void TqelUDPReadThread::Readable::OnIoReady(std::uint32_t) {
  if (reader->FCurrent) reader->FCurrent->ReceiveAll(*reader);
}

void TqelIdUDPClient::ReadStep(TqelUDPReadThread& reader) {
  try {
    if (!reader.Terminated() && FOnThread) FOnThread();
    // The loop watches the current socket while reading, and nothing otherwise: a reader
    // told not to read sleeps until it is woken, it does not spin.
    auto wanted = reader.ReadSocket() ? CurrentSocket() : nullptr;
    if (wanted != reader.FWatched) {
      if (reader.FWatched) reader.FLoop.Remove(reader.FWatched->Fd());
      reader.FWatched = nullptr;
      if (wanted) reader.FLoop.Add(wanted->Fd(), EPOLLIN, reader.FReadable);
      reader.FWatched = std::move(wanted);
    }
    if (reader.Terminated()) return;
    reader.FLoop.RunOnce(-1);
  } catch (...) {
    if (reader.Terminated()) return;
    // Reported, and the next round goes on at once: a receive error is taken off the
    // socket by the receive that reports it, so nothing is gained by pausing.
    if (FOnReadException) FOnReadException(std::current_exception());
  }
}

void TqelIdUDPClient::ReceiveAll(TqelUDPReadThread& reader) {
  const auto socket = reader.FWatched;
  // A bounded number per round, so that queued commands never wait behind a flood.
  for (int i = 0; i < 64 && !reader.Terminated() && reader.ReadSocket(); ++i) {
    TqelLock lock(FCS);
    FReadBuffer.resize(BufferSize());
    SocketAddress from;
    const auto n = socket->TryReceiveFrom(FReadBuffer, from);
    if (!n) return;
    // A zero-length datagram counts as nothing.
    // Handed over in a buffer of its own size, kept from round to round (the lock is held).
    if (*n > 0 && FOnRead) {
      FDatagram.assign(FReadBuffer.begin(), FReadBuffer.begin() + static_cast<long>(*n));
      FOnRead(FDatagram, from);
    }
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
  SafeFreeThread(reader);  // terminating it stops its loop through the wake-up descriptor
}

void TqelIdUDPClient::WakeReader() {
  std::lock_guard lock(FReaderMutex);
  if (FUDPRead) FUDPRead->Wake();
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

void TqelUDPSocketClient::Send(ByteSpan bytes, const SocketAddress* to) {
  auto client = Client();
  if (!client) return;
  if (FProxyRefused) throw EqelUDPError(std::string(kUdpProxyUnsupported));
  DoEnterCS();
  struct Leave {
    TqelUDPSocketClient& s;
    ~Leave() { s.DoLeaveCS(); }
  } leave{*this};
  if (to != nullptr) {
    client->EnsureBound()->SendTo(*to, bytes);
  } else {
    client->SendBytes(bytes);
  }
}

bool TqelUDPSocketClient::WriteDataTo(const SocketAddress& to, ByteSpan aValue, std::string* aError) noexcept {
  try {
    TqelUDPSocket_Indy::TransmitBytes(aValue);  // the log line
    Send(aValue, &to);
    return true;
  } catch (...) {
    if (aError != nullptr) {
      try {
        *aError = ExceptionMessage(std::current_exception());
      } catch (...) {
      }
    }
    ReportException(std::current_exception());
    return false;
  }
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
  FUDPClient->SetOnRead([this](const TqelBytes& b, const SocketAddress& from) { OnClientRead(b, from); });
  FUDPClient->SetOnReadException([this](std::exception_ptr e) { OnClientReadException(e); });
  // The reader runs from this constructor on: it makes no virtual call until there is
  // something to do (a subclass may still be under construction).
  FUDPClient->SetOnThread([this] {
    if (FUDPMode == udpmCommands) OnClientThread();
  });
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
    FUDPSocket->SetClient(FUDPClient);  // the same client for the component's life
  }
  // Handlers read the socket object while this runs on another thread: it is written only
  // where something changed.
  if (FSocketIdentityStale.exchange(false)) FUDPSocket->SetGuid(UdpSocketGuid(FUDPClient->Host(), FUDPClient->Port()));
  FUDPSocket->SetProxyRefused(FProxy.Enabled());
  if (FLogFile.Enabled() && !FLogFile.FileName().empty()) {
    if (!FIdLogFile) FIdLogFile = std::make_shared<TqelIdLogFileClient>();
    FIdLogFile->EnterCS();
    if (FIdLogFile->Filename() != FLogFile.FileName()) FIdLogFile->SetFilename(FLogFile.FileName());
    FIdLogFile->LeaveCS();
    if (!FSocketLogs) FUDPSocket->SetLogFile(FIdLogFile);
    FSocketLogs = true;
  } else if (FSocketLogs) {
    FUDPSocket->SetLogFile(nullptr);
    FSocketLogs = false;
  }
  return FUDPSocket;
}

void TqelUDPCLient_Base::OnClientRead(const TqelBytes& Bytes, const SocketAddress& From) {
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
      ReadDatagram(Bytes, From);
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

void TqelUDPCLient_Base::ReadDatagram(const TqelBytes& aBytes, const SocketAddress& aFrom) {
  auto socket = GetUDPSocket();
  socket->SetMsgRead(ByteSpan(aBytes));  // into the storage of the previous datagram
  socket->SetMsgFrom(aFrom);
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
  {
    std::lock_guard lock(FCommandsMutex);
    if (!FCommands) FCommands = std::make_unique<TqelQueueCommands>();
    FCommands->AddBytes(ABytes);
  }
  FUDPClient->WakeReader();
}

void TqelUDPCLient_Base::AddCommand(TqelUDPCommands aCommand) {
  {
    std::lock_guard lock(FCommandsMutex);
    if (!FCommands) FCommands = std::make_unique<TqelQueueCommands>();
    FCommands->AddCommand(aCommand);
  }
  FUDPClient->WakeReader();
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
