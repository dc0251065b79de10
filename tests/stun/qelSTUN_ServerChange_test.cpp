// The STUN server's behaviour-discovery sockets: four of them on two loopback addresses,
// answers from the socket a CHANGE-REQUEST asks for, OTHER-ADDRESS, RESPONSE-PORT, and
// what a server without an alternate address says instead.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/stun/qelP2P.h"
#include "stun_test_util.h"

namespace qel {
namespace {

std::string Text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string Text(const TqelSTUN_Attribute* a) { return a ? a->Address() + ":" + std::to_string(a->Port()) : "none"; }

// An unconnected UDP socket on 127.0.0.1: it hears answers from any address, and says
// which one each came from.
class Peer {
 public:
  Peer() {
    FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &n);
    FAddress = Text(a);
  }
  ~Peer() { ::close(FFd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const std::string& Address() const { return FAddress; }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(std::stoi(FAddress.substr(FAddress.find(':') + 1))); }
  void Send(const TIdSocketHandle& to, ByteSpan bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.Port);
    inet_pton(AF_INET, to.IP.c_str(), &a.sin_addr);
    ::sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next answer and where it came from; nothing within timeoutMs: nullopt.
  struct Answer {
    std::unique_ptr<TqelSTUN_Message> message;
    std::string from;
    TqelBytes bytes;
  };
  std::optional<Answer> Receive(int timeoutMs = 2000) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    TqelBytes buf(2048);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const auto got = ::recvfrom(FFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(got));
    Answer a{std::make_unique<TqelSTUN_Message>(), Text(from), buf};
    a.message->Read(buf);
    return a;
  }

 private:
  int FFd = -1;
  std::string FAddress;
};

// A Binding request, with CHANGE-REQUEST flags and a RESPONSE-PORT when given.
TqelBytes Request(std::optional<std::uint32_t> changeFlags, std::uint16_t responsePort = 0) {
  TqelSTUN_Message m;
  test::MakeBindingRequest(m);
  if (changeFlags) m.Attributes().Add<TqelSTUN_Attribute_CHANGE_REQUEST>().SetFlags(*changeFlags);
  if (responsePort != 0) m.Attributes().Add<TqelSTUN_Attribute_RESPONSE_PORT>().SetResponsePort(responsePort);
  m.Header().SetMessageLength(static_cast<std::uint16_t>(m.Attributes().PaddedLength()));
  return m.Write();
}

constexpr std::uint32_t kIP = TqelSTUN_Attribute_CHANGE_REQUEST::kChangeIP;
constexpr std::uint32_t kPort = TqelSTUN_Attribute_CHANGE_REQUEST::kChangePort;

// A server on 127.0.0.1 (ephemeral port) with 127.0.0.2 as its alternate address, or
// without an alternate.
struct Server {
  TqelSTUNServer s;
  Server(bool alternate, TwsNotifyEvent mode = neNoSync, std::size_t bindings = 1) {
    s.SetNotifyEvents(mode);
    for (std::size_t i = 0; i < bindings; ++i) {
      auto& b = s.Bindings().Add();
      b.IP = "127.0.0.1";
      b.Port = 0;
    }
    if (alternate) s.STUNOptions().AlternateAddress().SetIPAddress("127.0.0.2");
  }
  void Start() {
    s.SetActive(true);
    ASSERT_TRUE(s.Active()) << s.LastStartError();
  }
  const TIdSocketHandle& Binding(std::size_t i) { return s.Bindings().Items(i); }
  std::string Address(std::size_t i) { return Binding(i).IP + ":" + std::to_string(Binding(i).Port); }
};

TEST(StunServerChange, FourSocketsLaidOutOnTwoAddressesAndTwoPorts) {
  Server server(true);
  server.Start();
  ASSERT_EQ(server.s.Bindings().Count(), 4u);
  EXPECT_TRUE(server.s.ChangeSockets());
  const auto p = server.Binding(0).Port, a = server.Binding(1).Port;
  EXPECT_NE(p, a);
  EXPECT_NE(p, 0);
  EXPECT_NE(a, 0);
  EXPECT_EQ(server.Address(0), "127.0.0.1:" + std::to_string(p));
  EXPECT_EQ(server.Address(1), "127.0.0.1:" + std::to_string(a));
  EXPECT_EQ(server.Address(2), "127.0.0.2:" + std::to_string(p));
  EXPECT_EQ(server.Address(3), "127.0.0.2:" + std::to_string(a));

  // A restart binds the same four sockets again, not four more.
  server.s.SetActive(false);
  server.Start();
  ASSERT_EQ(server.s.Bindings().Count(), 4u);
  EXPECT_EQ(server.Binding(0).Port, p);
  EXPECT_EQ(server.Binding(3).Port, a);
  Peer peer;
  peer.Send(server.Binding(3), Request(kIP | kPort));
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, server.Address(0));
}

