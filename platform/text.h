// Text conversions of the socket layer.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace qel {

// 7-bit ASCII of UTF-8 text: every character outside it becomes one '?'.
std::string Utf8ToAscii(std::string_view text);
// Bytes as 7-bit ASCII text: every byte above 127 becomes '?'.
std::string BytesToAscii(ByteSpan bytes);
// Base64 (RFC 4648, standard alphabet, with padding).
std::string Base64Encode(ByteSpan bytes);

}  // namespace qel
