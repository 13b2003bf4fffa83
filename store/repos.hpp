#pragma once
// The rows of `repos`: finding a repo by its names, listing a workspace's repos with
// their heads, making one, listing its refs, and deleting one with the objects no other
// repo lists any more. Each takes its own pooled connection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::store {

// One repo of a workspace as the listing gives it.
struct RepoSummary {
    std::string name;
    std::optional<std::string> head; // the target of its main; none before the first changeset
    Timestamp updated_at;            // UTC
};

// The repo named `name` in `workspace`, or none. The names are not checked here: a name
// no repo can have simply finds nothing. Fails only with Internal (no connection, a
// database failure, an unreadable column).
Task<RepoResult<std::optional<Repo>>> find_repo(const Store& store, std::string_view workspace, std::string_view name);
// The same on a connection the caller holds (with the other statements of its request).
Task<RepoResult<std::optional<Repo>>> find_repo(Client& client, std::string_view workspace, std::string_view name);

// A repo found by its names with the size its `objects` row lists for `sha256` (none when
// the repo lists no such object), as find_repo and listed_object_size give them, in one
// statement: a download needs both, thousands of times over in a clone.
struct RepoObject {
    Repo repo;
    std::optional<int64_t> size;
};
Task<RepoResult<std::optional<RepoObject>>> find_repo_object(const Store& store, std::string_view workspace,
                                                             std::string_view name, std::string_view sha256);

// The names of a repo and an object id, as find_repo_object takes them.
struct RepoObjectKey {
    std::string workspace, name, sha256;
};
// find_repo_object of each key, in one statement: the answers in the keys' order, each
// what find_repo_object gives for its key alone.
Task<RepoResult<std::vector<std::optional<RepoObject>>>> find_repo_objects(const Store& store,
                                                                         const std::vector<RepoObjectKey>& keys);

// The workspace's repos ordered by name (empty when it has none, or does not exist).
// Fails only with Internal.
Task<RepoResult<std::vector<RepoSummary>>> list_repos(const Store& store, std::string_view workspace);

// Makes the repo row and gives the repo with its new id and creation time. The names
// must already have passed the name rule. A name the workspace already has is
// Refused(Exists) "repo {name} already exists"; every other failure is Internal.
Task<RepoResult<Repo>> create_repo(const Store& store, std::string_view workspace, std::string_view name,
                                   std::string_view created_by);

// The repo's refs with their versions, ordered by name. Fails only with Internal.
Task<RepoResult<std::vector<VersionedRef>>> list_refs(const Store& store, const Repo& repo);

// What a committed deletion left undone.
struct RepoDeletion {
    // Why the objects the repo alone listed were not all removed, when they were not:
    // the lookup of the orphans or the first removal that failed (the rest are then not
    // tried). The repo is deleted all the same.
    std::optional<RepoError> cleanup_failure;
};

// Deletes the repo in one transaction under its lock: the row, and with it (through the
// schema's cascades) its refs, changesets, file changes and object rows; with an object
// store that keeps blob keys also the workspace's blob references of the repo, under the
// workspace's blob-accounting lock. Afterwards, with any other object store, removes
// the objects that the repo listed and no repo lists now, unless they were written less
// than Store::orphan_grace() before the call began. A failure up to the commit is the
// error (Internal) and nothing is deleted; what fails after it is in cleanup_failure.
Task<RepoResult<RepoDeletion>> delete_repo(const Store& store, const Repo& repo);

} // namespace zerva::store
