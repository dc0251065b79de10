#include "velotrix/net/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "velotrix/platform/app/main_thread.h"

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
  std::shared_ptr<DatagramSocket> socket;
  {
    std::lock_guard lock(FMutex);
    const TIdIPVersion family = FIPVersion.load();
    if (FSocket && FSocket->Family() == family) return FSocket;
    socket = std::make_shared<DatagramSocket>();
    socket->Open(family);
    socket->Bind("", 0);
    FSocket = socket;
  }
  SocketChanged();
  return socket;
}

std::shared_ptr<DatagramSocket> UdpClient::CurrentSocket() const {
  std::lock_guard lock(FMutex);
  return FSocket;
}

bool UdpClient::Bound() const {
  std::lock_guard lock(FMutex);
  return FSocket != nullptr;
}

std::uint16_t UdpClient::LocalPort() const {
  const auto socket = CurrentSocket();
  return socket ? socket->LocalAddress().Port() : 0;
}

void UdpClient::SendBytes(ByteSpan bytes) {
  const auto socket = EnsureBound();
  const SocketAddress to = ResolveAddress(Host(), Port(), socket->Family());
  socket->SendTo(to, bytes);
}

// ---------------------------------------------------------------------------------------
// Bindings

DatagramSocket& TIdSocketHandle::Socket(std::size_t worker) {
  if (FSockets.empty()) FSockets.push_back(std::make_unique<DatagramSocket>());
  return *FSockets.at(worker);
}

void TIdSocketHandles::Assign(const TIdSocketHandles& source) {
  if (&source == this) return;
  FItems.clear();
  for (const auto& b : source.FItems) {
    auto& n = Add();
    n.AssignAddress(*b);
    n.TCP = b->TCP;
  }
  FDefaultPort = source.FDefaultPort;
}

// ---------------------------------------------------------------------------------------
// Server

namespace {

// Room for one IPv4 or IPv6 packet-information message.
constexpr std::size_t kControlSize = 64;

bool Ipv4Unicast(const in_addr& a) noexcept {
  const std::uint8_t first = reinterpret_cast<const std::uint8_t*>(&a)[0];
  return first < 224 && a.s_addr != INADDR_BROADCAST;
}

// The address a datagram was sent to, from its packet information; false when it has none.
bool LocalFromControl(msghdr& h, std::uint16_t port, SocketAddress& local, int& ifindex) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // A datagram sent to a broadcast or multicast address is answered from the
      // interface's own address.
      const in_addr& a = Ipv4Unicast(info.ipi_addr) ? info.ipi_addr : info.ipi_spec_dst;
      local = SocketAddress::FromBytes(ByteSpan(reinterpret_cast<const std::uint8_t*>(&a), 4), port);
      ifindex = info.ipi_ifindex;
      return true;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      local = SocketAddress::FromBytes(ByteSpan(reinterpret_cast<const std::uint8_t*>(&info.ipi6_addr), 16), port);
      ifindex = static_cast<int>(info.ipi6_ifindex);
      return true;
    }
  }
  return false;
}

