#pragma once
// The git blob of each file an export writes: known from blob_memo (seeded from the
// first parent's git commit when it lacks one), or written from the object store.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "gitbridge/export.hpp"
#include "store/tree.hpp"

namespace zerva::gitbridge::exporting {

// The first parent's git commit and manifest, which fill blob_memo once per run.
struct SeedParent {
    const std::string* commit = nullptr; // none: no parent to seed from
    const std::string* manifest = nullptr;
};

// The git blob blob_memo knows for `blob`, seeding it from `parent` first when it lacks
// one.
core::Task<std::optional<std::string>> known_blob(ExportContext& ctx, const std::string& blob, SeedParent parent);

// Writes the blobs whose git objects the mirror lacks, each content once. Small ones are
// read whole and held to be written with the run's other objects (HeldObjects); a larger
// one is streamed into a loose object of its own. Each id written goes into blob_memo.
class BlobWrites {
public:
    explicit BlobWrites(ExportContext& ctx) : ctx_(ctx) {}
    // The git id of the entry's content, written or held.
    core::Task<core::RepoResult<std::string>> add(const store::TreeEntry& entry);

private:
    ExportContext& ctx_;
    std::vector<char> chunk_; // the read buffer of the streamed ones, made on first need
    std::unordered_map<std::string, std::string> written_; // git blob ids by blob, of what was added
};

} // namespace zerva::gitbridge::exporting
