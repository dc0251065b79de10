// Feeds any bytes to the STUN server's request processing (as one datagram from a peer)
// and to the STUN client's TCP stream reassembly and response processing (cut into
// chunks by the input itself). Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "velotrix/platform/socket.h"
#include "velotrix/stun/qelP2P.h"

using namespace qel;

namespace {

// A server whose processing steps are reachable; responses go to a socket object bound to
// no server, so nothing is sent.
class FuzzServer : public TqelSTUNServer {
 public:
  FuzzServer() {
    SetNotifyEvents(neNoSync);  // nothing drains a main-thread queue here: posted events would pile up
    STUNOptions().Authentication().SetEnabled(true);
    STUNOptions().Authentication().LongTermCredentials().SetEnabled(true);
    // Its nonces are stale at once, so the store holds at most one (each issue sweeps the
    // expired): a store that kept every challenge's nonce (up to its bound of 100000) made
    // each input a leak scan of it, and the run slower as it grew.
    STUNOptions().Authentication().LongTermCredentials().SetStaleNonce(0);
    STUNOptions().SetFingerprint(true);
    SetOnSTUNRequestAuthorization([](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& u,
                                     const std::string&, std::string& p) { p = u; });
  }
  void Feed(const TqelBytes& datagram) {
    TqelUDPSocketServer socket;
    static const SocketAddress peer = ResolveAddress("192.0.2.1", 4000, Id_IPv4);
    static const SocketAddress local = ResolveAddress("127.0.0.1", 3478, Id_IPv4);
    socket.BindPeer({}, 0, peer, local, 0);
    DoUDPRead(&socket, datagram);
  }
};

class FuzzClient : public TqelSTUNClient {
 public:
  FuzzClient() {
    SetNotifyEvents(neNoSync);
    SetTransport(stunTCP);
    STUNOptions().Authentication().SetCredentials(stauLongTermCredential);
  }
  void Feed(const TqelBytes& chunk) { DoTCPBinary(chunk); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzServer* server = new FuzzServer;  // made once: components own threads
  static FuzzClient* client = new FuzzClient;
  server->Feed(TqelBytes(data, data + size));
  // The first byte decides where the stream is cut.
  const std::size_t cut = size > 0 ? 1 + data[0] % 64 : 0;
  for (std::size_t at = 0; at < size; at += cut) {
    const std::size_t n = std::min(cut, size - at);
    client->Feed(TqelBytes(data + at, data + at + n));
  }
  return 0;
}