// Every socket, every change: the answer leaves from the socket asked for and says so in
// RESPONSE-ORIGIN; OTHER-ADDRESS names the socket differing from the receiving one in
// both address and port; the mapped address is the peer's own. On the worker's thread
// (nosync) and from the main thread (async) the answer takes different paths out.
TEST(StunServerChange, AnswersFromTheSocketTheRequestAsksFor) {
  for (auto mode : {neNoSync, neAsynchronous}) {
    Server server(true, mode);
    server.Start();
    Peer peer;
    for (std::size_t to = 0; to < 4; ++to) {
      for (std::uint32_t flags : {0u, kPort, kIP, kIP | kPort}) {
        const std::size_t from = to ^ ((flags & kIP) ? 2 : 0) ^ ((flags & kPort) ? 1 : 0);
        const std::string what = "mode " + std::to_string(mode) + " to " + server.Address(to) + " flags " + std::to_string(flags);
        peer.Send(server.Binding(to), Request(flags));
        std::optional<Peer::Answer> got;
        if (mode == neAsynchronous) {
          app::WaitWhileDraining([&] { return (got = peer.Receive(0)).has_value(); }, std::chrono::milliseconds(3000));
        } else {
          got = peer.Receive();
        }
        ASSERT_TRUE(got) << what;
        const auto& m = *got->message;
        EXPECT_EQ(GetMessageClass(m.Header().MessageType()), stmcResponseSuccess) << what;
        EXPECT_EQ(got->from, server.Address(from)) << what;
        EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaResponse_Origin)), server.Address(from)) << what;
        EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaOther_Address)), server.Address(to ^ 3)) << what;
        EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaXOR_Mapped_Address)), peer.Address()) << what;
      }
    }
  }
}

// Without an alternate address there is no other address to offer, whatever the number
// of bindings, and a request to change is refused as one this server cannot honour.
TEST(StunServerChange, WithoutAnAlternateNoOtherAddressAndChangeIsRefused) {
  Server server(false, neNoSync, 2);
  server.Start();
  EXPECT_FALSE(server.s.ChangeSockets());
  Peer peer;
  struct Case {
    std::optional<std::uint32_t> flags;
    bool refused;
  } cases[] = {{std::nullopt, false}, {0u, false}, {kPort, true}, {kIP, true}, {kIP | kPort, true}};
  for (const auto& c : cases) {
    const std::string what = c.flags ? "flags " + std::to_string(*c.flags) : "no CHANGE-REQUEST";
    peer.Send(server.Binding(1), Request(c.flags));
    auto got = peer.Receive();
    ASSERT_TRUE(got) << what;
    const auto& m = *got->message;
    EXPECT_EQ(got->from, server.Address(1)) << what;
    EXPECT_EQ(m.Attributes().GetAttribute(stmaOther_Address), nullptr) << what;
    if (!c.refused) {
      EXPECT_EQ(GetMessageClass(m.Header().MessageType()), stmcResponseSuccess) << what;
      continue;
    }
    EXPECT_EQ(GetMessageClass(m.Header().MessageType()), stmcResponseError) << what;
    const auto* e = m.Attributes().Get<TqelSTUN_Attribute_ERROR_CODE>();
    ASSERT_NE(e, nullptr) << what;
    EXPECT_EQ(e->Code(), 420) << what;
    const auto* u = m.Attributes().Get<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES>();
    ASSERT_NE(u, nullptr) << what;
    EXPECT_EQ(u->UnknownAttributes(), TqelStunMessageAttributes{stmaChange_Request}) << what;
  }
}

