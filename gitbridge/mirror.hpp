#pragma once
// Each hosted repo's bare mirror in the bridge folder: made on first need with git's init
// and the bridge's fixed configuration, tied to its repo by `zerva.repo`, replaced when it
// belongs to another repo, then brought in line with the store by the ref sync. A new
// mirror is always built in a temporary folder and renamed into place when complete.

#include <filesystem>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/lib.hpp"
#include "store/records.hpp"

namespace zerva::gitbridge {

// The caller holds the repo's lock, whose value is `state`.
core::Task<core::RepoResult<void>> ensure_mirror(const GitBridge& bridge, const store::Repo& repo, MirrorState& state);

// Runs `work` as a task of its own on the caller's executor and gives its result. A
// caller that stops waiting leaves the work running to its end; an exception that
// escapes the work is its error.
core::Task<core::RepoResult<void>> run_as_own_task(core::Task<core::RepoResult<void>> work);

// ensure_mirror under the repo's lock, in a task of its own that runs to its end even
// when the caller stops waiting (its result is then dropped).
core::Task<core::RepoResult<void>> sync_mirror(const GitBridge& bridge, const store::Repo& repo);

// What mirror work cut short by a crash left in the bridge folder `dir`: the ".new-" and
// ".old-" folders whose process no longer runs. Run at start-up; a failure leaves the
// folder where it is.
void remove_stale_mirror_leftovers(const std::filesystem::path& dir);

// A whole new mirror, built and synced aside under the repo's lock, then swapped in for
// the current one; a failed sync leaves the current mirror as it was.
core::Task<core::RepoResult<void>> rebuild_mirror(GitBridge bridge, store::Repo repo);

} // namespace zerva::gitbridge
