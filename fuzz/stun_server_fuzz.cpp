// Feeds any bytes through the STUN server's whole request path, three ways:
//   1. as a datagram to servers in every mode the request path has: default options (no
//      authentication), short-term credentials, one that sends every client elsewhere
//      (ALTERNATE-SERVER, any method answered), and one whose rate limit drops all but the
//      first request;
//   2. as a datagram to two servers with long-term credentials, one with stateless nonces
//      and one with the nonce store;
//   3. as the attributes of a request that the harness completes with USERNAME, for
//      long-term credentials REALM and a NONCE one of the long-term servers issued (the
//      stateless one's is valid), MESSAGE-INTEGRITY (or -SHA256) under the right or a wrong
//      password and, optionally, FINGERPRINT, so the authenticated success path is reached
//      as well (ICE checks' attributes among the fuzzer's). The first input byte chooses
//      those options:
//        bit 0: MESSAGE-INTEGRITY-SHA256; bit 1: FINGERPRINT; bit 2: a wrong password;
//        bit 3: the long-term server with the nonce store; bit 4: the short-term server
//        (no REALM, no NONCE); bit 5: a user whose password lookup raises.
// Nothing may crash, hang, leak or read out of bounds; what the servers answer is not
// checked here (the tests do that), only that answering never fails.
#include <cstddef>
#include <cstdint>

#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/platform/socket.h"
#include "velotrix/stun/qelP2P.h"

using namespace qel;

namespace {

constexpr const char* kPeer = "192.0.2.1";

enum class Mode { Open, LongTerm, ShortTerm };

class FuzzServer : public TqelSTUNServer {
 public:
  explicit FuzzServer(Mode mode) {
    STUNOptions().Authentication().SetEnabled(mode != Mode::Open);
    STUNOptions().Authentication().LongTermCredentials().SetEnabled(mode == Mode::LongTerm);
    STUNOptions().Authentication().ShortTermCredentials().SetEnabled(mode == Mode::ShortTerm);
    STUNOptions().SetFingerprint(true);
    SetOnSTUNRequestAuthorization([](TqelSTUNServer_Base*, const TqelSTUN_Message&, const std::string& u,
                                     const std::string&, std::string& p) {
      if (u == "alice") p = "secret";
      if (u == "mallory") throw EExternalError("the user store is gone");
    });
  }
  // Responses go to a socket object bound to no server: nothing is sent.
  void Feed(ByteSpan datagram) {
    TqelUDPSocketServer socket;
    static const SocketAddress peer = ResolveAddress(kPeer, 4000, Id_IPv4);
    static const SocketAddress local = ResolveAddress("127.0.0.1", 3478, Id_IPv4);
    socket.BindPeer({}, 0, peer, local, 0);
    DoUDPRead(&socket, TqelBytes(datagram.begin(), datagram.end()));
  }
};

void Append(TqelBytes& out, const TqelSTUN_Attribute& a) { a.WriteTo(out); }

// The request of way 3: header, the fuzzer's attribute bytes (padded), then credentials.
TqelBytes Authenticated(std::uint8_t options, ByteSpan attributes, FuzzServer& server, bool longTerm) {
  const bool sha256 = options & 1, fingerprint = options & 2, wrongPassword = options & 4;
  const std::string username = (options & 0x20) ? "mallory" : "alice";
  const std::string realm = "Velotrix";
  TqelBytes out = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) out.push_back(static_cast<std::uint8_t>('a' + i));
  out.insert(out.end(), attributes.begin(), attributes.end());
  while (out.size() % 4 != 0) out.push_back(0);
  TqelSTUN_Attribute_USERNAME user;
  user.SetUsername(username);
  Append(out, user);
  if (longTerm) {
    TqelSTUN_Attribute_REALM r;
    r.SetRealm(realm);
    Append(out, r);
    TqelSTUN_Attribute_NONCE n;
    n.SetNonce(server.StatelessNonces().Enabled()
                   ? server.StatelessNonces().Issue(realm, TqelSTUNSourceAddress::FromText(kPeer),
                                                    TqelSTUNStatelessNonces::WallClockSeconds(), 600)
                   : server.GetNonces().AddNonce(realm));
    Append(out, n);
  }
  const std::string password = wrongPassword ? "wrong" : "secret";
  const std::size_t macSize = sha256 ? 36 : 24;
  if (out.size() - 20 + macSize > 0xFFFF - 8) return out;
  PutWord(static_cast<std::uint16_t>(out.size() - 20 + macSize), out, 2);
  TqelBytes key = TextToBytes(password);  // short-term: the password itself
  if (longTerm) {
    const auto digest = MD5Digest(AsBytes(username + ":" + realm + ":" + password));
    key.assign(digest.begin(), digest.end());
  }
  if (sha256) {
    TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256 mac;
    mac.SetPayLoad(HmacSha256({out}, key));
    Append(out, mac);
  } else {
    TqelSTUN_Attribute_MESSAGE_INTEGRITY mac;
    mac.SetPayLoad(HmacSha1({out}, key));
    Append(out, mac);
  }
  if (fingerprint) {
    PutWord(static_cast<std::uint16_t>(out.size() - 20 + 8), out, 2);
    TqelSTUN_Attribute_FINGERPRINT fp;
    fp.SetFingerprint(GetCRC32(out) ^ kStunFingerprintXor);
    Append(out, fp);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once: components own threads. The secret is fixed, so runs are repeatable.
  static FuzzServer* plain = new FuzzServer(Mode::Open);
  static FuzzServer* shortTerm = new FuzzServer(Mode::ShortTerm);
  static FuzzServer* redirecting = [] {
    auto* s = new FuzzServer(Mode::Open);
    auto& alternate = s->STUNOptions().BindingAttributes().AlternateServer();
    alternate.SetEnabled(true);
    alternate.SetIPAddress("192.0.2.10");
    alternate.SetDomain("stun.example.org");
    return s;
  }();
  static FuzzServer* limited = [] {
    auto* s = new FuzzServer(Mode::Open);
    s->RateLimiter().SetLimit(1, 1);
    return s;
  }();
  static FuzzServer* stateless = [] {
    auto* s = new FuzzServer(Mode::LongTerm);
    s->SetNonceSecret(AsBytes("fuzzing secret, sixteen bytes or more"));
    return s;
  }();
  // Its nonces are stale at once, so the store never holds more than one (each issue
  // sweeps the expired): a store that grew with every input would make each run a leak
  // scan. The success path is reached through the stateless server.
  static FuzzServer* stored = [] {
    auto* s = new FuzzServer(Mode::LongTerm);
    s->STUNOptions().Authentication().LongTermCredentials().SetStaleNonce(0);
    return s;
  }();
  const ByteSpan input(data, size);
  for (FuzzServer* s : {plain, shortTerm, redirecting, limited, stateless, stored}) s->Feed(input);
  if (size > 0) {
    const bool longTerm = (data[0] & 0x10) == 0;
    FuzzServer& server = !longTerm ? *shortTerm : (data[0] & 8) ? *stored : *stateless;
    server.Feed(Authenticated(data[0], input.subspan(1), server, longTerm));
  }
  return 0;
}
