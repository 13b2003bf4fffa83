/*
 * Loads the tree of the changeset a request names, selects entries by path, and renders a tree's
 * entries as JSON text kept in a cache by tree id. One mutex guards the cache's entries and their
 * byte total, which must change together. Rendered text is immutable and shared, so an answer can
 * go on using it after the cache has dropped it.
 */
#include "hosted/reads.hpp"

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "hosted/path.hpp"
#include "hosted/state.hpp"
#include "store/apply.hpp"
#include "store/resolve.hpp"

namespace zerva::hosted {

// A non-empty `at` wins and `ref` is then ignored. The steps depend on each other: the id finds
// the changeset, whose tree id finds the tree, and the first failure is returned as it is.
core::Task<core::RepoResult<ChosenChangeset>> resolve_changeset_param(RequestContext& ctx, const store::Repo& repo) {
    const store::Store& store = *ctx.state().store;
    std::string ref = query_value(ctx.raw_query, "ref");
    std::string at = query_value(ctx.raw_query, "at");

    // With `at` the changeset row is read once: resolving it already proves it belongs to
    // the repo, and the same read gives the tree id.
    std::string id;
    if (!at.empty()) {
        id = std::move(at);
    } else {
        CO_TRY(auto target, co_await store::resolve_ref_or_id(store, repo, ref, ""));
        id = std::move(target);
    }
    CO_TRY(auto changeset, co_await store::read_changeset(store, repo, id));
    CO_TRY(auto tree, co_await store::load_tree(store, repo.workspace, changeset.tree));
    co_return ChosenChangeset{std::move(id), std::move(changeset.tree), std::move(tree)};
}

// The result refers into `tree`, which must outlive it and stay unmodified.
std::vector<std::reference_wrapper<const store::TreeEntry>> filter_tree_by_path(const store::Tree& tree,
                                                                               std::string_view path) {
    std::vector<std::reference_wrapper<const store::TreeEntry>> out;
    if (path.empty()) {
        out.reserve(tree.size());
        for (const auto& e : tree) out.emplace_back(e);
        return out;
    }
    // A plain scan: the selection must not depend on the stored manifest being sorted,
    // and a tree is at most a few thousand entries.
    for (const auto& e : tree) {
        std::string_view p = e.path;
        // "src" selects "src" and "src/a.c" but not "src2/a.c". The size test comes first so that
        // p[path.size()] is read only when that character exists.
        if (p.starts_with(path) && (p.size() == path.size() || p[path.size()] == '/')) out.emplace_back(e);
    }
    return out;
}

// Each record stops inside the opened "url" string, so the text is not complete JSON by itself:
// the url and the closing of the object belong at each record's `end`. The comma between records
// comes after the previous `end`.
TreeRecords render_tree_records(const store::Tree& tree) {
    static constexpr std::string_view kPath = R"({"path":")", kBlob = R"(","blob":")", kSize = R"(","size":)",
                                      kExecutableFalse = R"(,"executable":false,"url":")",
                                      kExecutableTrue = R"(,"executable":true,"url":")";
    TreeRecords out;
    // An estimate: 20 characters hold any 64-bit decimal with its sign, but escaping can lengthen
    // a path or blob, and the string then grows as usual.
    std::size_t room = 0;
    for (const auto& e : tree)
        room += 1 + kPath.size() + e.path.size() + kBlob.size() + e.blob.size() + kSize.size() + 20 +
                kExecutableFalse.size();
    out.text.reserve(room);
    out.records.reserve(tree.size());
    std::string& text = out.text;
    for (const auto& e : tree) {
        if (!out.records.empty()) text += ',';
        text += kPath;
        core::append_json_escaped(text, e.path, false);
        text += kBlob;
        TreeRecords::Record r;
        const std::size_t blob_at = text.size();
        if (core::is_sha256_hex(e.blob)) {
            text += e.blob;
            // Set only for a well-formed hash, which needs no escaping and so stands in the text
            // exactly as in the entry.
            r.blob = blob_at;
        } else {
            core::append_json_escaped(text, e.blob, false);
        }
        out.escaped_blob_bytes += text.size() - blob_at;
        text += kSize;
        core::append_decimal(text, e.size);
        text += e.executable ? kExecutableTrue : kExecutableFalse;
        r.end = text.size();
        out.records.push_back(r);
    }
    return out;
}

// A hit is found by `tree_id` alone and `tree` is not compared, so the caller must pass the tree
// that belongs to the id.
std::shared_ptr<const TreeRecords> TreeRecordsCache::get(std::string_view tree_id, const store::Tree& tree) {
    {
        std::lock_guard lock(mutex_);
        if (const Shared* hit = trees_.use(tree_id)) return *hit;
    }
    // Rendered outside the lock: two answers that miss at once both render, and the
    // second keeps its own.
    auto made = std::make_shared<const TreeRecords>(render_tree_records(tree));
    const std::size_t bytes = made->bytes();
    // Text above the whole budget is handed out without being stored; the eviction loop below
    // keeps at least one entry and could not bring the total back under the limit.
    if (bytes > kBytes) return made;
    // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
    // released before large texts are freed.
    std::vector<Shared> dropped; // released after the lock
    std::lock_guard lock(mutex_);
    auto [entry, added] = trees_.touch(std::string(tree_id));
    if (!added) {
        // Another caller stored this id meanwhile; its bytes leave the total before the
        // replacement's are added, or they would count twice.
        bytes_ -= entry->bytes();
        dropped.push_back(std::move(entry));
    }
    entry = made;
    bytes_ += bytes;
    while (trees_.size() > 1 && (trees_.size() > kCapacity || bytes_ > kBytes)) {
        Shared oldest = *trees_.pop_oldest();
        bytes_ -= oldest->bytes();
        dropped.push_back(std::move(oldest));
    }
    return made;
}

std::size_t TreeRecordsCache::size() const {
    std::lock_guard lock(mutex_);
    return trees_.size();
}

std::size_t TreeRecordsCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

TreeRecordsCache& tree_records_cache() {
    // Built on first use, once even when threads race, and then shared by the whole process.
    static TreeRecordsCache cache;
    return cache;
}

} // namespace zerva::hosted
