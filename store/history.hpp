#pragma once
// Moving a ref to a changeset that is already stored (a fast-forward, a ref set to a
// merge result), and whether one changeset lies in another's history.

#include <string_view>

#include "store/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::store {

// Moves `ref_name` from `expected_head` (empty: the ref must not exist yet) to
// `new_target`, under the repo's lock and by compare-and-set, in a transaction of its
// own. The caller has stored `new_target`; that is not checked here. Moving a ref to the
// target it has still counts as a move (its version rises).
Task<RepoResult<void>> move_ref(const Store& store, const Repo& repo, std::string_view ref_name,
                                std::string_view expected_head, std::string_view new_target);

// True when `ancestor` is `descendant` itself or one of its ancestors in the repo. Equal
// ids are true even when no such changeset is stored.
Task<RepoResult<bool>> is_ancestor(const Store& store, const Repo& repo, std::string_view ancestor,
                                   std::string_view descendant);

} // namespace zerva::store
