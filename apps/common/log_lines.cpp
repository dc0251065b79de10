#include "apps/common/log_lines.h"

#include "velotrix/platform/text.h"
#include "velotrix/stun/qelSTUN_Server.h"

namespace qel::apps {

std::string RequestLine(const std::string& host, const std::string& port) { return "*** " + host + ":" + port + "***"; }

std::vector<std::string> SuccessLines(const TqelSTUN_Message& aMessage, const TqelSTUN_ResponseBinding& aBinding) {
  std::vector<std::string> lines;
  lines.push_back("#binding: " + aBinding.RemoteIP() + ":" + std::to_string(aBinding.RemotePort()));
  for (const auto& a : aMessage.Attributes()) {
    const auto address = [&a] { return a->Address() + ":" + std::to_string(a->Port()); };
    switch (a->AttributeType()) {
      case stmaFingerprint:
        lines.push_back("#fingerprint: " +
                        std::to_string(static_cast<const TqelSTUN_Attribute_FINGERPRINT&>(*a).Fingerprint()));
        break;
      case stmaSoftware:
        lines.push_back("#software: " + EscapeText(static_cast<const TqelSTUN_Attribute_SOFTWARE&>(*a).Software()));
        break;
      case stmaResponse_Origin: lines.push_back("#response_origin: " + address()); break;
      case stmaOther_Address: lines.push_back("#other_address: " + address()); break;
      case stmaSource_Address: lines.push_back("#source_address: " + address()); break;
      case stmaChanged_Address: lines.push_back("#changed_address: " + address()); break;
      default: break;
    }
  }
  lines.emplace_back();
  return lines;
}

std::string ErrorLine(const TqelSTUN_ResponseError& aError) {
  return "#error: " + std::to_string(aError.Code()) + " " + EscapeText(aError.Reason());
}

std::string ExceptionLine(const Exception& E) {
  std::string line = "#exception: " + EscapeText(E.Message());
  if (const auto* refused = dynamic_cast<const EqelSTUNAuthenticationError*>(&E)) {
    const bool v6 = refused->PeerIP().find(':') != std::string::npos;
    line += " (peer " + (v6 ? "[" + refused->PeerIP() + "]" : refused->PeerIP()) + ":" +
            std::to_string(refused->PeerPort()) + ", user \"" + EscapeText(refused->Username()) + "\")";
  }
  return line;
}

std::vector<std::string> NatBehaviorLines(const TqelSTUNNatBehaviorResult& aResult) {
  std::vector<std::string> lines;
  if (aResult.Status == ndsComplete) {
    lines.push_back("#mapping: " + std::string(NatBehaviorText(aResult.Mapping)));
    lines.push_back("#filtering: " + std::string(NatBehaviorText(aResult.Filtering)));
    lines.push_back(std::string("#nat: ") + (aResult.NatPresent ? "present" : "none"));
  } else {
    lines.push_back("#nat_behavior: " + EscapeText(aResult.Message));
  }
  if (!aResult.LocalAddress.empty()) lines.push_back("#local_address: " + aResult.LocalAddress);
  if (!aResult.OtherAddress.empty()) lines.push_back("#other_address: " + aResult.OtherAddress);
  for (const auto& [test, address] : aResult.Mapped)
    lines.push_back("#mapped_address: " + address + " (" + test + ")");
  lines.emplace_back();
  return lines;
}

}  // namespace qel::apps
