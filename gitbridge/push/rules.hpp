#pragma once
// What a push is held to, apart from how its commits are read: the rules a pushed file
// breaks, the texts of the refusals, and the author, message and time a commit's
// changeset gets (changeset_meta_from_commit, in gitbridge/push.hpp).

#include <cstdint>
#include <expected>
#include <string>

#include "core/repo_error.hpp"
#include "gitbridge/gitobj.hpp"

namespace zerva::gitbridge::push {

core::RepoError refusal(std::string text);
std::unexpected<core::RepoError> refuse_push(std::string text);

// Whole megabytes, as the refusals count them.
std::string mb(uint64_t bytes);

// The rules a flattened entry is held to before its content is looked at: whether it is
// executable, or why the push is refused.
core::RepoResult<bool> file_rules(const GitTreeEntry& entry);

core::RepoError too_many_new_bytes();
core::RepoError tree_not_kept(const std::string& commit);
// A failure to read a commit's trees as the pusher sees it.
core::RepoError tree_read_failure(const GitCommit& commit, core::RepoError e);
core::RepoError past_deadline();

} // namespace zerva::gitbridge::push
