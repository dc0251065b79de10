// Feeds any datagrams to the receive path of a running STUN server (its worker's batch
// receive, truncation, addresses and packet information, then the request processing and
// the batched replies) from several loopback senders, and checks the answers.
//
// Where the process may make a network namespace of its own (root, or CI's containers that
// allow it), it runs inside one holding only its loopback interface, and the server also
// binds the any address of each family: the path that reads the address a datagram was
// sent to (and answers from it) runs as well, and nothing is reachable from outside.
//
// A second server answers behaviour discovery: an alternate address (127.0.0.1 and
// 127.0.0.3, two ports each), so CHANGE-REQUEST is answered from the socket it asks for and
// RESPONSE-PORT to another port of its sender, with two workers.
//
// Input: records of [flags][length: 2 bytes][bytes], at most 64.
//   flags bits 0-1: the sender: 127.0.0.1, 127.0.0.2, 127.9.8.7 or ::1 (127.0.0.1 without IPv6);
//   bit 2: to the any-address binding (when there is one) instead of the one bound to loopback;
//   bit 3: sent to 127.3.2.1 instead of 127.0.0.1 (any-address binding, IPv4);
//   bit 4: made longer than the server's receive buffer (padded with zeros): dropped whole;
//   bit 5: to the discovery server instead (an IPv4 sender), bits 2-3 choose its socket.
// After the records each sender that sent something sends a Binding request of its own and
// waits for its answer (bounded): what came before it answers the records. Every answer
// must be a whole STUN response to a request that sender sent, none twice.
// Nothing may crash, hang, leak or read out of bounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "fuzz/fuzz_net.h"

using namespace qel;
using namespace qel::fuzz;

namespace {

struct Sender {
  int fd = -1;
  bool v6 = false;
};

struct Harness {
  bool isolated = PrivateNetwork();
  TqelSTUNServer server, discovery;
  std::uint16_t port4 = 0, port6 = 0, any4 = 0, any6 = 0;
  std::array<std::uint16_t, 4> discoveryPorts{};
  std::array<Sender, 4> senders;
  std::uint32_t fences = 0;

  Harness() {
    const bool v6 = Open(senders[3], "::1");
    Open(senders[0], "127.0.0.1");
    Open(senders[1], "127.0.0.2");
    Open(senders[2], "127.9.8.7");
    if (!v6) senders[3] = senders[0];
    Bind("127.0.0.1", Id_IPv4);
    if (v6) Bind("::1", Id_IPv6);
    if (isolated) {
      Bind("0.0.0.0", Id_IPv4);
      if (v6) Bind("::", Id_IPv6);
    }
    server.STUNOptions().SetFingerprint(true);
    server.SetNotifyEvents(neNoSync);
    server.SetActive(true);
    if (!server.Active()) Fail("the server did not start: " + server.LastStartError());
    auto& b = server.Bindings();
    for (std::size_t i = 0; i < b.Count(); ++i) {
      const auto& h = b.Items(i);
      const bool six = h.IPVersion == Id_IPv6;
      (h.Wildcard() ? (six ? any6 : any4) : (six ? port6 : port4)) = h.Port;
    }

    auto& primary = discovery.Bindings().Add();
    primary.IP = "127.0.0.1";
    discovery.STUNOptions().AlternateAddress().SetIPAddress("127.0.0.3");
    discovery.UDPServer().SetThreads(2);
    discovery.SetNotifyEvents(neNoSync);
    discovery.SetActive(true);
    if (!discovery.Active()) Fail("the discovery server did not start: " + discovery.LastStartError());
    for (std::size_t i = 0; i < discoveryPorts.size(); ++i) discoveryPorts[i] = discovery.Bindings().Items(i).Port;
  }

  void Bind(const char* ip, TIdIPVersion family) {
    auto& h = server.Bindings().Add();
    h.IP = ip;
    h.IPVersion = family;
  }

