#pragma once
// The pushed commits converted oldest first into changesets whose ids are predicted.
// Each commit goes through three stages: prepared (read, ruled on, its tree converted:
// everything that needs no changeset id), its manifest spliced from its base's on the
// blocking pool while the next commits are prepared, and finished in commit order (its
// manifest put, its id made from its parents' ids and its tree id).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "core/timetext.hpp"
#include "gitbridge/manifest_text.hpp"
#include "gitbridge/push/base.hpp"
#include "gitbridge/push/context.hpp"
#include "gitbridge/push/files.hpp"
#include "gitbridge/push/tree_convert.hpp"
#include "gitbridge/push/walk.hpp"
#include "store/apply.hpp"
#include "store/git.hpp"

namespace zerva::gitbridge::push {

// Each changeset comes with its file changes and the id of its manifest, which the
// conversion has put with the push's blobs; its `tree` holds only the entries the changes
// set, so a push of many commits holds one whole tree at a time, not one per commit. The
// one exception is a commit whose first parent's stored tree could not be read: it comes
// with its whole tree and neither changes nor manifest, and the store compares and
// checks it.
struct ConvertedPush {
    std::vector<store::NewChangeset> changesets;
    std::vector<store::GitCommitRow> rows; // the predicted changeset ids, same order
    // The last changeset's whole tree and its id, for the store's tree cache.
    store::SharedTree head_tree;
    std::string head_tree_id;
    std::shared_ptr<const ManifestText> head_text; // when the conversion made it
    std::string head_commit;                       // the git commit of the last changeset
    // The first tree that breaks the store's tree rules: the write is refused with it.
    std::optional<core::RepoError> broken;
};

class CommitPipeline {
public:
    // `commits.order` is taken; the parsed commits and their bytes are read and given up.
    CommitPipeline(const PushContext& ctx, PushedCommits& commits, PushFiles& files);

    core::Task<core::RepoResult<ConvertedPush>> run();

private:
    // The manifest a prepared commit's changeset gets.
    struct NoManifest {}; // its whole tree goes to the store, which makes it
    struct ManifestMade {
        std::shared_ptr<const ManifestText> text;
    };
    struct ManifestToSplice {
        std::variant<std::shared_ptr<const ManifestText>, TextComing> from; // the base's manifest
        size_t tree_size = 0;
        EditPositions at;
    };
    using PreparedManifest = std::variant<NoManifest, ManifestMade, ManifestToSplice>;

    // A commit converted, its changeset still to finish.
    struct Prepared {
        size_t n = 0;           // its place in the order
        store::NewChangeset cs; // without its parents and its manifest yet
        std::optional<core::RepoError> broken;
        PreparedManifest manifest;
    };

    // A splice job's view of where a commit's base manifest comes from: made before the
    // job, or made by the job for the commit at `in_group`, earlier in the same group.
    struct SpliceSource {
        std::shared_ptr<const ManifestText> made;
        std::optional<size_t> in_group;
    };

    // A commit's manifest, and the text its children splice from.
    struct ManifestChoice {
        PreparedManifest manifest;
        BaseText own_text;
    };

    core::Task<core::RepoResult<Prepared>> prepare(size_t n);
    // `edited` is taken when the manifest is spliced.
    static ManifestChoice choose_manifest(size_t n, const Base* base, size_t base_size,
                                          std::optional<EditPositions>& edited, const store::Tree& tree);
    core::Task<void> seed_known_parents(const GitCommit& commit);
    std::vector<SpliceSource> splice_sources(std::span<const Prepared> group) const;
    static core::Task<std::vector<std::shared_ptr<const ManifestText>>> splice(std::span<const Prepared> group,
                                                                               std::vector<SpliceSource> sources);
    core::Task<core::RepoResult<void>> finish(Prepared& p, std::shared_ptr<const ManifestText> spliced);

    const PushContext& ctx_;
    PushedCommits& pushed_;
    PushFiles& files_;
    const std::vector<std::string> order_;
    const core::DateTime now_;
    std::unordered_map<std::string, std::string> changeset_of_; // known and finished
    std::unordered_set<std::string> produced_;                   // changeset ids finished
    std::unordered_set<std::string> seeded_;                     // known parents tried as bases
    // How many commits still to finish have each commit as their first parent: a base is
    // kept until its last child is finished.
    std::unordered_map<std::string, size_t> children_;
    std::unordered_map<std::string, Base> bases_;
    ConvertedPush out_;
};

} // namespace zerva::gitbridge::push
