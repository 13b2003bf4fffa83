#pragma once
// Strict decoding of JSON request bodies, whose error texts are part of the API: a client
// that sends a malformed body reads, in the `message` of the 400 answer, which byte was
// wrong and where in the grammar it stood ("invalid character 'x' in numeric literal"),
// or which member had the wrong type ("json: cannot unmarshal number into Go struct
// field .name of type string").
//
// Two layers live here:
//   - the syntax scan: a byte-at-a-time state machine that the streaming body reader
//     feeds every byte of the body, to find where one value ends and to reject malformed
//     input with the fixed texts; plus the texts the reader's own token level uses;
//   - the field decoders, which turn the raw text of one value the scan accepted into a
//     request record. They rely on the scan: on text it did not accept they stay memory
//     safe but their results mean nothing.
//
// White space is exactly space, tab, line feed and carriage return, everywhere here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo_error.hpp"
#include "core/timetext.hpp"

namespace zerva::hosted {

// ---- Syntax scan ----------------------------------------------------------------------

// Containers open at once; the next one is a syntax error, so deep input cannot exhaust
// the stack of a recursive reader.
inline constexpr size_t kMaxJsonDepth = 10000;

// One open container, innermost last on the scanner's stack.
enum class ParseState : uint8_t {
    ObjectKey = 0,   // inside an object: a key or the end of the object is due
    ObjectValue = 1, // inside an object, after a key
    ArrayValue = 2,  // inside an array
};

// What one byte did.
enum class ScanOp : uint8_t {
    Continue = 0,
    BeginLiteral = 1,
    BeginObject = 2,
    ObjectKey = 3,
    ObjectValue = 4,
    EndObject = 5,
    BeginArray = 6,
    ArrayValue = 7,
    EndArray = 8,
    SkipSpace = 9,
    End = 10, // the byte is the first one after a complete top-level value, not part of it
    Error = 11,
};

enum class ScanState : uint8_t {
    BeginValue = 0,
    BeginValueOrEmpty = 1,  // just after [
    BeginStringOrEmpty = 2, // just after {
    BeginString = 3,        // after a comma inside an object
    EndValue = 4,
    EndTop = 5,
    InString = 6,
    InStringEsc = 7,
    InStringEscU = 8,
    InStringEscU1 = 9,
    InStringEscU12 = 10,
    InStringEscU123 = 11,
    Neg = 12,
    Digits = 13,
    Zero = 14,
    Dot = 15,
    DotDigits = 16,
    Exp = 17,
    ExpSign = 18,
    ExpDigits = 19,
    LitT = 20,
    LitTr = 21,
    LitTru = 22,
    LitF = 23,
    LitFa = 24,
    LitFal = 25,
    LitFals = 26,
    LitN = 27,
    LitNu = 28,
    LitNul = 29,
    Error = 30,
};

// The scan of one value, owned by the reader that drives it and reset before each value.
// Once `step` is Error it stays there, and `error` keeps the text, until the next reset.
struct JsonScanner {
    std::vector<ParseState> parse_stack;
    std::optional<std::string> error;
    bool end_top = false; // the top-level value is complete
    ScanState step = ScanState::BeginValue;

    void reset() {
        step = ScanState::BeginValue;
        parse_stack.clear();
        error.reset();
        end_top = false;
    }
};

namespace detail {
ScanOp json_syntax_step(JsonScanner& scanner, unsigned char byte);
} // namespace detail

// One step of the scan on one byte. A number ends only when the byte after it arrives,
// and a complete top-level value is reported by End on the first byte after it; a byte
// other than white space there is recorded as the error "after top-level value" while End
// is still returned for it. Constant work per byte; the common byte inside a string is
// decided here without a call.
inline ScanOp json_syntax_scan(JsonScanner& scanner, unsigned char byte) {
    if (scanner.step == ScanState::InString && byte >= 0x20 && byte != '"' && byte != '\\') return ScanOp::Continue;
    return detail::json_syntax_step(scanner, byte);
}

// Many steps at once, with the same effect as json_syntax_scan on each byte in turn: the
// bytes are fed until one of them ends the top-level value or fails, that is until a
// step answers End or Error, or a closing bracket completes the top-level value
// (EndObject or EndArray with end_top set). `used` counts the bytes fed, that last one
// included (a byte answered End is fed but is not part of the value); `op` is its answer,
// or Continue when every byte was fed without any of these. Runs of string content and
// of digits are skipped without a step per byte, which is what makes large bodies cheap.
struct ScanRun {
    size_t used = 0;
    ScanOp op = ScanOp::Continue;
};
ScanRun json_syntax_scan_run(JsonScanner& scanner, std::string_view bytes);

// How a byte is shown in syntax errors: in single quotes, escaped as quote_text escapes
// the character of that code (so 0xE9 shows as 'é', 0x80 as '\u0080', a line feed as
// '\n'); the double quote shows as '"' and the single quote as '\''.
std::string quote_json_char(unsigned char byte);

// Where the body reader's token level stands in the JSON text.
enum class TokenState : uint8_t {
    TopValue = 0,
    ArrayStart = 1,
    ArrayValue = 2,
    ArrayComma = 3,
    ObjectStart = 4,
    ObjectKey = 5,
    ObjectColon = 6,
    ObjectValue = 7,
    ObjectComma = 8,
};

// "invalid character {byte}{context}" for a byte the token level does not take in that
// state: " after array element", " looking for beginning of object key string", " after
// object key", " after object key:value pair", nothing right after "{", else " looking for
// beginning of value".
std::string json_syntax_error_text(TokenState state, unsigned char byte);

// ---- Decoding failures ----------------------------------------------------------------

// Why reading or decoding a body failed. Eof, UnexpectedEof and TooLarge have fixed
// texts; the others carry their own.
enum class DecodeErrorKind : uint8_t {
    Syntax = 0,        // the scan's text, or one of the token level's
    Eof = 1,           // the body ended before a value began
    UnexpectedEof = 2, // the body ended inside a value
    TooLarge = 3,      // the body passed the limit the route set
    ReadFailed = 4,    // the body stream failed: its own text
    TypeMismatch = 5,  // a field decoder's or the time reader's text
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Syntax;
    std::string text; // for the kinds that carry one

