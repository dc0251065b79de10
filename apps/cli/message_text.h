// STUN messages as the headless programs show them to people (log file) and programs
// (JSON): message type names, attribute values as text, hex.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velotrix/stun/qelSTUN_Classes.h"

namespace qel::cli {

// One attribute: its name and its value as text. Addresses read "IP:PORT" (IPv6
// bracketed), texts as they are, ERROR-CODE "CODE REASON", FINGERPRINT in decimal, MACs in
// hex, UNKNOWN-ATTRIBUTES as a list of names; kinds the codec does not decode give their
// length ("4 bytes").
struct AttributeText {
  const TqelSTUN_Attribute* attribute;
  std::string_view name;
  std::string value;
};
std::vector<AttributeText> DescribeAttributes(const TqelSTUN_Message& message);

// "Binding request", "Binding success response", "method 0x003 indication", ...
std::string MessageTypeText(std::uint16_t messageType);

// Lower-case hex, no separators.
std::string HexText(ByteSpan bytes);

}  // namespace qel::cli
