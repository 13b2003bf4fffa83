#pragma once
// The text helpers of the store's messages, from the program-wide rules in core.

#include <string>
#include <string_view>

namespace zerva::store::text {

// The text between double quotes with backslash escapes (any bytes are safe).
std::string quote_text(std::string_view s);
// The double-quoted form of any bytes; invalid UTF-8 bytes become \xNN.
std::string quoted(std::string_view bytes);
bool is_valid_utf8(std::string_view s);
// Invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The C library's message for an errno value, first letter lower-cased.
std::string io_error_text(int errno_value);

} // namespace zerva::store::text
