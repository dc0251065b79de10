// The thread-safe file-log writer of the transports.
#pragma once

#include <string_view>

#include "velotrix/platform/log_file.h"
#include "velotrix/runtime/qelBase_Lists.h"

namespace qel {

class TqelIdLogFileBase : public FileLogIntercept {
 public:
  void EnterCS() noexcept { FLock.Acquire(); }
  void LeaveCS() noexcept { FLock.Release(); }

  // "Sent "/"Recv " lines for aText with the current time stamp; line breaks are never
  // replaced. The String forms go through the intercept's data-line step, the Decoded
  // forms build the line themselves; both end in the one locked write step.
  virtual void LogSendString(std::string_view aText);
  virtual void LogSendDecodedString(std::string_view aText);
  virtual void LogRecvString(std::string_view aText);
  virtual void LogRecvDecodedString(std::string_view aText);

 protected:
  // Holds the lock while it writes, so lines from different threads never interleave.
  void LogWriteString(std::string_view line) override;

 private:
  TqelCriticalSection FLock;
};

// The TCP client's log intercept.
class TqelIdLogFileClient : public TqelIdLogFileBase {};

}  // namespace qel
