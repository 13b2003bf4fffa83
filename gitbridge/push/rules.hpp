#pragma once
// What a push is held to, apart from how its commits are read: the branch it may move,
// the rules a pushed file breaks, the texts of the refusals, and the author, message and
// time a commit's changeset gets (changeset_meta_from_commit, in gitbridge/push.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/hook_protocol.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::gitbridge::push {

core::RepoError refusal(std::string text);
std::unexpected<core::RepoError> refuse_push(std::string text);

// The branch the request's update moves: one update of a branch, to a commit, by a
// signed-in caller who may write; why the push is refused otherwise.
core::RepoResult<std::string> branch_rules(const HookRequest& request, const std::optional<auth::Principal>& caller);

struct BranchHead {
    std::string head;     // the branch's target in the store; empty when it has none
    std::string expected; // the changeset the update's old id stands for
};

// The branch's head, which the update must start from: stale when its old id stands for
// another changeset. A new branch other than main needs a main first.
core::Task<core::RepoResult<BranchHead>> branch_head(const store::Store& store, const store::Repo& repo,
                                                     const std::string& branch, const RefUpdate& update);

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
