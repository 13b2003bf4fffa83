#pragma once
// A pushed branch update landed in the store: the commits the store does not know are
// collected from the pushed objects (the store asked a generation of the walk at a time,
// and the first parents read ahead with each stretch of them together), held
// to the repo's file rules, converted oldest first into changesets whose ids are
// predicted, their new blobs uploaded, their git commit ids recorded, and then written
// with the branch move in one store operation. Every rule a commit breaks refuses the
// whole push with a Refusal whose text the pusher sees. The steps live in
// gitbridge/push/: what every step reads (context.hpp), the walk (walk.hpp), the modes and
// kinds of git objects (git_kinds.hpp), the rules (rules.hpp), the pushed files and the
// blobs they become (files.hpp), the bases commits are converted from (base.hpp) and the
// head a landing leaves for the next push (landed_heads.hpp), the tree conversion
// (tree_convert.hpp), the read-ahead (read_ahead.hpp) and the conversion's stages
// (pipeline.hpp).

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
std::optional<ChangesetMeta> changeset_meta_from_commit(const GitCommit& commit, const auth::Principal* caller);

// git blob id -> (sha256, size) of a blob the store holds.
using StoredBlobs = std::unordered_map<std::string, std::pair<std::string, int64_t>>;

// The head of each of the last few landed pushes as the landing converted it: a push
// whose commits start there takes its tree, manifest and blob ids over instead of reading
// and converting the whole tree from git again. A head never changes once it is made (a
// commit's tree and a changeset's are fixed by their ids), and a handful are kept, one
// per repo, the least recently landed dropped first. A landing remembers its head only
// when the store wrote its changesets with the ids it predicted, and a push takes a head
// over only for the changeset the store records for the commit then (see
// gitbridge/push/base.hpp, landed_base).
class LandedHeads {
public:
    struct Head {
        std::string commit;    // git commit id
        std::string changeset; // the changeset it landed as
        std::string git_tree;
        store::SharedTree tree;
        std::shared_ptr<const ManifestText> text; // none when the landing did not make it
        StoredBlobs blobs; // exactly the blobs of `tree`
    };

    std::shared_ptr<const Head> find(int64_t repo, std::string_view commit) const;
    // Replaces what the repo had.
    void remember(int64_t repo, std::shared_ptr<const Head> head);

private:
    static constexpr size_t kKept = 8;
    mutable std::mutex mu_; // held for one lookup or change, never across a wait
    core::LruMap<int64_t, std::shared_ptr<const Head>> heads_; // by repo, the latest landed newest
};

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
