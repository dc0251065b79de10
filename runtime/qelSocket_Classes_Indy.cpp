#include "velotrix/runtime/qelSocket_Classes_Indy.h"

#include <string>

namespace qel {

void TqelIdLogFileBase::LogSendString(std::string_view aText) { LogDataLine("Sent", aText, false); }
void TqelIdLogFileBase::LogRecvString(std::string_view aText) { LogDataLine("Recv", aText, false); }

// Decoded text is still the peer's: escaped like any data.
void TqelIdLogFileBase::LogSendDecodedString(std::string_view aText) { LogDataLine("Sent", aText, false); }
void TqelIdLogFileBase::LogRecvDecodedString(std::string_view aText) { LogDataLine("Recv", aText, false); }

void TqelIdLogFileBase::LogWriteString(std::string_view line) {
  TqelLock lock(FLock);
  FileLogIntercept::LogWriteString(line);
}

}  // namespace qel
