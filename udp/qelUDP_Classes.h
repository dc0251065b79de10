// The UDP component core: the socket object that stands for one peer, the four event
// kinds of a UDP component and their delivery, and the UDP-named option classes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velotrix/platform/bytes.h"
#include "velotrix/platform/socket.h"
#include "velotrix/runtime/qelBase_Events.h"
#include "velotrix/runtime/qelSocket_Classes.h"
#include "velotrix/runtime/qelSocket_Classes_Indy.h"

namespace qel {

class TqelUDPComponent;
class TqelUDPSocket;

// The log writer of the UDP transports.
class TqelIdUDPLogFile : public TqelIdLogFileBase {};

QEL_DECLARE_OPTIONS(TqelUDPLogFile, TqelSocketLogFile);
QEL_DECLARE_OPTIONS(TqelUDPTLS_Options, TqelSocketTLS_Options);
QEL_DECLARE_OPTIONS(TqelUDPProxy_Options, TqelSocketProxy_Options);
QEL_DECLARE_OPTIONS(TqelUDPHeartBeat_Options, TqelSocketHeartBeat_Options);

using TqelUDPConnectEvent = std::function<void(TqelUDPComponent* Sender, TqelUDPSocket* Socket)>;
using TqelUDPDisconnectEvent = std::function<void(TqelUDPComponent* Sender, TqelUDPSocket* Socket)>;
using TqelUDPReadEvent = std::function<void(TqelUDPComponent* Sender, TqelUDPSocket* Socket, const TqelBytes& Bytes)>;
// Socket may be null.
using TqelUDPExceptionEvent = std::function<void(TqelUDPComponent* Sender, TqelUDPSocket* Socket, const Exception& E)>;
using TqelUDPSocketExceptionEvent = std::function<void(TqelUDPSocket* Sender, const Exception& E)>;
using TqelUDPRetransmissionRetryEvent = std::function<void(void* Sender, const TqelBytes& Bytes)>;

// A remote peer as a transport sees it. Not an OS socket: it knows how to send back to its
// peer through the transport that made it.
class TqelUDPSocket_Base : public TqelSocketConnection {
 public:
  // A UDP socket's identity is set by its transport (the Base64 of host:port).
  using TqelSocketConnection_Base::SetGuid;
  TtcpEOFScanBuffer UDPEndOfFrameScanBuffer() const noexcept { return FUDPEndOfFrameScanBuffer; }
  void SetUDPEndOfFrameScanBuffer(TtcpEOFScanBuffer v) noexcept { FUDPEndOfFrameScanBuffer = v; }
  // Stored only: every datagram is delivered whole.
  const TqelBytes& UDPEndOfFrame() const noexcept { return FUDPEndOfFrame; }
  void SetUDPEndOfFrame(TqelBytes v) { FUDPEndOfFrame = std::move(v); }
  void AddUDPEndOfFrame(std::uint8_t aByte) { FUDPEndOfFrame.push_back(aByte); }
  void ClearUDPEndOfFrame() noexcept { FUDPEndOfFrame.clear(); }

  void SetIP(std::string v);
  void SetLocalIP(std::string v);
  void SetPort(int v);
  void SetLocalPort(int v);
  void SetIPVersion(TwsIPVersion v);
  // All the addresses at once (one lock instead of five).
  void SetAddresses(std::string ip, int port, std::string localIP, int localPort, TwsIPVersion version);
  // The peer's address and port, read together.
  std::pair<std::string, int> PeerAddress() const;
  // Both addresses in binary form, as the server receives them; their text, family and
  // ports follow from them (the text is made when first asked for). A socket object handed
  // to a handler does not change while the handler runs.
  void SetSocketAddresses(const SocketAddress& peer, const SocketAddress& local);
  // Empty unless the transport set the binary form.
  const SocketAddress& PeerSocketAddress() const noexcept { return FPeerAddress; }
  const SocketAddress& LocalSocketAddress() const noexcept { return FLocalAddress; }

