#include "apps/common/log_lines.h"

#include <arpa/inet.h>

#include "velotrix/platform/text.h"
#include "velotrix/stun/qelSTUN_Server.h"

namespace qel::apps {

std::string AddressText(const std::string& ip, int port) {
  std::string out;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    out.append("[").append(buf).append("]");
  } else {
    out = ip;
  }
  out.append(":").append(std::to_string(port));
  return out;
}

std::string RequestLine(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "*** " + (v6 ? "[" + host + "]" : host) + ":" + port + "***";
}

std::vector<std::string> SuccessLines(const TqelSTUN_Message& aMessage, const TqelSTUN_ResponseBinding& aBinding) {
  std::vector<std::string> lines;
  lines.push_back("#binding: " + AddressText(aBinding.RemoteIP(), aBinding.RemotePort()));
  for (const auto& a : aMessage.Attributes()) {
    const auto address = [&a] { return AddressText(a->Address(), a->Port()); };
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

std::string FailureLine(const TqelSTUNOutcome& aOutcome) {
  if (aOutcome.Kind != stokFailure || (aOutcome.Failure != stfTimeout && aOutcome.Failure != stfIntegrity)) return {};
  std::string line = "#";  // appended: GCC 12 at -O3 reports a false -Wrestrict for "#" + std::string
  line += FailureName(aOutcome.Failure);
  line += ": ";
  line += EscapeText(aOutcome.Text);
  return line;
}

std::string ExceptionLine(const Exception& E) {
  std::string line = "#exception: " + EscapeText(E.Message());
  if (const auto* refused = dynamic_cast<const EqelSTUNAuthenticationError*>(&E)) {
    line += " (peer " + AddressText(refused->PeerIP(), refused->PeerPort()) + ", user \"" +
            EscapeText(refused->Username()) + "\")";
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