// Writes the packet information that makes a reply leave from local; returns its length
// (0: none needed).
std::size_t ControlForSource(char* control, const SocketAddress& local, int ifindex) {
  if (local.Empty() || local.IsAny()) return 0;
  std::memset(control, 0, kControlSize);
  auto* c = reinterpret_cast<cmsghdr*>(control);
  if (local.Family() == Id_IPv6) {
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, local.AddressBytes().data(), 16);
    info.ipi6_ifindex = static_cast<unsigned>(ifindex);  // scoped (link-local) sources need it
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  in_pktinfo info{};
  std::memcpy(&info.ipi_spec_dst, local.AddressBytes().data(), 4);  // routing picks the interface
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

std::string SendErrorText(const SocketAddress& to, int err) {
  return std::string("Cannot send to ") + to.IP() + ":" + std::to_string(to.Port()) + ": " + std::strerror(err);
}

struct alignas(cmsghdr) Control {
  char bytes[kControlSize];
};

// A datagram waiting in a batch (a worker's replies, or a thread's UdpSendBatch).
struct QueuedDatagram {
  std::size_t binding = 0;
  SocketAddress to;
  Control control;
  std::size_t controlLength = 0;
  TqelBytes data;  // its capacity is kept from batch to batch

  void Set(std::size_t aBinding, const SocketAddress& aTo, bool wildcard, const SocketAddress& local,
           int interfaceIndex, ByteSpan bytes) {
    binding = aBinding;
    to = aTo;
    controlLength = wildcard ? ControlForSource(control.bytes, local, interfaceIndex) : 0;
    data.assign(bytes.begin(), bytes.end());
  }
  // Points the message header at this datagram.
  void Prepare(mmsghdr& m, iovec& iov) {
    iov = {data.data(), data.size()};
    auto& h = m.msg_hdr;
    h = msghdr{};
    h.msg_name = to.Raw();
    h.msg_namelen = to.Size();
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = controlLength ? control.bytes : nullptr;
    h.msg_controllen = controlLength;
  }
};

struct SentCount {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
};

// Sends m[0, count) on fd in as few sendmmsg calls as the kernel takes; a datagram it
// refuses goes to failed(index, errno) and the rest go on.
template <typename Failed>
SentCount SendRun(int fd, mmsghdr* m, std::size_t count, Failed&& failed) {
  SentCount c;
  std::size_t k = 0;
  while (k < count) {
    const int n = ::sendmmsg(fd, m + k, static_cast<unsigned>(count - k), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed(k, errno);  // the first one failed: report it and go on with the next
      ++c.errors;
      ++k;
      continue;
    }
    for (int x = 0; x < n; ++x) c.bytes += m[k + static_cast<std::size_t>(x)].msg_len;
    c.datagrams += static_cast<std::uint64_t>(n);
    k += static_cast<std::size_t>(n);
  }
  return c;
}

}  // namespace

// Written by one worker (or, for the shared slot, by any thread) in batches; read by anyone.
struct alignas(64) UdpServer::CounterSlot {
  std::atomic<std::uint64_t> DatagramsIn{0}, BytesIn{0}, DatagramsOut{0}, BytesOut{0}, Truncated{0},
      ReceiveErrors{0}, SendErrors{0}, Loops{0}, WorkerFailures{0};
};

struct UdpServer::Worker::Batch {
  std::array<mmsghdr, kUdpBatchSize> recv{};
  std::array<iovec, kUdpBatchSize> recvIov{};
  std::array<SocketAddress, kUdpBatchSize> peers;
  std::array<std::array<std::uint8_t, kUdpBufferSize>, kUdpBatchSize> buffers;
  std::array<Control, kUdpBatchSize> recvControl;
  // Replies queued while the batch is handled.
  std::array<QueuedDatagram, kUdpBatchSize> out;
  std::size_t outCount = 0;
  std::array<mmsghdr, kUdpBatchSize> send{};
  std::array<iovec, kUdpBatchSize> sendIov{};
};

// The datagrams a thread's open UdpSendBatch holds. Each keeps its server alive until it
// has gone (a handler may drop the component that made it meanwhile).
struct UdpServer::Deferred {
  struct Item : QueuedDatagram {
    std::shared_ptr<UdpServer> server;
  };
  int depth = 0;
  std::size_t count = 0;
  std::array<Item, kUdpBatchSize> items;
  std::array<mmsghdr, kUdpBatchSize> send{};
  std::array<iovec, kUdpBatchSize> iov{};
};

