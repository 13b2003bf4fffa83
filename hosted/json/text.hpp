#pragma once
// A JSON string's value decoded as its text streams in, so that no text field of a body
// is ever held longer than its limit: escapes resolved and invalid UTF-8 replaced exactly
// as unquote_json_string does it (which is this decoder fed once), at most `keep` bytes
// of the value held, and the rest only measured.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/jsontext.hpp"
#include "core/repo_error.hpp"

namespace zerva::hosted {

// A decoded value: its first bytes, and what is known of the whole.
struct DecodedText {
    std::string text;   // the first `keep` bytes of the value (all of it unless over_limit)
    uint64_t size = 0;  // bytes of the whole value
    bool over_limit = false; // size > keep: `text` is cut
    bool nul = false;   // the value holds U+0000
    bool blank = true;  // the value is empty or Unicode white space only
};

class TextDecoder {
public:
    explicit TextDecoder(size_t keep = SIZE_MAX) : keep_(keep) {}

    // Text between the quotes of a JSON string, escapes as written, in pieces that may
    // end anywhere, inside an escape or a character too.
    void feed(std::string_view content);
    // Room for n bytes of the value, when an upper bound is known beforehand.
    void reserve(size_t n) { out_.text.reserve(n < keep_ ? n : keep_); }
    // Once the string has closed.
    DecodedText finish() &&;

private:
    void take(std::string_view chars); // whole characters, after escapes and repair

    size_t keep_;
    core::JsonUnescaper unescaper_;
    core::LossyUtf8Stream repair_;
    DecodedText out_;
};

// The refusal of a text that holds U+0000, which the database cannot keep: 400
// "{field} may not hold NUL characters".
core::RepoError nul_in_text_error(std::string_view field);

} // namespace zerva::hosted
