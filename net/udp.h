// The socket layer of the UDP transports: a client bound on first use, and a server that
// listens on a collection of bindings with workers (a readiness loop each) that own a socket on each.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "velotrix/platform/event_loop.h"
#include "velotrix/platform/socket.h"
#include "velotrix/net/stream.h"
#include "velotrix/platform/thread/loop_thread.h"

namespace qel {

inline constexpr std::size_t kUdpBufferSize = 8192;

// A UDP client: sends to Host:Port and receives on one local socket, opened and bound (any
// address, ephemeral port, family IPVersion) on first use and kept until destruction, or
// until IPVersion changes: a socket of one family cannot reach the other, so the next use
// opens one of the new family (and SocketChanged tells whoever reads it).
class UdpClient {
 public:
  UdpClient() = default;
  virtual ~UdpClient() = default;

  std::string Host() const;
  void SetHost(std::string value);
  std::uint16_t Port() const noexcept { return FPort.load(); }
  void SetPort(std::uint16_t value) noexcept { FPort = value; }
  TIdIPVersion IPVersion() const noexcept { return FIPVersion.load(); }
  void SetIPVersion(TIdIPVersion value) noexcept { FIPVersion = value; }
  std::size_t BufferSize() const noexcept { return kUdpBufferSize; }

  // The socket of the current family, opened and bound now if needed. Users keep their
  // reference for as long as they use it.
  std::shared_ptr<DatagramSocket> EnsureBound();
  // The socket as it is (null before the first use).
  std::shared_ptr<DatagramSocket> CurrentSocket() const;
  bool Bound() const;
  // The bound local port (0 before binding).
  std::uint16_t LocalPort() const;

  // Sends one datagram to Host:Port.
  void SendBytes(ByteSpan bytes);

 protected:
  // A socket of another family replaced the one there was; called outside the lock.
  virtual void SocketChanged() {}

 private:
  mutable std::mutex FMutex;  // guards the socket reference and the host text
  std::string FHost = "127.0.0.1";
  std::atomic<std::uint16_t> FPort{0};
  std::atomic<TIdIPVersion> FIPVersion{Id_IPv4};
  std::shared_ptr<DatagramSocket> FSocket;
};

// One datagram binding of a UDP server. While active, every worker of the server has a
// socket of its own on the binding (SO_REUSEPORT when there are several).
class TIdSocketHandle : public TIdBinding {
 public:
  // A TCP listener beside the binding, on the same address and port (the port the
  // datagram socket got, for an ephemeral one).
  bool TCP = false;

  // Bound to the any address: the address a datagram was sent to comes with it, and
  // replies name it as their source.
  bool Wildcard() const noexcept { return FBound.IsAny(); }
  // The socket of one worker (the first by default); open only while the server is active.
  DatagramSocket& Socket(std::size_t worker = 0);

 private:
  friend class UdpServer;
  std::vector<std::unique_ptr<DatagramSocket>> FSockets;
};

class TIdSocketHandles : public TIdBindingList<TIdSocketHandle> {
 public:
  std::uint16_t DefaultPort() const noexcept { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t value) noexcept { FDefaultPort = value; }
  // Copies the IP, Port, IPVersion and TCP of every binding of source.
  void Assign(const TIdSocketHandles& source);

 private:
  std::uint16_t FDefaultPort = 0;
};

// Datagrams received per system call, and replies sent per system call.
inline constexpr std::size_t kUdpBatchSize = 32;

// One datagram as the read event sees it; valid only during the call.
struct UdpDatagram {
  std::size_t Binding;         // index in the server's Bindings
  const SocketAddress& Peer;   // the sender
  const SocketAddress& Local;  // the address and port the datagram was sent to
  int InterfaceIndex;          // where it arrived (0 when not known)
  ByteSpan Data;
};

// Transport counters of a UDP server, summed over its workers since it was made.
struct UdpServerCounters {
  std::uint64_t DatagramsIn = 0;
  std::uint64_t BytesIn = 0;
  std::uint64_t DatagramsOut = 0;
  std::uint64_t BytesOut = 0;
  std::uint64_t TruncatedDrops = 0;  // longer than the receive buffer: dropped, never delivered cut
  std::uint64_t ReceiveErrors = 0;
  std::uint64_t SendErrors = 0;
  std::uint64_t Loops = 0;  // rounds of the workers' readiness loops (their wake-ups)
  std::uint64_t WorkerFailures = 0;  // rounds of a worker's loop that ended in an exception
};

// While one is open on a thread, SendFrom on that thread queues its datagram instead of
// sending it; when the outermost one closes (or the queue holds kUdpBatchSize) the queue
// goes out with one sendmmsg per run of datagrams leaving from the same socket, and a
// datagram that cannot be sent is reported through its server's exception event, as a
// worker's batch reports it. The delivery engine opens one around each run of queued
// events on the main thread, so a burst answered there costs a few system calls instead
// of one per answer. Open ones nest.
class UdpSendBatch {
 public:
  UdpSendBatch() noexcept { Begin(); }
  ~UdpSendBatch() { End(); }
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;
  // The same without an object, for callers that keep plain function pointers.
  static void Begin() noexcept;
  static void End() noexcept;
};

// A UDP server: binds every binding, then runs Threads workers, each a readiness loop on a
// thread of its own that owns one socket per binding. A worker receives in batches, hands
// each datagram to the read event on its thread, and sends the replies queued meanwhile in
// one batch, each from the socket that received its request.
class UdpServer : public std::enable_shared_from_this<UdpServer> {
 public:
  class Worker;
  // On the thread of the worker that received the datagram.
  using ReadEvent = std::function<void(Worker& worker, const UdpDatagram& datagram)>;
  // On the thread of the worker that owns the connection; answer with its StreamReply.
  using StreamReadEvent = std::function<void(Worker& worker, const StreamMessage& message)>;
  // peer: set when the failure concerns one (a reply that could not be sent).
  using ExceptionEvent = std::function<void(std::size_t binding, const SocketAddress* peer, const std::string& message,
                                            const std::string& exceptionClass)>;

