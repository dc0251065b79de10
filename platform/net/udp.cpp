#include "velotrix/platform/net/udp.h"

#include <array>

namespace qel {

// ---------------------------------------------------------------------------------------
// Client

std::string UdpClient::Host() const {
  std::lock_guard lock(FMutex);
  return FHost;
}

void UdpClient::SetHost(std::string value) {
  std::lock_guard lock(FMutex);
  FHost = std::move(value);
}

std::shared_ptr<DatagramSocket> UdpClient::EnsureBound() {
  std::lock_guard lock(FMutex);
  const TIdIPVersion family = FIPVersion.load();
  if (FSocket && FSocket->Family() == family) return FSocket;
  auto socket = std::make_shared<DatagramSocket>();
  socket->Open(family);
  socket->Bind("", 0);
  FSocket = socket;
  return socket;
}

bool UdpClient::Bound() const {
  std::lock_guard lock(FMutex);
  return FSocket != nullptr;
}

std::uint16_t UdpClient::LocalPort() const {
  std::shared_ptr<DatagramSocket> socket;
  {
    std::lock_guard lock(FMutex);
    socket = FSocket;
  }
  return socket ? socket->LocalAddress().Port() : 0;
}

void UdpClient::SendBytes(ByteSpan bytes) {
  const auto socket = EnsureBound();
  const SocketAddress to = ResolveAddress(Host(), Port(), socket->Family());
  socket->SendTo(to, bytes);
}

std::optional<std::size_t> UdpClient::ReceiveBuffer(std::span<std::uint8_t> buffer, int timeoutMs,
                                                    SocketAddress& from) {
  const auto socket = EnsureBound();
  return socket->ReceiveFrom(buffer, timeoutMs, from, &FWake);
}

// ---------------------------------------------------------------------------------------
// Bindings

TIdSocketHandle& TIdSocketHandles::Add() {
  FItems.push_back(std::make_unique<TIdSocketHandle>());
  return *FItems.back();
}

void TIdSocketHandles::Assign(const TIdSocketHandles& source) {
  if (&source == this) return;
  FItems.clear();
  for (const auto& b : source.FItems) {
    auto& n = Add();
    n.IP = b->IP;
    n.Port = b->Port;
    n.IPVersion = b->IPVersion;
  }
  FDefaultPort = source.FDefaultPort;
}

// ---------------------------------------------------------------------------------------
// Server

class UdpServer::Listener : public LoopThread {
 public:
  Listener(UdpServer& server, TIdSocketHandle& binding) : FServer(server), FBinding(binding) {}
  ~Listener() override { StopAndWait(); }
  void Wake() noexcept {
    Terminate();
    FWake.Signal();
  }

 protected:
  void Run() override {
    SocketAddress from;
    try {
      auto n = FBinding.Socket().ReceiveFrom(FBuffer, 1000, from, &FWake);
      if (!n || Terminated()) return;
      FBinding.PeerIP = from.IP();
      FBinding.PeerPort = from.Port();
      FBinding.PeerIPVersion = from.Family();
      FServer.Deliver(FBinding, ByteSpan(FBuffer.data(), *n));
    } catch (const ESocketError& e) {
      if (Terminated()) return;
      FServer.Fail(FBinding, e.Message(), e.ClassName());
      SleepUnlessTerminated(std::chrono::milliseconds(10));  // a broken socket must not spin
    }
  }

 private:
  UdpServer& FServer;
  TIdSocketHandle& FBinding;
  WakeEvent FWake;
  std::array<std::uint8_t, kUdpBufferSize> FBuffer{};
};

UdpServer::UdpServer() = default;

UdpServer::~UdpServer() { Deactivate(); }

void UdpServer::SetOnRead(ReadEvent handler) {
  auto p = handler ? std::make_shared<const ReadEvent>(std::move(handler)) : nullptr;
  std::lock_guard lock(FHandlerMutex);
  FOnRead = std::move(p);
}

void UdpServer::SetOnException(ExceptionEvent handler) {
  auto p = handler ? std::make_shared<const ExceptionEvent>(std::move(handler)) : nullptr;
  std::lock_guard lock(FHandlerMutex);
  FOnException = std::move(p);
}

void UdpServer::Deliver(TIdSocketHandle& binding, ByteSpan data) {
  std::shared_ptr<const ReadEvent> h;
  {
    std::lock_guard lock(FHandlerMutex);
    h = FOnRead;
  }
  if (h) (*h)(binding, data);
}

void UdpServer::Fail(TIdSocketHandle& binding, const std::string& message, const std::string& cls) {
  std::shared_ptr<const ExceptionEvent> h;
  {
    std::lock_guard lock(FHandlerMutex);
    h = FOnException;
  }
  if (h) (*h)(binding, message, cls);
}

bool UdpServer::Active() const {
  std::shared_lock lock(FStateMutex);
  return FActive;
}

void UdpServer::Activate() {
  std::lock_guard activation(FActivationMutex);
  if (Active()) return;
  if (FBindings.Count() == 0) {
    auto& first = FBindings.Add();
    first.IPVersion = FIPVersion.load();
    first.Port = FBindings.DefaultPort();
    const TIdIPVersion other = first.IPVersion == Id_IPv4 ? Id_IPv6 : Id_IPv4;
    if (other == Id_IPv4 || IPv6Available()) {
      auto& second = FBindings.Add();
      second.IPVersion = other;
      second.Port = FBindings.DefaultPort();
    }
  }
  {
    std::unique_lock lock(FStateMutex);
    try {
      for (std::size_t i = 0; i < FBindings.Count(); ++i) {
        auto& b = FBindings.Items(i);
        b.Socket().Open(b.IPVersion);
        b.Socket().Bind(b.IP, b.Port);
        b.Port = b.Socket().LocalAddress().Port();  // the port actually bound
      }
    } catch (...) {
      for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings.Items(i).Socket().Close();
      throw;
    }
    FActive = true;
  }
  for (std::size_t i = 0; i < FBindings.Count(); ++i) {
    FListeners.push_back(std::make_unique<Listener>(*this, FBindings.Items(i)));
    FListeners.back()->Start();
  }
}

void UdpServer::Deactivate() {
  std::lock_guard activation(FActivationMutex);
  std::vector<std::unique_ptr<Listener>> listeners = std::move(FListeners);
  FListeners.clear();
  for (auto& l : listeners) l->Wake();
  for (auto& l : listeners) {
    if (l->IsCurrentThread()) {
      // Stopped from inside its own read handler: it ends after the handler returns and
      // frees itself then.
      LoopThread::FreeOnTerminate(std::unique_ptr<LoopThread>(l.release()));
    } else {
      l.reset();  // waits for it to end
    }
  }
  std::unique_lock lock(FStateMutex);
  for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings.Items(i).Socket().Close();
  FActive = false;
}

void UdpServer::SendBuffer(const std::string& host, std::uint16_t port, TIdIPVersion family, ByteSpan bytes) {
  const SocketAddress to = ResolveAddress(host, port, family);
  std::shared_lock lock(FStateMutex);
  if (!FActive) throw ESocketError("Cannot send: the server is not active");
  for (std::size_t i = 0; i < FBindings.Count(); ++i) {
    auto& b = FBindings.Items(i);
    if (b.Socket().IsOpen() && b.Socket().Family() == to.Family()) {
      b.Socket().SendTo(to, bytes);
      return;
    }
  }
  throw ESocketError("Cannot send to " + host + ": no binding of that address family");
}

}  // namespace qel
