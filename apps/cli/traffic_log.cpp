#include "apps/cli/traffic_log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <tuple>

#include "apps/cli/cli_support.h"
#include "apps/cli/message_text.h"
#include "velotrix/platform/text.h"

namespace qel::cli {

namespace {

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", static_cast<long>(micros));
  return buf;
}

// Built with append: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string Endpoints(const TqelSTUNTraffic& t) {
  std::string local;
  if (t.LocalIP.empty()) {
    local.append("*:").append(std::to_string(t.LocalPort));
  } else {
    local = AddressText(t.LocalIP, t.LocalPort);
  }
  const std::string peer = AddressText(t.PeerIP, t.PeerPort);
  std::string out = t.Direction == sttSent ? local : peer;
  return out.append(" -> ").append(t.Direction == sttSent ? peer : local);
}

void AppendHexDump(std::string& out, ByteSpan bytes) {
  char line[96];
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    int n = std::snprintf(line, sizeof line, "    %04zx ", row);
    for (std::size_t i = row; i < row + 16 && i < bytes.size(); ++i)
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02x", bytes[i]);
    out.append(line, static_cast<std::size_t>(n)).append("\n");
  }
}

}  // namespace

std::string WriteFailures::Note(const std::string& file, const std::string& reason) {
  FCount.fetch_add(1, std::memory_order_relaxed);
  if (FReported.exchange(true)) return {};
  return "cannot write " + file + ": " + reason + " (further failures are counted, not reported)";
}

TrafficLog::TrafficLog(const std::string& path, bool hexDump) : FPath(path), FHexDump(hexDump) {
  FFile = std::fopen(path.c_str(), "a");
  if (FFile == nullptr) throw EExternalError("cannot open " + path + ": " + std::strerror(errno));
}

TrafficLog::~TrafficLog() {
  if (FFile != nullptr) std::fclose(FFile);
}

std::string TrafficLog::Entry(const TqelSTUNTraffic& t) const {
  std::string out = Timestamp();
  out.append(t.Direction == sttSent ? " sent " : " recv ")
      .append(t.Transport == stunTCP ? (t.TLS ? "tls " : "tcp ") : "udp ")
      .append(Endpoints(t))
      .append(" ");
  std::string size;
  size.append("(").append(std::to_string(t.Bytes.size())).append(" bytes)");
  try {
    if (t.Bytes.size() < kStunHeaderSize || (t.Bytes[0] & 0xC0) != 0)
      throw EExternalError("not a STUN header");
    // Read without a password: the integrity is not checked here, and no secret is asked for.
    TqelSTUN_Message m;
    m.Read(TqelBytes(t.Bytes.begin(), t.Bytes.end()));
    out.append(MessageTypeText(m.Header().MessageType()))
        .append(" id ")
        .append(HexText(m.Header().TransactionId()))
        .append(" ")
        .append(size)
        .append("\n");
    for (const auto& a : DescribeAttributes(m))
      out.append("    ").append(a.name).append(": ").append(EscapeText(a.value)).append("\n");
  } catch (const Exception& e) {
    out.append("not STUN ").append(size).append(": ").append(EscapeText(e.Message())).append("\n");
  }
  if (FHexDump) AppendHexDump(out, t.Bytes);
  return out;
}

std::string TrafficLog::Record(const TqelSTUNTraffic& traffic) {
  const std::string entry = Entry(traffic);
  std::lock_guard lock(FMutex);
  errno = 0;
  const bool written = std::fwrite(entry.data(), 1, entry.size(), FFile) == entry.size();
  if (std::fflush(FFile) == 0 && written) return {};
  const int error = errno;
  std::clearerr(FFile);
  return FFailures.Note(FPath, error != 0 ? std::strerror(error) : "write failed");
}

void TrafficLog::Reopen() {
  std::FILE* next = std::fopen(FPath.c_str(), "a");
  if (next == nullptr) throw EExternalError("cannot open " + FPath + ": " + std::strerror(errno));
  std::lock_guard lock(FMutex);
  std::fclose(FFile);
  FFile = next;
  FFailures.Reopened();
}

