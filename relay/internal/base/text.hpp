#pragma once
// Text encodings the relay writes and reads: JSON strings as its peers expect them,
// RFC 3339 times, base64 and hexadecimal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "relay/internal/base/result.hpp"

namespace relay {

// `s` as a JSON string in double quotes. Beyond what JSON requires, "<", ">" and "&"
// are written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and bytes that
// are not UTF-8 replaced by U+FFFD, so the text is safe inside HTML and scripts.
std::string json_quote(std::string_view s);

// A time in RFC 3339 with as many fraction digits as it needs (up to nanoseconds) and
// the local zone's offset ("Z" for UTC); no time at all as 0001-01-01T00:00:00Z.
std::string rfc3339(std::optional<std::chrono::system_clock::time_point> t);

std::string base64_encode(std::string_view data, bool url = false, bool pad = true);
// Strict decoding; line breaks are skipped. The error names the first bad input byte:
// "illegal base64 data at input byte N".
Result<std::string> base64_decode(std::string_view text, bool url = false, bool pad = true);

std::string hex_lower(std::string_view bytes);

// White space trimmed at both ends (ASCII space, tab, CR, LF, VT, FF).
std::string_view trim_space(std::string_view s);

} // namespace relay
