#include "gitbridge/push.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/check.hpp"
#include "core/event.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "gitbridge/manifest_text.hpp"
#include "gitbridge/refusal.hpp"
#include "gitbridge/tree_edit.hpp"
#include "store/history.hpp"
#include "store/merge.hpp"
#include "store/queries.hpp"

namespace zerva::gitbridge {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

namespace {


constexpr int64_t kMinCommitTime = -377705116800; // -9999-01-01T00:00:00Z
constexpr int64_t kMaxCommitTime = 253402300799;  // 9999-12-31T23:59:59Z
constexpr size_t kMaxAuthorNameBytes = store::kMaxAuthorBytes;

core::RepoError refusal(std::string text) { return Refusal{std::move(text)}.to_repo_error(); }
std::unexpected<core::RepoError> refuse_push(std::string text) { return std::unexpected(refusal(std::move(text))); }

// The longest prefix of valid UTF-8 text of at most `max` bytes that ends between characters.
std::string_view cut_at_boundary(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view trim_trailing_white_space(std::string_view text) {
    size_t end = 0;
    for (size_t pos = 0; pos < text.size();) {
        const core::Utf8Char c = core::decode_utf8(text, pos);
        const size_t len = c.len == 0 ? 1 : c.len;
        if (c.len == 0 || !core::is_white_space(c.value)) end = pos + len;
        pos += len;
    }
    return text.substr(0, end);
}

core::RepoError past_deadline() { return core::RepoError::internal("gitbridge: the landing ran past its deadline"); }

std::string mb(uint64_t bytes) { return std::to_string(bytes / 1048576); }

// A commit the push's later commits are converted from: its stored tree and git's tree
// id. `exact` when the two hold the same files (always for a commit of this push), so a
// child needs to look only at what its tree changes; otherwise a child is converted
// whole and compared with `tree`.
struct Base {
    store::SharedTree tree;
    std::string git_tree;
    bool exact = false;
    // A tree this push made (never const, never shared with the store's cache): its last
    // child may take its entries over instead of copying them.
    bool ours = false;
    ReadTrees read; // git trees read while converting the commit, which a child compares with
    // Its manifest, which a child's is spliced from; none until one is needed.
    std::optional<ManifestText> text;
    // Its manifest is being spliced and is set before any child's is.
    bool text_coming = false;

    bool text_or_coming() const { return text.has_value() || text_coming; }
};

core::Task<core::RepoResult<void>> read_folders_ahead(PushImport& im, std::vector<std::pair<std::string, std::string>> pairs,
                                                      bool with_files);

// A known parent that an earlier landing left as its head: its blobs go into `blobs` as
// seeding would put them, and it is the base as seeding would give it, with its manifest.
std::optional<Base> landed_base(PushImport& im, const std::string& parent) {
    if (im.landed == nullptr) return std::nullopt;
    auto head = im.landed->find(im.repo.id, parent);
    if (!head || head->changeset != im.known.at(parent)) return std::nullopt;
    if (im.blobs.empty()) im.blobs = head->blobs; // a copy keeps the hashes and buckets
    else
        for (const auto& [git, stored] : head->blobs) im.blobs.insert_or_assign(git, stored);
    return Base{head->tree, head->git_tree, true, false, {}, head->text, false};
}

// Fills `blobs` from a known parent's stored tree, so its unchanged files are not read
// from git again, and gives the parent as a base. Only ever saves work: a failure leaves
// the map as it is and gives no base.
core::Task<std::optional<Base>> seed_blobs(PushImport& im, const std::string& parent) {
    auto it = im.known.find(parent);
    if (it == im.known.end()) co_return std::nullopt;
    auto stored = co_await store::read_changeset_and_tree(im.store, im.repo, it->second);
    if (!stored) co_return std::nullopt;
    Base base{*stored, {}, false, false, {}, std::nullopt, false};
    auto object = co_await im.cat_file.read_object(parent, kCommitSizeLimit);
    if (!object || object->kind != "commit") co_return base;
    auto commit = parse_commit(object->body);
    if (!commit) co_return base;
    // Its folders read together, a level at a time, instead of one after another.
    std::vector<std::pair<std::string, std::string>> whole;
    whole.emplace_back(commit->tree, std::string());
    if (!co_await read_folders_ahead(im, std::move(whole), false)) co_return base;
    auto files = co_await flatten_tree(commit->tree, im.cat_file, im.tree_memo, &im.read_ahead);
    if (!files) co_return base;
    std::unordered_map<std::string_view, const core::TreeEntry*> by_path;
    by_path.reserve((*stored)->size());
    for (const core::TreeEntry& e : **stored) by_path.emplace(e.path, &e);
    bool exact = (*files)->size() == (*stored)->size();
    for (const GitTreeEntry& f : **files) {
        auto found = by_path.find(f.name);
        if (found == by_path.end()) {
            exact = false;
            continue;
        }
        im.blobs[f.id] = {found->second->blob, found->second->size};
        if (f.mode != (found->second->executable ? "100755" : "100644")) exact = false;
    }
    base.git_tree = std::move(commit->tree);
    base.exact = exact;
    co_return base;
}

// The rules a flattened entry is held to before its content is looked at: whether it is
// executable, or why the push is refused.
core::RepoResult<bool> file_rules(const GitTreeEntry& entry) {
    // Made only for a message: most files never need it.
    auto shown_text = [&] { return core::lossy_utf8(entry.name); };
    bool executable = false;
    if (entry.mode == "100755") executable = true;
    else if (entry.mode == "120000")
        return refuse_push(shown_text() + " is a symbolic link; a Zerva repo holds only files and folders");
    else if (entry.mode == "160000")
        return refuse_push(shown_text() + " is a submodule; a Zerva repo holds only files and folders");
    else if (entry.mode != "100644")
        return refuse_push(shown_text() + " has file mode " + entry.mode + ", which a Zerva repo can't keep");
    if (!core::is_valid_utf8(entry.name)) {
        std::string quoted;
        core::append_quoted(quoted, entry.name);
        return refuse_push(quoted + ": a path in a Zerva repo is UTF-8");
    }
    if (auto ok = core::check_path(entry.name); !ok) return std::unexpected(std::move(ok).error());
    return executable;
}

core::RepoError too_many_new_bytes() { return refusal("a push adds at most " + mb(kMaxPushNewBytes) + " MB of new files"); }

// Before a commit's files are read one by one: the sizes git gives for the new ones,
// added up in the same order, so that a push over the limit of new bytes is refused before
// any of that commit's files is read, hashed or uploaded. The refusal comes just where the
// reading would give it: when a file before the one that tips the total breaks a rule, is
// missing, is not a blob or is too large, the reading is left to refuse or fail first.
// Not for a store that takes objects in batches: its adds may refuse (a quota), which
// would come first.
core::Task<core::RepoResult<void>> check_new_bytes(PushImport& im, std::span<const GitTreeEntry> files) {
    if (im.uploader.limits()) co_return core::RepoResult<void>{};
    std::vector<std::string> ids;
    std::unordered_map<std::string_view, size_t> at;
    for (const GitTreeEntry& e : files)
        if (!im.blobs.contains(e.id) && at.emplace(e.id, ids.size()).second) ids.push_back(e.id);
    // A single new file is refused for the total before it is hashed or uploaded.
    if (ids.size() < 2) co_return core::RepoResult<void>{};
    auto infos = co_await im.cat_file.read_infos(ids);
    if (!infos) co_return std::unexpected(infos.error().to_repo_error());
    uint64_t most = im.new_bytes;
    for (const auto& info : *infos) most += info ? std::min<uint64_t>(info->size, kMaxPushFileBytes + 1) : 0;
    if (most <= kMaxPushNewBytes) co_return core::RepoResult<void>{};
    uint64_t total = im.new_bytes;
    std::unordered_set<std::string_view> counted;
    for (const GitTreeEntry& e : files) {
        if (!file_rules(e)) break;
        auto it = at.find(e.id);
        if (it == at.end() || !counted.insert(e.id).second) continue;
        const std::optional<ObjectInfo>& info = (*infos)[it->second];
        if (!info || info->kind != "blob" || info->size > kMaxPushFileBytes) break;
        total += info->size;
        if (total > kMaxPushNewBytes) co_return std::unexpected(too_many_new_bytes());
    }
    co_return core::RepoResult<void>{};
}

// One flattened entry as a stored file, its content uploaded when the store lacks it.
core::Task<core::RepoResult<std::pair<core::TreeEntry, GitFile>>> convert_file(PushImport& im,
                                                                                const GitTreeEntry& entry) {
    auto shown_text = [&] { return core::lossy_utf8(entry.name); };
    CO_TRY(const bool executable, file_rules(entry));

    std::pair<std::string, int64_t> stored;
    if (auto it = im.blobs.find(entry.id); it != im.blobs.end()) {
        stored = it->second;
    } else {
        core::Expected<GitObject, ObjectReadError> object;
        if (auto ahead = im.blobs_ahead.find(entry.id); ahead != im.blobs_ahead.end()) {
            object = std::move(ahead->second);
            im.blobs_ahead.erase(ahead);
        } else {
            object = co_await im.cat_file.read_object(entry.id, kMaxPushFileBytes);
        }
        if (!object) {
            if (object.error().kind == ObjectReadError::Kind::TooBig)
                co_return refuse_push(shown_text() + " is " + mb(object.error().size) + " MB; a file is at most " +
                                      mb(kMaxPushFileBytes) + " MB");
            co_return std::unexpected(object.error().to_repo_error());
        }
        if (object->kind != "blob") co_return refuse_push(shown_text() + " is a " + object->kind + ", not a file");
        const uint64_t size = object->body.size();
        im.new_bytes += size;
        if (im.new_bytes > kMaxPushNewBytes) co_return std::unexpected(too_many_new_bytes());
        std::string sha = core::sha256_hex(object->body);
        auto added = co_await im.uploader.add(sha, std::move(object->body), objects::IdOrigin::Computed);
        if (!added) co_return std::unexpected(store::from_object(added.error()));
        stored = {sha, static_cast<int64_t>(size)};
        im.blobs[entry.id] = stored;
        im.new_blobs[sha] = static_cast<int64_t>(size);
        im.blob_memo.insert(std::move(sha), entry.id);
    }
    core::TreeEntry file{entry.name, std::move(stored.first), stored.second, executable};
    GitFile git{entry.name, entry.id, executable};
    co_return std::pair{std::move(file), std::move(git)};
}

} // namespace

std::optional<ChangesetMeta> changeset_meta_from_commit(const GitCommit& commit, const auth::Principal* caller) {
    const std::string commit_name = core::lossy_utf8(commit.author.name);
    std::string id = core::lossy_utf8(commit.author.email);
    std::string name = commit_name;
    if (id.empty()) id = name;
    if (name.empty()) name = id;
    if (id.empty()) id = name = "git";
    if (caller != nullptr && caller->agent_token && !caller->id.empty()) {
        std::string t(cut_at_boundary(caller->name, kMaxAuthorNameBytes));
        if (t.empty()) t = caller->id;
        const std::string d = caller->agent_token->name.empty() ? commit_name : caller->agent_token->name;
        if (!d.empty() && d != t) {
            const std::string suffix = " via " + t;
            const size_t room = suffix.size() >= kMaxAuthorNameBytes ? 0 : kMaxAuthorNameBytes - suffix.size();
            name = std::string(cut_at_boundary(d, room)) + suffix;
        } else {
            name = t;
        }
        id = caller->id;
    }
    std::string message(cut_at_boundary(trim_trailing_white_space(core::lossy_utf8(commit.message)), store::kMaxMessageBytes));
    if (core::trim_white_space(message).empty()) message = "(no message)";
    const int64_t time = commit.committer.time;
    if (time < kMinCommitTime || time > kMaxCommitTime) return std::nullopt;
    return ChangesetMeta{store::Author{std::move(id), std::move(name)}, core::DateTime::from_unix(time, 0),
                         std::move(message)};
}

namespace {

// What one commit makes of its first parent's tree.
struct ConvertedTree {
    std::vector<core::TreeEntry> tree; // whole, sorted by path
    std::vector<core::FileChange> changes;
    std::vector<core::TreeEntry> set; // the entries the changes add or modify, sorted
    std::optional<core::RepoError> broken;
    // From the parent's tree: the positions in `tree` of the entries the edits set, and
    // those of the parent's entries they replace or remove, both ascending.
    std::optional<std::pair<std::vector<size_t>, std::vector<size_t>>> edited;
};

core::RepoError tree_not_kept(const std::string& commit) {
    return refusal("commit " + core::short_id(commit) +
                   " has a tree Zerva can't keep exactly (an empty folder or an unusual file mode)");
}

// A failure to read a commit's trees as the pusher sees it.
core::RepoError tree_read_failure(const GitCommit& commit, core::RepoError e) {
    const auto* read = e.carried<ObjectReadError>();
    if (read != nullptr && read->kind == ObjectReadError::Kind::TooBig)
        return refusal("a folder of tree " + core::short_id(commit.tree) + " is too large");
    return e;
}

core::Task<core::RepoResult<TreeEntries>> tree_entries(PushImport& im, const std::string& id, const ReadTrees* earlier,
                                                       ReadTrees& mine) {
    return folder_entries(im.cat_file, im.read_ahead, id, earlier, mine);
}

// The whole tree of a commit, every file held to the rules, as the store keeps it.
core::Task<core::RepoResult<ConvertedTree>> convert_whole(PushImport& im, const std::string& c, const GitCommit& commit,
                                                          const store::Tree& parent_tree) {
    auto files = co_await flatten_tree(commit.tree, im.cat_file, im.tree_memo);
    if (!files) co_return std::unexpected(tree_read_failure(commit, std::move(files).error()));
    CO_TRYV(co_await check_new_bytes(im, **files));
    ConvertedTree out;
    std::vector<GitFile> git_files;
    git_files.reserve((*files)->size());
    out.tree.reserve((*files)->size());
    for (const GitTreeEntry& entry : **files) {
        CO_TRY(auto converted, co_await convert_file(im, entry));
        out.tree.push_back(std::move(converted.first));
        git_files.push_back(std::move(converted.second));
    }
    if (build_tree(git_files).root != commit.tree) co_return std::unexpected(tree_not_kept(c));
    if (auto ok = core::check_tree(out.tree); !ok) out.broken = std::move(ok).error(); // sorts it too
    out.changes = core::diff_trees(parent_tree, out.tree);
    for (const core::FileChange& fc : out.changes)
        if (fc.blob)
            if (const core::TreeEntry* e = core::find_entry(out.tree, fc.path)) out.set.push_back(*e);
    co_return out;
}

// A commit's tree from its first parent's: folders whose git id is the parent's are taken
// over unread; only the changed files are held to the rules and looked up, only the
// changed folders rebuilt and compared. None for a tree whose folders list a name twice,
// out of git's order or with a "/" in it: such a commit is converted whole, which judges
// it as it always has.
core::Task<core::RepoResult<std::optional<ConvertedTree>>> convert_changed(PushImport& im, const std::string& c,
                                                                           const GitCommit& commit, const Base& base,
                                                                           ReadTrees& mine, store::Tree* take) {
    constexpr long kSame = -1;
    struct Dir {
        TreeEntries entries;
        std::string prefix;        // the folder's path with its "/"; empty at the top
        std::vector<long> status;  // per entry: kSame, a changed folder's index, or -2 - a changed file's index
    };
    struct Frame {
        size_t dir;
        TreeEntries old; // the parent's entries of the folder; none for a new folder
        std::unordered_map<std::string_view, size_t> old_at;
        std::vector<bool> matched;
        size_t next = 0;
    };
    const store::Tree& parent = *base.tree;
    std::vector<Dir> dirs;
    std::vector<Frame> stack;
    std::vector<GitTreeEntry> files; // the changed files, by path, in the order a flattening gives
    std::vector<core::TreeEdit> edits;
    size_t removed = 0;
    auto remove_path = [&](const std::string& path) {
        if (core::find_entry(parent, path) == nullptr) return;
        edits.push_back(core::TreeEdit{core::TreeEntry{path, {}, 0, false}, true, std::nullopt});
        ++removed;
    };
    auto remove_folder = [&](const std::string& folder) { // with its "/"
        auto it = std::lower_bound(parent.begin(), parent.end(), folder,
                                   [](const core::TreeEntry& e, const std::string& p) { return e.path < p; });
        for (; it != parent.end() && it->path.starts_with(folder); ++it) {
            edits.push_back(core::TreeEdit{core::TreeEntry{it->path, {}, 0, false}, true, std::nullopt});
            ++removed;
        }
    };
    auto open = [&](size_t dir, TreeEntries old) -> bool {
        if (!in_git_order(*dirs[dir].entries)) return false;
        Frame f{dir, std::move(old), {}, {}, 0};
        if (f.old) {
            f.matched.assign(f.old->size(), false);
            for (size_t i = 0; i < f.old->size(); ++i) f.old_at.emplace((*f.old)[i].name, i);
        }
        stack.push_back(std::move(f));
        return true;
    };
    {
        auto top = co_await tree_entries(im, commit.tree, &base.read, mine);
        if (!top) co_return std::unexpected(tree_read_failure(commit, std::move(top).error()));
        auto old_top = co_await tree_entries(im, base.git_tree, &base.read, mine);
        if (!old_top) co_return std::unexpected(tree_read_failure(commit, std::move(old_top).error()));
        dirs.push_back(Dir{*top, {}, std::vector<long>((*top)->size(), kSame)});
        if (!open(0, *old_top)) co_return std::nullopt;
    }
    while (!stack.empty()) {
        Frame& f = stack.back();
        const size_t d = f.dir;
        const std::vector<GitTreeEntry>& entries = *dirs[d].entries;
        if (f.next == entries.size()) {
            if (f.old)
                for (size_t i = 0; i < f.old->size(); ++i) {
                    if (f.matched[i]) continue;
                    const GitTreeEntry& gone = (*f.old)[i];
                    if (gone.mode == kTreeMode) remove_folder(dirs[d].prefix + gone.name + "/");
                    else remove_path(dirs[d].prefix + gone.name);
                }
            stack.pop_back();
            continue;
        }
        const size_t at = f.next++;
        const GitTreeEntry& e = entries[at];
        const GitTreeEntry* old = nullptr;
        if (f.old)
            if (auto it = f.old_at.find(e.name); it != f.old_at.end()) {
                f.matched[it->second] = true;
                old = &(*f.old)[it->second];
            }
        if (old != nullptr && old->mode == e.mode && old->id == e.id) continue;
        const bool folder = e.mode == kTreeMode;
        const bool old_folder = old != nullptr && old->mode == kTreeMode;
        std::string path = dirs[d].prefix + e.name;
        if (old != nullptr && old_folder && !folder) remove_folder(path + "/");
        if (old != nullptr && !old_folder && folder) remove_path(path);
        if (!folder) {
            dirs[d].status[at] = -2 - static_cast<long>(files.size());
            files.push_back({e.mode, std::move(path), e.id});
            continue;
        }
        TreeEntries old_sub;
        if (old_folder) {
            auto r = co_await tree_entries(im, old->id, &base.read, mine);
            if (!r) co_return std::unexpected(tree_read_failure(commit, std::move(r).error()));
            old_sub = std::move(*r);
        }
        auto sub = co_await tree_entries(im, e.id, &base.read, mine);
        if (!sub) co_return std::unexpected(tree_read_failure(commit, std::move(sub).error()));
        dirs[d].status[at] = static_cast<long>(dirs.size());
        dirs.push_back(Dir{std::move(*sub), path + "/", {}});
        dirs.back().status.assign(dirs.back().entries->size(), kSame);
        if (!open(dirs.size() - 1, std::move(old_sub))) co_return std::nullopt; // `f` is not used past this point
    }

    size_t added = 0;
    for (const GitTreeEntry& f : files)
        if (core::find_entry(parent, f.name) == nullptr) ++added;
    if (parent.size() - removed + added > kCommitFileLimit) co_return std::unexpected(file_limit_refusal());
    CO_TRYV(co_await check_new_bytes(im, files));

    std::vector<bool> executable(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        CO_TRY(auto converted, co_await convert_file(im, files[i]));
        executable[i] = converted.first.executable;
        const bool bit = converted.first.executable;
        edits.push_back(core::TreeEdit{std::move(converted.first), false, bit});
    }

    // Each changed folder as the kept files make it, the deepest first; unchanged
    // folders are the parent's, which were kept exactly.
    std::vector<std::string> rebuilt(dirs.size());
    for (size_t i = dirs.size(); i-- > 0;) {
        const Dir& dir = dirs[i];
        std::vector<GitTreeEntry> kept;
        kept.reserve(dir.entries->size());
        for (size_t j = 0; j < dir.entries->size(); ++j) {
            const GitTreeEntry& e = (*dir.entries)[j];
            const long st = dir.status[j];
            if (st == kSame) kept.push_back(e);
            else if (st <= -2) kept.push_back({executable[static_cast<size_t>(-2 - st)] ? "100755" : "100644", e.name, e.id});
            else if (!rebuilt[static_cast<size_t>(st)].empty())
                kept.push_back({std::string(kTreeMode), e.name, rebuilt[static_cast<size_t>(st)]});
        }
        if (!kept.empty() || i == 0) rebuilt[i] = encode_folder(kept).id;
    }
    if (rebuilt[0] != commit.tree) co_return std::unexpected(tree_not_kept(c));

    std::vector<size_t> dropped;
    dropped.reserve(edits.size());
    for (const core::TreeEdit& e : edits)
        if (const core::TreeEntry* old = core::find_entry(parent, e.entry.path))
            dropped.push_back(static_cast<size_t>(old - parent.data()));
    std::sort(dropped.begin(), dropped.end());
    dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
    // `take` is the parent's own tree, given up: its entries are moved, not copied.
    core::EditedTree edited = take != nullptr ? core::edit_tree(std::move(*take), std::move(edits))
                                              : core::edit_tree(parent, std::move(edits));
    ConvertedTree out;
    if (auto ok = core::check_edited_tree(edited); !ok) out.broken = std::move(ok).error();
    out.set.reserve(edited.set.size());
    for (size_t i : edited.set) out.set.push_back(edited.tree[i]);
    out.tree = std::move(edited.tree);
    out.changes = std::move(edited.changes);
    out.edited.emplace(std::move(edited.set), std::move(dropped));
    co_return std::optional<ConvertedTree>(std::move(out));
}

// How many commits' trees are read ahead at once, the most bytes of trees and files kept
// so, and the largest file read ahead (a larger one is read when it is converted).
constexpr size_t kReadAheadCommits = 64;
constexpr uint64_t kReadAheadBytes = uint64_t{32} << 20;
constexpr uint64_t kReadAheadFileBytes = uint64_t{1} << 20;

// Reads ahead the git trees the conversion of `window` will compare: for each commit whose
// first parent is pushed too, the folders that differ from the parent's, level by level,
// all commits' folders of a level asked of cat-file together, and with them the changed
// files whose content the store lacks. What cannot be read here (missing, too large, not
// a tree, malformed) is left to the conversion, which reads it itself and judges it as ever.
core::Task<core::RepoResult<void>> read_trees_ahead(PushImport& im, std::span<const std::string> window) {
    im.read_ahead.clear();
    im.blobs_ahead.clear();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& c : window) {
        const GitCommit& commit = im.parsed.at(c);
        if (commit.parents.empty()) continue;
        auto parent = im.parsed.find(commit.parents.front());
        if (parent == im.parsed.end()) continue;
        pairs.emplace_back(commit.tree, parent->second.tree);
    }
    co_return co_await read_folders_ahead(im, std::move(pairs), true);
}

// Each pair is a folder and the parent's folder at its place, or "" for none (then all of
// its subfolders are read). Adds what it reads to im.read_ahead and, `with_files`, the
// files that differ from the parent's folder and are not stored yet to im.blobs_ahead.
core::Task<core::RepoResult<void>> read_folders_ahead(PushImport& im, std::vector<std::pair<std::string, std::string>> pairs,
                                                      bool with_files) {
    uint64_t kept = 0;
    std::unordered_set<std::string> files_asked;
    while (!pairs.empty() && kept < kReadAheadBytes) {
        std::vector<std::string> ids;
        ids.reserve(2 * pairs.size());
        for (const auto& [tree, old] : pairs) {
            ids.push_back(tree);
            ids.push_back(old);
        }
        CO_TRY(const uint64_t read, co_await read_folders_together(im.cat_file, im.read_ahead, ids, kReadAheadBytes - kept));
        kept += read;
        std::vector<std::pair<std::string, std::string>> next;
        std::vector<std::string> files;
        for (const auto& [tree, old] : pairs) {
            auto now = im.read_ahead.find(tree);
            if (now == im.read_ahead.end()) continue;
            std::unordered_map<std::string_view, const GitTreeEntry*> before;
            if (auto was = im.read_ahead.find(old); !old.empty() && was != im.read_ahead.end())
                for (const GitTreeEntry& e : *was->second) before.emplace(e.name, &e);
            for (const GitTreeEntry& e : *now->second) {
                auto b = before.find(e.name);
                const GitTreeEntry* o = b == before.end() ? nullptr : b->second;
                if (o != nullptr && o->mode == e.mode && o->id == e.id) continue;
                if (e.mode == kTreeMode)
                    next.emplace_back(e.id, o != nullptr && o->mode == kTreeMode ? o->id : std::string());
                else if (with_files && (e.mode == "100644" || e.mode == "100755") && !im.blobs.contains(e.id) &&
                         files_asked.insert(e.id).second)
                    files.push_back(e.id);
            }
        }
        if (!files.empty() && kept < kReadAheadBytes) {
            auto bodies = co_await im.cat_file.read_objects(files, kReadAheadFileBytes, kReadAheadBytes - kept);
            if (!bodies) co_return std::unexpected(bodies.error().to_repo_error());
            for (size_t i = 0; i < files.size(); ++i)
                if (auto& object = (*bodies)[i]) {
                    kept += object->body.size();
                    im.blobs_ahead.emplace(std::move(files[i]), std::move(*object));
                }
        }
        pairs = std::move(next);
    }
    co_return core::RepoResult<void>{};
}

} // namespace

core::Task<core::RepoResult<ConvertedPush>> convert_pushed_commits(PushImport& im) {
    const std::vector<std::string> commits = std::exchange(im.commits, {});
    std::unordered_map<std::string, std::string> changeset_of = im.known;
    std::unordered_set<std::string> produced;
    ConvertedPush out;
    const auto now = core::DateTime::now_utc();
    // How many commits still to finish have each commit as their first parent: a base is
    // kept until its last child is finished.
    std::unordered_map<std::string, size_t> children;
    for (const std::string& c : commits) {
        const GitCommit& commit = im.parsed.at(c);
        if (!commit.parents.empty()) ++children[commit.parents.front()];
    }
    // Node-based: a base stays where it is while others come and go, so the splicing of a
    // manifest on the pool may read its parent's text while the next commit converts.
    std::unordered_map<std::string, Base> bases;
    static const store::SharedTree kEmptyTree = std::make_shared<const store::Tree>();

    // A commit converted, its changeset still to finish: its manifest is spliced and hashed
    // on the blocking pool while the next commit converts, and only then is its changeset
    // id known (from its parents' ids and its tree id).
    struct Prepared {
        size_t n = 0;
        store::NewChangeset cs; // without its parents and its manifest yet
        std::optional<core::RepoError> broken;
        bool whole_tree_to_store = false;
        std::optional<ManifestText> text; // made already, or
        const Base* splice_from = nullptr; // spliced from this base's text (made by then)
        const Base* own_base = nullptr;    // the base this commit is to its children
        size_t tree_size = 0;
        std::vector<size_t> set, dropped;
    };

    // Everything of commit n that needs no changeset id: read, ruled on, converted.
    auto prepare = [&](size_t n) -> core::Task<core::RepoResult<Prepared>> {
        const std::string& c = commits[n];
        if (std::chrono::steady_clock::now() > im.deadline) co_return std::unexpected(past_deadline());
        if (n % kReadAheadCommits == 0) {
            const size_t end = std::min(commits.size(), n + kReadAheadCommits);
            CO_TRYV(co_await read_trees_ahead(im, std::span<const std::string>(commits).subspan(n, end - n)));
        }
        const GitCommit& commit = im.parsed.at(c);
        Prepared p;
        p.n = n;
        for (const std::string& parent : commit.parents)
            if (im.known.contains(parent) && im.seeded.insert(parent).second) {
                auto seeded = landed_base(im, parent);
                if (!seeded) seeded = co_await seed_blobs(im, parent);
                if (seeded) bases.emplace(parent, std::move(*seeded));
            }
        Base* base = nullptr;
        if (!commit.parents.empty())
            if (auto it = bases.find(commit.parents.front()); it != bases.end()) base = &it->second;
        ReadTrees read;
        std::optional<ConvertedTree> converted;
        size_t base_size = 0;
        if (base != nullptr && base->exact) {
            if (!base->text && !base->text_coming) base->text = manifest_text(*base->tree);
            base_size = base->tree->size();
            store::Tree* take = nullptr;
            if (base->ours && base->tree.use_count() == 1)
                if (auto it = children.find(commit.parents.front()); it != children.end() && it->second == 1)
                    take = const_cast<store::Tree*>(base->tree.get()); // made non-const below
            CO_TRY(converted, co_await convert_changed(im, c, commit, *base, read, take));
        }
        if (!converted) {
            // No exact base (a root commit, a parent whose stored tree differs from git's
            // or could not be read), or a tree convert_changed declines: converted whole
            // and compared here with the parent's stored tree, or the empty one. Only
            // when that tree could not be read does the store compare, from the whole tree.
            const store::Tree& parent_tree = base != nullptr ? *base->tree : *kEmptyTree;
            CO_TRY(auto whole, co_await convert_whole(im, c, commit, parent_tree));
            converted = std::move(whole);
            if (base == nullptr && !commit.parents.empty()) converted->changes.clear();
        }
        auto meta = changeset_meta_from_commit(commit, im.caller);
        if (!meta) co_return refuse_push("commit " + core::short_id(c) + " has a time Zerva can't keep");
        store::NewChangeset& cs = p.cs;
        cs.author_id = std::move(meta->author.id);
        cs.author_name = std::move(meta->author.name);
        cs.message = std::move(meta->message);
        cs.at = meta->at;
        p.whole_tree_to_store = base == nullptr && !commit.parents.empty();
        p.tree_size = converted->tree.size();
        store::SharedTree tree = std::make_shared<store::Tree>(std::move(converted->tree));
        bool text_coming = false;
        if (p.whole_tree_to_store) {
            cs.tree = *tree;
        } else {
            if (base != nullptr && base->text_or_coming() && converted->edited &&
                splice_fits(p.tree_size, converted->edited->first, converted->edited->second, base_size)) {
                p.splice_from = base;
                p.set = std::move(converted->edited->first);
                p.dropped = std::move(converted->edited->second);
                text_coming = true;
            } else {
                p.text = manifest_text(*tree);
            }
            cs.tree = std::move(converted->set);
            cs.changes = std::move(converted->changes);
            cs.tree_checked = true;
        }
        p.broken = std::move(converted->broken);
        if (n + 1 == commits.size()) out.head_tree = tree;
        if (children.contains(c)) {
            auto made = bases.insert_or_assign(c, Base{std::move(tree), commit.tree, true, true, std::move(read), p.text,
                                                       text_coming});
            p.own_base = &made.first->second;
        }
        co_return p;
    };

    // The manifests of a group of prepared commits, spliced in order on the blocking pool,
    // each from its base's text: made before the job, or by the job for a commit before it
    // in the group. Reads only the group and those texts: a base's text is set after the
    // job, when its commit is finished.
    auto splice = [](std::span<const Prepared> group) -> core::Task<std::vector<std::optional<ManifestText>>> {
        co_return co_await core::run_blocking([group] {
            std::vector<std::optional<ManifestText>> texts(group.size());
            for (size_t i = 0; i < group.size(); ++i) {
                const Prepared& p = group[i];
                if (p.splice_from == nullptr) continue;
                const ManifestText* from = p.splice_from->text ? &*p.splice_from->text : nullptr;
                for (size_t j = i; from == nullptr && j-- > 0;)
                    if (group[j].own_base == p.splice_from && texts[j]) from = &*texts[j];
                if (from != nullptr)
                    texts[i] = spliced_manifest_text(p.tree_size, p.set, p.cs.tree, p.dropped, *from);
            }
            return texts;
        });
    };

    // The changeset of a prepared commit, in commit order: its manifest put, its id made
    // and checked, the commit recorded as a parent for those after it.
    auto finish = [&](Prepared& p, std::optional<ManifestText> spliced) -> core::Task<core::RepoResult<void>> {
        const std::string& c = commits[p.n];
        const GitCommit& commit = im.parsed.at(c);
        store::NewChangeset& cs = p.cs;
        for (const std::string& parent : commit.parents) cs.parents.push_back(changeset_of.at(parent));
        if (p.splice_from != nullptr) {
            if (!spliced) co_return std::unexpected(core::RepoError::internal("gitbridge: a manifest did not fit its parent's"));
            p.text = std::move(spliced);
        }
        std::string tree_id;
        if (p.text) {
            tree_id = p.text->id;
            cs.put_tree = store::NewChangeset::PutTree{p.text->id, static_cast<int64_t>(p.text->json->size())};
            auto added = co_await im.uploader.add(p.text->id, p.text->json, objects::IdOrigin::Computed);
            if (!added) co_return std::unexpected(store::from_object(added.error()));
        }
        if (p.broken && !out.broken) out.broken = std::move(p.broken);
        auto ids = store::changeset_ids(cs, now);
        if (p.whole_tree_to_store) tree_id = ids.tree_id;
        std::string id = std::move(ids.id);
        if (!produced.insert(id).second)
            co_return refuse_push("commit " + core::short_id(c) + " repeats another commit of the push exactly");
        changeset_of[c] = id;
        std::optional<std::string> raw;
        if (auto it = im.raw.find(c); it != im.raw.end()) {
            raw = std::move(it->second);
            im.raw.erase(it);
        }
        out.rows.push_back(store::GitCommitRow{std::move(id), c, std::move(raw)});
        out.changesets.push_back(std::move(cs));
        if (auto it = bases.find(c); it != bases.end() && it->second.text_coming) {
            it->second.text = p.text;
            it->second.text_coming = false;
        }
        if (!commit.parents.empty())
            if (auto it = children.find(commit.parents.front()); it != children.end() && --it->second == 0) {
                children.erase(it);
                bases.erase(commit.parents.front());
            }
        if (p.n + 1 == commits.size()) {
            out.head_tree_id = std::move(tree_id);
            out.head_text = p.text;
            out.head_commit = c;
        }
        co_return core::RepoResult<void>{};
    };

    // A group of commits converts while the manifests of the group before it are spliced
    // beside it; then that group is finished, so every refusal still comes in commit
    // order. A whole group goes to the pool in one job: handing work to another thread
    // and back costs about as much as splicing a manifest. The job is handed over first:
    // the conversion seldom waits, and a job started after it would reach the pool only
    // when it does.
    constexpr size_t kSplicedTogether = 8;
    std::vector<Prepared> splicing;
    size_t n = 0;
    while (true) {
        std::vector<Prepared> group;
        std::optional<core::RepoError> failed;
        auto prepare_group = [&]() -> core::Task<void> {
            while (group.size() < kSplicedTogether && n < commits.size()) {
                auto p = co_await prepare(n);
                if (!p) {
                    failed = std::move(p).error();
                    co_return;
                }
                group.push_back(std::move(*p));
                ++n;
            }
        };
        std::vector<std::optional<ManifestText>> texts;
        if (splicing.empty()) {
            co_await prepare_group();
        } else {
            auto both = co_await (splice(splicing) && prepare_group());
            texts = std::move(both);
        }
        for (size_t i = 0; i < splicing.size(); ++i) {
            CO_TRYV(co_await finish(splicing[i], std::move(texts[i])));
        }
        if (failed) {
            // The commits before the one that failed are finished first: one of them may
            // be refused.
            auto rest = co_await splice(group);
            for (size_t i = 0; i < group.size(); ++i) {
                CO_TRYV(co_await finish(group[i], std::move(rest[i])));
            }
            co_return std::unexpected(std::move(*failed));
        }
        if (group.empty()) break;
        splicing = std::move(group);
    }
    im.read_ahead.clear();
    im.blobs_ahead.clear();
    co_return out;
}

namespace {

// How far a linear history is read ahead of the walk at most, and the most bytes of
// commits so read and kept.
constexpr size_t kCommitsAhead = 64;
constexpr uint64_t kCommitsAheadBytes = uint64_t{8} << 20;

// The new commits of the push, by generations from `new_id`, each read once; the known
// ones met on the way are the boundary. A linear history would cost a cat-file round trip
// and a store query per commit: the first parents of a commit read are read ahead, a
// stretch at a time (growing up to kCommitsAhead), and looked up in the store together,
// so the walk finds most commits and their answers waiting. What is read ahead is only
// ever used as the walk reaches it; a commit read ahead that the store knows is not
// looked at, and one that could not be read ahead is read as the walk always reads.
core::Task<core::RepoResult<void>> collect_commits(PushImport& im, const std::string& new_id,
                                                   std::vector<std::string>& boundary) {
    std::unordered_set<std::string> seen{new_id};
    std::vector<std::string> frontier{new_id};
    std::unordered_map<std::string, std::optional<std::string>> looked_up; // git commit -> stored changeset
    std::unordered_map<std::string, GitObject> ahead;
    size_t stretch = 2;
    auto look_up = [&](std::vector<std::string> ids) -> core::Task<core::RepoResult<void>> {
        if (ids.empty()) co_return core::RepoResult<void>{};
        CO_TRY(auto found, co_await store::find_changesets_by_git_sha(im.store, im.repo, ids));
        for (std::string& id : ids) {
            auto it = found.find(id);
            looked_up[std::move(id)] = it == found.end() ? std::nullopt : std::optional<std::string>(it->second);
        }
        co_return core::RepoResult<void>{};
    };
    while (!frontier.empty()) {
        std::vector<std::string> unasked;
        for (const std::string& id : frontier)
            if (!looked_up.contains(id)) unasked.push_back(id);
        CO_TRYV(co_await look_up(std::move(unasked)));
        std::vector<std::string> next;
        for (const std::string& id : frontier) {
            if (const auto& known = looked_up.at(id)) {
                im.known[id] = *known;
                boundary.push_back(*known);
                continue;
            }
            if (im.parsed.size() >= kMaxPushCommits)
                co_return refuse_push("a push brings at most " + std::to_string(kMaxPushCommits) + " new commits");
            GitObject object;
            if (auto it = ahead.find(id); it != ahead.end()) {
                object = std::move(it->second);
                ahead.erase(it);
            } else {
                auto read = co_await im.cat_file.read_object(id, kCommitSizeLimit);
                if (!read) {
                    switch (read.error().kind) {
                    case ObjectReadError::Kind::Missing:
                        co_return refuse_push("the push needs commit " + core::short_id(id) +
                                              ", which neither it nor the server has");
                    case ObjectReadError::Kind::TooBig:
                        co_return refuse_push("commit " + core::short_id(id) + " is too large");
                    case ObjectReadError::Kind::Failed: co_return std::unexpected(read.error().to_repo_error());
                    }
                }
                object = std::move(*read);
            }
            if (object.kind != "commit")
                co_return refuse_push(core::short_id(id) + " is a " + object.kind + ", not a commit");
            auto commit = parse_commit(object.body);
            if (!commit) co_return refuse_push("commit " + core::short_id(id) + ": " + commit.error());
            for (const std::string& p : commit->parents)
                if (seen.insert(p).second) next.push_back(p);
            // The first parent is read ahead with its own first parents, and all of them
            // looked up at once, unless the walk has them already.
            if (!commit->parents.empty()) {
                const std::string& first = commit->parents.front();
                if (!looked_up.contains(first) && !ahead.contains(first)) {
                    auto read = co_await im.cat_file.read_first_parents(first, stretch, kCommitSizeLimit,
                                                                        kCommitsAheadBytes);
                    // Reading ahead only saves round trips: a reader it leaves usable reads
                    // on as the walk always has.
                    if (!read && im.cat_file.unusable()) co_return std::unexpected(read.error().to_repo_error());
                    std::vector<std::string> ids;
                    if (read)
                        for (auto& [got, body] : *read) {
                            if (looked_up.contains(got)) continue;
                            if (body && body->kind == "commit") ahead.emplace(got, std::move(*body));
                            ids.push_back(std::move(got));
                        }
                    CO_TRYV(co_await look_up(std::move(ids)));
                    stretch = std::min(kCommitsAhead, stretch * 2);
                }
            }
            im.parsed.emplace(id, std::move(*commit));
            im.raw.emplace(id, std::move(object.body));
        }
        frontier = std::move(next);
    }
    // Parents before children: a depth-first post-order from the pushed commit, with its
    // own stack so that a long history costs no call depth.
    if (im.parsed.empty()) co_return core::RepoResult<void>{};
    std::unordered_set<std::string> listed;
    std::vector<std::pair<const std::string*, size_t>> stack{{&new_id, 0}};
    while (!stack.empty()) {
        auto& [id, next] = stack.back();
        const GitCommit& commit = im.parsed.at(*id);
        if (next < commit.parents.size()) {
            const std::string& p = commit.parents[next++];
            if (im.parsed.contains(p) && !listed.contains(p)) {
                listed.insert(p);
                stack.emplace_back(&p, 0);
            }
            continue;
        }
        im.commits.push_back(*id);
        stack.pop_back();
    }
    co_return core::RepoResult<void>{};
}

std::string changesets_word(size_t n) { return n < 2 ? std::string("changeset") : std::to_string(n) + " changesets"; }

} // namespace

std::shared_ptr<const LandedHeads::Head> LandedHeads::find(int64_t repo, std::string_view commit) const {
    std::lock_guard g(mu_);
    const auto* head = heads_.peek(repo);
    return head != nullptr && (*head)->commit == commit ? *head : nullptr;
}

void LandedHeads::remember(int64_t repo, std::shared_ptr<const Head> head) {
    std::shared_ptr<const Head> dropped; // freed past the lock
    std::lock_guard g(mu_);
    auto& kept = heads_.touch(repo).value;
    dropped = std::exchange(kept, std::move(head));
    if (heads_.size() > kKept) dropped = *heads_.pop_oldest();
}

namespace {

// A landed push's head for the next push onto it, with the blobs of its tree alone; not
// when a blob of the tree is missing from `blobs` (a seeding cut short), which seeding
// the head would have given.
void remember_head(LandedHeads& heads, PushImport& im, const ConvertedPush& converted, std::string changeset) {
    if (!converted.head_tree || converted.head_commit.empty()) return;
    const store::Tree& tree = *converted.head_tree;
    std::unordered_set<std::string_view> in_tree;
    in_tree.reserve(tree.size());
    for (const core::TreeEntry& e : tree) in_tree.insert(e.blob);
    // The push's map is done with: the blobs the head lacks are dropped from it and the
    // rest taken over, not copied.
    std::erase_if(im.blobs, [&in_tree](const auto& entry) { return !in_tree.contains(entry.second.first); });
    if (im.blobs.size() != in_tree.size()) return;
    auto head = std::make_shared<LandedHeads::Head>();
    head->blobs = std::move(im.blobs);
    head->commit = converted.head_commit;
    head->changeset = std::move(changeset);
    head->git_tree = im.parsed.at(converted.head_commit).tree;
    head->tree = converted.head_tree;
    head->text = converted.head_text;
    heads.remember(im.repo.id, std::move(head));
}

} // namespace

core::Task<core::RepoResult<Landed>> land_push(const GitBridge& bridge, const store::Repo& repo,
                                               BoundedMemo& blob_memo, CatFile& cat_file, LandPushInput in) {
    const store::Store& st = *bridge.store();
    objects::BlobUploader uploader(st.objects(), repo.workspace, static_cast<int64_t>(kMaxPushFileBytes));
    PushImport im(cat_file, uploader, blob_memo, in.caller, st, repo);
    im.deadline = in.deadline;
    im.landed = &bridge.landed_heads();
    std::vector<std::string> boundary;
    CO_TRYV(co_await collect_commits(im, in.new_id, boundary));

    if (!in.expected.empty()) {
        bool includes = false;
        for (const std::string& b : boundary) {
            if (b == in.expected) {
                includes = true;
                break;
            }
            CO_TRY(bool ancestor, co_await store::is_ancestor(st, repo, in.expected, b));
            if (ancestor) {
                includes = true;
                break;
            }
        }
        if (!includes)
            co_return refuse_push(in.branch +
                                  " has changesets your push does not include. Run git pull --no-rebase, then git "
                                  "push again.");
    }

    if (im.commits.empty()) {
        const std::string target = im.known.at(in.new_id);
        std::string now_at = target;
        if (in.head.empty()) {
            CO_TRYV(co_await store::read_changeset(st, repo, target));
            CO_TRYV(co_await store::move_ref(st, repo, in.branch, "", target));
        } else {
            const store::Author nobody{};
            CO_TRY(auto merged,
                   co_await store::merge_changesets(st, repo, in.branch, in.head, in.head, target, nobody, ""));
            now_at = merged.changeset.id;
        }
        co_return Landed{in.branch, "zerva: " + in.branch + " is at changeset " + core::short_id(now_at)};
    }

    CO_TRY(auto converted, co_await convert_pushed_commits(im));
    std::vector<std::string> predicted;
    predicted.reserve(converted.rows.size());
    for (const auto& row : converted.rows) predicted.push_back(row.changeset);

    // The last of the push's objects are made durable while the checks and the
    // transaction's statements run; the transaction commits only once they are.
    objects::ObjectResult<> flushed;
    core::Event flush_ended(co_await asio::this_coro::executor);
    auto flush = [&]() -> core::Task<void> {
        flushed = co_await uploader.flush();
        flush_ended.signal();
    };
    const store::ObjectsStored stored = [&]() -> core::Task<core::RepoResult<void>> {
        (void)co_await flush_ended.wait();
        if (!flushed) co_return std::unexpected(store::from_object(flushed.error()));
        co_return core::RepoResult<void>{};
    };
    auto write = [&]() -> core::Task<core::RepoResult<std::vector<store::Changeset>>> {
        CO_TRY(auto repeats, co_await store::load_changesets_with_git(st, repo, predicted));
        if (!repeats.empty())
            co_return refuse_push("a pushed commit repeats changeset " + core::short_id(repeats.front().changeset.id) +
                                  " exactly; amend its message and push again");
        if (converted.broken) co_return std::unexpected(std::move(*converted.broken));
        if (std::chrono::steady_clock::now() > in.deadline) co_return std::unexpected(past_deadline());
        // The git links go in with the changesets, in their transaction: a refused write
        // leaves none behind.
        for (size_t i = 0; i < converted.rows.size(); ++i) {
            auto& row = converted.rows[i];
            converted.changesets[i].git = store::NewChangeset::GitLink{row.git_sha, std::move(row.raw)};
        }
        co_return co_await store::apply_changeset(st, repo, in.branch, in.head, std::move(converted.changesets),
                                                  im.new_blobs, stored);
    };
    auto written = co_await (flush() && write());
    if (!written) co_return std::unexpected(std::move(written).error());
    bool as_predicted = written->size() == predicted.size();
    for (size_t i = 0; i < written->size(); ++i) {
        const std::string& got = (*written)[i].id;
        if (i >= predicted.size() || predicted[i] != got) {
            as_predicted = false;
            // Written is written: the pusher is told it landed, and the sync after the
            // push gives the mirror's branch the store's commits.
            bridge.logger().error("a pushed changeset got another id than predicted",
                                  {{"repo", repo.name}, {"want", i < predicted.size() ? predicted[i] : ""}, {"got", got}});
            break;
        }
    }
    if (as_predicted && !written->empty()) remember_head(bridge.landed_heads(), im, converted, written->back().id);
    if (converted.head_tree && !converted.head_tree_id.empty())
        st.remember_tree(std::move(converted.head_tree_id), std::move(converted.head_tree));
    const std::string head = written->empty() ? std::string() : written->back().id;
    bridge.logger().info("git push", {{"repo", repo.name},
                                      {"branch", in.branch},
                                      {"changesets", static_cast<uint64_t>(written->size())},
                                      {"head", head}});
    co_return Landed{in.branch,
                     "zerva: " + in.branch + " is at " + changesets_word(written->size()) + " " + core::short_id(head)};
}

} // namespace zerva::gitbridge
