// The commit route: POST repos/{repo}/commit with { ref, base, message, changes }.
//
// The body is read as it arrives, one change at a time: each change is checked, its
// content hashed and handed to the uploader before the next one is read, so a commit of
// hundreds of megabytes never sits in memory whole; within a change, the base64 text of
// its content is decoded as it arrives, so only the decoded bytes are held, at most one
// file's worth. The cheap refusals come first (the body limit while reading, the change
// count before a path is looked at, the file size before any hashing, the commit's total
// of new bytes before an upload, a stale base before any change when `ref` and `base`
// precede `changes`). No text of the body is held past its limit either: a value is
// decoded as it arrives and only its first bytes kept, so an oversized message costs no
// more than its limit and is refused where it always was, after the checks that come
// first. Nothing is written to the database until apply_changeset, which
// checks the base again under the repo's lock; so two commits racing from one base end
// with one success and one stale refusal.
//
// Contents are written while the body streams in, several at once, and made durable
// together once it has been read, before anything is written to the database. Contents
// made durable before a refusal stay in the object store unreferenced: a retry that
// sends them again finds them stored.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "hosted/answers.hpp"
#include "hosted/author.hpp"
#include "hosted/body.hpp"
#include "hosted/handlers.hpp"
#include "hosted/json/records.hpp"
#include "hosted/json/text.hpp"
#include "hosted/state.hpp"
#include "objects/blob_uploader.hpp"
#include "store/apply.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"
#include "store/tree.hpp"

