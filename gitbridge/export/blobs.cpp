#include "gitbridge/export/blobs.hpp"

#include <span>
#include <string_view>

#include "gitbridge/export/changes.hpp"
#include "gitbridge/export/objects.hpp"
#include "gitbridge/gitobj.hpp"
#include "gitbridge/loose.hpp"
#include "gitbridge/trees.hpp"
#include "objects/object_store.hpp"
#include "store/store.hpp"

namespace zerva::gitbridge::exporting {

namespace {

constexpr size_t kBlobChunk = 65536;
// A blob up to this size is read whole and written loose with others (a changeset's
// with its trees and commit) in one job, rather than into a file of its own first, one
// trip to the blocking pool for each step.
constexpr uint64_t kWholeBlob = 64 * 1024;

// Small enough to be read whole, its size as the manifest gives it.
bool read_whole(const store::TreeEntry& entry) {
    return entry.size >= 0 && static_cast<uint64_t>(entry.size) <= kWholeBlob;
}

core::RepoError blob_mismatch(std::string_view blob, std::string_view path) {
    return message_error("gitbridge: blob " + std::string(blob) + " of " + std::string(path) +
                         " does not match its sha256 and size");
}

// Fills blob_memo from the first parent's git commit: its files' git ids by the parent
// manifest's blob ids. Tried once per parent and context; a failure only means the
// files are fetched instead.
core::Task<void> seed_from_parent(ExportContext& ctx, const std::string& parent_commit, const std::string& parent_tree) {
    if (!ctx.seeded_parents.insert(parent_commit).second) co_return;
    auto manifest = co_await load_manifest(ctx, parent_tree);
    if (!manifest) co_return;
    auto reader = co_await ctx.reader();
    if (!reader) co_return;
    TreeMemo memo;
    auto files = co_await load_commit(**reader, parent_commit, memo);
    if (!files) co_return;
    pair_stored_files(**files, **manifest, [&](const std::string& git_id, const store::TreeEntry& file) {
        ctx.blob_memo.insert(file.blob, git_id);
    });
}

// Streams one blob from the object store into a loose object of its own, or, given
// `whole`, reads it whole into it for the caller to write with others, and gives its git
// id; `chunk` is the read buffer, one for many blobs. The object store's reader checks
// the content against its SHA-256 at the end; the size is checked here, chunk by chunk,
// so a longer content is refused before it is written.
core::Task<core::RepoResult<std::string>> write_blob(ExportContext& ctx, const store::TreeEntry& entry,
                                                     std::vector<char>& chunk, std::string* whole = nullptr) {
    const objects::ObjectStore& objects = *ctx.bridge.store()->objects();
    auto opened = co_await objects.get(ctx.repo.workspace, entry.blob);
    if (!opened)
        co_return std::unexpected(message_error("gitbridge: blob " + entry.blob + " of " + entry.path + ": " +
                                                opened.error().text()));
    if (entry.size < 0) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
    const uint64_t size = static_cast<uint64_t>(entry.size);
    std::optional<LooseObjectWriter> loose;
    if (whole) {
        whole->resize(size + 1); // read in place; the byte past the size meets a longer content
    } else {
        auto created = co_await LooseObjectWriter::create(ctx.git_dir);
        if (!created) co_return std::unexpected(io_repo_error(created.error()));
        loose.emplace(std::move(*created));
        const std::string header = object_header("blob", size);
        if (auto ok = co_await loose->write_all(header); !ok) co_return std::unexpected(io_repo_error(ok.error()));
    }
    ObjectHasher hasher("blob", size);

    uint64_t total = 0;
    while (true) {
        const std::span<char> room =
            whole ? std::span<char>(whole->data() + total, size + 1 - total) : std::span<char>(chunk);
        auto got = co_await (*opened)->read(room);
        if (!got) {
            objects::ObjectError e = objects::object_error_from_io(got.error());
            // The reader's own SHA-256 check at the end of the content.
            if (e.is(objects::ObjectError::Kind::Mismatch)) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
            co_return std::unexpected(store::from_object(e));
        }
        if (*got == 0) break;
        total += *got;
        if (total > size) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
        const std::string_view piece(room.data(), *got);
        hasher.update(piece);
        if (loose) {
            if (auto ok = co_await loose->write_all(piece); !ok) co_return std::unexpected(io_repo_error(ok.error()));
        }
    }
    if (total != size) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
    std::string id = hasher.finish();
    if (whole) {
        whole->resize(size);
    } else if (auto ok = co_await LooseObjectWriter::persist(std::move(*loose), ctx.git_dir, id); !ok) {
        co_return std::unexpected(io_repo_error(ok.error()));
    }
    ctx.blob_memo.insert(entry.blob, id);
    co_return id;
}

} // namespace

core::Task<std::optional<std::string>> known_blob(ExportContext& ctx, const std::string& blob, SeedParent parent) {
    if (auto known = ctx.blob_memo.find(blob)) co_return std::string(*known);
    if (parent.commit == nullptr) co_return std::nullopt;
    co_await seed_from_parent(ctx, *parent.commit, *parent.manifest); // once per parent and run
    if (auto known = ctx.blob_memo.find(blob)) co_return std::string(*known);
    co_return std::nullopt;
}

core::Task<core::RepoResult<std::string>> BlobWrites::add(const store::TreeEntry& entry) {
    // The memo may have been emptied by a later write, so a second path of the same
    // content takes its id from here.
    if (auto same = written_.find(entry.blob); same != written_.end()) co_return same->second;
    std::string id;
    if (read_whole(entry)) {
        std::string body;
        CO_TRY(id, co_await write_blob(ctx_, entry, chunk_, &body));
        CO_TRYV(co_await hold_object(ctx_, "blob", id, std::move(body), true));
    } else {
        chunk_.resize(kBlobChunk);
        CO_TRY(id, co_await write_blob(ctx_, entry, chunk_));
    }
    written_.emplace(entry.blob, id);
    co_return id;
}

} // namespace zerva::gitbridge::exporting