    static DecodeError syntax(std::string text) { return {DecodeErrorKind::Syntax, std::move(text)}; }
    static DecodeError eof() { return {DecodeErrorKind::Eof, {}}; }
    static DecodeError unexpected_eof() { return {DecodeErrorKind::UnexpectedEof, {}}; }
    static DecodeError too_large() { return {DecodeErrorKind::TooLarge, {}}; }
    static DecodeError read_failed(std::string text) { return {DecodeErrorKind::ReadFailed, std::move(text)}; }
    static DecodeError type_mismatch(std::string text) { return {DecodeErrorKind::TypeMismatch, std::move(text)}; }

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The name the request-body reading uses for the same failure.
using BodyReadError = DecodeError;

template <class T = void>
using DecodeResult = core::Expected<T, DecodeError>;

// "EOF", "unexpected EOF", "http: request body too large", else the failure's own text.
std::string request_body_error_text(const DecodeError& error);

// The over-size failure: answered 413 "too_large" "the request is over the size limit".
// It is a refusal of kind TooLarge with exactly that message, so the API's error answer
// gives it that status, code and message without a case of its own.
core::RepoError body_too_large_error();

// The commit route's form of a failed body: TooLarge becomes the over-size failure, any
// other failure the BadRequest "the body is not valid JSON: {text}".
core::RepoError invalid_json_error(const DecodeError& error);
// A RepoError met while reading the body: an Internal one (a wrapped decoding failure)
// becomes that BadRequest with its text; every other one passes unchanged.
core::RepoError invalid_json_error(core::RepoError error);

// The form of the other JSON routes: TooLarge becomes the over-size failure, any other
// read or record failure the BadRequest "the body is not the JSON this route takes: {text}".
core::RepoError route_body_error(const DecodeError& error);

// ---- Field decoders -------------------------------------------------------------------

// The kind of a raw value, from its first byte after white space. Null is named in no
// text; every other byte (or none) counts as a number.
enum class JsonKind : uint8_t { String, Array, Bool, Null, Object, Number };
JsonKind json_kind(std::string_view raw);
// "string", "array", "bool", "object", "number" ("null" for null).
std::string_view json_kind_name(JsonKind kind);

// The position just after the value that begins at `start`: past the closing quote of a
// string, past the bracket that closes a container (strings inside skipped), or, for
// anything else, at the first white space, comma, ] or } (or the end of the text).
size_t json_value_end(std::string_view text, size_t start);

// One member of an object: the key unquoted, the value's raw text (a slice of the body).
struct JsonMember {
    std::string key;
    std::string_view value;
};
std::vector<JsonMember> split_json_object(std::string_view raw);

// The case-folding key of a name: each character mapped to its lower case and that to
// its upper case, with the full Unicode mappings (so "Name", "NAME" and "name" fold
// alike, the Kelvin sign like "k", the long s like "s", and the sharp s to "SS").
std::string fold_name(std::string_view name);

// The index of the field that a key names: the first byte-equal field name, else the
// first whose fold_name equals the key's; nothing when no field matches.
std::optional<size_t> match_field_name(std::string_view key, std::span<const std::string_view> fields);

// A JSON string's value from its raw text (with the quotes): escapes resolved, \u
// surrogate pairs joined, a lone surrogate as U+FFFD; invalid UTF-8 in the result
// replaced byte by byte with U+FFFD.
std::string unquote_json_string(std::string_view raw);

// The number written by the four hexadecimal digits at `pos`, or -1 when there are not
// four there.
int32_t hex4_value(std::string_view text, size_t pos);

// A text member: a string replaces the field, null leaves it, any other kind fails with
// "json: cannot unmarshal {kind} into Go struct field .{name} of type string".
DecodeResult<> decode_string_field(std::string_view raw, std::string_view name, std::string& field);

// An optional list of texts: null makes it absent; an array replaces it (a null element
// is the empty text; another kind fails with the element's kind and type "string", and
// the field is left as it was); any other kind fails with type "[]string".
DecodeResult<> decode_string_list_field(std::string_view raw, std::string_view name,
                                        std::optional<std::vector<std::string>>& field);

// A text outside any record: a string replaces `dest`, null leaves it, any other kind
// fails with "json: cannot unmarshal {kind} into Go value of type string".
DecodeResult<> decode_string_value(std::string_view raw, std::string& dest);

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
    uint8_t escape_ = 0;  // feed_json: 0 none, 1 after a backslash, 2 to 5 inside \u
    uint16_t code_ = 0;   // the \u digits read so far
};

// The request records. Each decoder reads one whole body value: null gives the empty
// record, any kind but an object fails with "json: cannot unmarshal {kind} into Go value
// of type {record type text}". Keys match fields by match_field_name, unknown keys are
// skipped, a repeated key is decoded each time (the last value that decodes wins), and
// the first field error is the result even when later fields are wrong too.

struct RepoRequest {
    std::string name;
};
DecodeResult<RepoRequest> decode_repo_request(std::string_view raw);

struct MissingBlobsRequest {
    std::optional<std::vector<std::string>> blobs;
};
DecodeResult<MissingBlobsRequest> decode_missing_blobs_request(std::string_view raw);

struct TokenRequest {
    std::string name;
    std::string scope;
    std::optional<core::DateTime> expires_at; // read by jsontime's parse_rfc3339
};
DecodeResult<TokenRequest> decode_token_request(std::string_view raw);

struct MergeRequest {
    std::string ref;
    std::string base;
    std::string ours;
    std::string theirs;
    std::string message;
};
DecodeResult<MergeRequest> decode_merge_request(std::string_view raw);

// One element of a commit's `changes`.
struct ChangeRequest {
    enum class Content : uint8_t {
        Absent,    // no content_base64, or null
        Bytes,     // `content` holds the decoded bytes
        NotBase64, // content_base64 was a string but not base64: the commit refuses the change
        OverLimit, // base64 whose bytes passed the limit of the reader (ChangeDecoder); `content` is empty
    };
    std::string path;
    Content content_state = Content::Absent;
    std::string content;
    std::string blob;
    bool delete_ = false; // the JSON key `delete`
    std::optional<bool> executable;
};
// A whole element, as the record procedure reads it: the members go to a ChangeDecoder.
DecodeResult<ChangeRequest> decode_change(std::string_view raw);

// The fields of a change, in the order of its record.
enum class ChangeField : uint8_t { Path, ContentBase64, Blob, Delete, Executable };

// The rules of a change's fields, member by member, for a change read whole
// (decode_change) and for one read as it streams in (read_change, hosted/body.hpp),
// which hands over the text of a content_base64 string piece by piece instead of whole.
// Per field: path and blob are text fields; content_base64 is a string held for the end
// (a later one replaces it, null drops it, another kind fails); delete is a bool that null
// leaves; executable an optional bool that null clears. The first failing member is the
// change's failure; the members after it are still read.
class ChangeDecoder {
public:
    // Contents whose bytes pass `max_content` end OverLimit, having held no more than that.
    explicit ChangeDecoder(size_t max_content = SIZE_MAX) : max_content_(max_content), content_(max_content) {}

