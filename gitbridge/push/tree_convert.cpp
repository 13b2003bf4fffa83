/*
 * Turns a commit's git tree into the store's entries and their changes from the first parent, by
 * one of two routes. convert_whole flattens the tree and converts every file; convert_changed
 * walks the tree beside the parent's, converts only what differs and applies that as edits to the
 * parent's stored tree. Both rebuild the git tree from what was kept and refuse the commit unless
 * the root id comes out the same. An empty optional from convert_changed is no failure: it means
 * the commit has to go through convert_whole.
 */
#include "gitbridge/push/tree_convert.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "gitbridge/gitobj.hpp"
#include "gitbridge/push/rules.hpp"
#include "gitbridge/trees.hpp"

namespace zerva::gitbridge::push {

// The new bytes are checked over the full file list before any file is converted, so a push that
// is too big stops early. `edited` stays empty on this route, as no edit positions are known.
core::Task<core::RepoResult<ConvertedTree>> convert_whole(PushFiles& pf, const std::string& c, const GitCommit& commit,
                                                          const store::Tree& parent_tree) {
    auto files = co_await flatten_tree(commit.tree, pf.cat_file, pf.tree_memo);
    if (!files) co_return std::unexpected(tree_read_failure(commit, std::move(files).error()));
    CO_TRYV(co_await check_new_bytes(pf, **files));
    ConvertedTree out;
    std::vector<GitFile> git_files;
    git_files.reserve((*files)->size());
    out.tree.reserve((*files)->size());
    for (const GitTreeEntry& entry : **files) {
        CO_TRY(auto converted, co_await convert_file(pf, entry));
        out.tree.push_back(std::move(converted.first));
        git_files.push_back(std::move(converted.second));
    }
    // Equal root ids show that the kept files reproduce the git tree exactly. An empty folder, for
    // one, leaves no file in the flattened list, so the rebuilt root differs and the commit is
    // refused.
    if (build_tree(git_files).root != commit.tree) co_return std::unexpected(tree_not_kept(c));
    // A tree that breaks the rules is still returned, with the reason in `broken`. This has to
    // stay ahead of the diff and the lookups below, which work on the sorted tree.
    if (auto ok = core::check_tree(out.tree); !ok) out.broken = std::move(ok).error(); // sorts it too
    out.changes = core::diff_trees(parent_tree, out.tree);
    for (const core::FileChange& fc : out.changes)
        if (fc.blob)
            if (const core::TreeEntry* e = core::find_entry(out.tree, fc.path)) out.set.push_back(*e);
    co_return out;
}

// Works in phases: walk both trees to collect changed files and removals, check counts and sizes,
// convert the changed files, rebuild the changed folders to prove the root id, and only then edit
// the parent's stored tree. Nothing is taken from `base` until the commit has passed those checks,
// except that the trees read are noted in `mine`.
core::Task<core::RepoResult<std::optional<ConvertedTree>>> convert_changed(PushFiles& pf, const std::string& c,
                                                                           const GitCommit& commit, Base& base,
                                                                           ReadTrees& mine, bool last_child) {
    // The parent's git trees are compared only with the stored files they stand for.
    if (!base.same_files || base.git_tree.empty()) co_return std::nullopt;
    const store::Tree* parent_files = base.tree.files();
    if (parent_files == nullptr)
        co_return std::unexpected(core::RepoError::internal("gitbridge: a pushed commit's parent tree was given up"));
    // Stays a reference into the base's tree: positions are computed from it further down, before
    // that tree may be given up.
    const store::Tree& parent = *parent_files;

    // What the walk found at each entry of a folder of the commit's tree.
    struct Unchanged {};
    // Folders and files are referred to by index because `dirs` and `files` grow during the walk,
    // which would leave pointers into them dangling.
    struct ChangedFolder {
        size_t dir; // in `dirs`
    };
    struct ChangedFile {
        size_t file; // in `files`
    };
    using EntryState = std::variant<Unchanged, ChangedFolder, ChangedFile>;
    // state[i] belongs to entries[i] and starts as Unchanged, the variant's first alternative, so
    // the walk writes only the entries that differ. dirs[0] is the top folder.
    struct Dir {
        TreeEntries entries;
        std::string prefix; // the folder's path with its "/"; empty at the top
        std::vector<EntryState> state;
    };
    // One folder still being walked. The keys of `old_at` are views of names held through `old`,
    // so the two have to live together.
    struct Frame {
        size_t dir;
        TreeEntries old; // the parent's entries of the folder; none for a new folder
        std::unordered_map<std::string_view, size_t> old_at;
        std::vector<bool> matched;
        size_t next = 0;
    };
    auto entries_of = [&](const std::string& id) { return folder_entries(pf.cat_file, pf.read_ahead, id, &base.read, mine); };
    std::vector<Dir> dirs;
    std::vector<Frame> stack;
    std::vector<GitTreeEntry> files; // the changed files, by path, in the order a flattening gives
    std::vector<core::TreeEdit> edits;
    size_t removed = 0;
    // A path without a stored file in the parent makes no edit and isn't counted, which keeps
    // `removed` a count of real files for the limit check.
    auto remove_path = [&](const std::string& path) {
        if (core::find_entry(parent, path) == nullptr) return;
        edits.push_back(core::TreeEdit{core::TreeEntry{path, {}, 0, false}, true, std::nullopt});
        ++removed;
    };
    // Paths are sorted, so a folder's files lie together. With "a.txt", "a/b", "a/c" and "ab",
    // removing "a/" starts at "a/b" and stops at "ab"; without the slash, "a.txt" and "ab" would
    // match too.
    auto remove_folder = [&](const std::string& folder) { // with its "/"
        auto it = std::lower_bound(parent.begin(), parent.end(), folder,
                                   [](const core::TreeEntry& e, const std::string& p) { return e.path < p; });
        for (; it != parent.end() && it->path.starts_with(folder); ++it) {
            edits.push_back(core::TreeEdit{core::TreeEntry{it->path, {}, 0, false}, true, std::nullopt});
            ++removed;
        }
    };
    // False means the folder's entries aren't in git's order, and the caller then gives up on this
    // route. Pushing the frame can move the stack's storage, so references to earlier frames end
    // here.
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
        auto top = co_await entries_of(commit.tree);
        if (!top) co_return std::unexpected(tree_read_failure(commit, std::move(top).error()));
        auto old_top = co_await entries_of(base.git_tree);
        if (!old_top) co_return std::unexpected(tree_read_failure(commit, std::move(old_top).error()));
        dirs.push_back(Dir{*top, {}, std::vector<EntryState>((*top)->size())});
        if (!open(0, *old_top)) co_return std::nullopt;
    }
    // Depth first with its own stack: a changed folder is finished before its parent's next entry,
    // which puts `files` in flattening order.
    while (!stack.empty()) {
        Frame& f = stack.back();
        const size_t d = f.dir;
        const std::vector<GitTreeEntry>& entries = *dirs[d].entries;
        // Once the folder's own entries are done, whatever the parent had here without a match is
        // gone from the commit and is removed, a folder with all its files.
        if (f.next == entries.size()) {
            if (f.old)
                for (size_t i = 0; i < f.old->size(); ++i) {
                    if (f.matched[i]) continue;
                    const GitTreeEntry& gone = (*f.old)[i];
                    if (git_mode(gone.mode) == GitMode::Folder) remove_folder(dirs[d].prefix + gone.name + "/");
                    else remove_path(dirs[d].prefix + gone.name);
                }
            stack.pop_back();
            continue;
        }
        // Advanced before a subfolder is opened, so the walk resumes at the following entry when
        // it comes back to this frame.
        const size_t at = f.next++;
        const GitTreeEntry& e = entries[at];
        const GitTreeEntry* old = nullptr;
        if (f.old)
            if (auto it = f.old_at.find(e.name); it != f.old_at.end()) {
                f.matched[it->second] = true;
                old = &(*f.old)[it->second];
            }
        // Equal ids mean equal content, so a folder is skipped with everything below it, unread.
        // The mode is compared as well, because a changed executable bit leaves a file's id as it
        // was.
        if (old != nullptr && old->mode == e.mode && old->id == e.id) continue;
        const bool folder = git_mode(e.mode) == GitMode::Folder;
        const bool old_folder = old != nullptr && git_mode(old->mode) == GitMode::Folder;
        std::string path = dirs[d].prefix + e.name;
        // A file that became a folder, or the reverse, has matched by name, so the sweep at the
        // end of the folder won't remove it. The old side is removed here: when file "lib" becomes
        // a folder, "lib" goes and the files under "lib/" follow as additions.
        if (old != nullptr && old_folder && !folder) remove_folder(path + "/");
        if (old != nullptr && !old_folder && folder) remove_path(path);
        if (!folder) {
            dirs[d].state[at] = ChangedFile{files.size()};
            files.push_back({e.mode, std::move(path), e.id});
            continue;
        }
        // Stays empty when the folder is new or replaces a file; everything below it then counts
        // as changed.
        TreeEntries old_sub;
        if (old_folder) {
            auto r = co_await entries_of(old->id);
            if (!r) co_return std::unexpected(tree_read_failure(commit, std::move(r).error()));
            old_sub = std::move(*r);
        }
        auto sub = co_await entries_of(e.id);
        if (!sub) co_return std::unexpected(tree_read_failure(commit, std::move(sub).error()));
        // dirs.size() is the index the new folder gets from the push_back below, so this has to
        // come first.
        dirs[d].state[at] = ChangedFolder{dirs.size()};
        const size_t sub_size = (*sub)->size();
        dirs.push_back(Dir{std::move(*sub), path + "/", std::vector<EntryState>(sub_size)});
        if (!open(dirs.size() - 1, std::move(old_sub))) co_return std::nullopt; // `f` is not used past this point
    }

