#pragma once
// Changesets as git commits in a repo's mirror: files streamed from the object store
// into loose blobs (checked against their SHA-256 and size on the way), trees and the
// commit encoded here, or, for a changeset that came from a push, the pusher's own commit
// bytes written again after checking that they still describe the changeset. A commit id
// recorded earlier must come out again exactly, since clones already have it.
//
// The steps live in gitbridge/export/:
// - the changes a changeset makes to its first parent, from its recorded rows or the two
//   manifests (changes.hpp);
// - the folders on the changed paths, planned and read from the parent's git tree
//   (folders.hpp), then made anew (gitbridge/tree_edit.hpp, rebuild_folders);
// - the git blob of each new file, known, seeded from the parent or written from the
//   object store, small ones held to be written together (blobs.hpp);
// - the edit from the parent that joins those steps, and the whole tree built from the
//   manifest when the edit cannot stand on the parent (tree.hpp);
// - the presence test and the object writes, the objects of a run held and written
//   together (objects.hpp, declared here; gitbridge/pack_write.hpp).
// export_changeset (export.cpp) chooses the commit body, checks it and writes it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/tree_edit.hpp"
#include "store/git.hpp"
#include "store/history.hpp"
#include "store/records.hpp"

namespace zerva::gitbridge {

// What a run read or made that the changesets after it are edited from.
struct ExportCaches {
    // The root trees of git commits this run exported or read.
    std::unordered_map<std::string, std::string> commit_trees;
    // Folders this run read or wrote; emptied when they hold more than kFolderBytes.
    ReadTrees folders;
    uint64_t folder_bytes = 0;
    static constexpr uint64_t kFolderBytes = uint64_t{32} << 20;
    // The file changes of changesets about to be exported, read by refsync a run at a
    // time, each taken by its export; an absent changeset is compared manifest to
    // manifest.
    std::unordered_map<std::string, std::vector<store::RecordedChange>> recorded;

    // Keeps the folders of one changeset for those after it.
    void keep_folders(ReadTrees& made);
};

// How many changesets went each way.
struct ExportCounts {
    size_t from_parent = 0;
    size_t whole = 0;
    size_t from_rows = 0; // of those from the parent, without the manifests
};

// Objects held whole that a run writes together: at its end, once they pass kBytes, or
// before git is asked anything, since git sees only what is written. Blobs are held once
// the mirror is known to lack them; trees and commits are asked about when written.
struct HeldObjects {
    struct Object {
        std::string_view kind; // "blob", "tree" or "commit"
        std::string id;
        std::string body;
        bool missing = false; // known to be missing from the mirror
    };
    std::vector<Object> objects;
    std::unordered_set<std::string> ids;
    uint64_t bytes = 0;
    size_t writes = 0; // how many times the objects held were written
    static constexpr uint64_t kBytes = uint64_t{16} << 20;

    // Where the objects held stand, for those held after it to be dropped.
    struct Mark {
        size_t writes = 0;
        size_t objects = 0;
    };
    Mark mark() const { return {writes, objects.size()}; }
};

// What one ref sync run lends every export of the run: one mirror, one repo.
struct ExportContext {
    GitBridge bridge;
    store::Repo repo;
    BoundedMemo& blob_memo; // git blob id by blob SHA-256, the repo's own across requests
    std::filesystem::path git_dir;
    std::optional<CatFile> cat_file; // started on first need
    std::vector<store::GitCommitRow> new_git_commits;
    std::unordered_set<std::string> seeded_parents; // first-parent commits already read into blob_memo
    // Off, every changeset is exported whole: the way the other is checked against.
    bool from_parent = true;
    ExportCaches caches{};
    ExportCounts counts{};
    HeldObjects held{};

    // The context's cat-file reader, started when it is not yet; the objects held are
    // written first, for git to see them.
    core::Task<core::RepoResult<CatFile*>> reader();
};

// The changesets a run has read, by id.
using ReadChangesets = std::unordered_map<std::string, store::ChangesetWithGit>;
// Git commit ids by changeset id.
using CommitMemo = std::unordered_map<std::string, std::string>;

// Writes the changeset's blobs, trees and commit into the mirror and gives the commit's
// id. Every parent must have its git commit in `commits`. When the first parent's commit
// can be read, only what the changeset changes is written: its new files and the folders
// on their paths; otherwise the whole tree is built from the manifest. A changeset without a recorded
// git commit gets a row in new_git_commits; nothing else here touches the store.
core::Task<core::RepoResult<std::string>> export_changeset(ExportContext& ctx, const ReadChangesets& read,
                                                           const CommitMemo& commits, std::string id);

// Exports `ids` in order, as export_changeset does, each commit into `commits`: the file
// changes of a stretch of them read in one statement (read_recorded), and their small
// objects written together, in one pack when they are many. Everything made is in the
// mirror when it returns, also when a changeset fails.
core::Task<core::RepoResult<void>> export_changesets(ExportContext& ctx, const ReadChangesets& read,
                                                     CommitMemo& commits, std::span<const std::string> ids);

// Reads the file changes of `ids`, changesets about to be exported, into ctx.caches.recorded
// in one statement, so that each is edited from its first parent's tree without reading
// its manifest or its parent's. Roots, and everything when the context exports whole, are
// left out.
core::Task<core::RepoResult<void>> read_recorded(ExportContext& ctx, const ReadChangesets& read,
                                                 std::span<const std::string> ids);

// Whether the mirror holds the object: a loose file, else what cat-file says. An object
// the context holds to be written counts as held.
core::Task<core::RepoResult<bool>> has_object(ExportContext& ctx, std::string id);
// The same for many ids: the loose files looked at in one go, the rest asked of cat-file
// together.
core::Task<core::RepoResult<std::vector<bool>>> has_objects(ExportContext& ctx, std::span<const std::string> ids);

// Writes one object unless the mirror has it. A body that hashes to another id is stored
// under that id and then refused.
core::Task<core::RepoResult<void>> write_object(ExportContext& ctx, std::string_view kind, std::string id,
                                                std::string_view body);

} // namespace zerva::gitbridge
