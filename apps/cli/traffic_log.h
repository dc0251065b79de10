// What the headless programs record of the datagrams they send and receive: a log people
// read (--log-file) and a packet capture Wireshark opens (--pcap).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "velotrix/stun/qelSTUN_Component.h"

namespace qel::cli {

// One entry per datagram (per message over TCP):
//   2026-05-04T10:11:12.345678Z recv udp 192.0.2.1:50000 -> 127.0.0.1:3478 Binding request
//       id 6f3c... (28 bytes)
//     SOFTWARE: Velotrix 4.5.0
//     FINGERPRINT: 1234567890
// then, with hex dumps on, the bytes 16 to a line. A datagram that is not STUN says why.
// Entries from several threads never interleave; each is flushed as it is written.
class TrafficLog {
 public:
  // Opens FILE for appending; throws EExternalError with the OS's reason.
  TrafficLog(const std::string& path, bool hexDump);
  ~TrafficLog();
  TrafficLog(const TrafficLog&) = delete;
  TrafficLog& operator=(const TrafficLog&) = delete;

  void Record(const TqelSTUNTraffic& traffic);
  // The entry's text, without writing it (what Record writes, time stamp included).
  std::string Entry(const TqelSTUNTraffic& traffic) const;

 private:
  std::mutex FMutex;
  std::FILE* FFile = nullptr;
  bool FHexDump;
};

// A classic pcap file of raw IP packets: every datagram becomes an IPv4 or IPv6 packet with
// a UDP header (TCP messages a TCP segment, sequence numbers counted per connection), with
// the addresses and ports the component reports. A host name is resolved once; an unknown
// or unspecified local address is the one the kernel would send from. Packets are flushed
// as they are written, so a capture is complete up to the last datagram whenever it is read.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path);  // throws EExternalError
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  void Record(const TqelSTUNTraffic& traffic);

 private:
  struct Impl;
  std::mutex FMutex;
  std::unique_ptr<Impl> FImpl;
};

// What --log-file, --log-hex and --pcap ask for, attached to a component. Make it before
// the component, so it outlives every call the component makes into it. Throws UsageError
// when a file cannot be opened.
class TrafficRecorder {
 public:
  TrafficRecorder(const std::string& logPath, bool hexDump, const std::string& pcapPath);
  void Attach(TqelSTUN_Component& component);

 private:
  std::unique_ptr<TrafficLog> FLog;
  std::unique_ptr<PcapWriter> FPcap;
};

}  // namespace qel::cli
