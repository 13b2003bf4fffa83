#pragma once
// A pushed branch update landed in the store: the commits the store does not know are
// collected from the pushed objects (the store asked a generation of the walk at a time,
// and the first parents read ahead with each stretch of them together), held
// to the repo's file rules, converted oldest first into changesets whose ids are
// predicted, their new blobs uploaded, their git commit ids recorded, and then written
// with the branch move in one store operation. Every rule a commit breaks refuses the
// whole push with a Refusal whose text the pusher sees. The steps live in
// gitbridge/push/: what every step reads (context.hpp), the walk (walk.hpp), the branch
// and file rules (rules.hpp), the push's files and their uploads (files.hpp), the bases
// commits are converted from (base.hpp), the tree conversion (tree_convert.hpp), the
// read-ahead (read_ahead.hpp), the conversion's stages (pipeline.hpp) and the heads
// landings leave for the pushes after them (landed_heads.hpp).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "core/clock.hpp"
#include "core/lru_map.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "core/timetext.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/manifest_text.hpp"
#include "gitbridge/push/landed_heads.hpp"
#include "gitbridge/trees.hpp"
#include "objects/blob_uploader.hpp"
#include "store/apply.hpp"
#include "store/git.hpp"

namespace zerva::gitbridge {

inline constexpr size_t kMaxPushCommits = 5000;
// A pushed file and a push's new files are held to what a changeset may hold.
inline constexpr uint64_t kMaxPushFileBytes = core::kMaxFileSize;  // 50 MiB
inline constexpr uint64_t kMaxPushNewBytes = store::kMaxNewBytes;  // 200 MiB

struct ChangesetMeta {
    store::Author author;
    core::DateTime at;
    std::string message;
};

// Author, message and time of the changeset a commit becomes; none when the committer's
// time lies outside the years -9999 to 9999. An agent-token caller is named as the
// author, "{commit author} via {token caller}".
namespace push {
std::optional<ChangesetMeta> changeset_meta_from_commit(const GitCommit& commit, const auth::Principal* caller);
} // namespace push
using push::changeset_meta_from_commit;

struct LandPushInput {
    std::string new_id;
    std::string branch;
    std::string head;     // the branch's target in the store; empty when it has none
    std::string expected; // what the update's old id stands for
    const auth::Principal* caller = nullptr;
    // Past it, the landing gives up before it writes anything.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct Landed {
    std::string branch;
    std::string message;
};

// Under the repo's lock, with a reader that sees the quarantined objects; the deadline is
// read on `clock`.
core::Task<core::RepoResult<Landed>> land_push(const GitBridge& bridge, const store::Repo& repo,
                                               BoundedMemo& blob_memo, CatFile& cat_file, LandPushInput input,
                                               const core::Clock& clock);
// The same on the steady clock.
inline core::Task<core::RepoResult<Landed>> land_push(const GitBridge& bridge, const store::Repo& repo,
                                                      BoundedMemo& blob_memo, CatFile& cat_file, LandPushInput input) {
    return land_push(bridge, repo, blob_memo, cat_file, std::move(input), *core::steady_clock());
}

} // namespace zerva::gitbridge
