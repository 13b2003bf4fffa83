#pragma once
// The content of a commit's change: standard base64, decoded as its text arrives so that
// a large content's text is never held whole, and at most a file's worth of its bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"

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
// The bytes are hashed as they are decoded, while they are still in the cache, so that
// their id costs no second pass over them.
//
// At most `keep` decoded bytes are held. Past that the text is still checked to its end,
// so that the outcome still tells text that is not base64 from text that is, but its
// bytes are counted and dropped: an oversized content costs no more than the limit.
class Base64ContentDecoder {
public:
    enum class Outcome : uint8_t {
        Bytes,     // take them with take_bytes, their id with take_id
        NotBase64, // the text broke a rule somewhere
        OverLimit, // base64, but its bytes passed `keep`; none are held
    };

    explicit Base64ContentDecoder(size_t keep = SIZE_MAX) : keep_(keep) {}

    // Room for n decoded bytes, when an upper bound is known beforehand.
    void reserve(size_t n);
    // Base64 text as it stands; carriage returns and line feeds are skipped. Whole groups
    // of four alphabet characters are decoded together; every other character, and the
    // group it stands in, takes the careful path one character at a time.
    void feed_text(std::string_view text);
    // The same, every character on the careful path: what feed_text must agree with.
    void feed_text_by_char(std::string_view text);
    // The text of a JSON string between its quotes, escapes as written.
    void feed_json(std::string_view text);

    // Once the last piece is fed.
    Outcome finish() const;
    std::string take_bytes() { return std::move(bytes_); }
    // The id of the bytes decoded (sha256_hex of them), when finish gives Bytes; before
    // or after take_bytes.
    std::string take_id() { return hash_.hex_digest(); }

private:
    void feed_char(unsigned char c);
    void emit(uint32_t word, unsigned count);
    void make_room(size_t n);
    // Hashes the bytes decoded since the last call.
    void hash_new_bytes();

    size_t keep_;
    uint64_t size_ = 0;   // bytes decoded so far, held or not
    std::string bytes_;   // the first size_ of them while size_ <= keep_
    size_t hashed_ = 0;   // how many of bytes_ the hash has taken
    core::Sha256 hash_;
    uint8_t group_[4]{};  // the values of the characters of the group being read
    uint8_t in_group_ = 0;
    bool padded_ = false; // a padded group was read: only line breaks may follow
    bool failed_ = false;
    core::JsonUnescaper unescaper_; // feed_json's escapes, which may be cut between pieces
};

} // namespace zerva::hosted