  static bool Open(Sender& s, const char* ip) {
    socklen_t size = 0;
    const sockaddr_storage a = Loopback(ip, 0, size);
    s.fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    s.v6 = a.ss_family == AF_INET6;
    if (s.fd >= 0 && ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), size) == 0) {
      const int big = 1 << 20;
      ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      return true;
    }
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (!s.v6) Fail(std::string("cannot bind a sender to ") + ip);
    return false;
  }

  // Destinations: bit 0 the any-address binding, bit 1 its other address; with bit 2 the
  // discovery server's socket of bits 0-1 instead.
  static constexpr int kDiscovery = 4;

  // Sends one datagram and waits (bounded) until the server took it off its socket, so a
  // burst of large ones never overflows the socket's buffer and loses some.
  void SendTo(const Sender& s, int destination, ByteSpan bytes) {
    TqelSTUNServer& to = (destination & kDiscovery) ? discovery : server;
    const auto taken = [&to] {
      const auto c = to.UDPServer().Counters();
      return c.DatagramsIn + c.TruncatedDrops;
    };
    const std::uint64_t before = taken();
    if (Send(s, destination, bytes)) WaitUntil([&] { return taken() > before; }, 500);
  }

  bool Send(const Sender& s, int destination, ByteSpan bytes) {
    const bool toAny = destination & 1, otherAddress = destination & 2;
    std::uint16_t port = s.v6 ? (toAny && any6 ? any6 : port6) : (toAny && any4 ? any4 : port4);
    const char* ip = s.v6 ? "::1" : (toAny && any4 && otherAddress ? "127.3.2.1" : "127.0.0.1");
    if (destination & kDiscovery) {
      port = discoveryPorts[destination & 3];
      ip = (destination & 2) ? "127.0.0.3" : "127.0.0.1";
    }
    socklen_t size = 0;
    const sockaddr_storage to = Loopback(ip, port, size);
    return ::sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), size) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The answers s received until the answers to requests of its own, sent now to each
  // destination it used (each of the server's sockets answers in the order it received).
  std::vector<TqelBytes> Fence(const Sender& s, const std::set<int>& destinations) {
    std::map<std::uint32_t, int> waiting;  // fence number, destination
    const auto send = [&](std::uint32_t n, int d) {
      TqelBytes fence = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'f', 'e', 'n', 'c', 'e', 0, 0, 0, 0, 0, 0, 0};
      std::memcpy(fence.data() + 16, &n, 4);
      Send(s, d, fence);
    };
    for (int d : destinations) {
      waiting[++fences] = d;
      send(fences, d);
    }
    std::vector<TqelBytes> answers;
    for (int quiet = 0; !waiting.empty();) {
      if (!Readable(s.fd, 500)) {
        // Loopback loses a datagram only when a socket's buffer is full: ask again a few times.
        if (++quiet == 8) Fail("the server stopped answering a sender");
        for (const auto& [n, d] : waiting) send(n, d);
        continue;
      }
      TqelBytes buf(65536);
      const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
      if (got < 0) continue;
      buf.resize(static_cast<std::size_t>(got));
      if (buf.size() >= kStunHeaderSize && std::memcmp(buf.data() + 8, "fence\0\0\0", 8) == 0) {
        std::uint32_t n = 0;
        std::memcpy(&n, buf.data() + 16, 4);
        waiting.erase(n);  // ours, or an older one's
        continue;
      }
      answers.push_back(std::move(buf));
    }
    return answers;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness& h = *new Harness;  // made once: the server owns threads
  struct Sent {
    std::vector<ByteSpan> datagrams;
    std::set<int> destinations;  // as Harness::Send takes them
  };
  std::map<const Sender*, Sent> sent;
  for (const Record& r : Records(data, size, 0, 64)) {
    const std::uint8_t flags = r.flags;
    const ByteSpan bytes = r.bytes;
    const std::size_t length = bytes.size();
    const bool discovery = flags & 0x20;
    const Sender& s = h.senders[discovery && h.senders[flags & 3].v6 ? 0 : flags & 3];
    auto& mine = sent[&s];
    const int destination = ((flags >> 2) & 3) | (discovery ? Harness::kDiscovery : 0);
    mine.destinations.insert(destination);
    if (flags & 0x10) {
      TqelBytes big(bytes.begin(), bytes.end());
      big.resize(std::min<std::size_t>(kUdpBufferSize + 1 + length, 65000));  // under the largest datagram
      h.SendTo(s, destination, big);
      continue;
    }
    h.SendTo(s, destination, bytes);
    mine.datagrams.push_back(bytes);
  }
  for (const auto& [sender, what] : sent) {
    const auto answers = h.Fence(*sender, what.destinations);
    std::vector<ByteSpan> whole;
    for (const auto& a : answers) {
      std::size_t rest = 0;
      const auto frames = Frames(a, a.size(), &rest);
      if (frames.size() != 1 || rest != 0) Fail("an answer that is not one whole STUN message");
      whole.push_back(frames.front());
    }
    std::vector<ByteSpan> messages;
    for (ByteSpan d : what.datagrams)
      if (d.size() >= kStunHeaderSize && (d[0] & 0xC0) == 0) messages.push_back(d);
    CheckAnswers(whole, Asked(messages), "datagram");
  }
  return 0;
}