  UdpServer();
  virtual ~UdpServer();

  TIdSocketHandles& Bindings() noexcept { return FBindings; }
  const std::string& Host() const noexcept { return FHost; }
  void SetHost(std::string value) { FHost = std::move(value); }
  TIdIPVersion IPVersion() const noexcept { return FIPVersion.load(); }
  void SetIPVersion(TIdIPVersion value) noexcept { FIPVersion = value; }
  std::size_t BufferSize() const noexcept { return kUdpBufferSize; }
  // Workers made at activation: 1 by default; 0 or less means one per processor core.
  int Threads() const noexcept { return FThreads.load(); }
  void SetThreads(int value) noexcept { FThreads = value; }
  // Workers running now (0 while inactive).
  std::size_t WorkerCount() const;
  void SetOnRead(ReadEvent handler);
  void SetOnException(ExceptionEvent handler);

  // Binds every binding (or, with none, one of IPVersion on DefaultPort and, where the OS
  // has it, one of the other family), then starts the workers. A failed bind closes what
  // was bound and raises ESocketError. prepare, when given, runs first, under the
  // activation lock (for settings that must not change while another thread activates).
  void Activate(const std::function<void(UdpServer&)>& prepare = {});
  // Stops the workers (their loops are woken, not polled), closes the sockets. No lock is
  // held while the workers are waited for, so a handler may stop or start the server from
  // any thread at the same time. Called on a worker of the server (inside its handler) it
  // does not wait for that worker, which ends when its handler returns; called on another
  // thread while a stop is in progress it returns once that stop is through. Returns
  // whether this call stopped the workers.
  bool Deactivate();
  // Waits until every worker that stopped its own server from inside its handler (and so
  // was not waited for) has returned from that handler; the calling thread's own worker is
  // not waited for. For whoever frees the server, so that no handler runs on past it.
  void WaitForRetiredWorkers();
  // The address binding i is bound to now (empty while inactive or without it); safe from
  // any thread.
  SocketAddress BoundAddress(std::size_t binding) const;
  // Whether the calling thread is a worker of this server (running or being stopped).
  bool IsWorkerThread() const;
  // Posts a probe to every worker's loop: each records token when its loop runs it, so a
  // worker stuck in a handler is told from an idle one (WorkersAnswered).
  void ProbeWorkers(std::uint64_t token);
  // Whether every running worker has run the probe with token (true with none running).
  bool WorkersAnswered(std::uint64_t token) const;
  // True exactly when the server has a current binding.
  virtual bool Active() const;

  // Sends one datagram to to from binding (from local as well when the binding is a
  // wildcard and local is set), from any thread. A read handler answers through its
  // worker's Reply instead, which batches. Inside a UdpSendBatch of this thread (and for a
  // server held by a shared_ptr) the datagram is queued in it, after the same checks.
  void SendFrom(std::size_t binding, const SocketAddress& to, const SocketAddress& local, int interfaceIndex,
                ByteSpan bytes);

  UdpServerCounters Counters() const;

  // Stream listeners (TCP or TLS) besides the bindings' own TCP listeners; activation
  // opens them all, and their connections run on the workers' loops.
  TIdStreamBindings& StreamBindings() noexcept { return FStreamBindings; }
  // Every stream listener of the current activation, with the port actually bound.
  std::vector<TIdStreamBinding> StreamListeners() const;
  StreamLimits GetStreamLimits() const;
  void SetStreamLimits(const StreamLimits& limits);
  // The certificate and key of the TLS listeners; may be replaced while the server runs
  // (connections accepted from then on use the new one).
  void SetTlsContext(std::shared_ptr<TlsServerContext> context) { FStream->SetTlsContext(std::move(context)); }
  std::shared_ptr<TlsServerContext> TlsContext() const { return FStream->TlsContext(); }
  void SetOnStreamRead(StreamReadEvent handler);
  // Sends bytes on a connection of worker, from any thread (the worker's loop writes them,
  // after what it was given before). A connection that has gone is ignored.
  void StreamSend(std::size_t worker, std::uint64_t connection, ByteSpan bytes);
  StreamServerCounters StreamCounters() const { return FStream->Counters(); }