  // The log writer (shared with the transport); null means no logging.
  std::shared_ptr<TqelIdLogFileBase> LogFile() const;
  void SetLogFile(std::shared_ptr<TqelIdLogFileBase> v);
  void SetOnException(TqelUDPSocketExceptionEvent handler) { FOnException.Set(std::move(handler)); }
  void SetOnExceptionShared(std::shared_ptr<const TqelUDPSocketExceptionEvent> handler) {
    FOnException.SetShared(std::move(handler));
  }

  // These never raise: a failure goes to the socket's exception handler.
  void LogData(ByteSpan aBuffer) noexcept;
  void WriteData(std::string_view aValue) noexcept;
  void WriteData(ByteSpan aValue) noexcept;

 protected:
  virtual void LogSend(std::string_view aText);
  virtual void LogReceive(std::string_view aText);
  virtual void LogReceivedBytes(ByteSpan aBytes);
  virtual void TransmitText(std::string_view aText);
  virtual void TransmitBytes(ByteSpan aBytes);
  void ReportException(std::exception_ptr e) noexcept;
  TqelEventHandler<TqelUDPSocketExceptionEvent>& OnExceptionHandler() noexcept { return FOnException; }

  bool GetActive() const override { return false; }
  std::string GetIP() const override;
  std::string GetLocalIP() const override;
  int GetLocalPort() const override;
  int GetPort() const override;
  TwsIPVersion GetIPVersion() const override;

 private:
  SocketAddress FPeerAddress;
  SocketAddress FLocalAddress;
  // The text of the binary addresses, made on first use (under the cache lock).
  mutable bool FPeerTextMade = false;
  mutable bool FLocalTextMade = false;
  mutable std::string FPeerText;
  mutable std::string FLocalText;
  TtcpEOFScanBuffer FUDPEndOfFrameScanBuffer = eofScanNone;
  TqelBytes FUDPEndOfFrame;
  mutable std::mutex FLogMutex;
  std::shared_ptr<TqelIdLogFileBase> FLogFile;
  std::atomic<bool> FHasLogFile{false};  // lets the common case (no log) skip the lock
  TqelEventHandler<TqelUDPSocketExceptionEvent> FOnException;
};

class TqelUDPSocket : public TqelUDPSocket_Base {
 public:
  // The last datagram received for this socket.
  const TqelBytes& MsgRead() const noexcept { return FMsgRead; }
  void SetMsgRead(TqelBytes v) { FMsgRead = std::move(v); }
  // Copies bytes in, reusing the storage of the previous datagram.
  void SetMsgRead(ByteSpan v) { FMsgRead.assign(v.begin(), v.end()); }
  // Who sent that datagram, as the kernel reported it (binary: no text is made for it).
  // The UDP client sets it before each read notification; empty (family unspecified)
  // where no datagram was received.
  const SocketAddress& MsgFrom() const noexcept { return FMsgFrom; }
  void SetMsgFrom(const SocketAddress& v) noexcept { FMsgFrom = v; }
  // Copies addresses, MsgFrom, Guid (made first if the source has none), log writer and
  // exception handler; not MsgRead, RawException, Transport, end-of-frame settings or counters.
  virtual void Assign(TqelUDPSocket* aSource);
  // A new socket of the same concrete kind, Assign-ed from this one: what a queued
  // notification carries, so the transport can free or reuse its own at once.
  virtual std::shared_ptr<TqelUDPSocket> MakeCopy();

 protected:
  // Assign's step for the identity: takes the source's Guid (made first if it has none).
  virtual void AssignGuid(TqelUDPSocket* aSource);

 private:
  TqelBytes FMsgRead;
  SocketAddress FMsgFrom;
};

class TqelUDPSocket_Indy : public TqelUDPSocket {
 public:
  using TNotifyEvent = std::function<void(TqelUDPSocket_Indy* Sender)>;
  void SetOnBeforeDisconnect(TNotifyEvent h) { FOnBeforeDisconnect.Set(std::move(h)); }
  void SetOnRead(TNotifyEvent h) { FOnRead.Set(std::move(h)); }
  virtual void FireBeforeDisconnect();
  // No transport of this system attaches an OS handle, so this only fires the event.
  virtual void DisconnectPeer();
  virtual void AddSentBytes(ByteSpan aBytes) { AddSendBytes(static_cast<std::int64_t>(aBytes.size())); }

