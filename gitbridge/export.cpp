#include "gitbridge/export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/loose.hpp"
#include "gitbridge/trees.hpp"
#include "gitbridge/tree_edit.hpp"
#include "core/check.hpp"
#include "objects/object_store.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

namespace zerva::gitbridge {

namespace {

constexpr size_t kBlobChunk = 65536;
// A blob up to this size is read whole and written loose with others (a changeset's
// with its trees and commit) in one job, rather than into a file of its own first, one
// trip to the blocking pool for each step.
constexpr uint64_t kWholeBlob = 64 * 1024;
// At most this many bytes of them held at a time: past it a whole export writes those
// it holds before it reads more, and an edit streams the rest one by one.
constexpr uint64_t kWholeBlobsHeld = uint64_t{16} << 20;
constexpr std::string_view kGitlinkMode = "160000";
constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr std::string_view kEmptyBlobId = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

// Small enough to be read whole, its size as the manifest gives it.
bool read_whole(const store::TreeEntry& entry) {
    return entry.size >= 0 && static_cast<uint64_t>(entry.size) <= kWholeBlob;
}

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

// Writes one object the mirror lacks, under the id its body hashes to; refused when that
// is not `id`.
core::Task<core::RepoResult<void>> write_loose(ExportContext& ctx, std::string_view kind, std::string id,
                                               std::string_view body) {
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

} // namespace

core::Task<core::RepoResult<CatFile*>> ExportContext::reader() {
    auto started = co_await ensure_cat_file(cat_file, bridge.git(), git_dir.string());
    co_return started;
}

core::Task<core::RepoResult<void>> read_recorded(ExportContext& ctx, const ReadChangesets& read,
                                                 std::span<const std::string> ids) {
    if (!ctx.from_parent) co_return core::RepoResult<void>();
    std::vector<std::string> wanted;
    wanted.reserve(ids.size());
    for (const std::string& id : ids)
        if (auto row = read.find(id); row != read.end() && !row->second.changeset.parents.empty()) wanted.push_back(id);
    CO_TRY(auto rows, co_await store::recorded_changes(*ctx.bridge.store(), ctx.repo, wanted));
    for (std::string& id : wanted) {
        std::vector<store::RecordedChange> changes; // none: the changeset changed nothing
        if (auto found = rows.find(id); found != rows.end()) changes = std::move(found->second);
        ctx.recorded.insert_or_assign(std::move(id), std::move(changes));
    }
    co_return core::RepoResult<void>();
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

core::Task<core::RepoResult<std::vector<bool>>> has_objects(ExportContext& ctx, std::span<const std::string> ids) {
    std::vector<bool> present(ids.size(), false);
    if (ids.empty()) co_return present;
    std::vector<std::string> paths(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        if (is_object_id(ids[i])) paths[i] = loose_object_path(ctx.git_dir, ids[i]).string();
    // Without a pack, an object that is not loose is not in the mirror, and cat-file need
    // not be asked. A pack that a push adds meanwhile can at worst make an object be
    // written once more, loose, which is harmless.
    bool ask_cat_file = false;
    auto job = [&paths, &ask_cat_file, pack_dir = ctx.git_dir / "objects" / "pack"] {
        std::vector<bool> loose(paths.size(), false);
        bool all = true;
        for (size_t i = 0; i < paths.size(); ++i) {
            struct stat st {};
            loose[i] = !paths[i].empty() && ::stat(paths[i].c_str(), &st) == 0;
            all = all && loose[i];
            ask_cat_file = ask_cat_file || paths[i].empty(); // no object id: cat-file refuses it
        }
        if (!all && !ask_cat_file) {
            std::error_code ec;
            for (std::filesystem::directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".pack") {
                    ask_cat_file = true;
                    break;
                }
            if (ec && ec != std::errc::no_such_file_or_directory) ask_cat_file = true; // not known: ask
        }
        return loose;
    };
    const std::vector<bool> loose = co_await core::run_blocking(std::move(job));
    if (!ask_cat_file) {
        for (size_t i = 0; i < ids.size(); ++i) present[i] = loose[i];
        co_return present;
    }
    std::vector<std::string> asked;
    std::vector<size_t> at;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (loose[i]) present[i] = true;
        else if (ids[i] != kEmptyTreeId && ids[i] != kEmptyBlobId) { // as has_object: written once more
            asked.push_back(ids[i]);
            at.push_back(i);
        }
    }
    if (asked.empty()) co_return present;
    CO_TRY(CatFile * reader, co_await ctx.reader());
    auto infos = co_await reader->read_infos(asked);
    if (!infos) co_return std::unexpected(infos.error().to_repo_error());
    for (size_t k = 0; k < at.size(); ++k) present[at[k]] = (*infos)[k].has_value();
    co_return present;
}

core::Task<core::RepoResult<void>> write_object(ExportContext& ctx, std::string_view kind, std::string id,
                                                std::string_view body) {
    CO_TRY(bool present, co_await has_object(ctx, id));
    if (present) co_return core::RepoResult<void>();
    co_return co_await write_loose(ctx, kind, std::move(id), body);
}

namespace {

// The whole tree of a changeset, built from its manifest and written; gives its root.
core::Task<core::RepoResult<std::string>> export_whole(ExportContext& ctx, const ReadChangesets& read,
                                                       const CommitMemo& commits, const store::Changeset& changeset) {
    CO_TRY(store::SharedTree manifest, co_await load_manifest(ctx, changeset.tree));

    std::vector<std::string> unknown;
    for (const store::TreeEntry& entry : *manifest)
        if (!ctx.blob_memo.contains(entry.blob)) unknown.push_back(entry.blob);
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

    // Each file's git blob: the one blob_memo knows, when the parent has the same file or
    // the mirror the blob; the rest is written, each content once.
    std::vector<std::string> git_ids(manifest->size());
    std::vector<std::string> candidates;
    std::vector<size_t> candidate_at;
    for (size_t i = 0; i < manifest->size(); ++i) {
        const store::TreeEntry& entry = (*manifest)[i];
        auto known = ctx.blob_memo.find(entry.blob);
        if (!known && parent) {
            co_await seed_from_parent(ctx, *parent_commit, parent->changeset.tree);
            known = ctx.blob_memo.find(entry.blob);
        }
        if (!known) continue;
        auto same = parent_files.find(entry.path);
        if (same != parent_files.end() && same->second == entry.blob) {
            git_ids[i] = *known;
        } else {
            candidates.push_back(*known); // the memo may change while we wait
            candidate_at.push_back(i);
        }
    }
    CO_TRY(const std::vector<bool> present, co_await has_objects(ctx, candidates));
    for (size_t k = 0; k < candidates.size(); ++k)
        if (present[k]) git_ids[candidate_at[k]] = std::move(candidates[k]);
    std::vector<size_t> to_write;
    {
        std::unordered_set<std::string_view> seen;
        for (size_t i = 0; i < manifest->size(); ++i)
            if (git_ids[i].empty() && seen.insert((*manifest)[i].blob).second) to_write.push_back(i);
    }

    // Small blobs are read whole and written loose many in one job, the bytes held at a
    // time bounded; a larger one is streamed into its own loose object.
    std::vector<char> chunk(kBlobChunk);
    std::unordered_map<std::string_view, std::string> written; // git blob ids by blob
    std::vector<std::pair<std::string, std::string>> held;     // (git id, body), not yet written
    uint64_t held_bytes = 0;
    auto write_held = [&]() -> core::Task<core::Expected<void, core::IoError>> {
        std::vector<WholeObject> objects;
        objects.reserve(held.size());
        for (const auto& [id, body] : held) objects.push_back({"blob", id, body});
        auto ok = co_await write_whole_objects(ctx.git_dir, objects);
        held.clear();
        held_bytes = 0;
        co_return ok;
    };
    for (size_t i : to_write) {
        const store::TreeEntry& entry = (*manifest)[i];
        std::string id;
        if (read_whole(entry)) {
            if (held_bytes + static_cast<uint64_t>(entry.size) > kWholeBlobsHeld) {
                if (auto ok = co_await write_held(); !ok) co_return std::unexpected(io_repo_error(ok.error()));
            }
            std::string body;
            CO_TRY(id, co_await write_blob(ctx, entry, chunk, &body));
            held_bytes += body.size();
            held.emplace_back(id, std::move(body));
        } else {
            CO_TRY(id, co_await write_blob(ctx, entry, chunk));
        }
        written.emplace(entry.blob, std::move(id));
    }
    std::vector<GitFile> files;
    files.reserve(manifest->size());
    for (size_t i = 0; i < manifest->size(); ++i) {
        const store::TreeEntry& entry = (*manifest)[i];
        files.push_back(
            GitFile{entry.path, git_ids[i].empty() ? written.at(entry.blob) : std::move(git_ids[i]), entry.executable});
    }

    // The trees the mirror lacks, asked about together and written with the blobs.
    const BuiltTree built = build_tree(files);
    std::vector<std::string> tree_ids;
    tree_ids.reserve(built.trees.size());
    for (const auto& [tree_id, body] : built.trees) tree_ids.push_back(tree_id);
    CO_TRY(const std::vector<bool> trees_present, co_await has_objects(ctx, tree_ids));
    std::vector<WholeObject> missing;
    std::unordered_set<std::string_view> listed; // two folders of the same files are one tree
    for (const auto& [id, body] : held) missing.push_back({"blob", id, body});
    for (size_t t = 0; t < built.trees.size(); ++t)
        if (!trees_present[t] && listed.insert(built.trees[t].first).second)
            missing.push_back({"tree", built.trees[t].first, built.trees[t].second});
    if (auto ok = co_await write_whole_objects(ctx.git_dir, missing); !ok)
        co_return std::unexpected(io_repo_error(ok.error()));
    co_return built.root;
}

// A folder on a changed path: where it stands, what the first parent's tree holds there,
// and the changes directly in it.
struct EditFolder {
    std::string prefix;        // its path with its "/"; empty at the top
    std::string name;          // its entry's name in the folder above
    std::string old;           // its tree id in the parent; empty when the parent has none there
    TreeEntries entries;       // the parent's entries of it
    std::vector<size_t> files; // the changes of files directly in it
    std::vector<size_t> subs;  // the folders below it on changed paths
    std::string made;          // its new tree id; empty when it ends up empty
};

// A changeset's tree edited from its first parent's: its root, every tree it makes anew,
// each folder's before the folder that holds it, and the small blobs it adds, read but
// not yet written.
struct EditedFromParent {
    std::string root;
    std::vector<EncodedFolder> folders;
    std::vector<std::pair<std::string, std::string>> blobs; // (id, body)
};

// How many bytes of the parent's folders one level asks of cat-file at once at most.
constexpr uint64_t kFolderReadBytes = uint64_t{32} << 20;

bool sorted_unique(const store::Tree& tree) {
    return std::adjacent_find(tree.begin(), tree.end(), [](const store::TreeEntry& a, const store::TreeEntry& b) {
               return !core::entry_path_less(a, b);
           }) == tree.end();
}

// The root tree a git commit names, read once a run.
core::Task<std::optional<std::string>> commit_tree(ExportContext& ctx, const std::string& commit) {
    if (auto it = ctx.commit_trees.find(commit); it != ctx.commit_trees.end()) co_return it->second;
    auto reader = co_await ctx.reader();
    if (!reader) co_return std::nullopt;
    auto object = co_await (*reader)->read_object(commit, kCommitSizeLimit);
    if (!object || object->kind != "commit") co_return std::nullopt;
    auto parsed = parse_commit(object->body);
    if (!parsed) co_return std::nullopt;
    ctx.commit_trees.emplace(commit, parsed->tree);
    co_return std::move(parsed->tree);
}

// The changeset's changes from the rows refsync read for it, each file set with its new
// entry; false, taking nothing, when it read none or a row lacks the bit or the size
// (rows written before they were recorded).
bool take_recorded(ExportContext& ctx, const std::string& id, std::vector<core::FileChange>& changes,
                   std::vector<store::TreeEntry>& set_entries) {
    auto found = ctx.recorded.find(id);
    if (found == ctx.recorded.end()) return false;
    std::vector<store::RecordedChange> rows = std::move(found->second);
    ctx.recorded.erase(found);
    for (const store::RecordedChange& row : rows)
        if (row.change.blob && (!row.executable || !row.size)) return false;
    changes.reserve(rows.size());
    set_entries.resize(rows.size());
    for (size_t c = 0; c < rows.size(); ++c) {
        store::RecordedChange& row = rows[c];
        if (row.change.blob) set_entries[c] = {row.change.path, *row.change.blob, *row.size, *row.executable};
        changes.push_back(std::move(row.change));
    }
    return true;
}

void keep_folders(ExportContext& ctx, ReadTrees& folders) {
    for (auto& [id, entries] : folders) {
        uint64_t bytes = 0;
        for (const GitTreeEntry& e : *entries) bytes += sizeof(GitTreeEntry) + e.name.size() + e.id.size() + e.mode.size();
        if (ctx.folder_bytes + bytes > ExportContext::kFolderBytes) {
            ctx.folders.clear();
            ctx.folder_bytes = 0;
        }
        if (ctx.folders.emplace(id, std::move(entries)).second) ctx.folder_bytes += bytes;
    }
}

// The changeset's tree from its first parent's git tree and what it changes from the
// parent's manifest: only the folders on changed paths are read and made anew, only the
// changed files looked up, fetched and written. None when the first parent's commit is
// not at hand or its tree does not stand as expected (a folder out of git's order, a
// changed file it lacks or holds as a folder): the caller then exports the whole tree,
// which judges the changeset as always.
core::Task<core::RepoResult<std::optional<EditedFromParent>>> edit_from_parent(ExportContext& ctx,
                                                                                const ReadChangesets& read,
                                                                                const CommitMemo& commits,
                                                                                const store::Changeset& changeset) {
    using None = std::optional<EditedFromParent>;
    if (!ctx.from_parent || changeset.parents.empty()) co_return None();
    auto memo = commits.find(changeset.parents.front());
    auto parent_row = read.find(changeset.parents.front());
    if (memo == commits.end() || parent_row == read.end()) co_return None();
    const std::string parent_commit = memo->second;
    const std::string& parent_manifest_id = parent_row->second.changeset.tree;
    // What changed, and the new entry of each file set (size and bit with its blob): from
    // the changeset's rows when they tell all of that, else from the two manifests.
    std::vector<core::FileChange> changes;
    std::vector<store::TreeEntry> set_entries;
    const bool from_rows = take_recorded(ctx, changeset.id, changes, set_entries);
    if (!from_rows) {
        auto loaded = co_await load_manifest(ctx, changeset.tree);
        if (!loaded) co_return None();
        auto parent_loaded = co_await load_manifest(ctx, parent_manifest_id);
        if (!parent_loaded) co_return None();
        const store::SharedTree now = std::move(*loaded), before = std::move(*parent_loaded);
        if (!sorted_unique(*now) || !sorted_unique(*before)) co_return None();
        changes = core::diff_trees(*before, *now);
        set_entries.resize(changes.size());
        for (size_t c = 0; c < changes.size(); ++c) {
            if (!changes[c].blob) continue;
            const store::TreeEntry* entry = core::find_entry(*now, changes[c].path);
            if (entry == nullptr) co_return None();
            set_entries[c] = *entry;
        }
    }
    std::optional<std::string> parent_tree = co_await commit_tree(ctx, parent_commit);
    if (!parent_tree) co_return None();
    if (changes.empty()) {
        if (from_rows) ++ctx.edited_from_rows;
        co_return EditedFromParent{std::move(*parent_tree), {}, {}};
    }

    // The folders on changed paths, level by level.
    std::vector<EditFolder> folders(1);
    folders[0].old = *parent_tree;
    std::vector<std::vector<size_t>> levels{{0}};
    {
        std::unordered_map<std::string, size_t> at_prefix;
        std::vector<size_t> depth{0};
        for (size_t c = 0; c < changes.size(); ++c) {
            const std::string& path = changes[c].path;
            size_t folder = 0;
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                auto [it, added] = at_prefix.try_emplace(path.substr(0, slash + 1), folders.size());
                if (added) {
                    const size_t start = folders[folder].prefix.size();
                    EditFolder sub;
                    sub.prefix = it->first;
                    sub.name = path.substr(start, slash - start);
                    folders[folder].subs.push_back(folders.size());
                    const size_t d = depth[folder] + 1;
                    depth.push_back(d);
                    if (levels.size() <= d) levels.emplace_back();
                    levels[d].push_back(folders.size());
                    folders.push_back(std::move(sub));
                }
                folder = it->second;
            }
            folders[folder].files.push_back(c);
        }
    }

    auto started = co_await ctx.reader();
    if (!started) co_return None();
    CatFile& reader = **started;
    ReadAhead ahead;
    ReadTrees mine;
    std::vector<std::string> old_ids(changes.size()); // the parent's git blob of each changed file
    for (const std::vector<size_t>& level : levels) {
        std::vector<std::string> wanted;
        for (size_t f : level)
            if (!folders[f].old.empty() && !ctx.folders.contains(folders[f].old)) wanted.push_back(folders[f].old);
        if (!wanted.empty() && !co_await read_folders_together(reader, ahead, wanted, kFolderReadBytes)) co_return None();
        for (size_t f : level) {
            EditFolder& folder = folders[f];
            std::unordered_map<std::string_view, const GitTreeEntry*> by_name;
            if (!folder.old.empty()) {
                auto entries = co_await folder_entries(reader, ahead, folder.old, &ctx.folders, mine);
                if (!entries || !in_git_order(**entries)) co_return None();
                folder.entries = std::move(*entries);
                by_name.reserve(folder.entries->size());
                for (const GitTreeEntry& e : *folder.entries) by_name.emplace(e.name, &e);
            }
            auto old_of = [&](std::string_view name) -> const GitTreeEntry* {
                auto it = by_name.find(name);
                return it == by_name.end() ? nullptr : it->second;
            };
            std::unordered_set<std::string_view> removed_files;
            for (size_t c : folder.files) {
                const std::string_view name = std::string_view(changes[c].path).substr(folder.prefix.size());
                const GitTreeEntry* old = old_of(name);
                const bool old_folder = old != nullptr && old->mode == kTreeMode;
                if (changes[c].previous_blob) { // modified or deleted: the parent has the file
                    if (old == nullptr || old_folder) co_return None();
                    old_ids[c] = old->id;
                    if (!changes[c].blob) removed_files.insert(name);
                } else if (old != nullptr) { // added where the parent has a folder, which must go
                    const bool going = old_folder && std::any_of(folder.subs.begin(), folder.subs.end(),
                                                                 [&](size_t s) { return folders[s].name == name; });
                    if (!going) co_return None();
                }
            }
            for (size_t s : folder.subs) {
                const GitTreeEntry* old = old_of(folders[s].name);
                if (old == nullptr) continue;
                if (old->mode == kTreeMode) folders[s].old = old->id;
                else if (!removed_files.contains(folders[s].name)) co_return None(); // a file stays where a folder comes
            }
        }
    }

    // The git blob of each changed file: the parent's when only its bit changed, else the
    // one blob_memo knows if the mirror has it, else written from the object store.
    std::vector<std::string> blob_ids(changes.size());
    std::vector<std::string> unknown, candidates;
    std::vector<size_t> to_write, candidate_at;
    for (size_t c = 0; c < changes.size(); ++c) {
        if (!changes[c].blob) continue;
        const store::TreeEntry* entry = &set_entries[c];
        if (changes[c].previous_blob == entry->blob) {
            blob_ids[c] = old_ids[c];
            continue;
        }
        auto known = ctx.blob_memo.find(entry->blob);
        if (!known) {
            co_await seed_from_parent(ctx, parent_commit, parent_manifest_id); // once per parent and run
            known = ctx.blob_memo.find(entry->blob);
        }
        if (known) {
            candidates.push_back(*known);
            candidate_at.push_back(c);
        } else {
            unknown.push_back(entry->blob);
            to_write.push_back(c);
        }
    }
    CO_TRY(const std::vector<bool> present, co_await has_objects(ctx, candidates));
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (present[k]) blob_ids[candidate_at[k]] = std::move(candidates[k]);
        else to_write.push_back(candidate_at[k]);
    }
    if (!unknown.empty()) {
        auto prepared = co_await ctx.bridge.store()->objects()->prepare_gets(ctx.repo.workspace, unknown);
        if (!prepared) co_return std::unexpected(store::from_object(prepared.error()));
    }
    std::sort(to_write.begin(), to_write.end());
    // Git blob ids by blob, of the contents written here: the memo may have been emptied
    // by a later write, so a second path of the same content takes its id from here.
    std::unordered_map<std::string_view, std::string_view> written;
    std::vector<char> chunk;
    EditedFromParent out;
    uint64_t held = 0; // bytes of the blobs read whole
    for (size_t c : to_write) {
        const store::TreeEntry& entry = set_entries[c];
        if (auto same = written.find(entry.blob); same != written.end()) { // the same content twice here
            blob_ids[c] = std::string(same->second);
            continue;
        }
        if (read_whole(entry) && held + static_cast<uint64_t>(entry.size) <= kWholeBlobsHeld) {
            std::string body;
            CO_TRY(blob_ids[c], co_await write_blob(ctx, entry, chunk, &body));
            held += body.size();
            out.blobs.emplace_back(blob_ids[c], std::move(body));
        } else {
            chunk.resize(kBlobChunk);
            CO_TRY(blob_ids[c], co_await write_blob(ctx, entry, chunk));
        }
        written.emplace(entry.blob, blob_ids[c]);
    }

    // Each folder on a changed path made anew, the deepest first; every other entry keeps
    // the parent's id.
    for (size_t d = levels.size(); d-- > 0;) {
        for (size_t f : levels[d]) {
            EditFolder& folder = folders[f];
            std::unordered_set<std::string_view> touched, set_files;
            for (size_t c : folder.files) {
                const std::string_view name = std::string_view(changes[c].path).substr(folder.prefix.size());
                touched.insert(name);
                if (changes[c].blob) set_files.insert(name);
            }
            for (size_t s : folder.subs) touched.insert(folders[s].name);
            std::vector<GitTreeEntry> kept;
            kept.reserve((folder.entries ? folder.entries->size() : 0) + folder.files.size() + folder.subs.size());
            if (folder.entries)
                for (const GitTreeEntry& e : *folder.entries)
                    if (!touched.contains(e.name)) kept.push_back(e);
            for (size_t c : folder.files)
                if (changes[c].blob)
                    kept.push_back({set_entries[c].executable ? "100755" : "100644",
                                    changes[c].path.substr(folder.prefix.size()), blob_ids[c]});
            for (size_t s : folder.subs) {
                if (folders[s].made.empty()) continue;
                if (set_files.contains(folders[s].name)) co_return None(); // a file and a folder of one name
                kept.push_back({std::string(kTreeMode), folders[s].name, folders[s].made});
            }
            if (kept.empty() && f != 0) continue;
            EncodedFolder encoded = encode_folder(kept);
            folder.made = encoded.id;
            mine.insert_or_assign(encoded.id, std::make_shared<const std::vector<GitTreeEntry>>(std::move(kept)));
            out.folders.push_back(std::move(encoded));
        }
    }
    out.root = folders[0].made;
    keep_folders(ctx, mine);
    if (from_rows) ++ctx.edited_from_rows;
    co_return std::optional<EditedFromParent>(std::move(out));
}

} // namespace

core::Task<core::RepoResult<std::string>> export_changeset(ExportContext& ctx, const ReadChangesets& read,
                                                           const CommitMemo& commits, std::string id) {
    auto found = read.find(id);
    if (found == read.end()) co_return std::unexpected(message_error("gitbridge: changeset " + id + " was not read"));
    const store::ChangesetWithGit& row = found->second;
    const store::Changeset& changeset = row.changeset;

    CO_TRY(std::optional<EditedFromParent> edited, co_await edit_from_parent(ctx, read, commits, changeset));
    std::string root;
    if (edited) {
        root = edited->root;
    } else {
        CO_TRY(root, co_await export_whole(ctx, read, commits, changeset));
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
        if (pushed->tree != root || pushed->parents != parent_commits)
            co_return std::unexpected(message_error("gitbridge: changeset " + id + " no longer matches its pushed commit " +
                                                    *row.git_sha));
        body = *row.raw;
    } else {
        encoded = encode_commit(root, parent_commits, changeset.author, changeset.at, changeset.message);
        body = encoded;
    }
    std::string commit = object_id("commit", body);
    if (row.git_sha && *row.git_sha != commit)
        co_return std::unexpected(message_error("gitbridge: changeset " + id + " derives to git commit " + commit +
                                                ", but clones have " + *row.git_sha));
    if (edited) {
        // The new trees and the commit asked about together, then written as needed.
        std::vector<std::string> ids;
        ids.reserve(edited->folders.size() + 1);
        for (const EncodedFolder& f : edited->folders) ids.push_back(f.id);
        ids.push_back(commit);
        CO_TRY(const std::vector<bool> present, co_await has_objects(ctx, ids));
        // Their ids were computed from their bodies just now; the missing ones are written
        // together, after the new blobs.
        std::vector<WholeObject> missing;
        for (const auto& [blob_id, blob_body] : edited->blobs) missing.push_back({"blob", blob_id, blob_body});
        for (size_t i = 0; i < edited->folders.size(); ++i)
            if (!present[i]) missing.push_back({"tree", edited->folders[i].id, edited->folders[i].body});
        if (!present.back()) missing.push_back({"commit", commit, body});
        if (auto ok = co_await write_whole_objects(ctx.git_dir, missing); !ok)
            co_return std::unexpected(io_repo_error(ok.error()));
        ++ctx.exported_from_parent;
    } else {
        CO_TRYV(co_await write_object(ctx, "commit", commit, body));
        ++ctx.exported_whole;
    }
    ctx.commit_trees.insert_or_assign(commit, root);
    // Every file of this commit has its git id in blob_memo now: a child needs no seeding.
    ctx.seeded_parents.insert(commit);
    if (!row.git_sha) ctx.new_git_commits.push_back(store::GitCommitRow{id, commit, std::nullopt});
    co_return commit;
}

} // namespace zerva::gitbridge
