// The bases of socket components and of the connection objects that transports hand to
// the application, and the option objects socket components carry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velotrix/platform/ip_address.h"
#include "velotrix/platform/persistent.h"
#include "velotrix/runtime/qelBase_Classes.h"
#include "velotrix/runtime/qelBase_Lists.h"

namespace qel {

enum TwsTransport : std::uint8_t {
  trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP, trpRFC8441, trpHTTP2, trpUDP, trpQUIC
};
// The components' name for the IP version: the same type as the socket layer's.
using TwsIPVersion = TIdIPVersion;
inline constexpr TwsIPVersion ipV4 = Id_IPv4;
inline constexpr TwsIPVersion ipV6 = Id_IPv6;
enum TwsTLSVersions : std::uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : std::uint8_t { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI : std::uint8_t { oslAPI_1_0, oslAPI_1_1 };
enum TwsOpenSSLLibPath : std::uint8_t { oslpNone, oslpDefaultFolder };
enum TwsProxy : std::uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
enum TqelSChannelCertStoreName : std::uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TqelSChannelCertStorePath : std::uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };

enum TtcpEOFScanBuffer : std::uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

inline constexpr int kLockArraySize = 6;

// ---------------------------------------------------------------------------------------
// Connection objects: one per TCP connection or UDP peer, handed to every event. They are
// shared: a record queued for the main thread keeps its connection alive, and "freeing"
// one marks it freed and drops the owner's reference.

class TqelSocketConnection_Base : public std::enable_shared_from_this<TqelSocketConnection_Base> {
 public:
  TqelSocketConnection_Base() = default;
  TqelSocketConnection_Base(const TqelSocketConnection_Base&) = delete;
  TqelSocketConnection_Base& operator=(const TqelSocketConnection_Base&) = delete;
  virtual ~TqelSocketConnection_Base() = default;

  virtual void DoEnterCS() noexcept { FCS.Acquire(); }
  virtual void DoEnterCSIndex(int Index);
  virtual void DoLeaveCS() noexcept { FCS.Release(); }
  virtual void DoLeaveCSIndex(int Index);

  bool Active() const { return GetActive(); }
  // Made on first read (a new GUID text) and never changed afterwards.
  std::string Guid() { return GetGuid(); }
  std::string IP() const { return GetIP(); }
  std::string LocalIP() const { return GetLocalIP(); }
  int LocalPort() const { return GetLocalPort(); }
  int Port() const { return GetPort(); }
  TwsIPVersion IPVersion() const { return GetIPVersion(); }

  std::int64_t RecBytes() const noexcept { return FRecBytes.load(); }
  void AddRecBytes(std::int64_t n) noexcept { FRecBytes += n; }
  std::int64_t SendBytes() const noexcept { return FSendBytes.load(); }
  void AddSendBytes(std::int64_t n) noexcept { FSendBytes += n; }
  TwsTransport Transport() const noexcept { return FTransport.load(); }
  void SetTransportProperty(TwsTransport value) { SetTransport(value); }
  bool Disconnected() const noexcept { return FDisconnected.load(); }
  void SetDisconnected(bool value) noexcept { FDisconnected = value; }
  std::exception_ptr RawException() const;
  void SetRawException(std::exception_ptr value);
  // SetRawException(nullptr), without the lock when none is set.
  void ClearRawException() {
    if (FHasRawException.load(std::memory_order_acquire)) SetRawException(nullptr);
  }
  // A free slot for the application; never owned.
  void* Data() const noexcept { return FData.load(); }
  void SetData(void* value) noexcept { FData = value; }
  bool IsInternal() const noexcept { return FIsInternal; }
  bool Freed() const noexcept { return FFreed.load(); }
  void MarkFreed() noexcept { FFreed = true; }

  // Marks the connection freed and drops this reference to it; nothing on nil.
  template <typename T>
  static void Free(std::shared_ptr<T>& connection) noexcept {
    if (!connection) return;
    connection->MarkFreed();
    connection.reset();
  }

