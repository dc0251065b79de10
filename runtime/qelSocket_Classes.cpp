#include "velotrix/runtime/qelSocket_Classes.h"

#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {
namespace {

TqelCriticalSection& LockAt(std::array<TqelCriticalSection, kLockArraySize>& locks, int index) {
  if (index < 0 || index >= kLockArraySize) throw EListError("Lock index out of bounds (" + std::to_string(index) + ")");
  return locks[static_cast<std::size_t>(index)];
}

}  // namespace

void TqelSocketConnection_Base::DoEnterCSIndex(int Index) { LockAt(FCSArray, Index).Acquire(); }
void TqelSocketConnection_Base::DoLeaveCSIndex(int Index) { LockAt(FCSArray, Index).Release(); }

std::string TqelSocketConnection_Base::GetGuid() {
  std::lock_guard lock(FGuidMutex);
  if (FGuid.empty()) FGuid = NewGuidText();
  return FGuid;
}

void TqelSocketConnection_Base::SetGuid(std::string value) {
  std::lock_guard lock(FGuidMutex);
  FGuid = std::move(value);
}

std::exception_ptr TqelSocketConnection_Base::RawException() const {
  std::lock_guard lock(FExceptionMutex);
  return FRawException;
}

void TqelSocketConnection_Base::SetRawException(std::exception_ptr value) {
  std::lock_guard lock(FExceptionMutex);
  FRawException = std::move(value);
  FHasRawException.store(FRawException != nullptr, std::memory_order_release);
}

void TqelSocketComponent_Base::DoEnterCSIndex(int Index) { LockAt(FCSArray, Index).Acquire(); }
void TqelSocketComponent_Base::DoLeaveCSIndex(int Index) { LockAt(FCSArray, Index).Release(); }

void TqelSocketKeepAlive::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketKeepAlive>(
          Source, [this](const TqelSocketKeepAlive& s) { static_cast<fields::SocketKeepAlive&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelSocketLogFile::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketLogFile>(Source, [this](const TqelSocketLogFile& s) {
        SetFileName(s.FileName());
        FEnabled = s.Enabled();
      }))
    Persistent::Assign(Source);
}

void TqelSocketThrottle::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketThrottle>(
          Source, [this](const TqelSocketThrottle& s) { static_cast<fields::SocketThrottle&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelSocketOpenSSL_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketOpenSSL_Options>(
          Source, [this](const TqelSocketOpenSSL_Options& s) { static_cast<fields::SocketOpenSSL&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelSocketSChannel_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketSChannel_Options>(
          Source, [this](const TqelSocketSChannel_Options& s) { static_cast<fields::SocketSChannel&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelSocketTLS_Options_Base::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketTLS_Options_Base>(
          Source, [this](const TqelSocketTLS_Options_Base& s) { static_cast<fields::SocketTLSBase&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelSocketTLS_Options::Assign(const Persistent& Source) {
  // The seven base fields from any TLS options; the rest from full TLS options only.
  TqelSocketTLS_Options_Base::Assign(Source);
  AssignFrom<TqelSocketTLS_Options>(
      Source, [this](const TqelSocketTLS_Options& s) { static_cast<fields::SocketTLS&>(*this) = s; });
}

void TqelSocketProxy_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketProxy_Options>(
          Source, [this](const TqelSocketProxy_Options& s) { static_cast<fields::SocketProxy&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelSocketHeartBeat_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSocketHeartBeat_Options>(
          Source, [this](const TqelSocketHeartBeat_Options& s) { static_cast<fields::SocketHeartBeat&>(*this) = s; }))
    Persistent::Assign(Source);
}

void TqelTCPWatchDog_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelTCPWatchDog_Options>(
          Source, [this](const TqelTCPWatchDog_Options& s) { static_cast<fields::TCPWatchDog&>(*this) = s; }))
    Persistent::Assign(Source);
}

}  // namespace qel
