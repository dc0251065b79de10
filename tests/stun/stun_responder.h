// Handcrafted STUN servers on loopback for the client's suites: UDP sockets answered by
// one function on one thread, and the responses they send.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "velotrix/platform/socket.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/stun/qelSTUN_Classes.h"

namespace qel::test {

// A set of UDP "servers" on loopback, answered by one function on one thread. Every
// datagram the servers receive is counted.
class Responder {
 public:
  struct Request {
    std::size_t server;   // which socket received it
    SocketAddress from;   // the client
    TqelBytes bytes;
    TqelSTUN_Message message;  // read without a key: its integrity is not judged here
  };
  using Answer = std::function<void(Responder&, const Request&)>;

  explicit Responder(std::size_t servers, Answer answer) : FAnswer(std::move(answer)), FSockets(servers) {
    for (auto& s : FSockets) {
      s.Open(Id_IPv4);
      s.Bind("127.0.0.1", 0);
    }
    FThread = std::thread([this] { Loop(); });
  }
  ~Responder() {
    FStop = true;
    FThread.join();
  }
  std::uint16_t Port(std::size_t server) const { return FSockets.at(server).LocalAddress().Port(); }
  int Received() const { return FReceived.load(); }
  int ReceivedBy(std::size_t server) const {
    std::lock_guard lock(FMutex);
    return server < FPerServer.size() ? FPerServer[server] : 0;
  }
  // Sends bytes to the client from the socket of `server`.
  void SendFrom(std::size_t server, const SocketAddress& to, ByteSpan bytes) { FSockets.at(server).SendTo(to, bytes); }

 private:
  void Loop() {
    TqelBytes buf(65536);
    while (!FStop) {
      std::vector<pollfd> fds;
      for (auto& s : FSockets) fds.push_back({s.Fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < FSockets.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        Request r;
        r.server = i;
        auto n = FSockets[i].ReceiveFrom(buf, 0, r.from, nullptr);
        if (!n) continue;
        r.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
        ++FReceived;
        {
          std::lock_guard lock(FMutex);
          if (FPerServer.size() <= i) FPerServer.resize(i + 1);
          ++FPerServer[i];
        }
        try {
          r.message.Read(r.bytes);
        } catch (const Exception&) {
          continue;
        }
        FAnswer(*this, r);
      }
    }
  }

  Answer FAnswer;
  std::vector<DatagramSocket> FSockets;
  std::atomic<bool> FStop{false};
  std::atomic<int> FReceived{0};
  mutable std::mutex FMutex;
  std::vector<int> FPerServer;
  std::thread FThread;
};

// A response to request r: class, optional error, ALTERNATE-SERVER, XOR-MAPPED-ADDRESS of
// the client, and, with a key, a MESSAGE-INTEGRITY computed with it and a FINGERPRINT.
struct Reply {
  TqelStunMessageClass cls = stmcResponseSuccess;
  std::uint16_t code = 0;
  std::string realm, nonce;
  std::uint16_t alternatePort = 0;
  TqelBytes key;

  TqelBytes For(const Responder::Request& r) const {
    TqelSTUN_Message m;
    m.Header().SetMessageType_Class(cls);
    m.Header().SetMessageType_Method(stmmBinding);
    m.Header().SetMagicCookie(kStunMagicCookie);
    m.Header().SetTransactionId(r.message.Header().TransactionId());
    if (cls == stmcResponseSuccess) {
      auto& x = m.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
      x.SetTransactionId(m.Header().TransactionId());
      x.SetFamily(1);
      x.SetAddress(r.from.IP());
      x.SetPort(r.from.Port());
    } else {
      auto& e = m.Attributes().Add<TqelSTUN_Attribute_ERROR_CODE>();
      e.SetCode(code);
      e.SetReason(code == 300 ? "Try Alternate" : code == 401 ? "Unauthorized" : "Bad Request");
    }
    if (!realm.empty()) m.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm(realm);
    if (!nonce.empty()) m.Attributes().Add<TqelSTUN_Attribute_NONCE>().SetNonce(nonce);
    if (alternatePort != 0) {
      auto& a = m.Attributes().Add<TqelSTUN_Attribute_ALTERNATE_SERVER>();
      a.SetFamily(1);
      a.SetAddress("127.0.0.1");
      a.SetPort(alternatePort);
    }
    if (!key.empty()) {
      m.Attributes().Add<TqelSTUN_Attribute_MESSAGE_INTEGRITY>().SetKey(key);
      m.SetFingerprint(stfsFingerprintValid);
    }
    return m.Write();
  }
};

inline const TqelBytes kAliceKey = GetMD5(AsBytes("alice:Velotrix:secret"));

inline bool Authenticated(const Responder::Request& r) {
  return r.message.Attributes().GetAttribute(stmaMesssage_Integrity) != nullptr;
}

}  // namespace qel::test
