#include "apps/cli/message_text.h"

#include <cstdio>

#include "apps/cli/cli_support.h"
#include "velotrix/stun/qelSTUN_Helpers.h"

namespace qel::cli {

namespace {

std::string ValueText(const TqelSTUN_Attribute& a) {
  switch (AttributeKindInfo(a.AttributeType()).Encoding) {
    case TqelStunValueEncoding::Address:
    case TqelStunValueEncoding::XorAddress:
      return AddressText(a.Address(), a.Port());
    case TqelStunValueEncoding::Text:
      switch (a.AttributeType()) {
        case stmaUsername: return static_cast<const TqelSTUN_Attribute_USERNAME&>(a).Username();
        case stmaRealm: return static_cast<const TqelSTUN_Attribute_REALM&>(a).Realm();
        case stmaNonce: return static_cast<const TqelSTUN_Attribute_NONCE&>(a).Nonce();
        case stmaSoftware: return static_cast<const TqelSTUN_Attribute_SOFTWARE&>(a).Software();
        case stmaAlternate_Domain: return static_cast<const TqelSTUN_Attribute_Alternate_Domain&>(a).Domain();
        default: return {};
      }
    case TqelStunValueEncoding::ErrorCode: {
      const auto& e = static_cast<const TqelSTUN_Attribute_ERROR_CODE&>(a);
      return std::to_string(e.Code()) + " " + e.Reason();
    }
    case TqelStunValueEncoding::Fingerprint:
      return std::to_string(static_cast<const TqelSTUN_Attribute_FINGERPRINT&>(a).Fingerprint());
    case TqelStunValueEncoding::Integrity:
      return HexText(static_cast<const TqelSTUN_Attribute_Integrity&>(a).PayLoad());
    case TqelStunValueEncoding::AttributeList: {
      std::string names;
      const auto set = static_cast<const TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES&>(a).UnknownAttributes();
      for (const auto& kind : kStunAttributeKinds) {
        if (!set.Contains(kind.Kind)) continue;
        if (!names.empty()) names += ",";
        names += kind.Name;
      }
      return names;
    }
    case TqelStunValueEncoding::Flags: {
      const auto& c = static_cast<const TqelSTUN_Attribute_CHANGE_REQUEST&>(a);
      if (c.ChangeIP() && c.ChangePort()) return "change IP and port";
      if (c.ChangeIP()) return "change IP";
      return c.ChangePort() ? "change port" : "no change";
    }
    case TqelStunValueEncoding::Port:
      return std::to_string(static_cast<const TqelSTUN_Attribute_RESPONSE_PORT&>(a).ResponsePort());
    case TqelStunValueEncoding::Number:
      return std::to_string(static_cast<const TqelSTUN_Attribute_PRIORITY&>(a).Priority());
    case TqelStunValueEncoding::TieBreaker: {
      char text[24];
      std::snprintf(text, sizeof text, "0x%016llx",
                    static_cast<unsigned long long>(static_cast<const TqelSTUN_Attribute_IceRole&>(a).TieBreaker()));
      return text;
    }
    case TqelStunValueEncoding::Empty:
      if (a.AttributeType() == stmaUse_Candidate) return "set";
      break;
    case TqelStunValueEncoding::None:
      break;
  }
  return std::to_string(a.AttributeLength()) + " bytes";
}

}  // namespace

std::vector<AttributeText> DescribeAttributes(const TqelSTUN_Message& message) {
  std::vector<AttributeText> out;
  for (const TqelSTUN_Attribute* a : message.Attributes())
    out.push_back({a, AttributeKindInfo(a->AttributeType()).Name, ValueText(*a)});
  return out;
}

std::string MessageTypeText(std::uint16_t messageType) {
  static constexpr const char* kClasses[] = {"request", "indication", "success response", "error response"};
  const auto method = GetMessageMethod(messageType);
  const auto cls = static_cast<unsigned>(GetMessageClass(messageType)) & 3U;
  char methodText[16];
  if (method == stmmBinding) {
    std::snprintf(methodText, sizeof methodText, "Binding");
  } else {
    std::snprintf(methodText, sizeof methodText, "method 0x%03x", static_cast<unsigned>(method));
  }
  return std::string(methodText) + " " + kClasses[cls];
}

std::string HexText(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace qel::cli
