#include "gitbridge/export.hpp"

#include <sys/stat.h>

#include <array>
#include <span>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/loose.hpp"
#include "gitbridge/trees.hpp"
#include "objects/object_store.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

namespace zerva::gitbridge {

namespace {

constexpr size_t kBlobChunk = 65536;
constexpr std::string_view kGitlinkMode = "160000";
constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr std::string_view kEmptyBlobId = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

core::RepoError message_error(std::string text) { return core::RepoError::internal(std::move(text)); }

core::RepoError blob_mismatch(std::string_view blob, std::string_view path) {
    return message_error("gitbridge: blob " + std::string(blob) + " of " + std::string(path) +
                         " does not match its sha256 and size");
}

core::Task<core::RepoResult<store::SharedTree>> load_manifest(const ExportContext& ctx, const std::string& tree) {
    auto loaded = co_await store::load_tree(*ctx.bridge.store(), ctx.repo.workspace, tree);
    co_return loaded;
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
    std::unordered_map<std::string_view, std::string_view> git_ids;
    for (const GitTreeEntry& file : **files)
        if (file.mode != kGitlinkMode) git_ids.emplace(file.name, file.id); // a gitlink names a commit, not content
    for (const store::TreeEntry& entry : **manifest)
        if (auto it = git_ids.find(entry.path); it != git_ids.end()) ctx.blob_memo.insert(entry.blob, std::string(it->second));
}

// Streams one blob from the object store into a loose object and gives its git id. The
// object store's reader checks the content against its SHA-256 at the end; the size is
// checked here, chunk by chunk, so a longer content is refused before it is written.
core::Task<core::RepoResult<std::string>> write_blob(ExportContext& ctx, const store::TreeEntry& entry) {
    const objects::ObjectStore& objects = *ctx.bridge.store()->objects();
    auto opened = co_await objects.get(ctx.repo.workspace, entry.blob);
    if (!opened)
        co_return std::unexpected(message_error("gitbridge: blob " + entry.blob + " of " + entry.path + ": " +
                                                opened.error().text()));
    if (entry.size < 0) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
    const uint64_t size = static_cast<uint64_t>(entry.size);
    auto created = co_await LooseObjectWriter::create(ctx.git_dir);
    if (!created) co_return std::unexpected(io_repo_error(created.error()));
    LooseObjectWriter writer = std::move(*created);
    ObjectHasher hasher("blob", size);
    const std::string header = object_header("blob", size);
    if (auto ok = co_await writer.write_all(header); !ok) co_return std::unexpected(io_repo_error(ok.error()));

    std::vector<char> chunk(kBlobChunk);
    uint64_t total = 0;
    while (true) {
        auto got = co_await (*opened)->read(std::span<char>(chunk));
        if (!got) {
            objects::ObjectError e = objects::object_error_from_io(got.error());
            // The reader's own SHA-256 check at the end of the content.
            if (e.is(objects::ObjectError::Kind::Mismatch)) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
            co_return std::unexpected(store::from_object(e));
        }
        if (*got == 0) break;
        total += *got;
        if (total > size) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
        const std::string_view piece(chunk.data(), *got);
        hasher.update(piece);
        if (auto ok = co_await writer.write_all(piece); !ok) co_return std::unexpected(io_repo_error(ok.error()));
    }
    if (total != size) co_return std::unexpected(blob_mismatch(entry.blob, entry.path));
    std::string id = hasher.finish();
    if (auto ok = co_await LooseObjectWriter::persist(std::move(writer), ctx.git_dir, id); !ok)
        co_return std::unexpected(io_repo_error(ok.error()));
    ctx.blob_memo.insert(entry.blob, id);
    co_return id;
}

} // namespace

core::Task<core::RepoResult<CatFile*>> ExportContext::reader() {
    auto started = co_await ensure_cat_file(cat_file, bridge.git(), git_dir.string());
    co_return started;
}

core::Task<core::RepoResult<bool>> has_object(ExportContext& ctx, std::string id) {
    if (is_object_id(id)) {
        auto job = [path = loose_object_path(ctx.git_dir, id)] {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        };
        if (co_await core::run_blocking(std::move(job))) co_return true;
        // git answers for these from memory whether they are stored or not, and a mirror
        // whose commit names one it does not store fails fsck and breaks the packs it
        // serves; without a loose file, one more copy is written.
        if (id == kEmptyTreeId || id == kEmptyBlobId) co_return false;
    }
    CO_TRY(CatFile * reader, co_await ctx.reader());
    auto info = co_await reader->request("info", std::move(id));
    if (info) co_return true;
    if (info.error().kind == ObjectReadError::Kind::Missing) co_return false;
    co_return std::unexpected(info.error().to_repo_error());
}

core::Task<core::RepoResult<void>> write_object(ExportContext& ctx, std::string_view kind, std::string id,
                                                std::string_view body) {
    CO_TRY(bool present, co_await has_object(ctx, id));
    if (present) co_return core::RepoResult<void>();
    auto created = co_await LooseObjectWriter::create(ctx.git_dir);
    if (!created) co_return std::unexpected(io_repo_error(created.error()));
    LooseObjectWriter writer = std::move(*created);
    const std::string header = object_header(kind, body.size());
    if (auto ok = co_await writer.write_all(header); !ok) co_return std::unexpected(io_repo_error(ok.error()));
    if (auto ok = co_await writer.write_all(body); !ok) co_return std::unexpected(io_repo_error(ok.error()));
    std::string computed = object_id(kind, body);
    if (auto ok = co_await LooseObjectWriter::persist(std::move(writer), ctx.git_dir, computed); !ok)
        co_return std::unexpected(io_repo_error(ok.error()));
    if (computed != id)
        co_return std::unexpected(
            message_error("gitbridge: " + std::string(kind) + " " + id + " hashed to " + computed));
    co_return core::RepoResult<void>();
}

core::Task<core::RepoResult<std::string>> export_changeset(ExportContext& ctx, const ReadChangesets& read,
                                                           const CommitMemo& commits, std::string id) {
    auto found = read.find(id);
    if (found == read.end()) co_return std::unexpected(message_error("gitbridge: changeset " + id + " was not read"));
    const store::ChangesetWithGit& row = found->second;
    const store::Changeset& changeset = row.changeset;
    CO_TRY(store::SharedTree manifest, co_await load_manifest(ctx, changeset.tree));

    std::vector<std::string> unknown;
    for (const store::TreeEntry& entry : *manifest)
        if (!ctx.blob_memo.find(entry.blob)) unknown.push_back(entry.blob);
    if (!unknown.empty()) {
        auto prepared = co_await ctx.bridge.store()->objects()->prepare_gets(ctx.repo.workspace, unknown);
        if (!prepared) co_return std::unexpected(store::from_object(prepared.error()));
    }

    // The first parent's files, when its commit is known: a file it has with the same
    // content is in the mirror already.
    const std::string* parent_commit = nullptr;
    const store::ChangesetWithGit* parent = nullptr;
    std::unordered_map<std::string_view, std::string_view> parent_files;
    store::SharedTree parent_manifest;
    if (!changeset.parents.empty()) {
        auto memo = commits.find(changeset.parents.front());
        auto parent_row = read.find(changeset.parents.front());
        if (memo != commits.end() && parent_row != read.end()) {
            parent_commit = &memo->second;
            parent = &parent_row->second;
            CO_TRY(parent_manifest, co_await load_manifest(ctx, parent->changeset.tree));
            for (const store::TreeEntry& entry : *parent_manifest) parent_files.emplace(entry.path, entry.blob);
        }
    }

    std::vector<GitFile> files;
    files.reserve(manifest->size());
    for (const store::TreeEntry& entry : *manifest) {
        const std::string* known = ctx.blob_memo.find(entry.blob);
        if (!known && parent) {
            co_await seed_from_parent(ctx, *parent_commit, parent->changeset.tree);
            known = ctx.blob_memo.find(entry.blob);
        }
        std::string git_id;
        if (known) {
            auto same = parent_files.find(entry.path);
            if (same != parent_files.end() && same->second == entry.blob) {
                git_id = *known;
            } else {
                std::string candidate = *known; // the memo may change while we wait
                CO_TRY(bool present, co_await has_object(ctx, candidate));
                if (present) git_id = std::move(candidate);
            }
        }
        if (git_id.empty()) {
            CO_TRY(git_id, co_await write_blob(ctx, entry));
        }
        files.push_back(GitFile{entry.path, std::move(git_id), entry.executable});
    }

    const BuiltTree built = build_tree(files);
    for (const auto& [tree_id, body] : built.trees) {
        CO_TRYV(co_await write_object(ctx, "tree", tree_id, body));
    }

    std::vector<std::string> parent_commits;
    parent_commits.reserve(changeset.parents.size());
    for (const std::string& p : changeset.parents) {
        auto it = commits.find(p);
        if (it == commits.end())
            co_return std::unexpected(message_error("gitbridge: parent " + p + " of " + id + " has no git commit"));
        parent_commits.push_back(it->second);
    }

    std::string encoded;
    std::string_view body;
    if (row.git_sha && row.raw) {
        auto pushed = parse_commit(*row.raw);
        if (!pushed)
            co_return std::unexpected(message_error("gitbridge: changeset " + id + ": pushed commit: " + pushed.error()));
        if (pushed->tree != built.root || pushed->parents != parent_commits)
            co_return std::unexpected(message_error("gitbridge: changeset " + id + " no longer matches its pushed commit " +
                                                    *row.git_sha));
        body = *row.raw;
    } else {
        encoded = encode_commit(built.root, parent_commits, changeset.author, changeset.at, changeset.message);
        body = encoded;
    }
    std::string commit = object_id("commit", body);
    if (row.git_sha && *row.git_sha != commit)
        co_return std::unexpected(message_error("gitbridge: changeset " + id + " derives to git commit " + commit +
                                                ", but clones have " + *row.git_sha));
    CO_TRYV(co_await write_object(ctx, "commit", commit, body));
    if (!row.git_sha) ctx.new_git_commits.push_back(store::GitCommitRow{id, commit, std::nullopt});
    co_return commit;
}

} // namespace zerva::gitbridge
