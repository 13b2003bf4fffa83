#pragma once
// Refs: a repo's named pointers to its newest changesets. A ref changes only inside a
// write transaction that holds the repo's lock, and only by compare-and-set on its
// version, so a writer that read an old state never moves a ref past a change it did
// not see. A ref without a row reads as the empty target and version 0.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/pg/db.hpp"
#include "store/records.hpp"

namespace zerva::store {

// 1 to 128 bytes of ASCII letters, digits, "_", "-", "." and "/"; begins and ends with
// a letter, digit or "_"; every "-", "." or "/" follows a letter, digit or "_".
bool is_ref_name(std::string_view name);

struct RefState {
    std::string target; // empty: the ref does not exist
    int64_t version = 0;
};

Task<RepoResult<RefState>> read_ref(Transaction& tx, const Repo& repo, std::string_view name);

// The main-first rule for a ref about to be created: `main` itself always may be; any
// other ref only once the repo has `main`.
Task<RepoResult<void>> ref_exists(Transaction& tx, const Repo& repo, std::string_view name);

// Moves the ref from `old_target` (as read, with `version`) to `new_target`, or creates
// it when `old_target` is empty. A ref that changed meanwhile is Stale with its current
// target. Also sets the repo's updated_at.
Task<RepoResult<void>> cas_ref(Transaction& tx, const Repo& repo, std::string_view name, std::string_view old_target,
                               std::string_view new_target, int64_t version);

} // namespace zerva::store