    // The field a key names (match_field_name), or nothing: that member is skipped unread.
    static std::optional<ChangeField> field(std::string_view key);

    // One member: its field and raw value.
    void member(ChangeField field, std::string_view raw);
    // A content_base64 member whose value is a string: it replaces any content held, and
    // its text goes to the decoder returned, piece by piece.
    Base64ContentDecoder& begin_content();

    // The change, or the first member's failure.
    DecodeResult<ChangeRequest> finish() &&;

private:
    size_t max_content_;
    ChangeRequest change_;
    std::optional<bool> delete_;
    bool content_held_ = false;
    Base64ContentDecoder content_;
    std::optional<DecodeError> error_;
};

// The record type texts named in the errors of a body that is not an object.
inline constexpr std::string_view kRepoRequestType = R"(struct { Name string "json:\"name\"" })";
inline constexpr std::string_view kMissingBlobsRequestType = R"(struct { Blobs []string "json:\"blobs\"" })";
inline constexpr std::string_view kTokenRequestType =
    R"(struct { Name string "json:\"name\""; Scope string "json:\"scope\""; ExpiresAt *time.Time "json:\"expires_at\"" })";
inline constexpr std::string_view kMergeRequestType =
    R"(struct { Ref string "json:\"ref\""; Base string "json:\"base\""; Ours string "json:\"ours\""; Theirs string "json:\"theirs\""; Message string "json:\"message\"" })";
inline constexpr std::string_view kChangeRequestType =
    R"(struct { Path string "json:\"path\""; ContentBase64 *string "json:\"content_base64\""; Blob string "json:\"blob\""; Delete bool "json:\"delete\""; Executable *bool "json:\"executable\"" })";

} // namespace zerva::hosted
