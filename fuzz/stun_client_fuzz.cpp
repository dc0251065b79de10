// Feeds responses to a STUN client that has a request outstanding, so its success, error,
// challenge and redirect paths run: each response carries the transaction id of the
// request the client sent last (taken from the request itself), unless the input says
// otherwise, and reaches the client as a UDP datagram from the server, as one from
// somewhere else, or through the TCP stream reassembly. The requests go to a loopback
// socket of the harness that is never read (a refused send would end the exchange before
// any response could meet it); nothing leaves the host.
//
// Input: one byte of settings, then records of [flags][length: 2 bytes][bytes].
//   settings bit 0: long-term credentials (with FINGERPRINT); bit 1: short-term instead;
//            bit 2: the request takes any source.
//   flags bit 0: keep the record's own transaction id; bits 1-2: 0, 3 UDP from the address
//            the request went to, 1 UDP from another address, 2 the TCP reassembly;
//            bit 3: sign it as the server would: read it, give its integrity attributes the
//            key of the request and write it again (with a FINGERPRINT if it had one), so
//            the paths behind a valid signature run although each run's ids differ.
// Nothing may crash, hang, leak or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_net.h"
#include "velotrix/stun/qelP2P.h"

using namespace qel;

namespace {

class FuzzClient : public TqelSTUNClient {
 public:
  FuzzClient() {
    SetNotifyEvents(neNoSync);  // no main-thread queue to drain here
    FSink.Open(Id_IPv4);
    FSink.Bind("127.0.0.1", 0);
    SetHost("127.0.0.1");
    SetPort(FSink.LocalAddress().Port());
    RetransmissionOptions().SetEnabled(false);
    // An exchange no response ended goes at its deadline: few are pending at any time.
    SetTransactionTimeout(200);
    SetOnSTUNBeforeSend([this](TqelSTUNClient_Base*, TqelSTUN_Message& m) { FLast = m.Header().TransactionId(); });
  }
  const TqelTransactionId& Last() const noexcept { return FLast; }
  SocketAddress DestinationOfLast() {
    SocketAddress to = FSink.LocalAddress();
    GetRequests().WithRequest(FLast, [&](const TqelSTUNRequestItem& r) { to = r.Destination(); });
    return to;
  }
  void FeedUDP(const TqelBytes& datagram, const SocketAddress& from) {
    TqelUDPSocket_Indy socket;
    socket.SetMsgFrom(from);
    DoUDPRead(socket, datagram);
  }
  void FeedTCP(const TqelBytes& chunk) { DoTCPBinary(chunk); }
  void Reset() {
    GetRequests().Clear();
    SetTransport(stunTCP);  // what a new TCP exchange does: the stream starts empty
    DoDisconnect();
    SetTransport(stunUDP);
  }
  TqelBytes Signed(const TqelBytes& bytes) {
    return fuzz::SignedAsServer(bytes, GetRequests().GetMessageIntegrityKey(FLast));
  }

 private:
  DatagramSocket FSink;  // where the requests go; full, it drops them
  TqelTransactionId FLast{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const SocketAddress stranger = ResolveAddress("192.0.2.66", 3478, Id_IPv4);
  // One client for every input (its threads make one per input slow), cleared of what
  // the last input left: outstanding requests and half a TCP message. The realm and nonce
  // of the last challenge answered stay, as they would for a user.
  static FuzzClient& client = *new FuzzClient;
  client.Reset();
  const std::uint8_t settings = data[0];
  auto& auth = client.STUNOptions().Authentication();
  client.STUNOptions().SetFingerprint((settings & 3) != 0);
  auth.SetCredentials((settings & 1) != 0 ? stauLongTermCredential : (settings & 2) != 0 ? stauShortTermCredential : stauNone);
  auth.SetUsername("alice");
  auth.SetPassword("secret");
  TqelSTUNRequestOptions options;
  options.AnySource = (settings & 4) != 0;
  client.SendRequest(options);

  for (const fuzz::Record& r : fuzz::Records(data, size, 1, 32)) {
    const std::uint8_t flags = r.flags;
    TqelBytes bytes = (flags & 1) == 0 ? fuzz::WithTransactionId(r.bytes, client.Last()) : TqelBytes(r.bytes.begin(), r.bytes.end());
    if ((flags & 8) != 0) bytes = client.Signed(bytes);
    switch ((flags >> 1) & 3) {
      case 1:
        client.FeedUDP(bytes, stranger);
        break;
      case 2:
        client.FeedTCP(bytes);
        break;
      default:
        client.FeedUDP(bytes, client.DestinationOfLast());
        break;
    }
  }
  return 0;
}