namespace zerva::hosted {

namespace {

using core::ErrorKind;

constexpr std::size_t kMaxChanges = core::kMaxTreeFiles;            // 5000
constexpr std::int64_t kMaxFileBytes = core::kMaxFileSize;          // 50 MiB
constexpr std::int64_t kMaxNewBytesPerCommit = store::kMaxNewBytes; // 200 MiB
static_assert(kMaxChanges == 5000 && kMaxFileBytes == 52428800 && kMaxNewBytesPerCommit == 209715200);

// One accepted change, in body order. A change that carried content has its computed id.
struct CommitChange {
    std::string path;
    std::string blob; // empty when the change named none
    bool remove = false;
    std::optional<bool> executable;
};

std::unexpected<core::RepoError> bad_request(std::string msg) {
    return std::unexpected(core::RepoError::refused(ErrorKind::BadRequest, std::move(msg)));
}

std::unexpected<core::RepoError> bad_json(const DecodeError& e) { return std::unexpected(invalid_json_error(e)); }

// What the body said, once it has been read to its closing brace. A message over its
// limit is kept just past it, so that the store still refuses it as too long.
struct CommitBody {
    DecodedText ref;
    DecodedText base;
    DecodedText message;
    std::vector<CommitChange> changes;
    store::UploadedSizes uploaded; // every content this request stored, by id
};

// Phase one: reads the body and stores new contents while it streams in.
core::Task<core::RepoResult<CommitBody>> read_commit_body(core::http::RequestBody& body, const store::Store& store,
                                                          const store::Repo& repo) {
    BodyDecoder dec(body, kCommitBodyLimit);
    {
        auto first = co_await dec.next_token();
        if (!first) co_return bad_json(first.error());
        if (!first->is_delim('{')) co_return bad_request("the body is a JSON object { ref, base, message, changes }");
    }

    objects::BlobUploader uploader(store.objects(), repo.workspace, kMaxFileBytes);
    CommitBody out;
    bool ref_seen = false, base_seen = false;
    std::int64_t new_bytes = 0;

    while (co_await dec.more_items()) {
        auto key_token = co_await dec.next_token();
        if (!key_token) co_return bad_json(key_token.error());
        const std::string key = std::move(key_token->key);

        if (key == "ref" || key == "base" || key == "message") {
            // A later string replaces an earlier one; null leaves it.
            TextDecoder text(key == "message" ? store::kMaxMessageBytes + 1 : kMaxHeldText);
            auto kind = co_await dec.text_value(text);
            if (!kind) co_return bad_json(kind.error());
            if (auto ok = string_value_kind(*kind); !ok) co_return bad_json(ok.error());
            DecodedText& field = key == "ref" ? out.ref : key == "base" ? out.base : out.message;
            if (*kind == JsonKind::String) field = std::move(text).finish();
            if (key == "ref") ref_seen = true;
            if (key == "base") base_seen = true;
            continue;
        }
        if (key != "changes") {
            auto ignored = co_await dec.skip_value();
            if (!ignored) co_return bad_json(ignored.error());
            continue;
        }

        // A base that is already out of date is refused before a byte of the changes.
        if (ref_seen && base_seen && store::is_ref_name(out.ref.text)) {
            CO_TRY(auto head, co_await store::ref_target(store, repo, out.ref.text));
            if (!head.empty() && head != out.base.text)
                co_return std::unexpected(core::RepoError::stale(out.ref.text, std::move(head)));
        }
        {
            // Anything but a list is refused once it is known not to be one; a scalar is
            // read first, without being held, for the syntax errors it may hold.
            auto first = co_await dec.peek_token_value();
            if (!first) co_return bad_json(first.error());
            if (*first != '[') {
                if (*first != '{') {
                    if (auto skipped = co_await dec.skip_value(); !skipped) co_return bad_json(skipped.error());
                }
                co_return bad_request("changes is a list");
            }
            auto open = co_await dec.next_token();
            if (!open) co_return bad_json(open.error());
        }
        while (co_await dec.more_items()) {
            // The content's text is decoded as it streams in, so only its bytes are held,
            // and never more than a file may have.
            auto decoded = co_await read_change(dec, static_cast<std::size_t>(kMaxFileBytes));
            if (!decoded) co_return bad_json(decoded.error());
            ChangeRequest& change = *decoded;

            if (out.changes.size() >= kMaxChanges)
                co_return core::refuse(ErrorKind::TooLarge,
                                       "a commit changes at most " + std::to_string(kMaxChanges) + " files");
            if (auto ok = core::check_path(change.path); !ok) co_return std::unexpected(std::move(ok).error());

            if (change.content_state == ChangeRequest::Content::Absent) {
                out.changes.push_back(
                    {std::move(change.path), std::move(change.blob), change.delete_, change.executable});
                continue;
            }
            if (change.delete_ || !change.blob.empty())
                co_return bad_request(change.path + ": a change has one of content_base64, blob or delete");
            if (change.content_state == ChangeRequest::Content::NotBase64)
                co_return bad_request(change.path + ": content_base64 is not base64");
            if (change.content_state == ChangeRequest::Content::OverLimit)
                co_return core::refuse(ErrorKind::TooLarge, change.path + ": a file is at most " +
                                                                std::to_string(kMaxFileBytes >> 20) + " MB");
            const auto size = static_cast<std::int64_t>(change.content.size());
            std::string id = std::move(change.content_id);
            if (!out.uploaded.contains(id)) {
                new_bytes += size;
                if (new_bytes > kMaxNewBytesPerCommit)
                    co_return core::refuse(ErrorKind::TooLarge, "a commit adds at most " +
                                                                    std::to_string(kMaxNewBytesPerCommit >> 20) +
                                                                    " MB of new files");
                // The id was computed here from these bytes: the store need not hash them again.
                auto stored = co_await uploader.add(id, std::move(change.content), objects::IdOrigin::Computed);
                if (!stored) co_return std::unexpected(store::from_object(stored.error()));
                out.uploaded.emplace(id, size);
            }
            out.changes.push_back({std::move(change.path), std::move(id), false, change.executable});
        }
        auto close = co_await dec.next_token();
        if (!close) co_return bad_json(close.error());
    }
    {
        auto close = co_await dec.next_token();
        if (!close) co_return bad_json(close.error());
    }

    // The contents are made durable first: a body without a base is refused after its
    // uploads, which stay stored for a retry.
    auto flushed = co_await uploader.flush();
    if (!flushed) co_return std::unexpected(store::from_object(flushed.error()));
    if (!base_seen)
        co_return bad_request("base is required: the changeset the changes were made on, or null for a first commit");
    co_return out;
}

} // namespace

core::Task<ApiResult> handle_commit(RequestContext& ctx, const store::Repo& repo) {
    const HostedServer& server = ctx.state();
    const store::Store& store = *server.store;
    const store::Author author = request_author(ctx.request.headers, ctx.principal);

    CO_TRY(auto body, co_await read_commit_body(ctx.request.body, store, repo));

    // Phase two: checks against the base, then the one write.
    std::string ref = body.ref.text.empty() ? std::string("main") : std::move(body.ref.text);
    if (!store::is_ref_name(ref)) co_return bad_request(core::quote_text(ref) + " is not a ref name");
    if (body.message.blank) co_return bad_request("a message is required");
    // The database cannot keep U+0000: the stored changeset would not be the one its id names.
    if (body.message.nul) co_return std::unexpected(nul_in_text_error("message"));
    if (body.changes.empty()) co_return core::refuse(ErrorKind::Empty, "no changes to commit");

    const std::string& base = body.base.text;
    CO_TRY(auto head, co_await store::ref_target(store, repo, ref));
    if (!head.empty() && head != base) co_return std::unexpected(core::RepoError::stale(ref, std::move(head)));
    if (body.base.nul) co_return std::unexpected(nul_in_text_error("base"));

    std::vector<std::string> parents;
    store::SharedTree base_tree;
    if (!base.empty()) {
        CO_TRY(auto tree, co_await store::read_changeset_and_tree(store, repo, base));
        base_tree = std::move(tree);
        parents.push_back(base);
    }
    // The base is a shared, cached tree: read, never changed. Stored trees are sorted; a
    // copy is sorted only for one that is not.
    std::span<const store::TreeEntry> base_files;
    store::Tree sorted_base;
    if (base_tree) base_files = *base_tree;
    if (!std::is_sorted(base_files.begin(), base_files.end(), core::entry_path_less)) {
        sorted_base.assign(base_files.begin(), base_files.end());
        std::stable_sort(sorted_base.begin(), sorted_base.end(), core::entry_path_less);
        base_files = sorted_base;
    }

    std::unordered_set<std::string_view> seen;
    seen.reserve(body.changes.size());
    std::vector<std::string> lookup;
    std::unordered_set<std::string_view> looked_up;
    for (const auto& c : body.changes) {
        if (!seen.insert(c.path).second) co_return bad_request(c.path + ": changed twice in one commit");
        if (c.remove) {
            if (!c.blob.empty()) co_return bad_request(c.path + ": a change either deletes a file or sets its content");
            if (!core::find_entry(base_files, c.path))
                co_return core::refuse(ErrorKind::NotFound, c.path + ": no such file to delete");
            continue;
        }
        if (!core::is_sha256_hex(c.blob)) co_return bad_request(c.path + ": a change needs content, a blob or delete");
        if (!body.uploaded.contains(c.blob) && looked_up.insert(c.blob).second) lookup.push_back(c.blob);
    }
    seen.clear();
    looked_up.clear();
    CO_TRY(auto known, co_await store::known_blob_sizes(store, repo, lookup));

    // The new tree is the base with the changes merged in, and what the changes did is read
    // off the merge, so neither a table of the base nor a second diff is needed.
    std::vector<core::TreeEdit> edits;
    edits.reserve(body.changes.size());
    for (auto& c : body.changes) {
        if (c.remove) {
            edits.push_back({store::TreeEntry{std::move(c.path), {}, 0, false}, true, std::nullopt});
            continue;
        }
        std::int64_t size = 0;
        if (auto u = body.uploaded.find(c.blob); u != body.uploaded.end()) size = u->second;
        else if (auto k = known.find(c.blob); k != known.end()) size = k->second;
        else
            co_return core::refuse(ErrorKind::UnknownBlob, c.path + ": blob " + core::short_id(c.blob) + " is not in " +
                                                               repo.name + "; send its content");
        edits.push_back({store::TreeEntry{std::move(c.path), std::move(c.blob), size, false}, false, c.executable});
    }
    core::EditedTree edited = core::edit_tree(base_files, std::move(edits));
    if (auto ok = core::check_edited_tree(edited); !ok) co_return std::unexpected(std::move(ok).error());
    if (edited.changes.empty()) co_return core::refuse(ErrorKind::Empty, "the changes leave every file as it is");

    std::vector<store::NewChangeset> list(1);
    list[0].parents = std::move(parents);
    list[0].tree = std::move(edited.tree);
    list[0].tree_checked = true;
    list[0].changes = std::move(edited.changes);
    list[0].author_id = author.id;
    list[0].author_name = author.name;
    list[0].message = std::move(body.message.text);
    CO_TRY(auto written, co_await store::apply_changeset(store, repo, ref, head, std::move(list), body.uploaded));
    if (written.empty()) co_return std::unexpected(core::RepoError::internal("store: apply wrote no changeset"));
    const store::Changeset& cs = written.front();

    if (server.logger)
        server.logger->info("commit", {{"workspace", repo.workspace},
                                       {"repo", repo.name},
                                       {"changeset", cs.id},
                                       {"parents", cs.parents},
                                       {"author", author.id},
                                       {"files", body.changes.size()}});

    AnswerMap answer;
    insert_changeset_field(answer, cs);
    co_return json_response(201, answer);
}

} // namespace zerva::hosted
