// The stream side of a server: TCP and TLS listeners whose connections live on the
// server's worker loops. A connection carries STUN messages one after another, each framed
// by its header's length; every whole message is handed to the worker's deliver step, and
// the answers go back on the same connection in the order they were given.
//
// Everything a peer can make us hold is bounded: connections (a cap for the whole server;
// at the cap the connection idle the longest is closed for the new one), bytes buffered
// per connection (one incomplete message of at most kStreamMaxMessage bytes, and the
// answers to one read), the time a TLS handshake may take, and the time a connection may
// stay without a whole message (its idle timeout counts from the last message, not the
// last byte, so a peer that trickles a message byte by byte gains nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velotrix/platform/event_loop.h"
#include "velotrix/platform/socket.h"
#include "velotrix/net/tls.h"

namespace qel {

// A listener's address and port are taken (for TCP: a datagram socket may hold them free).
QEL_DECLARE_EXCEPTION(ESocketAddressInUse, ESocketError);

// The longest message a connection may carry (the datagram path's receive buffer): a
// header announcing more is not a request of ours, and the connection is closed.
inline constexpr std::size_t kStreamMaxMessage = 8192;

struct StreamLimits {
  // Open connections of the whole server (at least 1).
  std::size_t MaxConnections = 10000;
  // A connection without a whole message for this long is closed.
  int IdleTimeoutMs = 30000;
  // A TLS connection whose handshake has not ended after this long is closed.
  int HandshakeTimeoutMs = 10000;
};

// What every listener of a server is bound by, datagram or stream: the address asked for
// (IP empty: the any address; Port 0: an ephemeral port, and after activation the port
// actually bound) and the address bound at activation.
class TIdBinding {
 public:
  std::string IP;
  std::uint16_t Port = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  const SocketAddress& BoundAddress() const noexcept { return FBound; }
  // Asks for the address another binding asked for (of either kind); what was bound stays.
  void AssignAddress(const TIdBinding& source) {
    IP = source.IP;
    Port = source.Port;
    IPVersion = source.IPVersion;
  }

 protected:
  SocketAddress FBound;
};

// A server's bindings of one kind; each stays where it is while it is listed.
template <typename Binding>
class TIdBindingList {
 public:
  Binding& Add() {
    FItems.push_back(std::make_unique<Binding>());
    return *FItems.back();
  }
  std::size_t Count() const noexcept { return FItems.size(); }
  Binding& Items(std::size_t index) const { return *FItems.at(index); }
  void Clear() noexcept { FItems.clear(); }

 protected:
  std::vector<std::unique_ptr<Binding>> FItems;
};

// One stream listener of a server.
class TIdStreamBinding : public TIdBinding {
 public:
  bool TLS = false;

 private:
  friend class StreamShared;
};

class TIdStreamBindings : public TIdBindingList<TIdStreamBinding> {};

// Since the server was made.
struct StreamServerCounters {
  std::uint64_t Accepted = 0;
  std::uint64_t Refused = 0;            // at the cap with nothing of this worker's to close
  std::uint64_t Evicted = 0;            // closed, idle the longest, to make room at the cap
  std::uint64_t IdleClosed = 0;         // no whole message within the idle timeout
  std::uint64_t HandshakeTimeouts = 0;  // TLS handshake not done in time
  std::uint64_t HandshakeFailures = 0;  // TLS handshake refused (not TLS, bad version, ...)
  std::uint64_t FramingErrors = 0;      // bytes that cannot start a STUN message, or too long a one
  std::uint64_t OutputOverflows = 0;    // a peer that does not read its answers
  std::uint64_t MessagesIn = 0;
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  std::uint64_t Open = 0;  // connections open now
};

// A whole message as the deliver step sees it; valid only during the call.
struct StreamMessage {
  std::size_t Listener;      // index in the server's stream listeners
  std::uint64_t Connection;  // the connection's number, unique on its server
  const SocketAddress& Peer;
  const SocketAddress& Local;
  bool TLS;
  ByteSpan Data;
};

// What the workers' stream sides share: the listening sockets, the limits, the TLS
// context, the count of open connections and the counters. Owned by the server; each side
// holds a reference, so a side that outlives its server (a worker stopped from its own
// handler) still finds it.
class StreamShared {
 public:
  StreamShared() = default;
  ~StreamShared();
  StreamShared(const StreamShared&) = delete;
  StreamShared& operator=(const StreamShared&) = delete;