// ---------------------------------------------------------------------------------------
// Packet capture

namespace {

struct IpAddress {
  int family = AF_INET;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t Size() const { return family == AF_INET6 ? 16 : 4; }
  bool Unspecified() const {
    for (std::size_t i = 0; i < Size(); ++i)
      if (bytes[i] != 0) return false;
    return true;
  }
};

bool ParseNumeric(const std::string& text, IpAddress& out) {
  if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

std::uint32_t SumWords(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}

std::uint16_t FoldChecksum(std::uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xFFFF);
}

}  // namespace

struct PcapWriter::Impl {
  pcap_t* pcap = nullptr;
  pcap_dumper_t* dumper = nullptr;
  std::uint16_t ipId = 0;
  // Host names resolved and local addresses learnt, bounded: a client talks to few peers.
  std::map<std::string, IpAddress> names;
  std::map<std::string, IpAddress> sources;
  // The TCP connections seen: for each, the next sequence number of either side ("first"
  // being the side that sent first, the client). Bounded; a connection forgotten and seen
  // again starts over with a new handshake.
  struct Connection {
    std::uint32_t next[2];
  };
  std::map<std::string, Connection> connections;
  int lastError = 0;  // errno of the last failed write (0: the OS said nothing)
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxConnections = 4096;

  IpAddress Resolve(const std::string& host, int family) {
    IpAddress a;
    if (ParseNumeric(host, a)) return a;
    if (auto it = names.find(host); it != names.end()) return it->second;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
      a.family = res->ai_family;
      if (res->ai_family == AF_INET6) {
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
      } else {
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
      }
      freeaddrinfo(res);
    }
    if (names.size() < kMaxEntries) names.emplace(host, a);
    return a;
  }

  // The address the kernel sends from towards peer: a connected datagram socket tells.
  IpAddress SourceFor(const IpAddress& peer) {
    const std::string key(reinterpret_cast<const char*>(peer.bytes.data()), peer.Size());
    if (auto it = sources.find(key); it != sources.end()) return it->second;
    IpAddress local;
    local.family = peer.family;
    const int fd = ::socket(peer.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_storage to{};
      socklen_t size = 0;
      if (peer.family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        std::memcpy(&in6->sin6_addr, peer.bytes.data(), 16);
        size = sizeof(sockaddr_in6);
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        std::memcpy(&in->sin_addr, peer.bytes.data(), 4);
        size = sizeof(sockaddr_in);
      }
      sockaddr_storage from{};
      socklen_t fromSize = sizeof from;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &fromSize) == 0) {
        if (peer.family == AF_INET6) {
          std::memcpy(local.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, 16);
        } else {
          std::memcpy(local.bytes.data(), &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, 4);
        }
      }
      ::close(fd);
    }
    if (sources.size() < kMaxEntries) sources.emplace(key, local);
    return local;
  }

  struct Segment {
    std::uint8_t flags = 0;
    std::uint32_t seq = 0, ack = 0;
  };
  static constexpr std::uint8_t kSyn = 0x02, kSynAck = 0x12, kAck = 0x10, kPshAck = 0x18;

  // One IP packet from src to dst: UDP, or TCP when segment is given. Returns false when
  // the capture file could not take it.
  bool Emit(const IpAddress& src, std::uint32_t srcPort, const IpAddress& dst, std::uint32_t dstPort,
            const Segment* segment, ByteSpan bytes) {
    const bool tcp = segment != nullptr;
    const std::size_t transportHeader = tcp ? 20 : 8;
    const std::size_t ipHeader = src.family == AF_INET6 ? 40 : 20;
    const std::size_t payload = std::min<std::size_t>(bytes.size(), 65535 - ipHeader - transportHeader);
    std::vector<std::uint8_t> packet(ipHeader + transportHeader + payload, 0);
    std::uint8_t* ip = packet.data();
    std::uint8_t* l4 = ip + ipHeader;
    const std::uint32_t l4Length = static_cast<std::uint32_t>(transportHeader + payload);
    const std::uint8_t protocol = tcp ? 6 : 17;

    // Transport header, then its checksum over the pseudo header.
    Put16(l4, srcPort);
    Put16(l4 + 2, dstPort);
    if (tcp) {
      Put32(l4 + 4, segment->seq);
      Put32(l4 + 8, segment->ack);
      l4[12] = 5 << 4;  // 20-byte header
      l4[13] = segment->flags;
      Put16(l4 + 14, 65535);  // window
    } else {
      Put16(l4 + 4, l4Length);
    }
    if (payload > 0) std::memcpy(l4 + transportHeader, bytes.data(), payload);
    std::uint32_t sum = SumWords(src.bytes.data(), src.Size());
    sum = SumWords(dst.bytes.data(), dst.Size(), sum);
    sum += protocol + l4Length;
    std::uint16_t check = FoldChecksum(SumWords(l4, l4Length, sum));
    if (!tcp && check == 0) check = 0xFFFF;
    Put16(l4 + (tcp ? 16 : 6), check);

    if (src.family == AF_INET6) {
      ip[0] = 0x60;
      Put16(ip + 4, l4Length);
      ip[6] = protocol;
      ip[7] = 64;  // hop limit
      std::memcpy(ip + 8, src.bytes.data(), 16);
      std::memcpy(ip + 24, dst.bytes.data(), 16);
    } else {
      ip[0] = 0x45;
      Put16(ip + 2, static_cast<std::uint32_t>(packet.size()));
      Put16(ip + 4, ipId++);
      Put16(ip + 6, 0x4000);  // don't fragment
      ip[8] = 64;             // time to live
      ip[9] = protocol;
      std::memcpy(ip + 12, src.bytes.data(), 4);
      std::memcpy(ip + 16, dst.bytes.data(), 4);
      Put16(ip + 10, FoldChecksum(SumWords(ip, 20)));
    }

    pcap_pkthdr header{};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    header.ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    header.ts.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1'000'000);
    header.caplen = header.len = static_cast<bpf_u_int32>(packet.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
    // pcap_dump reports nothing: the stream's error flag and the flush tell.
    std::FILE* file = pcap_dump_file(dumper);
    errno = 0;
    const bool written = pcap_dump_flush(dumper) == 0 && std::ferror(file) == 0;
    if (!written) lastError = errno;
    std::clearerr(file);
    return written;
  }

  static std::string EndText(const IpAddress& a, std::uint32_t port) {
    return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.Size()) + std::to_string(port);
  }

  // The connection from src to dst (either way round); a new one gets a made-up handshake
  // from src (the side heard first), starting both sides at sequence number 0.
  bool TcpSegment(const IpAddress& src, std::uint32_t srcPort, const IpAddress& dst, std::uint32_t dstPort,
                  ByteSpan bytes) {
    const std::string from = EndText(src, srcPort), to = EndText(dst, dstPort);
    const bool forward = from < to;
    const std::string key = forward ? from + '>' + to : to + '>' + from;
    auto it = connections.find(key);
    const int side = forward ? 0 : 1;  // next[0] belongs to the lower end of the key
    bool ok = true;
    if (it == connections.end()) {
      if (connections.size() >= kMaxConnections) connections.erase(connections.begin());
      Connection c{{1, 1}};
      const Segment syn{kSyn, 0, 0}, synAck{kSynAck, 0, 1}, ack{kAck, 1, 1};
      ok = Emit(src, srcPort, dst, dstPort, &syn, {}) && Emit(dst, dstPort, src, srcPort, &synAck, {}) &&
           Emit(src, srcPort, dst, dstPort, &ack, {});
      it = connections.emplace(key, c).first;
    }
    std::uint32_t& mine = it->second.next[side];
    const std::uint32_t theirs = it->second.next[1 - side];
    const Segment data{kPshAck, mine, theirs};
    mine += static_cast<std::uint32_t>(bytes.size());
    return Emit(src, srcPort, dst, dstPort, &data, bytes) && ok;
  }

  bool Write(const TqelSTUNTraffic& t) {
    const IpAddress peer = Resolve(t.PeerIP, AF_UNSPEC);
    IpAddress local;
    if (t.LocalIP.empty() || !ParseNumeric(t.LocalIP, local) || local.Unspecified() || local.family != peer.family)
      local = SourceFor(peer);
    const bool sent = t.Direction == sttSent;
    const IpAddress& src = sent ? local : peer;
    const IpAddress& dst = sent ? peer : local;
    const auto srcPort = static_cast<std::uint32_t>(sent ? t.LocalPort : t.PeerPort);
    const auto dstPort = static_cast<std::uint32_t>(sent ? t.PeerPort : t.LocalPort);
    if (t.Transport == stunTCP) return TcpSegment(src, srcPort, dst, dstPort, t.Bytes);
    return Emit(src, srcPort, dst, dstPort, nullptr, t.Bytes);
  }

  // Opens a capture at path: its file header is written at once. A new capture replaces
  // what is at path; append (a reopen) adds to a capture already there, or starts one.
  static std::pair<pcap_t*, pcap_dumper_t*> Open(const std::string& path, bool append) {
    pcap_t* pcap = pcap_open_dead(DLT_RAW, 65535);
    if (pcap == nullptr) throw EExternalError("cannot make a capture");
    pcap_dumper_t* dumper = append ? pcap_dump_open_append(pcap, path.c_str()) : pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
      const std::string reason = pcap_geterr(pcap);
      pcap_close(pcap);
      throw EExternalError("cannot open " + path + ": " + reason);
    }
    pcap_dump_flush(dumper);
    return {pcap, dumper};
  }
  void Close() {
    pcap_dump_close(dumper);
    pcap_close(pcap);
  }
};

