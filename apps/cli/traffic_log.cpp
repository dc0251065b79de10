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

TrafficLog::TrafficLog(const std::string& path, bool hexDump) : FHexDump(hexDump) {
  FFile = std::fopen(path.c_str(), "a");
  if (FFile == nullptr) throw EExternalError("cannot open " + path + ": " + std::strerror(errno));
}

TrafficLog::~TrafficLog() {
  if (FFile != nullptr) std::fclose(FFile);
}

std::string TrafficLog::Entry(const TqelSTUNTraffic& t) const {
  std::string out = Timestamp();
  out.append(t.Direction == sttSent ? " sent " : " recv ")
      .append(t.Transport == stunTCP ? "tcp " : "udp ")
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
    for (const auto& a : DescribeAttributes(m)) out.append("    ").append(a.name).append(": ").append(a.value).append("\n");
  } catch (const Exception& e) {
    out.append("not STUN ").append(size).append(": ").append(e.Message()).append("\n");
  }
  if (FHexDump) AppendHexDump(out, t.Bytes);
  return out;
}

void TrafficLog::Record(const TqelSTUNTraffic& traffic) {
  const std::string entry = Entry(traffic);
  std::lock_guard lock(FMutex);
  std::fwrite(entry.data(), 1, entry.size(), FFile);
  std::fflush(FFile);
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
  // Next sequence number per direction of each TCP connection ("from>to").
  std::map<std::string, std::uint32_t> sequence;
  static constexpr std::size_t kMaxEntries = 256;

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

  void Write(const TqelSTUNTraffic& t) {
    const IpAddress peer = Resolve(t.PeerIP, AF_UNSPEC);
    IpAddress local;
    if (t.LocalIP.empty() || !ParseNumeric(t.LocalIP, local) || local.Unspecified() || local.family != peer.family)
      local = SourceFor(peer);
    const bool sent = t.Direction == sttSent;
    const IpAddress& src = sent ? local : peer;
    const IpAddress& dst = sent ? peer : local;
    const auto srcPort = static_cast<std::uint32_t>(sent ? t.LocalPort : t.PeerPort);
    const auto dstPort = static_cast<std::uint32_t>(sent ? t.PeerPort : t.LocalPort);
    const bool tcp = t.Transport == stunTCP;
    const std::size_t transportHeader = tcp ? 20 : 8;
    const std::size_t ipHeader = src.family == AF_INET6 ? 40 : 20;
    const std::size_t payload = std::min<std::size_t>(t.Bytes.size(), 65535 - ipHeader - transportHeader);
    std::vector<std::uint8_t> packet(ipHeader + transportHeader + payload, 0);
    std::uint8_t* ip = packet.data();
    std::uint8_t* l4 = ip + ipHeader;
    const std::uint32_t l4Length = static_cast<std::uint32_t>(transportHeader + payload);
    const std::uint8_t protocol = tcp ? 6 : 17;

    // Transport header, then its checksum over the pseudo header.
    Put16(l4, srcPort);
    Put16(l4 + 2, dstPort);
    if (tcp) {
      const std::string from = std::to_string(srcPort) + ">" + std::to_string(dstPort);
      const std::string to = std::to_string(dstPort) + ">" + std::to_string(srcPort);
      auto& seq = sequence.try_emplace(from, 1).first->second;
      const std::uint32_t ack = sequence.try_emplace(to, 1).first->second;
      Put32(l4 + 4, seq);
      Put32(l4 + 8, ack);
      l4[12] = 5 << 4;     // 20-byte header
      l4[13] = 0x18;       // PSH, ACK
      Put16(l4 + 14, 65535);  // window
      seq += static_cast<std::uint32_t>(payload);
      if (sequence.size() > kMaxEntries) sequence.clear();
    } else {
      Put16(l4 + 4, l4Length);
    }
    std::memcpy(l4 + transportHeader, t.Bytes.data(), payload);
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
    pcap_dump_flush(dumper);
  }
};

PcapWriter::PcapWriter(const std::string& path) : FImpl(std::make_unique<Impl>()) {
  FImpl->pcap = pcap_open_dead(DLT_RAW, 65535);
  if (FImpl->pcap == nullptr) throw EExternalError("cannot make a capture");
  FImpl->dumper = pcap_dump_open(FImpl->pcap, path.c_str());
  if (FImpl->dumper == nullptr) {
    const std::string reason = pcap_geterr(FImpl->pcap);
    pcap_close(FImpl->pcap);
    throw EExternalError("cannot open " + path + ": " + reason);
  }
}

PcapWriter::~PcapWriter() {
  pcap_dump_close(FImpl->dumper);
  pcap_close(FImpl->pcap);
}

void PcapWriter::Record(const TqelSTUNTraffic& traffic) {
  std::lock_guard lock(FMutex);
  FImpl->Write(traffic);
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

void TrafficRecorder::Attach(TqelSTUN_Component& component) {
  if (!FLog && !FPcap) return;
  component.SetOnSTUNTraffic([this](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
    if (FLog) FLog->Record(t);
    if (FPcap) FPcap->Record(t);
  });
}

}  // namespace qel::cli