// RESPONSE-PORT sends the answer to another port of the asker's address: the mapped
// address is still the asker's, and the answer leaves out what only adds bytes.
TEST(StunServerChange, ResponsePortAnswersAnotherPortOfTheSameAddress) {
  for (bool alternate : {false, true}) {
    Server server(alternate);
    server.Start();
    Peer asker, listener;
    asker.Send(server.Binding(0), Request(alternate ? std::optional<std::uint32_t>(kIP | kPort) : std::nullopt,
                                          listener.Port()));
    auto got = listener.Receive();
    ASSERT_TRUE(got) << alternate;
    EXPECT_FALSE(asker.Receive(200)) << alternate;
    const auto& m = *got->message;
    EXPECT_EQ(got->from, server.Address(alternate ? 3 : 0)) << alternate;
    EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaXOR_Mapped_Address)), asker.Address()) << alternate;
    EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaResponse_Origin)), got->from) << alternate;
    EXPECT_EQ(m.Attributes().GetAttribute(stmaSource_Address), nullptr) << alternate;
    EXPECT_EQ(m.Attributes().GetAttribute(stmaSoftware), nullptr) << alternate;
  }
}

// A classic client (no magic cookie) gets its mapped address, the socket that answered and
// the socket differing in address and port, in the form its parser takes: every value a
// whole number of 32-bit words. CHANGE-REQUEST is honoured for it as for any client. A
// client of the current protocol gets neither SOURCE-ADDRESS nor CHANGED-ADDRESS: to it
// they are unknown comprehension-required kinds.
TEST(StunServerChange, ClassicClientGetsSourceAndChangedAddressInWholeWords) {
  Server server(true);
  server.Start();
  Peer peer;
  struct Case {
    std::optional<std::uint32_t> flags;
    std::size_t from;
  } cases[] = {{std::nullopt, 0}, {kIP | kPort, 3}, {kPort, 1}, {kIP, 2}};
  for (const auto& c : cases) {
    const std::string what = "flags " + std::to_string(c.flags.value_or(0));
    auto request = Request(c.flags);
    PutWord(0x0102, request, 4);  // no magic cookie
    peer.Send(server.Binding(0), request);
    auto got = peer.Receive();
    ASSERT_TRUE(got) << what;
    const auto& m = *got->message;
    EXPECT_EQ(got->from, server.Address(c.from)) << what;
    EXPECT_EQ(m.Header().MagicCookie(), ReadCardinal(request, 4)) << what;
    EXPECT_EQ(m.Attributes().GetAttribute(stmaXOR_Mapped_Address), nullptr) << what;
    EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaMapped_Address)), peer.Address()) << what;
    EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaSource_Address)), got->from) << what;
    EXPECT_EQ(Text(m.Attributes().GetAttribute(stmaChanged_Address)), server.Address(3)) << what;
    ASSERT_NE(m.Attributes().Get<TqelSTUN_Attribute_SOFTWARE>(), nullptr);
    EXPECT_EQ(m.Attributes().Get<TqelSTUN_Attribute_SOFTWARE>()->Software(), "Velotrix 4.5.0  ");
    for (std::size_t at = 20; at + 4 <= got->bytes.size(); at += 4 + ReadWord(got->bytes, at + 2))
      EXPECT_EQ(ReadWord(got->bytes, at + 2) % 4, 0) << what << ": type " << ReadWord(got->bytes, at);
  }
  // A classic request the server cannot honour: its error reason is padded too.
  Server plain(false);
  plain.Start();
  auto change = Request(kIP);
  PutWord(0x0102, change, 4);
  peer.Send(plain.Binding(0), change);
  auto refused = peer.Receive();
  ASSERT_TRUE(refused);
  for (std::size_t at = 20; at + 4 <= refused->bytes.size(); at += 4 + ReadWord(refused->bytes, at + 2))
    EXPECT_EQ(ReadWord(refused->bytes, at + 2) % 4, 0) << "type " << ReadWord(refused->bytes, at);
  const auto* list = refused->message->Attributes().Get<TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->UnknownAttributes().Contains(stmaChange_Request));

  peer.Send(server.Binding(0), Request(std::nullopt));
  auto current = peer.Receive();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->message->Attributes().GetAttribute(stmaSource_Address), nullptr);
  EXPECT_EQ(current->message->Attributes().GetAttribute(stmaChanged_Address), nullptr);
  EXPECT_NE(current->message->Attributes().GetAttribute(stmaOther_Address), nullptr);
}

