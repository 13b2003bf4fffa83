#pragma once
// Reading a JSON request body as it arrives, under a byte limit counted as the bytes come
// in, so that no body is ever held whole: only the value being read and one read's worth
// of bytes after it.
//
// BodyDecoder offers two levels over one buffer:
//   - tokens (next_token, more_items): the commit route walks its body member by member
//     and its `changes` list element by element;
//   - whole values (next_value): the raw bytes of the next complete value, checked by the
//     syntax scan but not converted (the field decoders of hosted/json do that); or the
//     same value scanned without being held (stream_value, skip_value), a string's text
//     handed on as it arrives.
//
//   BodyDecoder dec(body, limit);
//   auto open = co_await dec.next_token();              // `{`
//   while (co_await dec.more_items()) {
//       auto key = co_await dec.next_token();           // a key
//       auto raw = co_await dec.next_value();           // its value
//   }
//   auto close = co_await dec.next_token();             // `}`
//
// An object value can also be read member by member (open_object, next_member and the
// member_value calls) under the one scan its whole would get, so that only the member
// being read is held, and a string member not even that; read_change reads a commit's
// change that way. Keys are held up to kMaxHeldText bytes.
//
// Failures are DecodeError values with the texts clients read after "the body is not
// valid JSON: ". A failure of the body stream, its end, the limit and a syntax error of a
// value are kept: once one is met, no more bytes are read, and every operation that needs
// bytes beyond those already buffered fails with it again. Bytes after the last value
// asked for are never looked at.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "hosted/json/errors.hpp"
#include "hosted/json/records.hpp"
#include "hosted/json/scan.hpp"
#include "hosted/json/text.hpp"

namespace zerva::hosted {

// The commit body's limit: 300 MiB.
inline constexpr std::size_t kCommitBodyLimit = 314572800;

// The most bytes of a key, or of a change's path or blob, that the readers hold. Every
// such text that the commit route takes is far shorter, and nothing beyond this many
// bytes changes an answer: a longer key names no field (a field name folds from a few
// dozen bytes at most), a longer path or blob is refused for its length alone.
inline constexpr std::size_t kMaxHeldText = 65536;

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

    // A key is held up to kMaxHeldText bytes; a longer one is cut there.
    core::Task<DecodeResult<BodyToken>> next_token();

    // The first byte of the value next_token would read next, left unread, with the ":"
    // before it taken (a byte the token level does not take there fails as next_token
    // fails on it).
    core::Task<DecodeResult<unsigned char>> peek_token_value();

    // The next value, read as next_value reads it (the same checks, the same failures),
    // but held nowhere: its bytes are taken as they are scanned. When it is a string, the
    // text between its quotes goes to `piece` as it arrives, escapes as written, split
    // anywhere. Gives the value's first byte, which tells its kind.
    core::Task<DecodeResult<unsigned char>> stream_value(const std::function<void(std::string_view)>& piece);
    core::Task<DecodeResult<unsigned char>> skip_value();
    // A string value decoded into `text` as it arrives (any other value is scanned and
    // dropped); gives the value's kind.
    core::Task<DecodeResult<JsonKind>> text_value(TextDecoder& text);

    // ---- One object value, member by member.
    //
    // One syntax scan runs from the object's "{" to its "}", the scan next_value would
    // make of it: every byte is judged as it would be there, a failure has the same text,
    // and a body that ends inside the object fails with "unexpected EOF". Only the member
    // being read is held; a string member that is streamed, or one that is skipped, is
    // not held at all.
    //
    //   if (co_await dec.open_object())                // else next_value reads the value
    //       while (auto key = co_await dec.next_member(); key && *key)
    //           auto raw = co_await dec.member_value(); // or another of the member calls
    //
    // Between open_object and the end of the object only the member calls may be made.

