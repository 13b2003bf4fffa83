#pragma once
// A mirror's branches made to show the store's refs: every changeset in between that the
// mirror lacks is exported, oldest first, the new git commits are recorded in the store,
// and all branch changes go to git in one update-ref transaction, so a failed run leaves
// every branch as it was.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/lib.hpp"
#include "store/records.hpp"

namespace zerva::gitbridge {

// The caller holds the repo's lock and has made `git_dir` a mirror of this repo. A branch
// that `landed_pushes` holds (count above zero) is neither set nor deleted.
core::Task<core::RepoResult<void>> sync_refs(const GitBridge& bridge, const store::Repo& repo,
                                             const std::filesystem::path& git_dir,
                                             const std::unordered_map<std::string, int32_t>& landed_pushes,
                                             BoundedMemo& blob_memo);

} // namespace zerva::gitbridge
