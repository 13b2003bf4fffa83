#pragma once
// Hexadecimal and percent-escaped texts: reading them back into bytes, and the one
// writer of a percent escape. Every reader of such a text takes its digits from here, so
// that a bad digit is refused alike everywhere.

#include <optional>
#include <string>
#include <string_view>

namespace zerva::core {

// The bytes that pairs of hexadecimal digits (either case) write, or nothing when a
// digit is bad or one is left over.
std::optional<std::string> decode_hex(std::string_view hex);

// How a "+", and a "%" that is not followed by two hexadecimal digits, are read.
struct PercentMode {
    bool plus_is_blank = false;    // "+" stands for a blank (form and query components)
    bool keep_bad_escapes = false; // the bad "%" stays as it is, where it would refuse the text
};

// The bytes of a percent-escaped text ("%XX" decoded), or nothing when `mode` refuses
// it. The bytes are not checked for UTF-8.
std::optional<std::string> percent_decode(std::string_view text, PercentMode mode);

// Appends the percent escape of one byte: "%" and two upper-case hexadecimal digits.
// Which bytes are escaped is each encoder's own rule.
void append_percent_escape(std::string& out, unsigned char byte);

} // namespace zerva::core
