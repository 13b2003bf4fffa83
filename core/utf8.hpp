#pragma once
// UTF-8 decoding shared by the text helpers. Valid means the encoding of RFC 3629:
// shortest form only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace zerva::core {

struct Utf8Char {
    char32_t value; // the character; meaningless when len == 0
    size_t len;     // bytes taken: 1 to 4, or 0 when the bytes at the position are not valid UTF-8
};

// Decodes the character that starts at `pos` (pos < s.size()).
Utf8Char decode_utf8(std::string_view s, size_t pos);

// The length of the longest prefix of `s` that is valid UTF-8.
size_t valid_utf8_prefix(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// Whether a character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without the White_Space characters at either end. A byte that is not valid
// UTF-8 is not white space.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 encoding of a character (a scalar value).
void append_utf8(std::string& out, char32_t c);

// Bytes as text with each maximal invalid subpart (the Unicode rule for substituting
// U+FFFD) replaced by one U+FFFD. This is the form in which paths are shown; compare
// lossy_utf8, which replaces every invalid byte on its own.
std::string lossy_utf8_subparts(std::string_view bytes);

} // namespace zerva::core
