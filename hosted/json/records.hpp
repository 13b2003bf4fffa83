#pragma once
// The request records of the JSON routes and the procedure every one of them follows,
// and one element of a commit's `changes`, whole or member by member.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timetext.hpp"
#include "hosted/json/base64.hpp"
#include "hosted/json/errors.hpp"
#include "hosted/json/fields.hpp"

namespace zerva::hosted {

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
    std::string content_id; // Bytes: sha256_hex of `content`, hashed as it was decoded
    std::string blob;
    bool delete_ = false; // the JSON key `delete`
    std::optional<bool> executable;
};
// A whole element, as the record procedure reads it: the members go to a ChangeDecoder.
DecodeResult<ChangeRequest> decode_change(std::string_view raw);
// An element that is no object, known by its kind alone: null is the empty change, any
// other kind fails with the record type text, as decode_change says of it.
DecodeResult<ChangeRequest> decode_change_kind(JsonKind kind);

// The fields of a change, in the order of its record.
enum class ChangeField : uint8_t { Path, ContentBase64, Blob, Delete, Executable };

// The rules of a change's fields, member by member, for a change read whole
// (decode_change) and for one read as it streams in (read_change, hosted/body.hpp),
// which hands over decoded texts, and the text of a content_base64 string piece by
// piece, instead of raw values. Per field: path and blob are text fields; content_base64
// is a string held for the end (a later one replaces it, null drops it, another kind
// fails); delete is a bool that null leaves; executable an optional bool that null
// clears. The first failing member is the change's failure; the members after it are
// still read.
class ChangeDecoder {
public:
    // Contents whose bytes pass `max_content` end OverLimit, having held no more than that.
    explicit ChangeDecoder(size_t max_content = SIZE_MAX) : max_content_(max_content), content_(max_content) {}

    // The field a key names (match_field_name), or nothing: that member is skipped unread.
    static std::optional<ChangeField> field(std::string_view key);

    // One member: its field and raw value.
    void member(ChangeField field, std::string_view raw);
    // The same for a value already decoded: a string of path or blob, a bool of delete or
    // executable.
    void text_member(ChangeField field, std::string text);
    void bool_member(ChangeField field, bool value);
    // The same for a value known only by its kind: null, or a kind the field does not take.
    void kind_member(ChangeField field, JsonKind kind);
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