UdpServer::Worker::Worker(UdpServer& server, std::size_t index, CounterSlot& counters)
    : FServer(server), FIndex(index), FCounters(counters), FBatch(std::make_unique<Batch>()) {
  auto& b = *FBatch;
  for (std::size_t i = 0; i < kUdpBatchSize; ++i) {
    b.recvIov[i] = {b.buffers[i].data(), b.buffers[i].size()};
    b.recv[i].msg_hdr.msg_iov = &b.recvIov[i];
    b.recv[i].msg_hdr.msg_iovlen = 1;
  }
}

UdpServer::Worker::~Worker() { StopAndWait(); }

void UdpServer::Worker::Terminate() noexcept {
  LoopThread::Terminate();
  FLoop.Stop();
}

void UdpServer::Worker::Attach(std::size_t binding, int fd) {
  auto w = std::make_unique<Watch>();
  w->worker = this;
  w->binding = binding;
  w->fd = fd;
  FLoop.Add(fd, EPOLLIN, *w);
  FWatches.push_back(std::move(w));
}

void UdpServer::Worker::Run() {
  try {
    FLoop.RunOnce(-1);
  } catch (...) {
    // A handler may have let the server go before it raised: with the worker stopped,
    // nothing of the server is touched.
    if (Terminated()) return;
    FCounters.WorkerFailures.fetch_add(1, std::memory_order_relaxed);
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    try {
      FServer.Fail(0, nullptr, "Worker " + std::to_string(FIndex) + " failed: " + what);
    } catch (...) {
      // The report itself failed: counted above, dropped here.
    }
    // The loop runs its next round: the rest of that round's ready descriptors are still
    // ready, the posted tasks and due timers after the failing one ran.
    return;
  }
  if (!Terminated()) FCounters.Loops.fetch_add(1, std::memory_order_relaxed);
}

void UdpServer::Worker::Watch::OnIoReady(std::uint32_t) { worker->ReceiveOn(*this); }

void UdpServer::Worker::ReceiveOn(Watch& watch) {
  auto& b = *FBatch;
  const auto handler = FServer.ReadHandler();
  const std::uint16_t localPort = FServer.FBindings.Items(watch.binding).Port;
  const bool wildcard = FServer.FBindings.Items(watch.binding).Wildcard();
  const SocketAddress& bound = FServer.FBindings.Items(watch.binding).BoundAddress();
  // A few batches per readiness, then the other bindings get their turn (the descriptor
  // stays ready, so the loop comes back to it).
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < kUdpBatchSize; ++i) {
      auto& h = b.recv[i].msg_hdr;
      h.msg_name = b.peers[i].Raw();
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_control = wildcard ? b.recvControl[i].bytes : nullptr;
      h.msg_controllen = wildcard ? kControlSize : 0;
      h.msg_flags = 0;
    }
    const int n = ::recvmmsg(watch.fd, b.recv.data(), kUdpBatchSize, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      const int err = errno;
      FCounters.ReceiveErrors.fetch_add(1, std::memory_order_relaxed);
      FServer.Fail(watch.binding, nullptr, std::string("Receive failed: ") + std::strerror(err));
      break;  // no sleep: the error was taken off the socket with this call
    }
    std::uint64_t in = 0, bytes = 0, truncated = 0;
    for (int i = 0; i < n && !Terminated(); ++i) {
      auto& m = b.recv[static_cast<std::size_t>(i)];
      if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        ++truncated;  // longer than the buffer: dropped and counted, never delivered cut
        continue;
      }
      auto& peer = b.peers[static_cast<std::size_t>(i)];
      peer.SizeRef() = m.msg_hdr.msg_namelen;
      SocketAddress local;
      int ifindex = 0;
      if (!wildcard || !LocalFromControl(m.msg_hdr, localPort, local, ifindex)) local = bound;
      ++in;
      bytes += m.msg_len;
      if (handler)
        (*handler)(*this, UdpDatagram{watch.binding, peer, local, ifindex,
                                      ByteSpan(b.buffers[static_cast<std::size_t>(i)].data(), m.msg_len)});
    }
    // The handler may have stopped this worker (and let the server go): touch nothing more.
    if (Terminated()) return;
    FCounters.DatagramsIn.fetch_add(in, std::memory_order_relaxed);
    FCounters.BytesIn.fetch_add(bytes, std::memory_order_relaxed);
    if (truncated) FCounters.Truncated.fetch_add(truncated, std::memory_order_relaxed);
    Flush();
    if (static_cast<std::size_t>(n) < kUdpBatchSize) break;
  }
}

