#include "velotrix/tcp/qelTCP_Classes.h"

#include <algorithm>

namespace qel {

// ---------------------------------------------------------------------------------------
// Connections

std::string TqelTCPConnection_Base::MsgException() const {
  std::lock_guard lock(FExceptionTextMutex);
  return FMsgException;
}
void TqelTCPConnection_Base::SetMsgException(std::string v) {
  std::lock_guard lock(FExceptionTextMutex);
  FMsgException = std::move(v);
}

std::shared_ptr<TcpClientSocket> TqelTCPConnection_Indy::Socket() const {
  std::lock_guard lock(FSocketMutex);
  return FTCPConnection;
}
void TqelTCPConnection_Indy::BindSocket(std::shared_ptr<TcpClientSocket> s) {
  std::lock_guard lock(FSocketMutex);
  FTCPConnection = std::move(s);
}
bool TqelTCPConnection_Indy::HasConnection() const { return Socket() != nullptr; }

void TqelTCPConnection_Indy::DoBeforeDisconnect() {
  if (auto h = FOnBeforeDisconnect.Get()) (*h)(this);
}

void TqelTCPConnection_Indy::ClearInputBuffer() {
  if (auto s = Socket()) s->ClearInput();
}

void TqelTCPConnection_Indy::DisconnectPeer() {
  DoBeforeDisconnect();
  if (auto s = Socket()) {
    SetDisconnected(true);
    s->ClearPendingOutput();
    s->ClearInput();
    s->Disconnect();
  }
}

void TqelTCPConnection_Indy::WriteBytes(ByteSpan aBytes) {
  auto s = Socket();
  if (!s) throw EIdClosedSocket("Socket is closed");
  s->Write(aBytes);
  AddSendBytes(static_cast<std::int64_t>(aBytes.size()));
}

void TqelTCPConnection_Indy::WriteLine(std::string_view aText) {
  std::string line(aText);
  line += "\r\n";
  WriteBytes(AsBytes(line));
}

void TqelTCPConnection_Indy::ReadBytes(TqelBytes& out, std::size_t count) {
  if (auto s = Socket()) s->ReadBytes(out, count);
}

std::size_t TqelTCPConnection_Indy::InputBufferSize() const {
  auto s = Socket();
  return s ? s->InputBufferSize() : 0;
}

bool TqelTCPConnection_Indy::GetActive() const {
  try {
    auto s = Socket();
    return s && s->Connected();
  } catch (...) {
    return false;
  }
}

// Cached: once read, a value survives the socket layer's connection.
std::string TqelTCPConnection_Indy::GetIP() const {
  std::lock_guard lock(FCacheMutex);
  if (FIP.empty())
    if (auto s = Socket()) const_cast<std::string&>(FIP) = s->PeerIP();
  return FIP;
}
std::string TqelTCPConnection_Indy::GetLocalIP() const {
  std::lock_guard lock(FCacheMutex);
  if (FLocalIP.empty())
    if (auto s = Socket()) const_cast<std::string&>(FLocalIP) = s->LocalIP();
  return FLocalIP;
}
int TqelTCPConnection_Indy::GetPort() const {
  std::lock_guard lock(FCacheMutex);
  if (FPort == 0)
    if (auto s = Socket()) const_cast<int&>(FPort) = s->PeerPort();
  return FPort;
}
int TqelTCPConnection_Indy::GetLocalPort() const {
  std::lock_guard lock(FCacheMutex);
  if (FLocalPort == 0)
    if (auto s = Socket()) const_cast<int&>(FLocalPort) = s->LocalPort();
  return FLocalPort;
}
TwsIPVersion TqelTCPConnection_Indy::GetIPVersion() const {
  auto s = Socket();
  return s ? s->IPVersion() : ipV4;
}

void TqelTCPConnectionClient::SetTCPConnection(std::shared_ptr<TcpClientSocket> aConnection) {
  const bool bound = aConnection != nullptr;
  BindSocket(std::move(aConnection));
  if (bound) {
    (void)IP();
    (void)Port();
    (void)LocalIP();
    (void)LocalPort();
  }
}

void TqelTCPConnectionClient::ReadAll() {
  auto usable = [this] { return HasConnection() && InputBufferSize() > 0 && !Disconnected() && !MustDisconnect(); };
  while (usable()) {
    ReadData();
    if (usable()) {
      if (auto s = Socket()) s->CheckForDataOnSource(0);  // what has come meanwhile, without waiting
    }
  }
}

namespace {
// Each reading thread trades its buffer with the socket's: two buffers take turns, and
// neither is allocated again once both have grown to the reads' size. A read made while
// the thread's buffer is handed out (from within a handler) uses a buffer of its own.
thread_local ReceiveBuffer tReceived;
thread_local bool tReceivedOut = false;
}  // namespace

void TqelTCPConnectionClient::ReadData() {
  if (TCPEndOfFrameScanBuffer() == eofScanNone) {
    if (auto h = FOnBytes.Get()) {
      auto s = Socket();
      if (!s) return;
      ReceiveBuffer own;
      ReceiveBuffer& received = tReceivedOut ? own : tReceived;
      struct Out {
        bool& out;
        bool was;
        explicit Out(bool& o) : out(o), was(o) { out = true; }
        ~Out() { out = was; }
      } out(tReceivedOut);
      s->TakeInput(received);  // the socket goes on receiving into the storage this one had
      AddRecBytes(static_cast<std::int64_t>(received.Size()));
      if (!received.Empty()) (*h)(this, received.View());
      received.Clear();
      return;
    }
  }
  TqelBytes chunk;
  ReadBytes(chunk, InputBufferSize());
  AddRecBytes(static_cast<std::int64_t>(chunk.size()));
  const TqelBytes& marker = TCPEndOfFrame();
  switch (TCPEndOfFrameScanBuffer()) {
    case eofScanNone:
      DoBinary(chunk);
      return;
    case eofScanLatestBytes:
      if (!marker.empty() && chunk.size() >= marker.size() &&
          std::equal(marker.begin(), marker.end(), chunk.end() - static_cast<std::ptrdiff_t>(marker.size())))
        DoBinary(chunk);
      return;  // otherwise the chunk is discarded
    case eofScanAllBytes: {
      if (marker.empty()) return;
      // Bytes after the last marker wait for the next chunk; each byte is tried once as the
      // start of a marker (only the last few, where a whole marker did not fit yet, are
      // tried again), and what waits is bounded by the longest frame the framing allows.
      FScanCarry.insert(FScanCarry.end(), chunk.begin(), chunk.end());
      std::size_t start = 0;
      std::size_t from = std::min(FScanFrom, FScanCarry.size());
      for (;;) {
        const auto it = std::search(FScanCarry.begin() + static_cast<std::ptrdiff_t>(from), FScanCarry.end(),
                                    marker.begin(), marker.end());
        if (it == FScanCarry.end()) break;
        const auto endPos = static_cast<std::size_t>(it - FScanCarry.begin()) + marker.size();
        DoBinary(TqelBytes(FScanCarry.begin() + static_cast<std::ptrdiff_t>(start),
                           FScanCarry.begin() + static_cast<std::ptrdiff_t>(endPos)));
        start = from = endPos;
      }
      FScanCarry.erase(FScanCarry.begin(), FScanCarry.begin() + static_cast<std::ptrdiff_t>(start));
      if (FScanCarry.size() > kTcpMaxFrameSize) FScanCarry.clear();  // no frame is this long: dropped
      FScanFrom = FScanCarry.size() >= marker.size() ? FScanCarry.size() - marker.size() + 1 : 0;
      return;
    }
  }
}

void TqelTCPConnectionClient::DoBinary(const TqelBytes& Stream) {
  if (auto h = FOnBinary.Get()) (*h)(this, Stream);
}

// ---------------------------------------------------------------------------------------
// Component

namespace {
void CloneRecordException(TqelTCPNotifyObject& n) { n.RawException = CloneException(n.RawException); }
}  // namespace

TqelTCPComponent::TqelTCPComponent()
    : FNotifyConnect(*this, [this] { return NotifyEvents(); },
                     [this](TqelTCPNotifyObject& n) { FireConnect(n.Connection.get()); }),
      FNotifyDisconnect(
          *this, [this] { return NotifyEvents(); }, [this](TqelTCPNotifyObject& n) { FireDisconnect(n.Connection.get()); },
          [this](TqelTCPNotifyObject& n) { DoFreeConnection(n.Connection); }),
      FNotifyMessage(*this, [this] { return NotifyEvents(); },
                     [this](TqelTCPNotifyObject& n) { FireMessage(n.Connection.get(), n.Text); }),
      FNotifyBinary(*this, [this] { return NotifyEvents(); },
                    [this](TqelTCPNotifyObject& n) { FireBinary(n.Connection.get(), n.Stream); }),
      FNotifyException(
          *this, [this] { return NotifyEvents(); },
          [this](TqelTCPNotifyObject& n) { FireException(n.Connection.get(), n.Text, n.RawException); }, {},
          CloneRecordException) {}

TqelTCPComponent::~TqelTCPComponent() {
  BeginDestroy();
  DropNotifications();
}

void TqelTCPComponent::DropNotifications() noexcept {
  FNotifyConnect.Drop();
  FNotifyDisconnect.Drop();
  FNotifyMessage.Drop();
  FNotifyBinary.Drop();
  FNotifyException.Drop();
}

void TqelTCPComponent::NotifyConnect(const std::shared_ptr<TqelTCPConnection>& c) { FNotifyConnect.Notify({c, {}, {}, nullptr}); }
void TqelTCPComponent::NotifyDisconnect(const std::shared_ptr<TqelTCPConnection>& c) {
  FNotifyDisconnect.Notify({c, {}, {}, nullptr});
}
void TqelTCPComponent::NotifyMessage(const std::shared_ptr<TqelTCPConnection>& c) {
  if (c) FNotifyMessage.Notify({c, c->MsgReceived(), {}, nullptr});
}
void TqelTCPComponent::NotifyBinary(const std::shared_ptr<TqelTCPConnection>& c) {
  if (c) FNotifyBinary.Notify({c, {}, c->MsgBinaryReceived(), nullptr});
}
void TqelTCPComponent::NotifyException(const std::shared_ptr<TqelTCPConnection>& c) {
  if (c) FNotifyException.Notify({c, c->MsgException(), {}, c->RawException()});
}

void TqelTCPComponent::HandleException(const std::shared_ptr<TqelTCPConnection>& Connection, const std::string& Text,
                                       std::exception_ptr E) noexcept {
  try {
    if (FOnException) {
      if (Connection) {
        Connection->SetMsgException(Text);
        Connection->SetRawException(CloneException(E));
        FNotifyException.Notify({Connection, Text, {}, CloneException(E)});
        Connection->AfterException();
      } else {
        FireException(nullptr, Text, CloneException(E));
      }
    } else if (Connection) {
      Connection->AfterException();
    }
  } catch (...) {
  }
}

void TqelTCPComponent::FireConnect(TqelTCPConnection* c) {
  if (auto h = FOnConnect.Get()) (*h)(c);
}
void TqelTCPComponent::FireDisconnect(TqelTCPConnection* c) {
  if (auto h = FOnDisconnect.Get()) (*h)(c);
}

void TqelTCPComponent::FireMessage(TqelTCPConnection* c, const std::string& Text) {
  auto h = FOnMessage.Get();
  if (!h) return;
  if (FQueueMessages) {
    TqelLock lock(FQueueMessageLock);
    FQueueMessage.push_back({c ? std::static_pointer_cast<TqelTCPConnection>(c->shared_from_this()) : nullptr, Text, {}});
    return;
  }
  (*h)(c, Text);
}

void TqelTCPComponent::FireBinary(TqelTCPConnection* c, const TqelBytes& Data) {
  auto h = FOnBinary.Get();
  if (!h) return;
  if (FQueueMessages) {
    TqelLock lock(FQueueBinaryLock);
    FQueueBinary.push_back({c ? std::static_pointer_cast<TqelTCPConnection>(c->shared_from_this()) : nullptr, {}, Data});
    return;
  }
  (*h)(c, Data);
}

void TqelTCPComponent::FireException(TqelTCPConnection* c, const std::string& Text, const std::exception_ptr& E) {
  auto h = FOnException.Get();
  if (!h) return;
  std::exception_ptr e = E ? E : std::make_exception_ptr(Exception(Text));
  try {
    std::rethrow_exception(e);
  } catch (Exception& ex) {
    if (ex.Message().empty()) ex.SetMessage(Text);
    (*h)(c, ex);
  }
}

void TqelTCPComponent::SetQueueMessages(bool Value) {
  if (FQueueProcessing) return;  // switching inside a flush has no effect
  FQueueMessages = Value;
  if (!Value) FlushQueuedMessages();
}

void TqelTCPComponent::FlushQueuedMessages() {
  FQueueProcessing = true;
  struct Reset {
    std::atomic<bool>& f;
    ~Reset() { f = false; }
  } reset{FQueueProcessing};
  // Taken out under each list's lock and delivered without it: no lock is held while a
  // handler runs.
  std::vector<Held> held;
  {
    TqelLock lock(FQueueMessageLock);
    held = std::move(FQueueMessage);
    FQueueMessage.clear();
  }
  for (auto& m : held) FireMessage(m.connection.get(), m.text);
  {
    TqelLock lock(FQueueBinaryLock);
    held = std::move(FQueueBinary);
    FQueueBinary.clear();
  }
  for (auto& m : held) FireBinary(m.connection.get(), m.data);
}

void TqelTCPComponent::ClearQueuedMessages() {
  {
    TqelLock lock(FQueueMessageLock);
    FQueueMessage.clear();
  }
  TqelLock lock(FQueueBinaryLock);
  FQueueBinary.clear();
}

}  // namespace qel
