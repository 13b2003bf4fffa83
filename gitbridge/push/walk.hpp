#pragma once
// The commits a push brings that the store does not know, read from the pushed objects.

#include <string>
#include <unordered_map>
#include <vector>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/push/context.hpp"

namespace zerva::gitbridge::push {

struct PushedCommits {
    std::vector<std::string> order;                       // every new commit after its parents
    std::unordered_map<std::string, std::string> known;   // git commit -> stored changeset, met on the walk
    std::unordered_map<std::string, GitCommit> parsed;    // of every new commit
    std::unordered_map<std::string, std::string> raw;     // the new commits' bytes, given up as they are recorded
    std::vector<std::string> boundary;                    // the stored changesets the walk stopped at
};

// The new commits of the push, by generations from `new_id`, each read once; the known
// ones met on the way are the boundary.
core::Task<core::RepoResult<PushedCommits>> collect_commits(const PushContext& ctx, CatFile& cat_file,
                                                            const std::string& new_id);

} // namespace zerva::gitbridge::push