void UdpServer::Worker::Reply(std::size_t binding, const SocketAddress& to, const SocketAddress& local,
                              int interfaceIndex, ByteSpan bytes) {
  auto& b = *FBatch;
  if (b.outCount == kUdpBatchSize) Flush();
  b.out[b.outCount++].Set(binding, to, FServer.FBindings.Items(binding).Wildcard(), local, interfaceIndex, bytes);
}

void UdpServer::Worker::Flush() {
  auto& b = *FBatch;
  std::uint64_t sent = 0, bytes = 0, errors = 0;
  std::size_t i = 0;
  while (i < b.outCount) {
    // One system call per run of replies leaving from the same binding.
    std::size_t j = i;
    for (; j < b.outCount && b.out[j].binding == b.out[i].binding; ++j) b.out[j].Prepare(b.send[j], b.sendIov[j]);
    const int fd = FServer.FBindings.Items(b.out[i].binding).Socket(FIndex).Fd();
    const auto c = SendRun(fd, &b.send[i], j - i, [&](std::size_t k, int err) {
      auto& o = b.out[i + k];
      FServer.Fail(o.binding, &o.to, SendErrorText(o.to, err));
    });
    sent += c.datagrams;
    bytes += c.bytes;
    errors += c.errors;
    i = j;
  }
  b.outCount = 0;
  if (sent) {
    FCounters.DatagramsOut.fetch_add(sent, std::memory_order_relaxed);
    FCounters.BytesOut.fetch_add(bytes, std::memory_order_relaxed);
  }
  if (errors) FCounters.SendErrors.fetch_add(errors, std::memory_order_relaxed);
}

UdpServer::UdpServer() { FCounters.push_back(std::make_unique<CounterSlot>()); }  // [0]: the shared slot

UdpServer::~UdpServer() {
  Deactivate();
  WaitForRetiredWorkers();
}

void UdpServer::WaitForRetiredWorkers() { FRetired.WaitAll(); }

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

std::shared_ptr<const UdpServer::ReadEvent> UdpServer::ReadHandler() {
  std::lock_guard lock(FHandlerMutex);
  return FOnRead;
}

void UdpServer::Fail(std::size_t binding, const SocketAddress* peer, const std::string& message) {
  std::shared_ptr<const ExceptionEvent> h;
  {
    std::lock_guard lock(FHandlerMutex);
    h = FOnException;
  }
  if (h) (*h)(binding, peer, message, "ESocketError");
}

bool UdpServer::Active() const {
  std::shared_lock lock(FStateMutex);
  return FActive;
}

std::size_t UdpServer::WorkerCount() const {
  std::shared_lock lock(FStateMutex);
  return FWorkers.size();
}

