#pragma once
// The links between changesets and git commits (table git_commits), so that a changeset
// is given out as the same git commit on every fetch and a pushed commit is recognised
// when it comes back. Each operation is one statement on a pooled connection, outside
// any transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::store {

struct GitCommitRow {
    std::string changeset;
    std::string git_sha;
    std::optional<std::string> raw; // the pushed commit object's bytes, if any
};

struct ChangesetWithGit {
    Changeset changeset;
    int64_t seq = 0;
    std::optional<std::string> git_sha;
    std::optional<std::string> raw;
};

// Records the links in one statement. A changeset without a link gets one; the link of a
// changeset that is not stored yet is replaced; the link of a stored changeset never
// changes. Naming one changeset twice fails. An empty list does nothing.
Task<RepoResult<void>> record_git_commits(const Store& store, const Repo& repo, const std::vector<GitCommitRow>& rows);
// The same, as one statement of the caller's transaction.
Task<RepoResult<void>> record_git_commits(Client& client, const Repo& repo, const std::vector<GitCommitRow>& rows);

// For each git commit id that a stored changeset was made from, the newest such
// changeset (greatest seq); ids without one are absent.
Task<RepoResult<std::map<std::string, std::string>>> find_changesets_by_git_sha(
    const Store& store, const Repo& repo, const std::vector<std::string>& git_shas);

// Deletes the links of those of `ids` that are not stored as changesets (a write that
// failed after its links were recorded); gives how many went.
Task<RepoResult<int64_t>> drop_git_commits(const Store& store, const Repo& repo, const std::vector<std::string>& ids);

// The stored changesets among `ids` with their links, in the order the server returns
// them; unknown ids are left out and an id given twice yields one record.
Task<RepoResult<std::vector<ChangesetWithGit>>> load_changesets_with_git(const Store& store, const Repo& repo,
                                                                        const std::vector<std::string>& ids);

// The same for `ids` and, in the same statement, their ancestors back through every
// changeset without a link: those the git export has yet to write, with the linked ones
// where that history reaches them. Unknown ids are left out.
Task<RepoResult<std::vector<ChangesetWithGit>>> load_unlinked_history(const Store& store, const Repo& repo,
                                                                      const std::vector<std::string>& ids);

} // namespace zerva::store
