/*
 * Turns the changes found in a working folder into one commit on the server and then records the
 * result in the folder's state. commit_folder drives it: under the folder's lock it scans and
 * hashes, asks which contents the server lacks, sends those in full and the rest by id, and posts
 * the request. The state is updated after the server accepts, so an earlier failure leaves the
 * recorded base and files as they were read. The body builders are separate from the sending, and
 * write their JSON directly into a string.
 */
#include "workdir/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <unordered_set>

#include "client/urls.hpp"
#include "core/base64.hpp"
#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir {

namespace {

// Used here just to tell the user where to list files that are too large or too many.
constexpr std::string_view kIgnoreFile = ".zervaignore";

// One added or modified file as this commit hashed it.
struct CommitFile {
    std::string path;
    // SHA-256 of the content in hex, compared again when the bytes are read for sending.
    std::string blob;
    // Counted while hashing, so it belongs to the same bytes as the id even if the file changed
    // after stat.
    int64_t size = 0;
    int64_t mtime = 0; // 0: the next scan hashes the file again
    bool executable = false;
};

// Clamps instead of overflowing, which would be undefined for signed numbers. The largest whole
// second that fits is 9,223,372,036; with it, more than 854,775,807 further nanoseconds would pass
// the maximum, hence the second test before the addition.
int64_t saturating_nanos(const struct timespec& t) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    const int64_t s = t.tv_sec;
    if (s > kMax / 1'000'000'000) return kMax;
    if (s < kMin / 1'000'000'000) return kMin;
    const int64_t whole = s * 1'000'000'000;
    if (whole > kMax - t.tv_nsec) return kMax;
    return whole + t.tv_nsec;
}

// Writes ids[first] up to ids[first + count - 1] as a JSON array. The caller must keep that range
// inside the vector, as it isn't checked here. A count of 0 gives [].
void append_list(std::string& out, const std::vector<std::string>& ids, std::size_t first, std::size_t count) {
    out += '[';
    for (std::size_t i = first; i < first + count; ++i) {
        if (i != first) out += ',';
        core::append_json_string(out, ids[i]);
    }
    out += ']';
}

FolderError failure_error(client::Failure f) { return FolderError(std::move(f)); }

} // namespace

// For the ids a1, b2, c3 with first 1 and count 2 the body is {"blobs":["b2","c3"]}.
std::string missing_query_body(const std::vector<std::string>& blobs, std::size_t first, std::size_t count) {
    std::string out = "{\"blobs\":";
    append_list(out, blobs, first, count);
    out += '}';
    return out;
}

std::string commit_request_body(const CommitRequest& request) {
    std::size_t reserve = 128 + request.message.size();
    // Base64 turns every 3 bytes, or part of 3, into 4 characters: 5 bytes give (5 + 2) / 3 * 4 =
    // 8. The 96 leaves room for the keys and the id. This is an estimate to save reallocations;
    // escapes may still make the string grow.
    for (const auto& c : request.changes) reserve += 96 + c.path.size() + (c.content.size() + 2) / 3 * 4;
    std::string out;
    out.reserve(reserve);
    out += "{\"base\":";
    // A folder without a base sends null, not an empty string.
    if (request.base.empty()) out += "null";
    else core::append_json_string(out, request.base);
    out += ",\"changes\":[";
    bool first = true;
    for (const auto& c : request.changes) {
        if (!first) out += ',';
        first = false;
        if (c.is_delete) {
            out += "{\"delete\":true";
        } else {
            // An empty id is the sign that the content travels in the request. Testing the content
            // instead would go wrong for an empty file, whose content is empty even when it has to
            // be sent.
            if (c.blob.empty()) {
                out += "{\"content_base64\":\"";
                // Needs no JSON escaping, as the base64 alphabet has no quote, backslash or
                // control character.
                core::append_base64(out, c.content);
                out += '"';
            } else {
                out += "{\"blob\":";
                core::append_json_string(out, c.blob);
            }
            out += c.executable ? ",\"executable\":true" : ",\"executable\":false";
        }
        out += ",\"path\":";
        core::append_json_string(out, c.path);
        out += '}';
    }
    out += "],\"message\":";
    core::append_json_string(out, request.message);
    out += ",\"ref\":";
    core::append_json_string(out, request.ref);
    out += '}';
    return out;
}

// The name and the ids are taken by value so that they live in the coroutine while it waits; the
// client is a reference and must outlive the task. An empty list sends no request, and the first
// failed batch ends the whole query.
core::Task<client::ApiResult<std::vector<std::string>>> find_missing_blobs(const client::ApiClient& api,
                                                                           std::string repo,
                                                                           std::vector<std::string> blobs) {
    const std::string path = client::repo_api_path(api, repo, {"blobs", "missing"});
    std::vector<std::string> missing;
    for (std::size_t first = 0; first < blobs.size(); first += kMaxMissingQueryIds) {
        // The last batch takes what is left: with a limit of 3, 7 ids would go as 3, 3 and 1.
        const std::size_t count = std::min(kMaxMissingQueryIds, blobs.size() - first);
        CO_TRY(auto answer, co_await api.request_json<client::MissingAnswer>(
                                "POST", path, {}, missing_query_body(blobs, first, count), client::parse_missing_answer));
        for (auto& id : answer.missing) missing.push_back(std::move(id));
    }
    co_return missing;
}

// The request is held by reference, so the caller must keep it alive until the task is done, as
// commit_folder does by awaiting it at once.
core::Task<client::ApiResult<client::Changeset>> post_commit(const client::ApiClient& api, std::string repo,
                                                             const CommitRequest& request) {
    const std::string path = client::repo_api_path(api, repo, {"commit"});
    CO_TRY(auto answer, co_await api.request_json<client::CommitAnswer>("POST", path, {}, commit_request_body(request),
                                                                         client::parse_commit_answer));
    // An answer without an id would leave the folder based on nothing; the commit may
    // well exist, so the folder keeps its old base and the next commit is refused as stale.
    if (answer.changeset.id.empty())
        co_return std::unexpected(
            client::Failure(client::wrap_unreadable_answer(core::Error("the commit answer names no changeset"))));
    co_return std::move(answer.changeset);
}

core::Task<FolderResult<CommitReport>> commit_folder(WorkingFolder& folder, const client::ApiClient& api,
                                                     std::string message) {
    const std::string trimmed(core::trim_white_space(message));
    if (trimmed.empty()) co_return std::unexpected(FolderError(core::Error("a commit needs a message saying what changed")));

    // Kept in the coroutine until it returns, so the lock covers the scan, both exchanges with the
    // server and the saving of the state.
    CO_TRY(auto lock, lock_folder(folder));
    // Read again now that the lock is held, since another command may have changed the state after
    // the folder was opened.
    CO_TRYV(read_state(folder));
    if (auto open = unresolved_conflicts(folder)) co_return std::unexpected(FolderError(std::move(*open)));

    auto scanned = scan_changes(folder.root, folder.state);
    if (!scanned) co_return std::unexpected(FolderError(std::move(scanned.error())));
    if (scanned->changes.empty()) co_return std::unexpected(FolderError(NothingToCommit{}));

    CommitReport report;
    std::vector<CommitFile> files;
    std::vector<std::string> deleted;
    // A file changed this recently could change again without its time showing it, so its time
    // isn't trusted below.
    const int64_t fresh_limit = now_nanos() - kChangeWindowNanos;
    for (const auto& change : scanned->changes) {
        // Deletions are checked too, and all of this comes before the first request.
        if (auto ok = check_repo_path(change.path); !ok) co_return std::unexpected(FolderError(std::move(ok.error())));
        if (change.kind == ChangeKind::Deleted) {
            ++report.deleted;
            deleted.push_back(change.path);
            continue;
        }
        ++(change.kind == ChangeKind::Added ? report.added : report.modified);
        const std::string full = join_repo_path(folder.root, change.path);
        struct stat st {};
        // Taken before hashing: if the file is written to in between, the recorded time is the
        // older one and a later scan can notice the difference.
        if (::stat(full.c_str(), &st) != 0)
            co_return std::unexpected(FolderError(core::PathError("stat", full, core::IoError::last_os())));
        // Checked before hashing, so an oversized file isn't read. The shift rounds down to whole
        // units of 1,048,576 bytes: 60,000,000 bytes are reported as 57 MB.
        if (st.st_size > kMaxFileBytes)
            co_return std::unexpected(FolderError(core::Error(
                change.path + " is " + std::to_string(st.st_size >> 20) + " MB; one file is at most 50 MB. Add it to " +
                std::string(kIgnoreFile) + " if it shouldn't be in the repo")));
        auto hashed = hash_file(full);
        if (!hashed) co_return std::unexpected(FolderError(std::move(hashed.error())));
        int64_t mtime = saturating_nanos(st.st_mtim);
        // A differing size means the file changed between stat and hash, so the time can't vouch
        // for these bytes.
        if (mtime > fresh_limit || hashed->size != st.st_size) mtime = 0;
        files.push_back(CommitFile{change.path, std::move(hashed->blob), hashed->size, mtime, (st.st_mode & 0111) != 0});
    }

    // Signed arithmetic, so that subtracting the deletions can't wrap round: 10 recorded, 2 added
    // and 3 deleted make 9.
    const int64_t after = std::max<int64_t>(0, static_cast<int64_t>(folder.state.files.size()) +
                                                   static_cast<int64_t>(report.added) -
                                                   static_cast<int64_t>(report.deleted));
    if (after > kMaxRepoFiles)
        co_return std::unexpected(FolderError(core::Error("the repo would have " + std::to_string(after) +
                                                          " files; the most is " + std::to_string(kMaxRepoFiles) +
                                                          ". Add generated folders to " + std::string(kIgnoreFile))));

    const std::string repo = qualified_repo_name(folder.state);
    std::unordered_set<std::string> missing;
    if (!files.empty()) {
        std::vector<std::string> blobs;
        // Holds views into the ids in files, which stay in place until the state is updated. Two
        // files with the same content are asked about once.
        std::unordered_set<std::string_view> seen;
        for (const auto& f : files)
            if (seen.insert(f.blob).second) blobs.push_back(f.blob);
        auto answer = co_await find_missing_blobs(api, repo, std::move(blobs));
        if (!answer) co_return std::unexpected(failure_error(std::move(answer.error())));
        for (auto& id : *answer) missing.insert(std::move(id));
    }

    CommitRequest request{folder.state.base, {}, trimmed, "main"};
    request.changes.reserve(files.size() + deleted.size());
    int64_t content_bytes = 0;
    for (const auto& f : files) {
        // Starts with neither content nor id; the branches below fill in one of them.
        ChangeRequest change{f.path, {}, {}, false, f.executable};
        if (missing.contains(f.blob)) {
            const std::string full = join_repo_path(folder.root, f.path);
            auto bytes = read_whole_file_at(AT_FDCWD, full.c_str());
            if (!bytes)
                co_return std::unexpected(FolderError(core::PathError("open", full, core::IoError::os(bytes.error()))));
            // The file is read a second time here. Other bytes than those hashed would make the
            // request and the recorded state disagree.
            if (core::sha256_hex(*bytes) != f.blob)
                co_return std::unexpected(FolderError(core::Error(
                    f.path + " changed while committing; nothing was committed, run the commit again")));
            content_bytes += static_cast<int64_t>(bytes->size());
            // Counts raw bytes, before base64 adds a third. Two files sharing a missing content
            // both carry it and both count.
            if (content_bytes > kMaxCommitContentBytes)
                co_return std::unexpected(FolderError(core::Error(
                    "the commit would send more than 200 MB of new files; commit in smaller parts or add large "
                    "generated files to " +
                    std::string(kIgnoreFile))));
            change.content = std::move(*bytes);
        } else {
            change.blob = f.blob;
        }
        request.changes.push_back(std::move(change));
    }
    for (auto& path : deleted) request.changes.push_back(ChangeRequest{std::move(path), {}, {}, true, false});

    auto sent = co_await post_commit(api, repo, request);
    if (!sent) {
        auto& f = sent.error();
        // The server's head has moved on from this base. The caller gets both ids, and the state
        // is still untouched.
        if (f.refusal && f.refusal->code == "stale")
            co_return std::unexpected(FolderError(StaleError{folder.state.base, f.refusal->head}));
        co_return std::unexpected(failure_error(std::move(f)));
    }
    report.changeset = std::move(*sent);

    State& state = folder.state;
    state.base = report.changeset.id;
    for (auto& f : files) state.files.insert_or_assign(std::move(f.path), FileState{std::move(f.blob), f.size, f.mtime, f.executable});
    // Goes through the request because the paths were moved out of the deleted list into it.
    for (const auto& c : request.changes)
        if (c.is_delete) state.files.erase(c.path);
    state.conflicts.clear();
    // The commit already exists on the server at this point, so the error has to say so and give
    // its id.
    if (auto saved = write_state(folder); !saved)
        co_return std::unexpected(FolderError(core::Error("committed " + core::short_id(report.changeset.id) +
                                                          ", but saving .zerva/state.json failed: " +
                                                          saved.error().text())));
    co_return report;
}

// Keeps the original text and adds whose path it was, so that the user doesn't look for the
// mistake in their own files.
core::Error wrap_bad_server_path(core::Error err) {
    return core::Error("the server sent a bad path: " + err.text());
}

} // namespace zerva::workdir
