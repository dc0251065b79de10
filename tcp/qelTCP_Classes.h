// The TCP component's five event kinds with held messages and one error entry, and the
// connection object that reads, splits and writes the bytes of one connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "velotrix/net/tcp.h"
#include "velotrix/runtime/qelBase_Events.h"
#include "velotrix/runtime/qelSocket_Classes.h"
#include "velotrix/runtime/qelSocket_Classes_Indy.h"

namespace qel {

// The longest frame the end-of-frame scan keeps waiting for its marker (a STUN message's
// 20-byte header and largest body); unmarked bytes beyond it are dropped.
inline constexpr std::size_t kTcpMaxFrameSize = 20 + 65535;

class TqelTCPConnection;
class TqelTCPComponent;

QEL_DECLARE_OPTIONS(TqelTCPKeepAlive, TqelSocketKeepAlive);
QEL_DECLARE_OPTIONS(TqelTCPLogFile, TqelSocketLogFile);
QEL_DECLARE_OPTIONS(TqelTCPThrottle, TqelSocketThrottle);
QEL_DECLARE_OPTIONS(TqelTCPTLS_Options, TqelSocketTLS_Options);
QEL_DECLARE_OPTIONS(TqelTCPProxy_Options, TqelSocketProxy_Options);
QEL_DECLARE_OPTIONS(TqelTCPHeartBeat_Options, TqelSocketHeartBeat_Options);

using TqelTCPConnectEvent = std::function<void(TqelTCPConnection* Connection)>;
using TqelTCPDisconnectEvent = std::function<void(TqelTCPConnection* Connection)>;
using TqelTCPMessageEvent = std::function<void(TqelTCPConnection* Connection, const std::string& Text)>;
using TqelTCPBinaryEvent = std::function<void(TqelTCPConnection* Connection, const TqelBytes& Data)>;
using TqelTCPExceptionEvent = std::function<void(TqelTCPConnection* Connection, const Exception& E)>;

class TqelTCPConnection_Base : public TqelSocketConnection {
 public:
  const std::string& MsgReceived() const noexcept { return FMsgReceived; }
  void SetMsgReceived(std::string v) { FMsgReceived = std::move(v); }
  const TqelBytes& MsgBinaryReceived() const noexcept { return FMsgBinaryReceived; }
  void SetMsgBinaryReceived(TqelBytes v) { FMsgBinaryReceived = std::move(v); }
  std::string MsgException() const;
  void SetMsgException(std::string v);
  bool MustDisconnect() const noexcept { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool v) noexcept { FMustDisconnect = v; }
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const noexcept { return FScan; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer v) noexcept { FScan = v; }
  const TqelBytes& TCPEndOfFrame() const noexcept { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(std::uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() noexcept { FTCPEndOfFrame.clear(); }
  // Called after an exception was reported for the connection; does nothing here.
  virtual void AfterException() {}

 private:
  std::string FMsgReceived;
  TqelBytes FMsgBinaryReceived;
  mutable std::mutex FExceptionTextMutex;
  std::string FMsgException;
  std::atomic<bool> FMustDisconnect{false};
  TtcpEOFScanBuffer FScan = eofScanNone;
  TqelBytes FTCPEndOfFrame;
};

class TqelTCPConnection : public TqelTCPConnection_Base {};

// Bound to the socket layer's connection.
class TqelTCPConnection_Indy : public TqelTCPConnection {
 public:
  using TNotifyEvent = std::function<void(TqelTCPConnection_Indy* Sender)>;
  void SetOnBeforeDisconnect(TNotifyEvent h) { FOnBeforeDisconnect.Set(std::move(h)); }
  virtual bool HasConnection() const;
  virtual void DoBeforeDisconnect();
  virtual void ClearInputBuffer();
  virtual void DisconnectPeer();
  // Writes every byte and counts them in SendBytes; a write error raises.
  virtual void WriteBytes(ByteSpan aBytes);
  virtual void WriteLine(std::string_view aText);
  virtual void ReadBytes(TqelBytes& out, std::size_t count);
  virtual std::size_t InputBufferSize() const;

 protected:
  std::shared_ptr<TcpClientSocket> Socket() const;
  void BindSocket(std::shared_ptr<TcpClientSocket> s);
  bool GetActive() const override;
  std::string GetIP() const override;
  std::string GetLocalIP() const override;
  int GetLocalPort() const override;
  int GetPort() const override;
  TwsIPVersion GetIPVersion() const override;

 private:
  mutable std::mutex FSocketMutex;
  std::shared_ptr<TcpClientSocket> FTCPConnection;
  TqelEventHandler<TNotifyEvent> FOnBeforeDisconnect;
};

class TqelTCPConnectionClient : public TqelTCPConnection_Indy {
 public:
  void SetOnBinary(std::function<void(TqelTCPConnectionClient*, const TqelBytes&)> h) { FOnBinary.Set(std::move(h)); }
  // When set, what is read with no end-of-frame scan goes here instead, as it lies in the
  // buffer the socket received it into (valid for the call only): no copy on the way.
  void SetOnBytes(std::function<void(TqelTCPConnectionClient*, ByteSpan)> h) { FOnBytes.Set(std::move(h)); }
  // Empty: the secure transport is outside this product.
  std::string ALPNProtocol() const { return {}; }
  // Reads while bytes are buffered and the connection is not being dropped.
  virtual void ReadAll();
  // Reads what is buffered and splits it into messages by the end-of-frame mode.
  virtual void ReadData();
  virtual void SetTCPConnection(std::shared_ptr<TcpClientSocket> aConnection);
  virtual void DoBinary(const TqelBytes& Stream);

 private:
  TqelEventHandler<std::function<void(TqelTCPConnectionClient*, const TqelBytes&)>> FOnBinary;
  TqelEventHandler<std::function<void(TqelTCPConnectionClient*, ByteSpan)>> FOnBytes;
  TqelBytes FScanCarry;        // bytes after the last marker, waiting for the next chunk
  std::size_t FScanFrom = 0;   // where the search for a marker goes on in FScanCarry
};

struct TqelTCPNotifyObject {
  std::shared_ptr<TqelTCPConnection> Connection;
  std::string Text;
  TqelBytes Stream;
  std::exception_ptr RawException;
};
using TqelTCPObjectList = TqelEventKind<TqelTCPNotifyObject>;

class TqelTCPComponent_Base : public TqelSocketComponent_Base {};

class TqelTCPComponent : public TqelTCPComponent_Base {
 public:
  TqelTCPComponent();
  ~TqelTCPComponent() override;

  void SetOnConnect(TqelTCPConnectEvent h) { FOnConnect.Set(std::move(h)); }
  void SetOnDisconnect(TqelTCPDisconnectEvent h) { FOnDisconnect.Set(std::move(h)); }
  void SetOnMessage(TqelTCPMessageEvent h) { FOnMessage.Set(std::move(h)); }
  void SetOnBinary(TqelTCPBinaryEvent h) { FOnBinary.Set(std::move(h)); }
  void SetOnException(TqelTCPExceptionEvent h) { FOnException.Set(std::move(h)); }

  bool QueueMessages() const noexcept { return FQueueMessages.load(); }
  void SetQueueMessagesProperty(bool v) { SetQueueMessages(v); }
  void QueueClear() { ClearQueuedMessages(); }

  virtual void NotifyConnect(const std::shared_ptr<TqelTCPConnection>& Connection);
  virtual void NotifyDisconnect(const std::shared_ptr<TqelTCPConnection>& Connection);
  virtual void NotifyMessage(const std::shared_ptr<TqelTCPConnection>& Connection);
  virtual void NotifyBinary(const std::shared_ptr<TqelTCPConnection>& Connection);
  virtual void NotifyException(const std::shared_ptr<TqelTCPConnection>& Connection);
  // The single entry of every error path; never raises.
  virtual void HandleException(const std::shared_ptr<TqelTCPConnection>& Connection, const std::string& Text,
                               std::exception_ptr E) noexcept;

 protected:
  virtual void FireConnect(TqelTCPConnection* Connection);
  virtual void FireDisconnect(TqelTCPConnection* Connection);
  virtual void FireMessage(TqelTCPConnection* Connection, const std::string& Text);
  virtual void FireBinary(TqelTCPConnection* Connection, const TqelBytes& Data);
  virtual void FireException(TqelTCPConnection* Connection, const std::string& Text, const std::exception_ptr& E);
  virtual void SetQueueMessages(bool Value);
  virtual void FlushQueuedMessages();
  virtual void ClearQueuedMessages();
  void DropNotifications() noexcept;

 private:
  struct Held {
    std::shared_ptr<TqelTCPConnection> connection;
    std::string text;
    TqelBytes data;
  };
  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  TqelCriticalSection FQueueMessageLock, FQueueBinaryLock;
  std::vector<Held> FQueueMessage, FQueueBinary;
  TqelEventHandler<TqelTCPConnectEvent> FOnConnect;
  TqelEventHandler<TqelTCPDisconnectEvent> FOnDisconnect;
  TqelEventHandler<TqelTCPMessageEvent> FOnMessage;
  TqelEventHandler<TqelTCPBinaryEvent> FOnBinary;
  TqelEventHandler<TqelTCPExceptionEvent> FOnException;
  TqelTCPObjectList FNotifyConnect, FNotifyDisconnect, FNotifyMessage, FNotifyBinary, FNotifyException;
};

}  // namespace qel