void UdpServer::Activate(const std::function<void(UdpServer&)>& prepare) {
  FRetired.FreeEnded();
  std::unique_lock activation(FActivationMutex);
  // A stop in progress closes the sockets once its workers have ended: wait for it without
  // the lock (its workers' handlers may stop or start the server meanwhile). A worker that
  // stop waits for cannot wait for it in turn.
  while (FStopping > 0) {
    if (IsWorkerThread(activation))
      throw ESocketError("Cannot start the server on one of its own workers while it stops");
    activation.unlock();
    app::WaitWhileDraining([this] {
      std::lock_guard lock(FActivationMutex);
      return FStopping == 0;
    });
    activation.lock();
  }
  if (Active()) return;
  if (prepare) prepare(*this);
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
  // A binding on an address literal takes the literal's family ("::1" needs no IPVersion).
  const auto literalFamilies = [](auto& bindings) {
    for (std::size_t i = 0; i < bindings.Count(); ++i) {
      auto& b = bindings.Items(i);
      b.IPVersion = AddressFamilyOf(b.IP, b.IPVersion);
    }
  };
  literalFamilies(FBindings);
  literalFamilies(FStreamBindings);
  int threads = FThreads.load();
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto workers = static_cast<std::size_t>(threads);
  {
    std::lock_guard lock(FCountersMutex);
    while (FCounters.size() < workers + 1) FCounters.push_back(std::make_unique<CounterSlot>());
  }
  std::vector<std::unique_ptr<Worker>> made;
  {
    std::unique_lock lock(FStateMutex);
    try {
      std::vector<std::uint16_t> requested;
      for (std::size_t i = 0; i < FBindings.Count(); ++i) requested.push_back(FBindings.Items(i).Port);
      for (int attempt = 1;; ++attempt) {
        try {
          BindDatagramSockets(workers);
          OpenStreamListeners();
          break;
        } catch (const ESocketAddressInUse&) {
          // An ephemeral port free for datagrams may be taken for TCP: a binding with a TCP
          // listener beside it chooses its port again (a bounded number of times).
          bool again = false;
          for (std::size_t i = 0; i < FBindings.Count(); ++i) {
            auto& b = FBindings.Items(i);
            b.FSockets.clear();
            again = again || (b.TCP && requested[i] == 0);
            b.Port = requested[i];
          }
          if (!again || attempt >= 16) throw;
        }
      }
      for (std::size_t w = 0; w < workers; ++w) {
        made.push_back(std::make_unique<Worker>(*this, w, *FCounters[w + 1]));
        Worker* worker = made.back().get();
        for (std::size_t i = 0; i < FBindings.Count(); ++i) worker->Attach(i, FBindings.Items(i).Socket(w).Fd());
        if (FStream->ListenerCount() > 0)
          worker->FStream = std::make_unique<StreamSide>(
              worker->FLoop, FStream, [worker](const StreamMessage& m) { worker->DeliverStream(m); },
              [worker] { return worker->Terminated(); });
      }
    } catch (...) {
      made.clear();
      for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings.Items(i).FSockets.clear();
      FStream->Close();
      FStreamListeners.clear();
      throw;
    }
    FActive = true;
    FWorkers = std::move(made);
  }
  // Started once the sockets are all open and recorded: a worker never sees a half-made server.
  std::shared_lock lock(FStateMutex);
  for (auto& w : FWorkers) w->Start();
}

bool UdpServer::Deactivate() {
  // Answers this thread has queued leave before the sockets close: a handler that answers
  // and then stops its own server in the same run still answers.
  if (auto& deferred = ThreadDeferred(); deferred.count > 0) SendDeferred(deferred);
  FRetired.FreeEnded();
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread::id> ids;
  {
    std::unique_lock activation(FActivationMutex);
    {
      std::unique_lock lock(FStateMutex);
      workers = std::move(FWorkers);
      FWorkers.clear();
      if (!workers.empty()) FActive = false;  // no send from another thread from now on
    }
    if (workers.empty()) {
      // Nothing running, or another thread is stopping it. A worker of that stop returns
      // (it is waited for); any other thread waits until the sockets are closed.
      if (FStopping == 0) {
        CloseSockets();
        return false;
      }
      if (IsWorkerThread(activation)) return false;
      activation.unlock();
      app::WaitWhileDraining([this] {
        std::lock_guard lock(FActivationMutex);
        return FStopping == 0;
      });
      return false;
    }
    ++FStopping;
    for (auto& w : workers) ids.push_back(w->Id());
    FStoppingThreads.insert(FStoppingThreads.end(), ids.begin(), ids.end());
  }
  for (auto& w : workers) w->Terminate();  // each loop is woken through its descriptor
  std::unique_ptr<Worker> self;
  for (auto& w : workers) {
    if (w->IsCurrentThread()) {
      self = std::move(w);  // stopped from inside its own handler: not waited for
    } else {
      w.reset();  // waits for it to end, with no lock held
    }
  }
  {
    std::lock_guard activation(FActivationMutex);
    CloseSockets();
    // It ends after its handler returns; whoever frees the server waits for that. Kept
    // before the stop counts as over: a thread that waited for this stop may free the
    // server at once, and must find this worker among those to wait for.
    if (self) FRetired.Add(std::move(self));
    --FStopping;
    for (const auto& id : ids) FStoppingThreads.erase(std::find(FStoppingThreads.begin(), FStoppingThreads.end(), id));
  }
  app::Kick();  // a start or stop waiting for this one looks again
  return true;
}