 private:
  TqelEventHandler<TNotifyEvent> FOnBeforeDisconnect;
  TqelEventHandler<TNotifyEvent> FOnRead;
};

// One notification: the socket (a copy in the queued modes), the datagram, the error.
struct TqelUDPNotifyObject {
  std::shared_ptr<TqelUDPSocket> Connection;
  TqelBytes Bytes;
  std::exception_ptr RawException;
};
using TqelUDPObjectList = TqelEventKind<TqelUDPNotifyObject>;

class TqelUDPComponent_Base : public TqelSocketComponent_Base {};

class TqelUDPComponent : public TqelUDPComponent_Base {
 public:
  TqelUDPComponent();
  ~TqelUDPComponent() override;

  void SetOnUDPConnect(TqelUDPConnectEvent h) { FOnUDPConnect.Set(std::move(h)); }
  void SetOnUDPDisconnect(TqelUDPDisconnectEvent h) { FOnUDPDisconnect.Set(std::move(h)); }
  void SetOnUDPRead(TqelUDPReadEvent h) { FOnUDPRead.Set(std::move(h)); }
  void SetOnUDPException(TqelUDPExceptionEvent h) { FOnUDPException.Set(std::move(h)); }

  void EnterCS() noexcept { DoEnterCS(); }
  void LeaveCS() noexcept { DoLeaveCS(); }

  virtual void NotifyUDPConnect(const std::shared_ptr<TqelUDPSocket>& aSocket);
  virtual void NotifyUDPDisconnect(const std::shared_ptr<TqelUDPSocket>& aSocket);
  virtual void NotifyUDPRead(const std::shared_ptr<TqelUDPSocket>& aSocket);
  virtual void NotifyUDPException(const std::shared_ptr<TqelUDPSocket>& aSocket);
  // The single entry for every error a transport reports; never raises. Without an
  // OnUDPException handler the error is dropped; with a socket it is delivered in the
  // component's mode; without one, at once on the calling thread.
  virtual void HandleUDPException(const std::shared_ptr<TqelUDPSocket>& aSocket, std::exception_ptr E) noexcept;
  // Exceptions raised by the OnUDPException handler itself (called at once), dropped.
  std::uint64_t ExceptionsDropped() const noexcept { return FExceptionsDropped.load(std::memory_order_relaxed); }

 protected:
  virtual void FireUDPConnect(TqelUDPSocket* aSocket);
  virtual void FireUDPDisconnect(TqelUDPSocket* aSocket);
  virtual void FireUDPRead(TqelUDPSocket* aSocket, const TqelBytes& aBytes);
  virtual void FireUDPException(TqelUDPSocket* aSocket, const std::exception_ptr& E);
  // Drops the four lists; concrete components call it after stopping their threads.
  void DropNotifications() noexcept;

 private:
  std::atomic<std::uint64_t> FExceptionsDropped{0};
  TqelEventHandler<TqelUDPConnectEvent> FOnUDPConnect;
  TqelEventHandler<TqelUDPDisconnectEvent> FOnUDPDisconnect;
  TqelEventHandler<TqelUDPReadEvent> FOnUDPRead;
  TqelEventHandler<TqelUDPExceptionEvent> FOnUDPException;
  TqelUDPObjectList FNotifyUDPConnect;
  TqelUDPObjectList FNotifyUDPDisconnect;
  TqelUDPObjectList FNotifyUDPRead;
  TqelUDPObjectList FNotifyUDPException;
};

// A shared reference to a socket object the transport handed out (a copy when it was not
// made shared).
std::shared_ptr<TqelUDPSocket> SharedSocket(TqelUDPSocket* socket);

// The Base64 of "host:port", the identity of a UDP socket object.
std::string UdpSocketGuid(const std::string& host, int port);

}  // namespace qel
