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
// Text from outside (the network, a file) made safe for one line of a log or a terminal:
// valid UTF-8 passes, except control characters (C0, DEL, C1), which become "\xHH" (or
// "\u00HH" for a C1 character); a byte that is not part of valid UTF-8 becomes "\xHH"
// and a backslash "\\", so the result is never ambiguous. No CR, LF or escape byte passes.
std::string EscapeText(std::string_view text);
// The length of the printable character at text[i] (printable ASCII, or a valid UTF-8
// sequence that is not a C1 control); 0 when the byte there must be escaped.
std::size_t PrintableAt(std::string_view text, std::size_t i) noexcept;
// Base64 (RFC 4648, standard alphabet, with padding).
std::string Base64Encode(ByteSpan bytes);

// A decimal integer as a user types it: leading blanks, an optional sign, digits, and
// nothing after them. Anything else, or a value outside int, raises EConvertError
// "'TEXT' is not a valid integer value".
int StrToInt(std::string_view text);

}  // namespace qel