  // Binds and listens on every binding (updating Port and the bound address); a failure
  // closes what was opened and raises ESocketError. A TLS binding needs a context.
  void Open(std::vector<TIdStreamBinding*> bindings, const StreamLimits& limits);
  void Close() noexcept;
  std::size_t ListenerCount() const noexcept { return FListeners.size(); }

  void SetTlsContext(std::shared_ptr<TlsServerContext> context);
  std::shared_ptr<TlsServerContext> TlsContext() const;

  StreamServerCounters Counters() const;

 private:
  friend class StreamSide;
  struct Listener {
    int fd = -1;
    bool tls = false;
  };
  std::vector<Listener> FListeners;  // fixed while the workers run
  StreamLimits FLimits;
  mutable std::mutex FTlsMutex;
  std::shared_ptr<TlsServerContext> FTls;
  std::atomic<std::size_t> FOpen{0};
  std::atomic<std::uint64_t> FNextConnection{1};
  struct Counters_ {
    std::atomic<std::uint64_t> Accepted{0}, Refused{0}, Evicted{0}, IdleClosed{0}, HandshakeTimeouts{0},
        HandshakeFailures{0}, FramingErrors{0}, OutputOverflows{0}, MessagesIn{0}, BytesIn{0}, BytesOut{0};
  } FCounters;
};

// One worker's share of the stream side: it accepts on the shared listeners (each worker
// watches them all; the kernel wakes one per connection), owns the connections it
// accepted and runs them on its loop. Made before its worker's thread starts, freed after
// it ended; everything else runs on the worker's thread.
class StreamSide {
 public:
  using Deliver = std::function<void(const StreamMessage&)>;
  // stopped: true once the owning worker was told to end (a deliver step may stop the
  // whole server; after it the side touches nothing but itself).
  StreamSide(EventLoop& loop, std::shared_ptr<StreamShared> shared, Deliver deliver, std::function<bool()> stopped);
  ~StreamSide();
  StreamSide(const StreamSide&) = delete;
  StreamSide& operator=(const StreamSide&) = delete;

  // On the worker's thread: queues bytes on connection (sent once the messages read with
  // the one being answered are all delivered, or at once when none is). A connection that
  // has gone is ignored.
  void Reply(std::uint64_t connection, ByteSpan bytes);
  std::size_t ConnectionCount() const noexcept { return FConnections.size(); }

 private:
  struct Conn;
  struct ListenWatch final : IoHandler {
    StreamSide* side = nullptr;
    std::size_t index = 0;
    void OnIoReady(std::uint32_t events) override;
  };
  using Clock = std::chrono::steady_clock;

  void Accept(std::size_t listener);
  void Adopt(int fd, std::size_t listener);
  void OnConn(Conn& c, std::uint32_t events);
  bool Handshake(Conn& c);
  void ReadAndDeliver(Conn& c);
  // Delivers the whole messages at the front of c's input; false when c must close.
  bool DeliverMessages(Conn& c, const std::uint8_t* data, std::size_t size, std::size_t& used);
  bool Flush(Conn& c);
  void Watch(Conn& c, std::uint32_t events);
  void Touch(Conn& c);
  void CloseConn(Conn& c) noexcept;
  bool EvictOldest();
  void ArmTimer();
  void OnTimer();

  EventLoop& FLoop;
  std::shared_ptr<StreamShared> FShared;
  Deliver FDeliver;
  std::function<bool()> FStopped;
  std::vector<std::unique_ptr<ListenWatch>> FWatches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> FConnections;
  std::list<Conn*> FIdle;     // established connections, the one idle the longest first
  std::list<Conn*> FPending;  // TLS handshakes in progress, the oldest first
  std::vector<std::uint8_t> FScratch;
  int FReserveFd = -1;  // given up to accept (and close) one connection when out of descriptors
  bool FTimerArmed = false;
  Clock::time_point FTimerDue{};
  EventLoop::TimerId FTimer = 0;
};

}  // namespace qel
