#pragma once
// JSON text as the system writes and reads it: the canonical JSON whose SHA-256 names
// trees and changesets, short ids, the lossy conversion of bytes to text, the one reader
// of JSON string escapes and the one shortest text of a double.
//
// The one string rule: \" \\ \b \t \n \f \r, \u00xx for the other characters below
// U+0020, \u2028 and \u2029 always, and in HTML-safe mode \u003c \u003e \u0026 for
// < > &; everything else (DEL, "/", all other non-ASCII) is copied unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/sha256.hpp"
#include "core/timetext.hpp"
#include "core/tree.hpp"
#include "core/utf8.hpp"

namespace zerva::core {

// Appends the JSON string content of a (valid UTF-8) text, without the quotes.
void append_json_escaped(std::string& out, std::string_view text, bool html);

// The same without the \u2028 and \u2029 escapes: only the quote, the backslash and
// the characters below U+0020, for JSON lines a peer reads by the same minimal rule.
void append_json_minimal_escaped(std::string& out, std::string_view text);

// The string-content hook of a general JSON writer: appends exactly what
// append_json_escaped appends.
inline void append_json_fragment(bool html, std::string& out, std::string_view text) {
    append_json_escaped(out, text, html);
}

// Appends a whole JSON string: a double quote, the escaped content, a double quote.
void append_json_string(std::string& out, std::string_view text, bool html = false);

struct EncodedTree {
    std::string json; // the manifest bytes
    std::string id;   // sha256_hex of them
};

// One entry of the canonical tree JSON, {"path":..,"blob":..,"size":..,"executable":..},
// as encode_tree_json writes each: for a manifest spliced from another's bytes.
void append_tree_entry_json(std::string& out, const TreeEntry& e);

// The canonical tree JSON: entries sorted by path (the caller's list is not changed),
// each {"path":..,"blob":..,"size":..,"executable":..}, no white space; "[]" when empty.
EncodedTree encode_tree_json(std::span<const TreeEntry> entries);

// The canonical changeset JSON: {"at":..,"author":..,"message":..,"parents":[..],"tree":..}
// with `at` as format_utc_micros writes it. The changeset id is sha256_hex of it.
std::string encode_changeset_json(std::span<const std::string> parents, std::string_view tree_id,
                                  std::string_view author_id, std::string_view message, const DateTime& at);

// The first 12 bytes of an id (through lossy_utf8), or the whole id when it is shorter.
std::string short_id(std::string_view id);

// Bytes as text: the valid UTF-8 is copied, and every byte that does not belong to a
// complete, valid sequence becomes one U+FFFD of its own.
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 fed in pieces that may end anywhere, inside a character too. What the bytes
// fed so far settle goes to emit(std::string_view), always in whole characters; the bytes
// of a character that may still be completed wait for the next piece. finish() settles
// them as the end of the text does (each one becomes U+FFFD).
class LossyUtf8Stream {
public:
    template <class Emit>
    void feed(std::string_view bytes, Emit&& emit);
    template <class Emit>
    void finish(Emit&& emit) {
        for (; held_ > 0; --held_) emit(kReplacement);
    }

private:
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // Whether `bytes` (which do not begin with a valid character) are the valid start of
    // one, cut short.
    static bool is_cut_char(std::string_view bytes);
    // Whether `b` continues the held bytes of a character.
    bool continues(unsigned char b) const;
    size_t needed() const; // the length of the character the held bytes begin

