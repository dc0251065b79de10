// The four sockets of behaviour discovery (primary and alternate address, each on the
// primary and alternate port): laid out in the bindings at start, and which one a request came in on.
#include "velotrix/stun/qelSTUN_Server.h"

#include <string>
#include <vector>

namespace qel {

namespace {

struct BindingSpec {
  std::string IP;
  std::uint16_t Port;
  TIdIPVersion IPVersion;
  bool TCP = false;  // a TCP listener beside it (the primary's only)
};

void SetBindings(TIdSocketHandles& bindings, const std::vector<BindingSpec>& specs) {
  bindings.Clear();
  for (const auto& spec : specs) {
    auto& b = bindings.Add();
    b.IP = spec.IP;
    b.Port = spec.Port;
    b.IPVersion = spec.IPVersion;
    b.TCP = spec.TCP;
  }
}

}  // namespace

void TqelSTUNServer_Base::StartWithAlternate() {
  const auto fail = [this](const std::string& why) {
    std::lock_guard lock(FStartErrorMutex);
    FStartError = why;
  };
  fail({});
  FChangeSockets = false;
  try {
    auto& bindings = Bindings();
    BindingSpec primary{Host(), static_cast<std::uint16_t>(Port()), IPVersion()};
    if (bindings.Count() > 0) {
      const auto& b = bindings.Items(0);
      primary = {b.IP, b.Port, b.IPVersion, b.TCP};
    }
    primary.IPVersion = AddressFamilyOf(primary.IP, primary.IPVersion);
    const SocketAddress primaryAddress =
        primary.IP.empty() ? SocketAddress{} : ResolveAddress(primary.IP, 0, primary.IPVersion);
    if (primary.IP.empty() || primaryAddress.IsAny())
      throw EqelSTUNServerError("An alternate address needs a primary address of its own, not the any address");
    const SocketAddress otherAddress = ResolveAddress(FSTUNOptions.AlternateAddress().IPAddress(), 0, primary.IPVersion);
    if (otherAddress.IsAny() || otherAddress.Family() != primaryAddress.Family())
      throw EqelSTUNServerError("The alternate address must be an address of the primary address's family");
    if (otherAddress == primaryAddress) throw EqelSTUNServerError("The alternate address is the primary address");
    const std::string other = otherAddress.IP();

    // Started before with the same addresses: the four sockets are laid out already, with
    // the ports they got then.
    const auto laidOut = [&] {
      if (bindings.Count() < kChangeSocketCount) return false;
      const auto& b = [&](std::size_t i) -> const TIdSocketHandle& { return bindings.Items(i); };
      for (std::size_t i = 0; i < kChangeSocketCount; ++i)
        if (b(i).Port == 0 || b(i).IPVersion != primary.IPVersion) return false;
      return b(0).IP == primary.IP && b(1).IP == primary.IP && b(2).IP == other && b(3).IP == other &&
             b(0).Port == b(2).Port && b(1).Port == b(3).Port && b(0).Port != b(1).Port;
    };
    if (laidOut()) {
      FChangeSockets = true;
      FUDPServer->SetActive(true);
      if (!FUDPServer->Active()) FChangeSockets = false;
      return;
    }

    std::vector<BindingSpec> original;
    for (std::size_t i = 0; i < bindings.Count(); ++i) {
      const auto& b = bindings.Items(i);
      original.push_back({b.IP, b.Port, b.IPVersion, b.TCP});
    }
    if (original.empty()) original.push_back(primary);
    std::uint16_t alternatePort = FSTUNOptions.AlternateAddress().Port();
    if (alternatePort == 0 && primary.Port != 0) {
      if (primary.Port == 0xFFFF) throw EqelSTUNServerError("No port follows 65535: give the alternate port");
      alternatePort = static_cast<std::uint16_t>(primary.Port + 1);
    }
    if (alternatePort != 0 && alternatePort == primary.Port)
      throw EqelSTUNServerError("The alternate port is the primary port");
    // Ephemeral ports are taken from the kernel on the primary address; the alternate
    // address may have one of them in use already, so a failed start tries other ports
    // (a few times).
    const bool ephemeral = primary.Port == 0 || alternatePort == 0;
    for (int attempt = 0; attempt < (ephemeral ? 8 : 1); ++attempt) {
      std::uint16_t ports[2] = {primary.Port, alternatePort};
      {
        DatagramSocket probes[2];
        for (int i = 0; i < 2; ++i)
          if (ports[i] == 0) {
            probes[i].Open(primary.IPVersion);
            probes[i].Bind(primary.IP, 0);
            ports[i] = probes[i].LocalAddress().Port();
          }
      }
      std::vector<BindingSpec> layout;
      for (std::size_t i = 0; i < kChangeSocketCount; ++i)
        layout.push_back({(i & kChangeAddressBit) ? other : primary.IP, ports[i & kChangePortBit], primary.IPVersion,
                          i == 0 && primary.TCP});
      layout.insert(layout.end(), original.begin() + 1, original.end());
      SetBindings(bindings, layout);
      FChangeSockets = true;
      FUDPServer->SetActive(true);
      if (FUDPServer->Active()) return;
      FChangeSockets = false;
    }
    SetBindings(bindings, original);  // a later start lays them out afresh
  } catch (const Exception& e) {
    fail(e.Message());
  }
}

std::optional<std::size_t> TqelSTUNServer_Base::ChangeSocketOf(const TqelUDPSocket& Socket) const {
  if (!FChangeSockets.load(std::memory_order_relaxed)) return std::nullopt;
  const auto* s = dynamic_cast<const TqelUDPSocketServer*>(&Socket);
  // A request over TCP or TLS is answered on its connection: no other socket can send it.
  if (s == nullptr || s->StreamConnection() != 0 || s->Binding() >= kChangeSocketCount) return std::nullopt;
  return s->Binding();
}

}  // namespace qel
