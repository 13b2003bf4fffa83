#pragma once
// The records that store rows turn into, and their row readers. Columns are read by
// position; every time is UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/repo_error.hpp"
#include "store/changeset.hpp"
#include "store/pg/db.hpp"

namespace zerva::store {

using core::Conflict;

// The most bytes of an author's id or name that a write made from a request or a push
// takes from what it is given.
inline constexpr size_t kMaxAuthorBytes = 256;

struct Author {
    std::string id;
    std::string name;
    friend bool operator==(const Author&, const Author&) = default;
};

struct Changeset {
    std::string id;
    std::string repo; // the repo's name, from the caller
    std::vector<std::string> parents;
    std::string tree;
    Author author;
    std::string message;
    Timestamp at;
    friend bool operator==(const Changeset&, const Changeset&) = default;
};

struct Ref {
    std::string name;
    std::string target;
    friend bool operator==(const Ref&, const Ref&) = default;
};

// A ref with the version its compare-and-set moves compare.
struct VersionedRef {
    Ref ref;
    int64_t version = 0;
};

struct Repo {
    int64_t id = 0;
    std::string workspace;
    std::string name;
    std::string created_by;
    Timestamp created_at;
};

struct AgentTokenRecord {
    int64_t id = 0;
    std::string workspace;
    std::string name;
    std::string scope; // "read" or "write"
    std::string created_by;
    std::string created_by_name;
    Timestamp created_at;
    std::optional<Timestamp> last_used_at;
    std::optional<Timestamp> revoked_at;
    std::optional<Timestamp> expires_at;
};

// The same instant at offset zero. Times here are always UTC already; this is the one
// place that says so for values arriving from elsewhere.
inline Timestamp to_utc(Timestamp t) { return t; }

// Columns i.. : id, parents (text[], NULL = none), tree, author_id, author_name, message, at.
RepoResult<Changeset> changeset_from_row(const Row& row, int i, std::string_view repo_name);
// A repo from the columns id, workspace, name, created_by, created_at, from index `i` on.
RepoResult<Repo> repo_from_row(const Row& row, int i = 0);
// Columns: id, seq (skipped), parents, tree, author_id, author_name, message, at, then git columns.
RepoResult<Changeset> changeset_from_git_row(const Row& row, std::string_view repo_name);
// Columns: name, target, version.
RepoResult<VersionedRef> ref_from_row(const Row& row);
// Columns: id, workspace, name, scope, created_by, created_by_name, created_at,
// last_used_at, revoked_at, expires_at, token_hash (32 bytes).
RepoResult<std::pair<AgentTokenRecord, std::string>> agent_token_from_row(const Row& row);

Conflict make_conflict(std::string_view path, const std::optional<TreeEntry>& base, const std::optional<TreeEntry>& ours,
                       const std::optional<TreeEntry>& theirs);

} // namespace zerva::store