// Answers that leave from another socket, or go to another port of the asker, are in the
// traffic record like any other: from the socket they left, to where they went.
TEST(StunServerChange, AnswersFromElsewhereAreInTheTrafficRecord) {
  Server server(true);
  std::mutex m;
  std::vector<std::string> sent;
  server.s.SetOnSTUNTraffic([&](TqelSTUN_Component*, const TqelSTUNTraffic& t) {
    if (t.Direction != sttSent) return;
    std::lock_guard lock(m);
    sent.push_back(t.LocalIP + ":" + std::to_string(t.LocalPort) + " > " + t.PeerIP + ":" + std::to_string(t.PeerPort));
  });
  server.Start();
  Peer asker, listener;
  asker.Send(server.Binding(0), Request(kPort));
  ASSERT_TRUE(asker.Receive());
  asker.Send(server.Binding(0), Request(kIP | kPort, listener.Port()));
  ASSERT_TRUE(listener.Receive());
  std::lock_guard lock(m);
  EXPECT_EQ(sent, (std::vector<std::string>{server.Address(1) + " > " + asker.Address(),
                                            server.Address(3) + " > " + listener.Address()}));
}

// What cannot be laid out does not start, and says why.
TEST(StunServerChange, AlternateThatCannotWorkIsRefusedAtStart) {
  struct Case {
    const char* primary;
    const char* alternate;
    TIdIPVersion family;
    const char* says;
  } cases[] = {{"0.0.0.0", "127.0.0.2", Id_IPv4, "not the any address"},
               {"", "127.0.0.2", Id_IPv4, "not the any address"},
               {"127.0.0.1", "127.0.0.1", Id_IPv4, "is the primary address"},
               {"127.0.0.1", "0.0.0.0", Id_IPv4, "family"}};
  for (const auto& c : cases) {
    TqelSTUNServer s;
    auto& b = s.Bindings().Add();
    b.IP = c.primary;
    b.Port = 0;
    b.IPVersion = c.family;
    s.STUNOptions().AlternateAddress().SetIPAddress(c.alternate);
    s.SetActive(true);
    EXPECT_FALSE(s.Active()) << c.primary << " " << c.alternate;
    EXPECT_NE(s.LastStartError().find(c.says), std::string::npos) << s.LastStartError();
    EXPECT_EQ(s.Bindings().Count(), 1u);
  }
}

// A fixed primary port: the alternate port is the next one unless given.
TEST(StunServerChange, AlternatePortFollowsAFixedPrimaryPort) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port;
    {
      DatagramSocket probe;
      probe.Open(Id_IPv4);
      probe.Bind("127.0.0.1", 0);
      port = probe.LocalAddress().Port();
    }
    if (port == 0xFFFF) continue;
    TqelSTUNServer s;
    auto& b = s.Bindings().Add();
    b.IP = "127.0.0.1";
    b.Port = port;
    s.STUNOptions().AlternateAddress().SetIPAddress("127.0.0.2");
    s.SetActive(true);
    if (!s.Active()) continue;  // the next port was taken: try another
    EXPECT_EQ(s.Bindings().Items(1).Port, port + 1);
    EXPECT_EQ(s.Bindings().Items(3).Port, port + 1);
    EXPECT_EQ(s.Bindings().Items(2).Port, port);
    return;
  }
  FAIL() << "no free pair of ports found";
}

}  // namespace
}  // namespace qel
