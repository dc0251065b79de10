#include "velotrix/udp/qelUDP_Classes.h"

#include "velotrix/net/udp.h"
#include "velotrix/platform/spares.h"

#include "velotrix/platform/text.h"

namespace qel {

std::string UdpSocketGuid(const std::string& host, int port) {
  return Base64Encode(AsBytes(host + ":" + std::to_string(port)));
}

std::shared_ptr<TqelUDPSocket> SharedSocket(TqelUDPSocket* socket) {
  if (socket == nullptr) return nullptr;
  if (auto p = socket->weak_from_this().lock()) return std::static_pointer_cast<TqelUDPSocket>(p);
  return socket->MakeCopy();
}

// ---------------------------------------------------------------------------------------
// Socket objects

// Text set directly replaces the binary form of that side.
void TqelUDPSocket_Base::SetIP(std::string v) {
  std::lock_guard lock(FCacheMutex);
  FPeerAddress = SocketAddress();
  FIP = std::move(v);
}
void TqelUDPSocket_Base::SetLocalIP(std::string v) {
  std::lock_guard lock(FCacheMutex);
  FLocalAddress = SocketAddress();
  FLocalIP = std::move(v);
}
void TqelUDPSocket_Base::SetPort(int v) {
  std::lock_guard lock(FCacheMutex);
  FPort = v;
}
void TqelUDPSocket_Base::SetLocalPort(int v) {
  std::lock_guard lock(FCacheMutex);
  FLocalPort = v;
}
void TqelUDPSocket_Base::SetIPVersion(TwsIPVersion v) {
  std::lock_guard lock(FCacheMutex);
  FIPVersion = v;
}
void TqelUDPSocket_Base::SetAddresses(std::string ip, int port, std::string localIP, int localPort,
                                      TwsIPVersion version) {
  std::lock_guard lock(FCacheMutex);
  FPeerAddress = SocketAddress();
  FLocalAddress = SocketAddress();
  FIP = std::move(ip);
  FPort = port;
  FLocalIP = std::move(localIP);
  FLocalPort = localPort;
  FIPVersion = version;
}
void TqelUDPSocket_Base::SetSocketAddresses(const SocketAddress& peer, const SocketAddress& local) {
  std::lock_guard lock(FCacheMutex);
  FPeerAddress = peer;
  FLocalAddress = local;
  FPeerTextMade = false;
  FLocalTextMade = false;
  FPort = peer.Port();
  FLocalPort = local.Port();
  // The family is the address's own.
  FIPVersion = (peer.Empty() ? local : peer).Family();
}
std::pair<std::string, int> TqelUDPSocket_Base::PeerAddress() const { return {GetIP(), GetPort()}; }
std::string TqelUDPSocket_Base::GetIP() const {
  std::lock_guard lock(FCacheMutex);
  if (FPeerAddress.Empty()) return FIP;
  if (!FPeerTextMade) {
    FPeerText = FPeerAddress.IP();
    FPeerTextMade = true;
  }
  return FPeerText;
}
std::string TqelUDPSocket_Base::GetLocalIP() const {
  std::lock_guard lock(FCacheMutex);
  if (FLocalAddress.Empty()) return FLocalIP;
  if (!FLocalTextMade) {
    FLocalText = FLocalAddress.IP();
    FLocalTextMade = true;
  }
  return FLocalText;
}
int TqelUDPSocket_Base::GetPort() const {
  std::lock_guard lock(FCacheMutex);
  return FPort;
}
int TqelUDPSocket_Base::GetLocalPort() const {
  std::lock_guard lock(FCacheMutex);
  return FLocalPort;
}
TwsIPVersion TqelUDPSocket_Base::GetIPVersion() const {
  std::lock_guard lock(FCacheMutex);
  return FIPVersion;
}

std::shared_ptr<TqelIdLogFileBase> TqelUDPSocket_Base::LogFile() const {
  if (!FHasLogFile.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(FLogMutex);
  return FLogFile;
}
void TqelUDPSocket_Base::SetLogFile(std::shared_ptr<TqelIdLogFileBase> v) {
  std::lock_guard lock(FLogMutex);
  FHasLogFile.store(v != nullptr, std::memory_order_release);
  FLogFile = std::move(v);
}

void TqelUDPSocket_Base::ReportException(std::exception_ptr e) noexcept {
  try {
    auto handler = FOnException.Get();
    if (!handler) return;
    const auto ours = CloneException(e);
    try {
      std::rethrow_exception(ours);
    } catch (const Exception& ex) {
      (*handler)(static_cast<TqelUDPSocket*>(this), ex);
    }
  } catch (...) {
    // The exception handler's own failure has nowhere left to go.
  }
}

void TqelUDPSocket_Base::LogData(ByteSpan aBuffer) noexcept {
  try {
    LogReceivedBytes(aBuffer);
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TqelUDPSocket_Base::WriteData(std::string_view aValue) noexcept {
  try {
    TransmitText(aValue);
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TqelUDPSocket_Base::WriteData(ByteSpan aValue) noexcept {
  try {
    TransmitBytes(aValue);
  } catch (...) {
    ReportException(std::current_exception());
  }
}

namespace {

// One entry: open, write, close, all under the writer's lock.
template <typename Write>
void LogEntry(const std::shared_ptr<TqelIdLogFileBase>& log, Write&& write) {
  if (!log) return;
  log->EnterCS();
  struct Leave {
    TqelIdLogFileBase& l;
    ~Leave() {
      try {
        l.SetActive(false);
      } catch (...) {
      }
      l.LeaveCS();
    }
  } leave{*log};
  log->SetActive(true);
  write(*log);
}

}  // namespace

void TqelUDPSocket_Base::LogSend(std::string_view aText) {
  LogEntry(LogFile(), [&](TqelIdLogFileBase& l) { l.LogSendString(aText); });
}

void TqelUDPSocket_Base::LogReceive(std::string_view aText) {
  LogEntry(LogFile(), [&](TqelIdLogFileBase& l) { l.LogRecvString(aText); });
}

void TqelUDPSocket_Base::LogReceivedBytes(ByteSpan aBytes) {
  if (!aBytes.empty() && LogFile()) LogReceive(BytesToAscii(aBytes));
}

void TqelUDPSocket_Base::TransmitText(std::string_view aText) {
  if (LogFile()) LogSend(aText);
}

void TqelUDPSocket_Base::TransmitBytes(ByteSpan aBytes) {
  if (LogFile()) LogSend(BytesToAscii(aBytes));
}

void TqelUDPSocket::Assign(TqelUDPSocket* aSource) {
  if (aSource == nullptr) return;
  if (!aSource->PeerSocketAddress().Empty()) {
    SetSocketAddresses(aSource->PeerSocketAddress(), aSource->LocalSocketAddress());
  } else {
    SetAddresses(aSource->IP(), aSource->Port(), aSource->LocalIP(), aSource->LocalPort(), aSource->IPVersion());
  }
  SetMsgFrom(aSource->MsgFrom());
  AssignGuid(aSource);
  SetLogFile(aSource->LogFile());
  SetOnExceptionShared(aSource->OnExceptionHandler().Get());
}

void TqelUDPSocket::AssignGuid(TqelUDPSocket* aSource) { SetGuid(aSource->Guid()); }

std::shared_ptr<TqelUDPSocket> TqelUDPSocket::MakeCopy() {
  auto copy = std::make_shared<TqelUDPSocket>();
  copy->Assign(this);
  return copy;
}

void TqelUDPSocket_Indy::FireBeforeDisconnect() {
  if (auto h = FOnBeforeDisconnect.Get()) (*h)(this);
}

void TqelUDPSocket_Indy::DisconnectPeer() { FireBeforeDisconnect(); }

// ---------------------------------------------------------------------------------------
// Component

namespace {

// The queued copy: a socket copy, the bytes already copied, a fresh exception object.
void QueueCopy(TqelUDPNotifyObject& n) {
  n.Connection = n.Connection->MakeCopy();
  n.RawException = CloneException(n.RawException);
}

// Buffers of queued datagrams: a record's buffer serves a later one once its handler has
// returned, so a steady flow of queued datagrams allocates none.
SpareList<TqelBytes, 256>& SpareBytes() {
  static auto* spares = new SpareList<TqelBytes, 256>;  // never destroyed: records may outlive statics
  return *spares;
}

// A read record: delivered at once it reads the datagram from the socket object itself;
// queued, it takes its own copy first.
void QueueReadCopy(TqelUDPNotifyObject& n) {
  const TqelBytes& read = n.Connection->MsgRead();
  n.Bytes = SpareBytes().Take();
  n.Bytes.assign(read.begin(), read.end());
  QueueCopy(n);
}

// Answers given by the handlers of one run of queued events leave together when the run
// ends (a server's socket objects send through UdpServer::SendFrom).
constexpr TqelUDPObjectList::RunSteps kBatchAnswers{&UdpSendBatch::Begin, &UdpSendBatch::End};

}  // namespace

TqelUDPComponent::TqelUDPComponent()
    : FNotifyUDPConnect(
          *this, [this] { return NotifyEvents(); }, [this](TqelUDPNotifyObject& n) { FireUDPConnect(n.Connection.get()); },
          {}, QueueCopy, kBatchAnswers),
      FNotifyUDPDisconnect(
          *this, [this] { return NotifyEvents(); },
          [this](TqelUDPNotifyObject& n) { FireUDPDisconnect(n.Connection.get()); },
          [this](TqelUDPNotifyObject& n) { DoFreeConnection(n.Connection); }, QueueCopy, kBatchAnswers),
      FNotifyUDPRead(
          *this, [this] { return NotifyEvents(); },
          [this](TqelUDPNotifyObject& n) {
            FireUDPRead(n.Connection.get(), n.Bytes.empty() ? n.Connection->MsgRead() : n.Bytes);
            // The handler has returned (this component may be gone): the queued copy's
            // buffer is nobody's now. Datagram-sized buffers only, so spares stay small.
            if (n.Bytes.capacity() != 0 && n.Bytes.capacity() <= kUdpBufferSize) SpareBytes().Give(std::move(n.Bytes));
          },
          {}, QueueReadCopy, kBatchAnswers),
      FNotifyUDPException(
          *this, [this] { return NotifyEvents(); },
          [this](TqelUDPNotifyObject& n) { FireUDPException(n.Connection.get(), n.RawException); }, {}, QueueCopy,
          kBatchAnswers) {}

TqelUDPComponent::~TqelUDPComponent() {
  BeginDestroy();
  DropNotifications();
}

void TqelUDPComponent::DropNotifications() noexcept {
  FNotifyUDPConnect.Drop();
  FNotifyUDPDisconnect.Drop();
  FNotifyUDPRead.Drop();
  FNotifyUDPException.Drop();
}

void TqelUDPComponent::NotifyUDPConnect(const std::shared_ptr<TqelUDPSocket>& aSocket) {
  FNotifyUDPConnect.Notify({aSocket, {}, nullptr});
}

void TqelUDPComponent::NotifyUDPDisconnect(const std::shared_ptr<TqelUDPSocket>& aSocket) {
  FNotifyUDPDisconnect.Notify({aSocket, {}, nullptr});
}

void TqelUDPComponent::NotifyUDPRead(const std::shared_ptr<TqelUDPSocket>& aSocket) {
  if (!aSocket) return;
  FNotifyUDPRead.Notify({aSocket, {}, nullptr});
}

void TqelUDPComponent::NotifyUDPException(const std::shared_ptr<TqelUDPSocket>& aSocket) {
  if (!aSocket) return;
  FNotifyUDPException.Notify({aSocket, {}, aSocket->RawException()});
}

void TqelUDPComponent::HandleUDPException(const std::shared_ptr<TqelUDPSocket>& aSocket, std::exception_ptr E) noexcept {
  std::shared_ptr<std::atomic<bool>> alive;
  try {
    alive = AliveFlag();
    if (!FOnUDPException) return;
    E = CloneException(E);
    if (aSocket) {
      aSocket->SetRawException(E);
      // The record carries E itself: another thread may set the socket's field meanwhile.
      FNotifyUDPException.Notify({aSocket, {}, E});
    } else {
      FireUDPException(nullptr, E);
    }
  } catch (...) {
    // Never raises: an error while reporting an error is dropped, and counted unless the
    // handler freed the component first.
    if (alive && alive->load()) FExceptionsDropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void TqelUDPComponent::FireUDPConnect(TqelUDPSocket* aSocket) {
  if (auto h = FOnUDPConnect.Get()) (*h)(this, aSocket);
}

void TqelUDPComponent::FireUDPDisconnect(TqelUDPSocket* aSocket) {
  if (auto h = FOnUDPDisconnect.Get()) (*h)(this, aSocket);
}

void TqelUDPComponent::FireUDPRead(TqelUDPSocket* aSocket, const TqelBytes& aBytes) {
  if (auto h = FOnUDPRead.Get()) (*h)(this, aSocket, aBytes);
}

void TqelUDPComponent::FireUDPException(TqelUDPSocket* aSocket, const std::exception_ptr& E) {
  auto h = FOnUDPException.Get();
  if (!h || !E) return;
  try {
    std::rethrow_exception(E);
  } catch (const Exception& ex) {
    (*h)(this, aSocket, ex);
  }
}

}  // namespace qel