// Under the activation lock, with no worker running.
void UdpServer::CloseSockets() {
  std::unique_lock lock(FStateMutex);
  for (std::size_t i = 0; i < FBindings.Count(); ++i) FBindings.Items(i).FSockets.clear();
  FStream->Close();
  FStreamListeners.clear();
  FActive = false;
}

SocketAddress UdpServer::BoundAddress(std::size_t binding) const {
  std::shared_lock lock(FStateMutex);
  if (!FActive || binding >= FBindings.Count()) return {};
  return FBindings.Items(binding).BoundAddress();
}

bool UdpServer::IsWorkerThread() const {
  std::unique_lock activation(FActivationMutex);
  return IsWorkerThread(activation);
}

bool UdpServer::IsWorkerThread(std::unique_lock<std::mutex>&) const {
  const auto me = std::this_thread::get_id();
  if (std::find(FStoppingThreads.begin(), FStoppingThreads.end(), me) != FStoppingThreads.end()) return true;
  std::shared_lock lock(FStateMutex);
  for (const auto& w : FWorkers)
    if (w->Id() == me) return true;
  return false;
}

void UdpServer::ProbeWorkers(std::uint64_t token) {
  std::shared_lock lock(FStateMutex);
  for (auto& w : FWorkers) {
    Worker* worker = w.get();
    // The task runs on the worker's loop, which ends before the worker is freed.
    worker->FLoop.Post([worker, token] { worker->FProbe.store(token, std::memory_order_relaxed); });
  }
}

bool UdpServer::WorkersAnswered(std::uint64_t token) const {
  std::shared_lock lock(FStateMutex);
  for (const auto& w : FWorkers)
    if (w->FProbe.load(std::memory_order_relaxed) != token) return false;
  return true;
}

// Under the state lock: every worker's socket on every binding (the first takes the port,
// an ephemeral one included; the others share it).
void UdpServer::BindDatagramSockets(std::size_t workers) {
  for (std::size_t i = 0; i < FBindings.Count(); ++i) {
    auto& b = FBindings.Items(i);
    b.FSockets.clear();
    std::uint16_t port = b.Port;
    for (std::size_t w = 0; w < workers; ++w) {
      auto socket = std::make_unique<DatagramSocket>();
      socket->Open(b.IPVersion);
      if (workers > 1) socket->SetReusePort();
      socket->Bind(b.IP, port);
      if (w == 0) {
        b.FBound = socket->LocalAddress();
        port = b.FBound.Port();  // the others share the port actually bound
      }
      if (b.FBound.IsAny()) socket->EnablePacketInfo();
      b.FSockets.push_back(std::move(socket));
    }
    b.Port = port;
  }
}

// Under the state lock, after the datagram sockets are bound (a binding's TCP listener
// takes the port its datagram socket got).
void UdpServer::OpenStreamListeners() {
  FStreamListeners.clear();
  for (std::size_t i = 0; i < FBindings.Count(); ++i) {
    const auto& b = FBindings.Items(i);
    if (b.TCP) FStreamListeners.emplace_back().AssignAddress(b);
  }
  for (std::size_t i = 0; i < FStreamBindings.Count(); ++i) {
    const auto& b = FStreamBindings.Items(i);
    auto& l = FStreamListeners.emplace_back();
    l.AssignAddress(b);
    l.TLS = b.TLS;
  }
  std::vector<TIdStreamBinding*> open;
  for (auto& l : FStreamListeners) open.push_back(&l);
  FStream->Open(open, FStreamLimits);
}

