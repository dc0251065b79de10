// What the headless programs record of the datagrams they send and receive: a log people
// read (--log-file) and a packet capture Wireshark opens (--pcap).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velotrix/stun/qelSTUN_Component.h"

namespace qel::cli {

// A failed write: counted, and reported once per opened file (the first failure says why;
// the rest are only counted, so a full disk does not flood the output).
class WriteFailures {
 public:
  // The report to give for this failure, or "" when one was given for this file already.
  std::string Note(const std::string& file, const std::string& reason);
  void Reopened() { FReported = false; }
  std::uint64_t Count() const { return FCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> FCount{0};
  std::atomic<bool> FReported{false};
};

// One entry per datagram (per message over TCP or TLS):
//   2026-05-04T10:11:12.345678Z recv udp 192.0.2.1:50000 -> 127.0.0.1:3478 Binding request
//       id 6f3c... (28 bytes)
//     SOFTWARE: Velotrix 4.5.0
//     FINGERPRINT: 1234567890
// ("tcp" or "tls" in place of "udp"), then, with hex dumps on, the bytes 16 to a line. A
// datagram that is not STUN says why. Text from the network is escaped: no line break or
// terminal control in a value reaches the file. Entries from several threads never
// interleave; each is flushed as it is written.
class TrafficLog {
 public:
  // Opens FILE for appending; throws EExternalError with the OS's reason.
  TrafficLog(const std::string& path, bool hexDump);
  ~TrafficLog();
  TrafficLog(const TrafficLog&) = delete;
  TrafficLog& operator=(const TrafficLog&) = delete;

  // Returns the report of a failed write ("" when it wrote, or the failure was reported).
  std::string Record(const TqelSTUNTraffic& traffic);
  // The entry's text, without writing it (what Record writes, time stamp included).
  std::string Entry(const TqelSTUNTraffic& traffic) const;
  // Opens the path again (after a rotation moved the file) and writes there from now on;
  // when it cannot be opened, writing goes on to the old file and EExternalError says why.
  void Reopen();
  const WriteFailures& Failures() const { return FFailures; }

 private:
  std::mutex FMutex;
  std::string FPath;
  std::FILE* FFile = nullptr;
  bool FHexDump;
  WriteFailures FFailures;
};

// A classic pcap file of raw IP packets: every datagram becomes an IPv4 or IPv6 packet with
// a UDP header; a message over TCP or TLS a TCP segment of its connection, which starts
// with a handshake made up when the connection is first seen, with sequence and
// acknowledgement numbers that follow the bytes each side sent (TLS as the decrypted
// messages), so a reader reassembles the stream. The addresses and ports are those the
// component reports. A host name is resolved once; an unknown or unspecified local address
// is the one the kernel would send from. Packets are flushed as they are written, so a
// capture is complete up to the last datagram whenever it is read.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path);  // throws EExternalError
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Returns the report of a failed write ("" when it wrote, or the failure was reported).
  std::string Record(const TqelSTUNTraffic& traffic);
  // Opens the path again: a new capture file (with its own header) when the old one was
  // moved away, else more packets at the end of the one there. When it cannot be opened,
  // writing goes on to the old one and EExternalError says why.
  void Reopen();
  const WriteFailures& Failures() const { return FFailures; }

 private:
  struct Impl;
  std::mutex FMutex;
  std::string FPath;
  std::unique_ptr<Impl> FImpl;
  WriteFailures FFailures;
};

// What --log-file, --log-hex and --pcap ask for, attached to a component. Make it before
// the component, so it outlives every call the component makes into it. Throws UsageError
// when a file cannot be opened.
class TrafficRecorder {
 public:
  using ReportFn = std::function<void(const std::string&)>;
  TrafficRecorder(const std::string& logPath, bool hexDump, const std::string& pcapPath);
  // onFailure gets the one line that reports a file's first failed write.
  void Attach(TqelSTUN_Component& component, ReportFn onFailure = {});
  // SIGHUP: both files opened again at their paths. Returns a report per file that could
  // not be reopened (that one keeps its old file).
  std::vector<std::string> Reopen();
  // Failed writes since start: the log's and the capture's.
  std::uint64_t LogWriteFailures() const { return FLog ? FLog->Failures().Count() : 0; }
  std::uint64_t PcapWriteFailures() const { return FPcap ? FPcap->Failures().Count() : 0; }

 private:
  std::unique_ptr<TrafficLog> FLog;
  std::unique_ptr<PcapWriter> FPcap;
};

}  // namespace qel::cli