    // Counts only paths the parent lacks; a file changed in place leaves the total alone. A parent
    // of 10 files with 2 removed and 3 added makes 11.
    size_t added = 0;
    for (const GitTreeEntry& f : files)
        if (core::find_entry(parent, f.name) == nullptr) ++added;
    // Judged as the whole conversion judges it: where it refuses or the store does
    // depends on how the files lie in folders.
    if (parent.size() - removed + added > kCommitFileLimit) co_return std::nullopt;
    CO_TRYV(co_await check_new_bytes(pf, files));

    // Runs parallel to `files`. The bits are needed again for the folder rebuild, after the
    // converted entries have been moved into the edits.
    std::vector<bool> executable(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        CO_TRY(auto converted, co_await convert_file(pf, files[i]));
        executable[i] = converted.first.executable;
        const bool bit = converted.first.executable;
        edits.push_back(core::TreeEdit{std::move(converted.first), false, bit});
    }

    // Each changed folder as the kept files make it, the deepest first; unchanged
    // folders are the parent's, which were kept exactly.
    std::vector<FolderEdit> folder_edits(dirs.size());
    // folder_edits[i] matches dirs[i], so the index stored in a ChangedFolder serves as the
    // subfolder's index here too.
    for (size_t i = 0; i < dirs.size(); ++i) {
        const Dir& dir = dirs[i];
        FolderEdit& edit = folder_edits[i];
        edit.entries.reserve(dir.entries->size());
        for (size_t j = 0; j < dir.entries->size(); ++j) {
            const GitTreeEntry& e = (*dir.entries)[j];
            const EntryState& state = dir.state[j];
            // Unchanged entries go in exactly as git had them. A changed file's mode is written
            // anew from its kept executable bit, so a mode that doesn't survive this alters the
            // root id and is caught below.
            if (std::holds_alternative<Unchanged>(state)) edit.entries.push_back(e);
            else if (const auto* file = std::get_if<ChangedFile>(&state))
                edit.entries.push_back({std::string(file_mode_text(executable[file->file])), e.name, e.id});
            else edit.subs.emplace_back(e.name, std::get<ChangedFolder>(state).dir);
        }
    }
    const std::vector<RebuiltFolder> rebuilt = rebuild_folders(std::move(folder_edits));
    // A mismatch refuses the commit outright and doesn't fall back to the whole conversion.
    if (rebuilt[0].id != commit.tree) co_return std::unexpected(tree_not_kept(c));

