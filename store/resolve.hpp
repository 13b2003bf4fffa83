#pragma once
// Which changeset a read of a repo starts from.

#include <string>
#include <string_view>

#include "store/pg/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::store {

// `id` when it is not empty (it must be a changeset of the repo; the ref is then not
// looked at), else the target of `ref_name` (empty: main). A ref without a changeset is
// NotFound: "{repo} has no changesets yet" for main, "{repo} has no ref {ref}" otherwise.
Task<RepoResult<std::string>> resolve_ref_or_id(const Store& store, const Repo& repo, std::string_view ref_name,
                                                std::string_view id);
// The same on a connection the caller holds.
Task<RepoResult<std::string>> resolve_ref_or_id(Client& client, const Repo& repo, std::string_view ref_name,
                                                std::string_view id);

} // namespace zerva::store