 private:
  struct CounterSlot;
  friend class Worker;
  friend class UdpSendBatch;
  struct Deferred;
  static Deferred& ThreadDeferred();  // the calling thread's own
  // Sends what the thread's batch holds and empties it (see UdpSendBatch).
  static void SendDeferred(Deferred& deferred) noexcept;
  void Fail(std::size_t binding, const SocketAddress* peer, const std::string& message);
  std::shared_ptr<const ReadEvent> ReadHandler();
  void BindDatagramSockets(std::size_t workers);
  void CloseSockets();
  bool IsWorkerThread(std::unique_lock<std::mutex>& activation) const;
  void OpenStreamListeners();

  TIdSocketHandles FBindings;
  std::string FHost;
  std::atomic<TIdIPVersion> FIPVersion{Id_IPv4};
  std::atomic<int> FThreads{1};
  mutable std::shared_mutex FStateMutex;  // sockets open/closed against sends from other threads
  bool FActive = false;
  std::vector<std::unique_ptr<Worker>> FWorkers;
  std::mutex FHandlerMutex;
  std::shared_ptr<const ReadEvent> FOnRead;
  std::shared_ptr<const ExceptionEvent> FOnException;
  // One activation or deactivation at a time; never held while a worker is waited for.
  // FStopping counts the stops between taking the workers out and closing the sockets, and
  // FStoppingThreads names their workers: a start waits for them (outside the lock).
  mutable std::mutex FActivationMutex;
  int FStopping = 0;
  std::vector<std::thread::id> FStoppingThreads;
  // Workers stopped from inside their own handler, running until it returns; an ended one
  // is freed at the next activation or deactivation.
  RetiredThreads FRetired;
  TIdStreamBindings FStreamBindings;
  std::vector<TIdStreamBinding> FStreamListeners;  // of the current activation
  StreamLimits FStreamLimits;
  std::shared_ptr<const StreamReadEvent> FOnStreamRead;  // under FHandlerMutex
  std::shared_ptr<StreamShared> FStream = std::make_shared<StreamShared>();
  mutable std::mutex FCountersMutex;
  std::vector<std::unique_ptr<CounterSlot>> FCounters;  // one per worker index, and one shared
};

// A worker of a UdpServer: one thread, one readiness loop, one socket per binding.
class UdpServer::Worker : public LoopThread {
 public:
  Worker(UdpServer& server, std::size_t index, CounterSlot& counters);
  ~Worker() override;

  std::size_t Index() const noexcept { return FIndex; }
  EventLoop& Loop() noexcept { return FLoop; }
  // On this worker's thread only: queues a reply to to, leaving from binding (from local
  // as well when the binding is a wildcard and local is set). Queued replies go out in one
  // batch when the datagrams received with this one have been handled.
  void Reply(std::size_t binding, const SocketAddress& to, const SocketAddress& local, int interfaceIndex,
             ByteSpan bytes);
  // On this worker's thread only: queues an answer on one of its stream connections.
  void StreamReply(std::uint64_t connection, ByteSpan bytes) {
    if (FStream) FStream->Reply(connection, bytes);
  }
  // Stream connections this worker holds now (its thread only).
  std::size_t StreamConnections() const noexcept { return FStream ? FStream->ConnectionCount() : 0; }
  // A slot for the owner's state per worker (made by the owner on first use, freed with the
  // worker).
  std::shared_ptr<void>& UserData() noexcept { return FUserData; }
  void Terminate() noexcept override;

 protected:
  // One round of the loop. An exception escaping it is reported through the server's
  // exception event and counted, and the loop goes on: the worker never dies silently
  // while its socket keeps taking its share of the peers.
  void Run() override;

 private:
  struct Batch;
  std::atomic<std::uint64_t> FProbe{0};  // the last probe token this loop ran
  struct Watch final : IoHandler {
    Worker* worker = nullptr;
    std::size_t binding = 0;
    int fd = -1;
    void OnIoReady(std::uint32_t events) override;
  };
  friend class UdpServer;
  void Attach(std::size_t binding, int fd);
  void ReceiveOn(Watch& watch);
  void Flush();
  void DeliverStream(const StreamMessage& message);

  UdpServer& FServer;
  std::size_t FIndex;
  CounterSlot& FCounters;
  EventLoop FLoop;
  std::vector<std::unique_ptr<Watch>> FWatches;
  std::unique_ptr<Batch> FBatch;
  std::shared_ptr<void> FUserData;
  std::unique_ptr<StreamSide> FStream;  // after FLoop: freed before it
};

}  // namespace qel
