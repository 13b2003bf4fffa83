#pragma once
// The content of a commit's change: standard base64, decoded as its text arrives so that
// a large content's text is never held whole, and at most a file's worth of its bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/jsontext.hpp"

namespace zerva::hosted {

// Standard base64 with canonical "=" padding, after every CR and LF is removed; bits
// left over in the last character are ignored. Nothing when the text is not base64.
std::optional<std::string> decode_base64_content(std::string_view text);

// The same decoding fed in pieces, so that a large content's text need never be held
// whole: decode_base64_content is this decoder fed once. feed_json takes the text of a
// JSON string between its quotes with its escapes as written, and resolves them as
// unquote_json_string does before decoding (\n, \/ and \u0041 stand for what they
// say; an escape that gives a character outside ASCII is never base64). A piece may end
// anywhere, inside an escape too.
//
// At most `keep` decoded bytes are held. Past that the text is still checked to its end,
// so that the outcome still tells text that is not base64 from text that is, but its
// bytes are counted and dropped: an oversized content costs no more than the limit.
class Base64ContentDecoder {
public:
    enum class Outcome : uint8_t {
        Bytes,     // take them with take_bytes
        NotBase64, // the text broke a rule somewhere
        OverLimit, // base64, but its bytes passed `keep`; none are held
    };

    explicit Base64ContentDecoder(size_t keep = SIZE_MAX) : keep_(keep) {}

    // Room for n decoded bytes, when an upper bound is known beforehand.
    void reserve(size_t n);
    // Base64 text as it stands; carriage returns and line feeds are skipped.
    void feed_text(std::string_view text);
    // The text of a JSON string between its quotes, escapes as written.
    void feed_json(std::string_view text);

    // Once the last piece is fed.
    Outcome finish() const;
    std::string take_bytes() { return std::move(bytes_); }

private:
    void feed_char(unsigned char c);
    void emit(uint32_t word, unsigned count);
    void make_room(size_t n);

    size_t keep_;
    uint64_t size_ = 0;   // bytes decoded so far, held or not
    std::string bytes_;   // the first size_ of them while size_ <= keep_
    uint8_t group_[4]{};  // the values of the characters of the group being read
    uint8_t in_group_ = 0;
    bool padded_ = false; // a padded group was read: only line breaks may follow
    bool failed_ = false;
    core::JsonUnescaper unescaper_; // feed_json's escapes, which may be cut between pieces
};

} // namespace zerva::hosted
