#pragma once
// The heads the last landed pushes leave for the pushes after them, and the landing that
// leaves one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/lru_map.hpp"
#include "gitbridge/manifest_text.hpp"
#include "store/changeset.hpp"

namespace zerva::gitbridge {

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

namespace push {

struct PushedCommits;
struct PushFiles;
struct ConvertedPush;

// Once the store wrote a push's changesets with the ids the conversion predicted (so
// that the last is `changeset` exactly): the push's head, with the blobs of its tree
// alone, taken from `files.blobs` (which the landing is done with); not when a blob of
// the tree is missing from them (a seeding cut short), which seeding the head would have
// given.
void remember_head(LandedHeads& heads, int64_t repo, const PushedCommits& commits, PushFiles& files,
                   const ConvertedPush& converted, std::string changeset);

} // namespace push
} // namespace zerva::gitbridge
