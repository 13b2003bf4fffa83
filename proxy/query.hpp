#pragma once
// The pieces every query answer is made of: the JSON of commits, the reading of
// git's log output, the vetting of a client's revision text and its resolution to a
// commit, the blob header of a file at a revision, the common success answers, and the
// body that streams a blob from git to the client.
//
// Reading git's output. Every layout read here is one that a file's contents, a commit
// message or a path cannot forge: records are cut at NUL bytes (git cuts names and
// messages at their first NUL, so no field can hold one), never at printable separators.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/exec.hpp"

namespace zerva::proxy {

// ---- JSON

// Appends `text` as a JSON string (escapes as core::append_json_escaped writes them).
void write_json_string(std::string& out, bool html, std::string_view text);

// Who made a commit and when, as git printed it (the date in strict ISO 8601).
struct QueryPerson {
    std::string name;
    std::string email;
    std::string date;
    friend bool operator==(const QueryPerson&, const QueryPerson&) = default;
};

struct QueryCommit {
    std::string oid;
    std::vector<std::string> parents;
    QueryPerson author;
    QueryPerson committer;
    std::string subject;
    std::string message; // empty unless asked for
    friend bool operator==(const QueryCommit&, const QueryCommit&) = default;
};

void write_person_json(core::JsonWriter& object, std::string_view key, const QueryPerson& person);
void write_truncated_field(core::JsonWriter& object, bool truncated);
// {"oid","parents","author","committer","subject"} and "message" when it is not empty.
void write_commit_json(std::string& out, bool html, const QueryCommit& commit);

// ---- Log output

// The two arguments that make git log print what parse_git_log reads: per commit the full
// id, the parents, author name, email and strict ISO date, the same of the committer, the
// subject and the raw body, each ended by a NUL byte.
inline constexpr std::string_view kLogFormatArg =
    "--format=%H%x00%P%x00%an%x00%ae%x00%aI%x00%cn%x00%ce%x00%cI%x00%s%x00%B";
inline constexpr std::string_view kLogNulArg = "-z";

// The commits of that output, in order. A record cut short at the end is dropped. The
// message is the raw body without its final line feeds when `with_message` is set, else
// empty.
std::vector<QueryCommit> parse_git_log(std::string_view text, bool with_message);

// ---- Revisions

inline constexpr std::string_view kInvalidRev = "invalid rev";

// Whether a client's revision text may reach git: 1 to 256 bytes of letters, digits and
// - . / @ ^ _ { } ~, not beginning with "-" and without "..".
bool check_revision(std::string_view rev);

// Exactly 40 or 64 lower-case hexadecimal digits.
bool is_full_id(std::string_view text);

// The commit id a revision names: BadRequest "invalid rev" for a refused text, NotFound
// when git names no commit (or cannot be run).
core::Task<QueryResult<std::string>> resolve_commit(const QueryGit& git, std::string rev);

// ---- Files

struct BlobHeader {
    std::string oid;
    std::int64_t size = 0;
};

// The blob at `path` in `rev`: BadRequest "path required" for an empty path, NotFound
// when nothing is there, BadRequest "{path} is not a file" for anything but a blob,
// Internal when git fails.
core::Task<QueryResult<BlobHeader>> read_blob_header(const QueryGit& git, std::string rev, std::string path);

// A signed 64-bit decimal: an optional sign, then digits only; nothing else, no overflow.
std::optional<std::int64_t> parse_int64(std::string_view text);

// ---- Answers

inline constexpr std::string_view kImmutableCache = "private, max-age=31536000, immutable";

// The Cache-Control of a success answer.
inline std::string_view cache_control(bool immutable) { return immutable ? kImmutableCache : "no-cache"; }

// 200 with `json` and a line feed as the body, Content-Type application/json and the
// Cache-Control of `immutable`.
core::http::Response json_response(bool immutable, std::string json);

// {"oid":id} as a success answer.
core::http::Response oid_response(bool immutable, std::string_view id);

// A file at a revision, opened for its answer: the blob header, and the body that gives
// its bytes. One git child (cat-file --batch) gives both, read a 64 KiB piece at a time as
// the connection asks for them, so the blob is never held whole. A failure of git (or of
// the read) cuts the body short and is logged as WARN "file read failed" with `repo` and
// `err`; so is a client that leaves before the end.
struct OpenBlob {
    BlobHeader header;
    std::unique_ptr<core::http::BodySource> body;
};

// The errors are read_blob_header's. `keep` is held until the body is dropped (the
// mirror's use guard).
core::Task<QueryResult<OpenBlob>> stream_blob(const QueryGit& git, std::string rev, std::string path,
                                              std::string repo, std::shared_ptr<core::Logger> logger,
                                              std::shared_ptr<void> keep = nullptr);

} // namespace zerva::proxy