    // At a value (the "," or ":" before it is taken first, as next_value takes it): when
    // it is an object, takes its "{" and answers true; otherwise, or when no value can be
    // read, takes nothing more and answers false, and next_value then reads it or fails
    // exactly as it would have.
    core::Task<DecodeResult<bool>> open_object();
    // The next member's key, unescaped, with the ":" after it taken; nothing once the
    // object's "}" is taken, and the object then counts as a value read.
    core::Task<DecodeResult<std::optional<std::string>>> next_member();
    // The first byte of the member's value, left unread.
    core::Task<DecodeResult<unsigned char>> peek_member_value();
    // The member's value, raw, without white space around it; valid until the next call.
    core::Task<DecodeResult<std::string_view>> member_value();
    // The member's value, checked and dropped.
    core::Task<DecodeResult<>> skip_member_value();
    // The member's value when it is a string (peek_member_value gave '"'): the text
    // between its quotes goes to `piece` as it arrives, escapes as written, split anywhere.
    core::Task<DecodeResult<>> stream_member_string(const std::function<void(std::string_view)>& piece);
    // The same, the text handed on in long stretches rather than as each read brings it:
    // it stays in the buffer (which grows to hold it) until at least `batch` bytes of it
    // are there or the string ends, and `stretch` is awaited with all of it before more
    // is read. A stretch may end inside an escape.
    core::Task<DecodeResult<>> stream_member_string_batched(
        std::size_t batch, const std::function<core::Task<void>(std::string_view)>& stretch);

    // Bytes taken from the body so far (never above the limit).
    std::size_t taken() const { return taken_; }
    // The size of the buffer: as large as the largest stretch of the body held at once.
    std::size_t buffer_capacity() const { return cap_; }
    TokenState token_state() const { return state_; }

private:
    enum class MemberRead : std::uint8_t { Keep, Skip, Stream, Batch };
    // How a string member's text is handed on: each piece as it is scanned, or in
    // stretches of at least `batch` bytes.
    struct TextSink {
        const std::function<void(std::string_view)>* piece = nullptr;
        const std::function<core::Task<void>(std::string_view)>* stretch = nullptr;
        std::size_t batch = 0;
    };
    struct FreeDeleter {
        void operator()(char* p) const { std::free(p); }
    };

    std::string_view unread() const { return {buf_.get() + pos_, len_ - pos_}; }
    void reserve(std::size_t capacity);
    void value_end();
    std::unexpected<DecodeError> scan_failure();
    core::Task<DecodeResult<>> refill_inside_object();
    core::Task<DecodeResult<unsigned char>> scan_value(const std::function<void(std::string_view)>* piece);
    core::Task<DecodeResult<std::string_view>> read_member_value(MemberRead how, TextSink sink);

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
    bool object_closed_ = false; // a member's value ended with the object's "}"
};

// One element of a commit's `changes`, read as it streams in: an object member by member
// with the field rules of ChangeDecoder, each member decoded as it arrives and held only
// as far as it must be (a content_base64 string not at all, with at most `max_content`
// of its decoded bytes kept: a larger content is still checked to its end and comes back
// OverLimit, with no bytes; a path or blob up to kMaxHeldText bytes); any other value
// scanned and judged by its kind. Apart from OverLimit and those cuts, the outcome (the
// change, or the failure with its kind and text) is that of next_value and decode_change
// on it.
//
// A content's text is decoded and hashed on the blocking pool, in stretches of at least
// kContentBatch bytes, so that the thread serving the connection is free for others
// meanwhile; only a text shorter than kDecodeInPlace (a small file's, or the end of a
// large one's) is decoded where it is, as the hop would cost more than the work.
inline constexpr std::size_t kContentBatch = std::size_t{1} << 20;
inline constexpr std::size_t kDecodeInPlace = std::size_t{64} << 10;
core::Task<DecodeResult<ChangeRequest>> read_change(BodyDecoder& dec, std::size_t max_content);

// Reads exactly one JSON value of the body (raw bytes, without the white space before
// it); what follows the value is not read. The JSON routes read their record with it.
core::Task<DecodeResult<std::string>> decode_request_body(core::http::RequestBody& body, std::size_t limit);

} // namespace zerva::hosted