PcapWriter::PcapWriter(const std::string& path) : FPath(path), FImpl(std::make_unique<Impl>()) {
  std::tie(FImpl->pcap, FImpl->dumper) = Impl::Open(path, false);
}

PcapWriter::~PcapWriter() { FImpl->Close(); }

std::string PcapWriter::Record(const TqelSTUNTraffic& traffic) {
  std::lock_guard lock(FMutex);
  if (FImpl->Write(traffic)) return {};
  const int error = FImpl->lastError;
  return FFailures.Note(FPath, error != 0 ? std::strerror(error) : "write failed");
}

void PcapWriter::Reopen() {
  const bool fresh = ::access(FPath.c_str(), F_OK) != 0;
  const auto next = Impl::Open(FPath, true);
  std::lock_guard lock(FMutex);
  FImpl->Close();
  std::tie(FImpl->pcap, FImpl->dumper) = next;
  // A new file: its readers see every connection from a handshake of its own.
  if (fresh) FImpl->connections.clear();
  FFailures.Reopened();
}

// ---------------------------------------------------------------------------------------

TrafficRecorder::TrafficRecorder(const std::string& logPath, bool hexDump, const std::string& pcapPath) {
  try {
    if (!logPath.empty()) FLog = std::make_unique<TrafficLog>(logPath, hexDump);
    if (!pcapPath.empty()) FPcap = std::make_unique<PcapWriter>(pcapPath);
  } catch (const Exception& e) {
    throw UsageError(e.Message(), "give a file this user may write");
  }
}

void TrafficRecorder::Attach(TqelSTUN_Component& component, ReportFn onFailure) {
  if (!FLog && !FPcap) return;
  component.SetOnSTUNTraffic([this, onFailure = std::move(onFailure)](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
    for (const std::string& report : {FLog ? FLog->Record(t) : std::string(), FPcap ? FPcap->Record(t) : std::string()})
      if (!report.empty() && onFailure) onFailure(report);
  });
}

std::vector<std::string> TrafficRecorder::Reopen() {
  std::vector<std::string> reports;
  const auto reopen = [&reports](auto& writer) {
    if (!writer) return;
    try {
      writer->Reopen();
    } catch (const Exception& e) {
      reports.push_back(e.Message() + "; still writing to the file open before");
    }
  };
  reopen(FLog);
  reopen(FPcap);
  return reports;
}

}  // namespace qel::cli