    char held_bytes_[4]{};
    uint8_t held_ = 0;
};

// ---- Reading JSON strings

// How a \u escape of half a surrogate pair is read when the other half does not follow it.
enum class LoneSurrogate : uint8_t {
    Replace, // as U+FFFD
    Refuse,  // as a failure
};

enum class EscapeStatus : uint8_t {
    Ok,
    Truncated, // the text ends inside the escape
    BadEscape, // a letter that names no escape, or a \u digit that is not hexadecimal
    NoLowHalf, // (Refuse) a high half not followed by a backslash and u
    LoneHalf,  // (Refuse) a high half followed by an escape that is not a low half, or a low half alone
};

struct JsonEscape {
    EscapeStatus status = EscapeStatus::Ok;
    size_t end = 0;
};

// Reads the escape whose backslash is at `pos`: \" \\ \/ \b \f \n \r \t, or \u and four
// hexadecimal digits, where a high surrogate half joins the \u low half right after it.
// Appends the character in UTF-8 to `out` (U+0000 included) and gives the position after
// the escape; a high half that is not so joined is replaced by U+FFFD on its own six
// bytes, a low half alone likewise, or both refused. A failure appends nothing; `end` is
// then where reading stopped: at the part cut short (Truncated: the escape letter, or
// the first of four digits), at the offending byte (BadEscape, and NoLowHalf: the byte
// that is not the backslash or u), or after the escape that holds the lone half (LoneHalf).
JsonEscape read_json_escape(std::string_view text, size_t pos, LoneSurrogate lone, std::string& out);

// What the strict record readers say of an escape that failed ("invalid escape", ...);
// empty for Ok.
std::string_view json_escape_failure(EscapeStatus status);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(unsigned char c);

// The number written by the four hexadecimal digits at `pos`, or -1 when there are not
// four there.
int32_t hex4_value(std::string_view text, size_t pos);

// The content of a JSON string (the text between its quotes, escapes as written) fed in
// pieces that may end anywhere, inside an escape too. Runs without an escape go to
// emit(std::string_view) as they stand, each escape as read_json_escape reads it, lone
// surrogate halves as U+FFFD. An escape that cannot be read (only in text that a syntax
// scan refuses) passes its backslash on as a plain byte, and the bytes after it follow.
class JsonUnescaper {
public:
    template <class Emit>
    void feed(std::string_view piece, Emit&& emit);
    // The end of the content: an escape still open is read as it stands.
    template <class Emit>
    void finish(Emit&& emit) {
        settle(true);
        pass_on(emit);
    }
    // An escape is open: the content fed so far cannot end a string.
    bool pending() const { return held_ > 0; }

private:
    // Takes bytes from the front of `piece` into the open escape until it can be read;
    // gives how many it took.
    size_t take(std::string_view piece);
    // Reads what is held once it can be read (at the end, whatever it is).
    void settle(bool at_end);
    bool readable() const;
    template <class Emit>
    void pass_on(Emit& emit) {
        if (ready_.empty()) return;
        emit(std::string_view(ready_));
        ready_.clear();
    }

    char held_bytes_[12]{}; // the open escape: at most a high half, a backslash, u and four digits
    uint8_t held_ = 0;
    std::string ready_;     // what the escapes read so far gave, not yet passed on
};

template <class Emit>
void JsonUnescaper::feed(std::string_view piece, Emit&& emit) {
    while (!piece.empty()) {
        if (held_ == 0) {
            const void* slash = std::memchr(piece.data(), '\\', piece.size());
            const size_t run =
                slash ? static_cast<size_t>(static_cast<const char*>(slash) - piece.data()) : piece.size();
            if (run > 0) emit(piece.substr(0, run));
            piece.remove_prefix(run);
            if (piece.empty()) return;
        }
        piece.remove_prefix(take(piece));
        pass_on(emit);
    }
}

template <class Emit>
void LossyUtf8Stream::feed(std::string_view bytes, Emit&& emit) {
    // First the character begun in an earlier piece: complete it, or give it up once a
    // byte does not continue it (that byte then starts afresh).
    while (held_ > 0 && !bytes.empty()) {
        if (!continues(static_cast<unsigned char>(bytes.front()))) {
            finish(emit);
            break;
        }
        held_bytes_[held_++] = bytes.front();
        bytes.remove_prefix(1);
        if (held_ == needed()) {
            emit(std::string_view(held_bytes_, held_));
            held_ = 0;
        }
    }
    while (!bytes.empty()) {
        const size_t ok = valid_utf8_prefix(bytes);
        if (ok > 0) emit(bytes.substr(0, ok));
        bytes.remove_prefix(ok);
        if (bytes.empty()) return;
        if (is_cut_char(bytes)) { // cut short by the end of the piece
            std::memcpy(held_bytes_, bytes.data(), bytes.size());
            held_ = static_cast<uint8_t>(bytes.size());
            return;
        }
        emit(kReplacement);
        bytes.remove_prefix(1);
    }
}

// ---- Numbers

// The shortest decimal digits that read back as the same (finite) double: the value is
// 0.d1d2...dn times ten to the power `point`, with no leading or trailing zero digit;
// zero is the one digit 0 with point 1.
struct ShortestDigits {
    bool negative = false;
    char digits[17]{};
    uint8_t count = 0;
    int point = 0;

    std::string_view text() const { return {digits, count}; }
};
ShortestDigits shortest_digits(double x);

// The shortest decimal text that reads back as the same double, never with an exponent:
// 1e20 is a 1 and twenty zeros, 42.0 is 42, 1.5 is 1.5, -0.0 is -0; not-a-number and the
// infinities as "nan", "-nan", "inf" and "-inf".
std::string shortest_decimal(double x);

} // namespace zerva::core
