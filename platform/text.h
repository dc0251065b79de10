// Text conversions: the socket layer's, and integers typed by a user.
#pragma once

#include <string>
#include <string_view>

#include "velotrix/platform/bytes.h"

namespace qel {

// 7-bit ASCII of UTF-8 text: every character outside it becomes one '?'.
std::string Utf8ToAscii(std::string_view text);
// Bytes as 7-bit ASCII text: every byte above 127 becomes '?'.
std::string BytesToAscii(ByteSpan bytes);
// Base64 (RFC 4648, standard alphabet, with padding).
std::string Base64Encode(ByteSpan bytes);

// A decimal integer as a user types it: leading blanks, an optional sign, digits, and
// nothing after them. Anything else, or a value outside int, raises EConvertError
// "'TEXT' is not a valid integer value".
int StrToInt(std::string_view text);

}  // namespace qel