std::vector<TIdStreamBinding> UdpServer::StreamListeners() const {
  std::shared_lock lock(FStateMutex);
  return FStreamListeners;
}

StreamLimits UdpServer::GetStreamLimits() const {
  std::shared_lock lock(FStateMutex);
  return FStreamLimits;
}

void UdpServer::SetStreamLimits(const StreamLimits& limits) {
  std::unique_lock lock(FStateMutex);
  FStreamLimits = limits;  // taken at the next activation
}

void UdpServer::SetOnStreamRead(StreamReadEvent handler) {
  auto p = handler ? std::make_shared<const StreamReadEvent>(std::move(handler)) : nullptr;
  std::lock_guard lock(FHandlerMutex);
  FOnStreamRead = std::move(p);
}

void UdpServer::Worker::DeliverStream(const StreamMessage& message) {
  std::shared_ptr<const StreamReadEvent> handler;
  {
    std::lock_guard lock(FServer.FHandlerMutex);
    handler = FServer.FOnStreamRead;
  }
  if (handler) (*handler)(*this, message);
}

void UdpServer::StreamSend(std::size_t worker, std::uint64_t connection, ByteSpan bytes) {
  std::shared_lock lock(FStateMutex);
  if (!FActive) throw ESocketError("Cannot send: the server is not active");
  if (worker >= FWorkers.size() || !FWorkers[worker]->FStream) return;  // the connection has gone
  StreamSide* side = FWorkers[worker]->FStream.get();
  FWorkers[worker]->FLoop.Post([side, connection, data = TqelBytes(bytes.begin(), bytes.end())] {
    side->Reply(connection, data);
  });
}

UdpServer::Deferred& UdpServer::ThreadDeferred() {
  thread_local Deferred deferred;
  return deferred;
}

void UdpSendBatch::Begin() noexcept { ++UdpServer::ThreadDeferred().depth; }

void UdpSendBatch::End() noexcept {
  auto& d = UdpServer::ThreadDeferred();
  if (d.depth > 0 && --d.depth == 0 && d.count > 0) UdpServer::SendDeferred(d);
}

void UdpServer::SendDeferred(Deferred& d) noexcept {
  struct Failure {
    std::shared_ptr<UdpServer> server;
    std::size_t binding;
    SocketAddress to;
    std::string message;
  };
  std::vector<Failure> failures;  // rare: made only when a send fails
  const std::size_t count = d.count;
  std::size_t i = 0;
  while (i < count) {
    // One system call per run of datagrams leaving from the same socket.
    UdpServer& server = *d.items[i].server;
    const std::size_t binding = d.items[i].binding;
    std::size_t j = i;
    for (; j < count && d.items[j].server.get() == &server && d.items[j].binding == binding; ++j)
      d.items[j].Prepare(d.send[j], d.iov[j]);
    SentCount c;
    {
      // The sockets stay open while the state lock is held shared.
      std::shared_lock lock(server.FStateMutex);
      if (!server.FActive || binding >= server.FBindings.Count()) {
        for (std::size_t k = i; k < j; ++k)
          failures.push_back({d.items[k].server, binding, d.items[k].to, "Cannot send: the server is not active"});
        c.errors = j - i;
      } else {
        c = SendRun(server.FBindings.Items(binding).Socket(0).Fd(), &d.send[i], j - i, [&](std::size_t k, int err) {
          auto& o = d.items[i + k];
          failures.push_back({o.server, binding, o.to, SendErrorText(o.to, err)});
        });
      }
    }
    CounterSlot* slot;  // the list of slots may grow meanwhile (an activation): read it under its lock
    {
      std::lock_guard lock(server.FCountersMutex);
      slot = server.FCounters[0].get();
    }
    auto& counters = *slot;
    if (c.datagrams) {
      counters.DatagramsOut.fetch_add(c.datagrams, std::memory_order_relaxed);
      counters.BytesOut.fetch_add(c.bytes, std::memory_order_relaxed);
    }
    if (c.errors) counters.SendErrors.fetch_add(c.errors, std::memory_order_relaxed);
    i = j;
  }
  // Emptied before anyone hears of a failure: a handler that sends, or opens a batch of its
  // own, finds the thread's batch in order. The count goes first: the last reference to a
  // server may go here, and its Deactivate looks at this very batch.
  d.count = 0;
  for (std::size_t k = 0; k < count; ++k) d.items[k].server.reset();
  for (auto& f : failures) {
    try {
      f.server->Fail(f.binding, &f.to, f.message);
    } catch (...) {
    }
  }
}

