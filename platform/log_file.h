// A file-log intercept: appends one line per event of a connection to a text file.
//   "Stat Connected." / "Stat Disconnected."
//   "Sent <local date and time>: <data>" / "Recv <local date and time>: <data>"
// every line ended by CR LF. Printable text in data (ASCII, valid UTF-8) is written as it
// is; with ReplaceCRLF (the default) CR LF, CR and LF inside data are written as "<EOL>",
// "<CR>" and "<LF>"; every other byte (controls, DEL, C1 controls, bytes that are not
// UTF-8, and CR and LF without ReplaceCRLF) as "<HH>", its two hexadecimal digits, so no
// line can be forged or cut by the data.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qel {

class FileLogIntercept {
 public:
  FileLogIntercept() = default;
  FileLogIntercept(const FileLogIntercept&) = delete;
  FileLogIntercept& operator=(const FileLogIntercept&) = delete;
  virtual ~FileLogIntercept();

  const std::string& Filename() const noexcept { return FFilename; }
  void SetFilename(std::string value) { FFilename = std::move(value); }
  bool ReplaceCRLF() const noexcept { return FReplaceCRLF; }
  void SetReplaceCRLF(bool value) noexcept { FReplaceCRLF = value; }

  // Opens the file for appending (creating it) or closes it. Opening an unwritable file
  // raises EExternalError with the OS's reason.
  bool Active() const noexcept { return FFile != nullptr; }
  void SetActive(bool value);

  void Connect() { LogStatus("Connected."); }
  void Disconnect() { LogStatus("Disconnected."); }
  void Sent(std::string_view data) { LogDataLine("Sent", data, FReplaceCRLF); }
  void Received(std::string_view data) { LogDataLine("Recv", data, FReplaceCRLF); }

  // The local date and time as the lines carry it: "YYYY-MM-DD hh:mm:ss.zzz".
  static std::string TimeStamp();

 protected:
  void LogStatus(std::string_view text);
  // "<prefix> <time stamp>: <data>", line breaks replaced when asked.
  void LogDataLine(std::string_view prefix, std::string_view data, bool replaceLineBreaks);
  // Writes one line and its CR LF; nothing when inactive. The one step all writing takes.
  virtual void LogWriteString(std::string_view line);

 private:
  std::string FFilename;
  bool FReplaceCRLF = true;
  std::FILE* FFile = nullptr;
};

}  // namespace qel
