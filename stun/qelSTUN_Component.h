// The common base and shared types of the STUN client and server components.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "velotrix/platform/bytes.h"
#include "velotrix/runtime/qelBase_Classes.h"
#include "velotrix/runtime/qelSocket_Classes.h"
#include "velotrix/stun/qelSTUN_Types.h"

namespace qel {

inline constexpr std::string_view kStunSoftware = "Velotrix 4.5.0";

class TqelSTUN_Component;

// One datagram (or, over TCP, one message) as a STUN component sends or receives it: what
// a traffic log or a packet capture records.
enum TqelSTUNTrafficDirection : std::uint8_t { sttReceived, sttSent };
struct TqelSTUNTraffic {
  TqelSTUNTrafficDirection Direction = sttReceived;
  TqelSTUNTransport Transport = stunUDP;
  // With stunTCP: the connection is TLS, and Bytes are the message as decrypted.
  bool TLS = false;
  // This end; an empty address when the component does not know it (a socket bound to
  // every address), port 0 when unknown.
  std::string LocalIP;
  int LocalPort = 0;
  // The other end: a numeric address, except where the component only knows the host name
  // it sends to.
  std::string PeerIP;
  int PeerPort = 0;
  ByteSpan Bytes;
};
// Runs on the thread that sends or receives, before a received datagram is processed; a
// sent one is reported by the client just before it is handed to the transport (so no answer
// is recorded ahead of its request; a raising handler is reported and the send goes on),
// by the server just after. It must not block. An exception it raises is reported like any
// other failure of that datagram.
using TqelSTUNTrafficEvent = std::function<void(TqelSTUN_Component* Sender, const TqelSTUNTraffic& aTraffic)>;

class TqelSTUN_Component : public TqelComponent_Base {
 public:
  void SetOnSTUNTraffic(TqelSTUNTrafficEvent h) {
    FHasTraffic = static_cast<bool>(h);
    FOnSTUNTraffic.Set(std::move(h));
  }

 protected:
  // Cheap enough to ask per datagram: the traffic record is made only when someone listens.
  bool HasTrafficHandler() const noexcept { return FHasTraffic.load(std::memory_order_relaxed); }
  void FireSTUNTraffic(const TqelSTUNTraffic& aTraffic) {
    if (auto h = FOnSTUNTraffic.Get()) (*h)(this, aTraffic);
  }

 private:
  std::atomic<bool> FHasTraffic{false};
  TqelEventHandler<TqelSTUNTrafficEvent> FOnSTUNTraffic;
};

// The log-file options of the STUN components.
QEL_DECLARE_OPTIONS(TqelSTUNLogFile, TqelSocketLogFile);

using TqelSTUNExceptionEvent = std::function<void(TqelSTUN_Component* Sender, const Exception& E)>;

}  // namespace qel