    // Positions in the parent of entries that are replaced or removed; an added path has none
    // there. With parent a, b, c, changing b and adding d gives dropped {1}, while the set
    // positions in the new tree are {1, 3}.
    std::vector<size_t> dropped;
    dropped.reserve(edits.size());
    for (const core::TreeEdit& e : edits)
        if (const core::TreeEntry* old = core::find_entry(parent, e.entry.path))
            dropped.push_back(static_cast<size_t>(old - parent.data()));
    // The edits come in walk order, with a folder's removals after its changed files, so the
    // positions need sorting. unique drops only neighbouring repeats and depends on that sort.
    std::sort(dropped.begin(), dropped.end());
    dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
    // The last read of `parent`: the last child takes the tree over here, when the base
    // gives it up, and moves its entries instead of copying them.
    std::shared_ptr<store::Tree> taken = last_child ? base.tree.take() : nullptr;
    // Without a taken tree, because other children remain or the base didn't give it up, the edits
    // go to a copy and the parent's tree stays as it is for later use.
    core::EditedTree edited = taken ? core::edit_tree(std::move(*taken), std::move(edits))
                                    : core::edit_tree(parent, std::move(edits));
    ConvertedTree out;
    // Only the edits need checking when the parent's tree passed; otherwise that parent,
    // converted before this commit, refuses the write already, and this tree is checked
    // whole all the same.
    auto ok = base.passes_check ? core::check_edited_tree(edited) : core::check_tree(edited.tree);
    if (!ok) out.broken = std::move(ok).error();
    // The set entries are copied out by position while edited.tree still holds them; the tree and
    // the positions are moved into the result only afterwards.
    out.set.reserve(edited.set.size());
    for (size_t i : edited.set) out.set.push_back(edited.tree[i]);
    out.tree = std::move(edited.tree);
    out.changes = std::move(edited.changes);
    out.edited.emplace(EditPositions{std::move(edited.set), std::move(dropped)});
    co_return std::optional<ConvertedTree>(std::move(out));
}

} // namespace zerva::gitbridge::push
