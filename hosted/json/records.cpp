/*
 * Turns the raw JSON of a request into typed records. decode_record does the shared walk: it
 * checks the kind, splits the object, matches keys and hands the field index with the raw value to
 * a callback that fills the record. If a member failed, the caller gets the error and the partly
 * filled record is dropped. A change keeps its state in a ChangeDecoder, fed by whole members or
 * by the finer calls, and finish must come last because it reports the stored error, settles the
 * content and moves the result out.
 */
#include "hosted/json/records.hpp"

#include "hosted/json/scan.hpp"
#include "hosted/jsontime.hpp"

namespace zerva::hosted {

namespace {

// A record's value that is no object: null is the empty record, any other kind fails with
// the record type text.
DecodeResult<> not_an_object(JsonKind kind, std::string_view type_text) {
    if (kind == JsonKind::Null) return {};
    return type_mismatch(value_type_error(kind, type_text));
}

// The procedure every record follows: a value that is no object as not_an_object says,
// and each member of an object that names a field goes to `decode_field` (index, raw
// value); the first field error is kept while the other members are still decoded.
template <class DecodeField>
DecodeResult<> decode_record(std::string_view raw, std::string_view type_text, std::span<const std::string_view> fields,
                             DecodeField&& decode_field) {
    const JsonKind kind = json_kind(raw);
    if (kind != JsonKind::Object) return not_an_object(kind, type_text);
    std::optional<DecodeError> first;
    for (const JsonMember& member : split_json_object(raw)) {
        const auto field = match_field_name(member.key, fields);
        if (!field) continue;
        DecodeResult<> r = decode_field(*field, member.value);
        if (!r && !first) first = std::move(r).error();
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
}

constexpr std::string_view kRepoFields[] = {"name"};
constexpr std::string_view kMissingBlobsFields[] = {"blobs"};
// The position of a name is the index the callback gets, so the order here must agree with the
// switch in decode_token_request.
constexpr std::string_view kTokenFields[] = {"name", "scope", "expires_at"};
constexpr std::string_view kMergeFields[] = {"ref", "base", "ours", "theirs", "message"};
constexpr std::string_view kChangeFields[] = {"path", "content_base64", "blob", "delete", "executable"};

} // namespace

DecodeResult<RepoRequest> decode_repo_request(std::string_view raw) {
    RepoRequest r;
    auto ok = decode_record(raw, kRepoRequestType, kRepoFields, [&](size_t, std::string_view v) {
        return decode_string_field(v, "name", r.name);
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

DecodeResult<MissingBlobsRequest> decode_missing_blobs_request(std::string_view raw) {
    MissingBlobsRequest r;
    auto ok = decode_record(raw, kMissingBlobsRequestType, kMissingBlobsFields, [&](size_t, std::string_view v) {
        return decode_string_list_field(v, "blobs", r.blobs);
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

DecodeResult<TokenRequest> decode_token_request(std::string_view raw) {
    TokenRequest r;
    // The return type is written out because the branches return different types: a DecodeResult
    // from the text fields, a std::unexpected from the time failure.
    auto ok = decode_record(raw, kTokenRequestType, kTokenFields, [&](size_t field, std::string_view v) -> DecodeResult<> {
        switch (field) {
        case 0: return decode_string_field(v, "name", r.name);
        case 1: return decode_string_field(v, "scope", r.scope);
        default: {
            auto t = parse_rfc3339(v);
            if (!t) return type_mismatch(std::move(t).error());
            r.expires_at = *t;
            return {};
        }
        }
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

DecodeResult<MergeRequest> decode_merge_request(std::string_view raw) {
    MergeRequest r;
    // Same order as kMergeFields, so one index picks both the name for the error and the target: 2
    // gives "ours" and r.ours.
    std::string* const fields[] = {&r.ref, &r.base, &r.ours, &r.theirs, &r.message};
    auto ok = decode_record(raw, kMergeRequestType, kMergeFields, [&](size_t field, std::string_view v) {
        return decode_string_field(v, kMergeFields[field], *fields[field]);
    });
    if (!ok) return std::unexpected(std::move(ok).error());
    return r;
}

// field(), decode_change and kind_member cast between table index and ChangeField, which holds
// while both keep the same order; positions 1 and 4 are pinned here.
static_assert(kChangeFields[static_cast<size_t>(ChangeField::ContentBase64)] == "content_base64" &&
              kChangeFields[static_cast<size_t>(ChangeField::Executable)] == "executable");

std::optional<ChangeField> ChangeDecoder::field(std::string_view key) {
    const auto index = match_field_name(key, kChangeFields);
    if (!index) return std::nullopt;
    return static_cast<ChangeField>(*index);
}

// The fresh decoder gets the same limit, and nothing of an earlier string mixes with the new one.
// The flag is what makes finish() look at the content, so even an empty string counts as held.
Base64ContentDecoder& ChangeDecoder::begin_content() {
    content_ = Base64ContentDecoder(max_content_); // gives back what an earlier one held
    content_held_ = true;
    return content_;
}

void ChangeDecoder::member(ChangeField field, std::string_view raw) {
    const JsonKind kind = json_kind(raw);
    const std::string_view value = raw.substr(skip_json_space(raw, 0));
    switch (field) {
    case ChangeField::Path:
    case ChangeField::Blob:
        if (kind == JsonKind::String) return text_member(field, unquote_json_string(value));
        break;
    case ChangeField::ContentBase64:
        if (kind == JsonKind::String) {
            const std::string_view text = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
            Base64ContentDecoder& content = begin_content();
            // Four base64 characters carry three bytes, so 400 characters reserve 300. The text
            // goes to feed_json as written, with its JSON escapes still in it.
            content.reserve(text.size() / 4 * 3);
            content.feed_json(text);
            return;
        }
        break;
    case ChangeField::Delete:
    case ChangeField::Executable:
        if (kind == JsonKind::Bool) return bool_member(field, value.front() == 't');
        break;
    }
    // Reached by null and by kinds the field does not take; the accepted kinds have returned
    // above.
    kind_member(field, kind);
}

// Any field but Path lands in blob, so callers must pass Path or Blob.
void ChangeDecoder::text_member(ChangeField field, std::string text) {
    (field == ChangeField::Path ? change_.path : change_.blob) = std::move(text);
}

// delete_ is optional like executable, so the conditional can pick either as the target; finish()
// turns an unset delete_ into false.
void ChangeDecoder::bool_member(ChangeField field, bool value) {
    (field == ChangeField::Delete ? delete_ : change_.executable) = value;
}

void ChangeDecoder::kind_member(ChangeField field, JsonKind kind) {
    if (kind == JsonKind::Null) {
        if (field == ChangeField::ContentBase64) {
            // A null after a string drops that string: "QQ==" and then null ends as Absent,
            // because finish() skips content that is not held.
            content_ = Base64ContentDecoder(max_content_);
            content_held_ = false;
        } else if (field == ChangeField::Executable) {
            change_.executable.reset();
        } // path, blob and delete keep what they hold
        return;
    }
    if (error_) return;
    const bool flag = field == ChangeField::Delete || field == ChangeField::Executable;
    error_ = DecodeError::type_mismatch(
        field_type_error(kind, kChangeFields[static_cast<size_t>(field)], flag ? "bool" : "string"));
}

DecodeResult<ChangeRequest> ChangeDecoder::finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    change_.delete_ = delete_.value_or(false);
    if (content_held_) {
        switch (content_.finish()) {
        case Base64ContentDecoder::Outcome::Bytes:
            change_.content_state = ChangeRequest::Content::Bytes;
            change_.content = content_.take_bytes();
            change_.content_id = content_.take_id();
            break;
        case Base64ContentDecoder::Outcome::NotBase64: change_.content_state = ChangeRequest::Content::NotBase64; break;
        case Base64ContentDecoder::Outcome::OverLimit: change_.content_state = ChangeRequest::Content::OverLimit; break;
        }
    }
    // change_ is a member, not a local, so without std::move it would be copied.
    return std::move(change_);
}

// Meant for kinds other than Object: an object passed here would come out as a type mismatch too.
DecodeResult<ChangeRequest> decode_change_kind(JsonKind kind) {
    if (auto ok = not_an_object(kind, kChangeRequestType); !ok) return std::unexpected(std::move(ok).error());
    return ChangeRequest{};
}

DecodeResult<ChangeRequest> decode_change(std::string_view raw) {
    ChangeDecoder change;
    auto ok = decode_record(raw, kChangeRequestType, kChangeFields, [&](size_t field, std::string_view v) {
        change.member(static_cast<ChangeField>(field), v);
        return DecodeResult<>{}; // the decoder keeps the first failure itself
    });
    // Fails here when raw is neither an object nor null; member failures come out of finish(). For
    // null the callback does not run, and finish() returns the empty change.
    if (!ok) return std::unexpected(std::move(ok).error());
    return std::move(change).finish();
}

} // namespace zerva::hosted