void UdpServer::SendFrom(std::size_t binding, const SocketAddress& to, const SocketAddress& local, int interfaceIndex,
                         ByteSpan bytes) {
  auto& deferred = ThreadDeferred();
  std::shared_ptr<UdpServer> self;
  if (deferred.depth > 0) {
    self = weak_from_this().lock();
    // A full batch goes now, before this server's lock is taken (sending takes it too).
    if (self && deferred.count == kUdpBatchSize) SendDeferred(deferred);
  }
  std::shared_lock lock(FStateMutex);
  if (!FActive) throw ESocketError("Cannot send: the server is not active");
  if (binding >= FBindings.Count()) throw ESocketError("Cannot send: no such binding");
  auto& b = FBindings.Items(binding);
  if (to.Family() != b.BoundAddress().Family())
    throw ESocketError("Cannot send to " + to.IP() + ": the binding is of the other address family");
  if (self) {
    auto& o = deferred.items[deferred.count];
    o.Set(binding, to, b.Wildcard(), local, interfaceIndex, bytes);
    o.server = std::move(self);
    ++deferred.count;
    return;
  }
  Control control;
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to.Raw());
  h.msg_namelen = to.Size();
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  const std::size_t controlLength = b.Wildcard() ? ControlForSource(control.bytes, local, interfaceIndex) : 0;
  h.msg_control = controlLength ? control.bytes : nullptr;
  h.msg_controllen = controlLength;
  auto& counters = *FCounters[0];
  for (;;) {
    const ssize_t n = ::sendmsg(b.Socket(0).Fd(), &h, MSG_NOSIGNAL);
    if (n >= 0) {
      counters.DatagramsOut.fetch_add(1, std::memory_order_relaxed);
      counters.BytesOut.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      return;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    counters.SendErrors.fetch_add(1, std::memory_order_relaxed);
    throw ESocketError(SendErrorText(to, err));
  }
}

UdpServerCounters UdpServer::Counters() const {
  UdpServerCounters c;
  std::lock_guard lock(FCountersMutex);
  for (const auto& s : FCounters) {
    c.DatagramsIn += s->DatagramsIn.load(std::memory_order_relaxed);
    c.BytesIn += s->BytesIn.load(std::memory_order_relaxed);
    c.DatagramsOut += s->DatagramsOut.load(std::memory_order_relaxed);
    c.BytesOut += s->BytesOut.load(std::memory_order_relaxed);
    c.TruncatedDrops += s->Truncated.load(std::memory_order_relaxed);
    c.ReceiveErrors += s->ReceiveErrors.load(std::memory_order_relaxed);
    c.SendErrors += s->SendErrors.load(std::memory_order_relaxed);
    c.Loops += s->Loops.load(std::memory_order_relaxed);
    c.WorkerFailures += s->WorkerFailures.load(std::memory_order_relaxed);
  }
  return c;
}

}  // namespace qel
