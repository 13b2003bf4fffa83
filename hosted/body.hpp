#pragma once
// Reading a JSON request body as it arrives, under a byte limit counted as the bytes come
// in, so that no body is ever held whole: only the value being read and one read's worth
// of bytes after it.
//
// BodyDecoder offers two levels over one buffer:
//   - tokens (next_token, more_items): the commit route walks its body member by member
//     and its `changes` list element by element;
//   - whole values (next_value): the raw bytes of the next complete value, checked by the
//     syntax scan but not converted (the field decoders of decode.hpp do that).
//
//   BodyDecoder dec(body, limit);
//   auto open = co_await dec.next_token();              // `{`
//   while (co_await dec.more_items()) {
//       auto key = co_await dec.next_token();           // a key
//       auto raw = co_await dec.next_value();           // its value
//   }
//   auto close = co_await dec.next_token();             // `}`
//
// Failures are DecodeError values with the texts clients read after "the body is not
// valid JSON: ". A failure of the body stream, its end, the limit and a syntax error of a
// value are kept: once one is met, no more bytes are read, and every operation that needs
// bytes beyond those already buffered fails with it again. Bytes after the last value
// asked for are never looked at.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "hosted/decode.hpp"

namespace zerva::hosted {

// The commit body's limit: 300 MiB.
inline constexpr std::size_t kCommitBodyLimit = 314572800;

// What next_token gives: a member's key, one of the delimiters [ ] { }, or any other
// complete value (a number, true, false, null, or a string that is not a key).
struct BodyToken {
    enum class Kind : std::uint8_t { Key, Delim, Value };
    Kind kind = Kind::Value;
    char delim = 0;         // Delim: '[', ']', '{' or '}'
    std::string key;        // Key: the member name, unescaped
    std::string_view value; // Value: the raw bytes, valid until the decoder's next call

    bool is_delim(char c) const { return kind == Kind::Delim && delim == c; }
};

class BodyDecoder {
public:
    // `body` must outlive the decoder. At most `limit` bytes are taken from it.
    BodyDecoder(core::http::RequestBody& body, std::size_t limit);

    // Discards the consumed bytes and takes one more read's worth from the body. The
    // outcome (end of body, over the limit, a stream failure) is kept in the decoder and
    // reported once the buffered bytes are used up; once one is kept, nothing more is read.
    core::Task<void> fill_buffer();

    // The next byte that is not white space, left unconsumed.
    core::Task<DecodeResult<unsigned char>> peek_byte();

    // The length of the next complete value from the read position (white space before
    // it included); consumes nothing. A closing bracket ends a top-level value without
    // waiting for another byte; a number ends at the next byte or at the end of the body.
    core::Task<DecodeResult<std::size_t>> value_length();

    // Consumes the "," or ":" due before a value after an array element or a key.
    core::Task<DecodeResult<>> prepare_value();

    // The raw bytes of the next complete value, without the white space before it;
    // consumed. The view is valid until the next call on the decoder.
    core::Task<DecodeResult<std::string_view>> next_value();

    // True when the open array or object has another element or member. False at its
    // closing bracket and on a failure, which the next next_token reports.
    core::Task<bool> more_items();

    core::Task<DecodeResult<BodyToken>> next_token();

    // Bytes taken from the body so far (never above the limit).
    std::size_t taken() const { return taken_; }
    TokenState token_state() const { return state_; }

private:
    struct FreeDeleter {
        void operator()(char* p) const { std::free(p); }
    };

    std::string_view unread() const { return {buf_.get() + pos_, len_ - pos_}; }
    void reserve(std::size_t capacity);
    void value_end();

    core::http::RequestBody& body_;
    std::size_t limit_;
    std::size_t taken_ = 0;
    // The buffer: bytes [0, len_) taken and not yet discarded, [pos_, len_) unconsumed.
    // Kept with malloc/realloc so that a large buffer grows without a copy.
    std::unique_ptr<char, FreeDeleter> buf_;
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    std::optional<DecodeError> err_;
    JsonScanner scanner_;
    TokenState state_ = TokenState::TopValue;
    std::vector<TokenState> stack_;
};

// Reads exactly one JSON value of the body (raw bytes, without the white space before
// it); what follows the value is not read. The JSON routes read their record with it.
core::Task<DecodeResult<std::string>> decode_request_body(core::http::RequestBody& body, std::size_t limit);

} // namespace zerva::hosted
