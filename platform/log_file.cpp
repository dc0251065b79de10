#include "velotrix/platform/log_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "velotrix/platform/exception.h"
#include "velotrix/platform/text.h"

namespace qel {

FileLogIntercept::~FileLogIntercept() {
  if (FFile != nullptr) std::fclose(FFile);
}

void FileLogIntercept::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    FFile = std::fopen(FFilename.c_str(), "ab");
    if (FFile == nullptr) throw EExternalError("Cannot open log file " + FFilename + ": " + std::strerror(errno));
  } else {
    std::fclose(FFile);
    FFile = nullptr;
  }
}

std::string FileLogIntercept::TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

void FileLogIntercept::LogStatus(std::string_view text) {
  std::string line = "Stat ";
  line.append(text);
  LogWriteString(line);
}

void FileLogIntercept::LogDataLine(std::string_view prefix, std::string_view data, bool replaceLineBreaks) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(prefix.size() + 30 + data.size());
  line.append(prefix).append(" ").append(TimeStamp()).append(": ");
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (replaceLineBreaks && c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      line.append("<EOL>");
      ++i;
    } else if (replaceLineBreaks && c == '\r') {
      line.append("<CR>");
    } else if (replaceLineBreaks && c == '\n') {
      line.append("<LF>");
    } else if (const std::size_t n = PrintableAt(data, i); n > 0) {
      line.append(data.substr(i, n));
      i += n - 1;
    } else {
      // The data comes from the network: no byte of it may end the line, forge another
      // or drive a terminal that shows the file.
      line.push_back('<');
      line.push_back(kDigits[c >> 4]);
      line.push_back(kDigits[c & 15]);
      line.push_back('>');
    }
  }
  LogWriteString(line);
}

void FileLogIntercept::LogWriteString(std::string_view line) {
  if (FFile == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), FFile);
  std::fwrite("\r\n", 1, 2, FFile);
  std::fflush(FFile);
}

}  // namespace qel
