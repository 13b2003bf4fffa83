#pragma once
// What the read routes share: choosing the changeset a read is about (from `ref` and
// `at` in the query) and selecting the entries of its tree under a path.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/lru_map.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "hosted/context.hpp"
#include "store/records.hpp"
#include "store/tree.hpp"

namespace zerva::hosted {

struct ChosenChangeset {
    std::string id;
    std::string tree_id;
    store::SharedTree tree;
};

// The changeset named by the query's `at`, else the target of its `ref` (main when
// empty), with its tree.
core::Task<core::RepoResult<ChosenChangeset>> resolve_changeset_param(RequestContext& ctx, const store::Repo& repo);

// The entries at or under `path` (every entry when it is empty), in tree order, as
// references into the shared tree: nothing is copied.
std::vector<std::reference_wrapper<const store::TreeEntry>> filter_tree_by_path(const store::Tree& tree,
                                                                               std::string_view path);

// What a tree's manifest records hold whatever the answer: each file's record up to the
// opening quote of its url. An answer copies them front to back and adds the urls, rather
// than gathering every record from the parsed tree's scattered texts.
struct TreeRecords {
    struct Record {
        std::size_t end = 0;  // where the record's fixed part ends in `text`
        std::size_t blob = 0; // where its blob id stands in `text`; 0 when the id needs escapes
    };
    // The fixed parts back to back, each but the first after a comma:
    // {"path":..,"blob":..,"size":..,"executable":..,"url":"
    std::string text;
    std::vector<Record> records;
    std::size_t escaped_blob_bytes = 0; // the blob ids' lengths as JSON string contents
    // The heap it holds.
    std::size_t bytes() const { return text.capacity() + records.capacity() * sizeof(Record); }
};
TreeRecords render_tree_records(const store::Tree& tree);

// The records of the trees whose manifests were asked for last, by tree id (a tree's id
// names its content, so one rendering serves every repo that holds the tree). At most
// kCapacity trees and kBytes of records are kept, the ones used longest ago going first;
// a tree whose records alone pass kBytes is rendered for its answer and not kept.
class TreeRecordsCache {
public:
    static constexpr std::size_t kCapacity = 32;
    static constexpr std::size_t kBytes = std::size_t{8} << 20;

    std::shared_ptr<const TreeRecords> get(std::string_view tree_id, const store::Tree& tree);
    std::size_t size() const;
    std::size_t bytes() const;

private:
    using Shared = std::shared_ptr<const TreeRecords>;
    mutable std::mutex mutex_;
    core::LruMap<std::string, Shared, core::TextHash, std::equal_to<>> trees_;
    std::size_t bytes_ = 0;
};

// The cache the manifest route uses.
TreeRecordsCache& tree_records_cache();

} // namespace zerva::hosted