 protected:
  virtual bool GetActive() const = 0;
  virtual std::string GetGuid();
  virtual std::string GetIP() const = 0;
  virtual std::string GetLocalIP() const = 0;
  virtual int GetLocalPort() const = 0;
  virtual int GetPort() const = 0;
  virtual TwsIPVersion GetIPVersion() const = 0;
  virtual void SetTransport(TwsTransport value) { FTransport = value; }
  // For transports whose connection identity is derived (the UDP sockets).
  void SetGuid(std::string value);

  // The cached peer and local addresses, for the transports' getters.
  mutable std::mutex FCacheMutex;
  std::string FIP;
  std::string FLocalIP;
  int FLocalPort = 0;
  int FPort = 0;
  TwsIPVersion FIPVersion = ipV4;

 private:
  TqelCriticalSection FCS;
  std::array<TqelCriticalSection, kLockArraySize> FCSArray;
  bool FIsInternal = false;
  std::mutex FGuidMutex;
  std::string FGuid;
  std::atomic<std::int64_t> FRecBytes{0};
  std::atomic<std::int64_t> FSendBytes{0};
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<bool> FDisconnected{false};
  mutable std::mutex FExceptionMutex;
  std::exception_ptr FRawException;
  std::atomic<bool> FHasRawException{false};
  std::atomic<void*> FData{nullptr};
  std::atomic<bool> FFreed{false};
};

class TqelSocketConnection : public TqelSocketConnection_Base {};

// ---------------------------------------------------------------------------------------
// Socket components

class TqelSocketComponent_Base : public TqelComponent_Base {
 public:
  TqelSocketComponent_Base() = default;

  virtual void DoEnterCS() noexcept { FCS.Acquire(); }
  virtual void DoEnterCSIndex(int Index);
  virtual void DoLeaveCS() noexcept { FCS.Release(); }
  virtual void DoLeaveCSIndex(int Index);
  virtual bool HasCS() const noexcept { return true; }
  virtual bool HasCSIndex(int Index) const noexcept { return Index >= 0 && Index < kLockArraySize; }

  TwsNotifyEvent NotifyEvents() const noexcept { return FNotifyEvents.load(); }
  // Plain setter; components that own inner components forward the value to them.
  virtual void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents = Value; }

  // Marks the connection freed and drops the reference; a nil connection is ignored.
  template <typename T>
  void DoFreeConnection(std::shared_ptr<T>& Connection) {
    TqelSocketConnection_Base::Free(Connection);
  }

 private:
  std::array<TqelCriticalSection, kLockArraySize> FCSArray;
  TqelCriticalSection FCS;
  std::atomic<TwsNotifyEvent> FNotifyEvents{kDefaultNotifyEvents};
};

// ---------------------------------------------------------------------------------------
// Option objects. Assign copies from the same class or a subclass; from anything else it
// fails with "Cannot assign a <source> to a <target>". Options are set before a component
// is activated; they are not locked against a change made while it runs.
//
// An option class keeps its fields in one list, a struct in `fields` that it derives from
// privately (a sub-object is an OwnedOptions there), and its Assign copies that struct
// whole: a field added to the list is copied without a second list to keep in step.

