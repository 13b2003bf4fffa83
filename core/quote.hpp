#pragma once
// Quoted text: how a value is placed in an error message or a text log line. The value
// is written in double quotes with backslash escapes, so that blanks, control characters
// and invalid bytes stay visible.

#include <cstdint>
#include <string>
#include <string_view>

namespace zerva::core {

// The double-quoted form of a text. Bytes that are not valid UTF-8 are escaped as
// append_quoted does, so any input is safe.
std::string quote_text(std::string_view utf8);

// Appends the double-quoted form of any bytes: each byte that is not part of a valid
// UTF-8 sequence is written as \xNN of its own.
void append_quoted(std::string& out, std::string_view bytes);

// Appends the escaped form of one character, without quotes: \" and \\, printable
// characters as their UTF-8 bytes, \a \b \f \n \r \t \v, \xNN below U+0020 and for
// U+007F, \uNNNN up to U+FFFF, \UNNNNNNNN above.
void append_quoted_rune(std::string& out, char32_t c);

// Printable: U+0020, or a letter, mark, number, punctuation or symbol of Unicode 15.0.0.
bool is_print(char32_t c);

// Appends the debug form of a text: in double quotes, with \" \\ \n \r \t \0 and \u{N}
// for the other control characters and U+007F; every other byte as it is.
void append_debug_string(std::string& out, std::string_view s);

// The sixteen digits of lower-case hexadecimal, in order.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `value` in decimal, with a '-' before a negative one.
void append_decimal(std::string& out, int64_t value);

// Appends the low `count` hexadecimal digits of `value`, most significant first, lower case.
void append_hex_digits(std::string& out, uint64_t value, int count);

} // namespace zerva::core
