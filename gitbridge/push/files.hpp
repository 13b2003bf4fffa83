#pragma once
// The files of a push: the stored form of each git blob met so far, what the push
// uploads, and the git trees and files read ahead for the commits converted next.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "core/tree.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/push.hpp"
#include "gitbridge/trees.hpp"
#include "objects/blob_uploader.hpp"
#include "store/apply.hpp"

namespace zerva::gitbridge::push {

struct PushFiles {
    PushFiles(CatFile& reader, objects::BlobUploader& blobs_out, BoundedMemo& memo)
        : cat_file(reader), uploader(blobs_out), blob_memo(memo) {}

    CatFile& cat_file;
    objects::BlobUploader& uploader;
    BoundedMemo& blob_memo;
    StoredBlobs blobs;             // git blob -> (sha256, size) stored
    store::UploadedSizes new_blobs; // uploaded by this push
    uint64_t new_bytes = 0;
    TreeMemo tree_memo;
    // Git trees read ahead, together, for the commits converted next.
    ReadTrees read_ahead;
    // The changed files of those commits whose content the store lacks, read with them.
    std::unordered_map<std::string, GitObject> blobs_ahead;
};

// Before a commit's files are read one by one: the sizes git gives for its new ones,
// added up in the same order, so that a push over the limit of new bytes is refused before
// any of those files is read, hashed or uploaded. A commit with a single new file is left
// to convert_file, which refuses it for the total once it has read it.
core::Task<core::RepoResult<void>> check_new_bytes(PushFiles& files, std::span<const GitTreeEntry> entries);

// One flattened entry as a stored file, its content uploaded when the store lacks it.
core::Task<core::RepoResult<std::pair<core::TreeEntry, GitFile>>> convert_file(PushFiles& files,
                                                                                const GitTreeEntry& entry);

} // namespace zerva::gitbridge::push