#define QEL_OPTIONS_CLASS_NAME(Name) \
  const char* ClassName() const noexcept override { return #Name; }

// A transport's own name for an option class that adds nothing.
#define QEL_DECLARE_OPTIONS(Name, Base) \
  class Name : public Base {            \
   public:                              \
    QEL_OPTIONS_CLASS_NAME(Name)        \
  }

namespace fields {
struct SocketKeepAlive {
  bool FEnabled = false;
  int FInterval = 0;
  int FTime = 0;
};
struct SocketThrottle {
  int FBitsPerSec = 0;
  bool FEnabled = false;
};
struct SocketOpenSSL {
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath FLibPath = oslpNone;
};
struct SocketSChannel {
  std::string FCertHash;
  TqelSChannelCertStoreName FCertStoreName = scsnMY;
  TqelSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
};
struct SocketTLSBase {
  std::string FCertFile, FKeyFile, FPassword, FRootCertFile;
  bool FVerifyCertificate = false;
  int FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
};
struct SocketProxy {
  bool FEnabled = false;
  std::string FHost, FPassword;
  int FPort = 0;
  TwsProxy FProxyType = pxyHTTP;
  std::string FUsername;
};
struct SocketHeartBeat {
  bool FEnabled = false;
  int FInterval = 60;
};
struct TCPWatchDog {
  int FAttempts = 0;
  bool FEnabled = false;
  int FInterval = 60;
};
}  // namespace fields

class TqelSocketKeepAlive : public Persistent, private fields::SocketKeepAlive {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketKeepAlive)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  int Interval() const noexcept { return FInterval; }
  void SetInterval(int v) noexcept { FInterval = v; }
  int Time() const noexcept { return FTime; }
  void SetTime(int v) noexcept { FTime = v; }
};

// Read by transport threads while the application may change it: safe both ways.
class TqelSocketLogFile : public Persistent {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketLogFile)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled.load(); }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  std::string FileName() const {
    std::lock_guard lock(FMutex);
    return FFileName;
  }
  void SetFileName(std::string v) {
    std::lock_guard lock(FMutex);
    FFileName = std::move(v);
    FFileNameVersion.fetch_add(1, std::memory_order_release);
  }
  // Changes with every SetFileName: a copy of these settings kept elsewhere compares this
  // number instead of the names.
  std::uint64_t FileNameVersion() const noexcept { return FFileNameVersion.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> FFileNameVersion{0};
  std::atomic<bool> FEnabled{false};
  mutable std::mutex FMutex;
  std::string FFileName;
};

class TqelSocketThrottle : public Persistent, private fields::SocketThrottle {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketThrottle)
  void Assign(const Persistent& Source) override;
  int BitsPerSec() const noexcept { return FBitsPerSec; }
  void SetBitsPerSec(int v) noexcept { FBitsPerSec = v; }
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
};

class TqelSocketOpenSSL_Options : public Persistent, private fields::SocketOpenSSL {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketOpenSSL_Options)
  void Assign(const Persistent& Source) override;
  TwsOpenSSLAPI APIVersion() const noexcept { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI v) noexcept { FAPIVersion = v; }
  TwsOpenSSLLibPath LibPath() const noexcept { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath v) noexcept { FLibPath = v; }
};

class TqelSocketSChannel_Options : public Persistent, private fields::SocketSChannel {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketSChannel_Options)
  void Assign(const Persistent& Source) override;
  const std::string& CertHash() const noexcept { return FCertHash; }
  void SetCertHash(std::string v) { FCertHash = std::move(v); }
  TqelSChannelCertStoreName CertStoreName() const noexcept { return FCertStoreName; }
  void SetCertStoreName(TqelSChannelCertStoreName v) noexcept { FCertStoreName = v; }
  TqelSChannelCertStorePath CertStorePath() const noexcept { return FCertStorePath; }
  void SetCertStorePath(TqelSChannelCertStorePath v) noexcept { FCertStorePath = v; }
};

QEL_DECLARE_OPTIONS(TqelOpenSSLClient_Options, TqelSocketOpenSSL_Options);
QEL_DECLARE_OPTIONS(TqelSChannelClient_Options, TqelSocketSChannel_Options);

class TqelSocketTLS_Options_Base : public Persistent, private fields::SocketTLSBase {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketTLS_Options_Base)
  void Assign(const Persistent& Source) override;
  const std::string& CertFile() const noexcept { return FCertFile; }
  void SetCertFile(std::string v) { FCertFile = std::move(v); }
  const std::string& KeyFile() const noexcept { return FKeyFile; }
  void SetKeyFile(std::string v) { FKeyFile = std::move(v); }
  // The private key's password: a secret, never logged or shown.
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  const std::string& RootCertFile() const noexcept { return FRootCertFile; }
  void SetRootCertFile(std::string v) { FRootCertFile = std::move(v); }
  bool VerifyCertificate() const noexcept { return FVerifyCertificate; }
  void SetVerifyCertificate(bool v) noexcept { FVerifyCertificate = v; }
  int VerifyDepth() const noexcept { return FVerifyDepth; }
  void SetVerifyDepth(int v) noexcept { FVerifyDepth = v; }
  TwsTLSVersions Version() const noexcept { return FVersion; }
  void SetVersion(TwsTLSVersions v) noexcept { FVersion = v; }
};

namespace fields {
struct SocketTLS {
  std::vector<std::string> FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  OwnedOptions<TqelOpenSSLClient_Options> FOpenSSL_Options;
  OwnedOptions<TqelSChannelClient_Options> FSChannel_Options;
};
}  // namespace fields

class TqelSocketTLS_Options : public TqelSocketTLS_Options_Base, private fields::SocketTLS {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketTLS_Options)
  void Assign(const Persistent& Source) override;
  const std::vector<std::string>& ALPNProtocols() const noexcept { return FALPNProtocols; }
  void SetALPNProtocols(std::vector<std::string> v) { FALPNProtocols = std::move(v); }
  TwsTLSIOHandler IOHandler() const noexcept { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler v) noexcept { FIOHandler = v; }
  // The owned sub-objects; writing copies into them, never replaces them.
  TqelOpenSSLClient_Options& OpenSSL_Options() noexcept { return *FOpenSSL_Options; }
  const TqelOpenSSLClient_Options& OpenSSL_Options() const noexcept { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const Persistent& v) { FOpenSSL_Options->Assign(v); }
  TqelSChannelClient_Options& SChannel_Options() noexcept { return *FSChannel_Options; }
  const TqelSChannelClient_Options& SChannel_Options() const noexcept { return *FSChannel_Options; }
  void SetSChannel_Options(const Persistent& v) { FSChannel_Options->Assign(v); }
};

class TqelSocketProxy_Options : public Persistent, private fields::SocketProxy {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketProxy_Options)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  const std::string& Host() const noexcept { return FHost; }
  void SetHost(std::string v) { FHost = std::move(v); }
  // The proxy password: a secret, never logged or shown.
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  int Port() const noexcept { return FPort; }
  void SetPort(int v) noexcept { FPort = v; }
  TwsProxy ProxyType() const noexcept { return FProxyType; }
  void SetProxyType(TwsProxy v) noexcept { FProxyType = v; }
  const std::string& Username() const noexcept { return FUsername; }
  void SetUsername(std::string v) { FUsername = std::move(v); }
};

class TqelSocketHeartBeat_Options : public Persistent, private fields::SocketHeartBeat {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelSocketHeartBeat_Options)
  void Assign(const Persistent& Source) override;
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  int Interval() const noexcept { return FInterval; }  // seconds
  void SetInterval(int v) noexcept { FInterval = v; }
};

class TqelTCPWatchDog_Options : public Persistent, private fields::TCPWatchDog {
 public:
  QEL_OPTIONS_CLASS_NAME(TqelTCPWatchDog_Options)
  void Assign(const Persistent& Source) override;
  int Attempts() const noexcept { return FAttempts; }
  void SetAttempts(int v) noexcept { FAttempts = v; }
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool v) noexcept { FEnabled = v; }
  int Interval() const noexcept { return FInterval; }  // seconds
  void SetInterval(int v) noexcept { FInterval = v; }
};

// Copies from source when it is a T (or derives from one); false otherwise.
template <typename T, typename Copy>
bool AssignFrom(const Persistent& source, Copy&& copy) {
  if (const auto* s = dynamic_cast<const T*>(&source)) {
    copy(*s);
    return true;
  }
  return false;
}

}  // namespace qel
