#include "core/check.hpp"

#include <algorithm>
#include <string>

#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"

namespace zerva::core {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The first `count` characters of a text (whole UTF-8 characters; a byte that is not
// valid UTF-8 counts as one).
std::string_view first_chars(std::string_view s, size_t count) {
    size_t i = 0;
    for (size_t k = 0; k < count && i < s.size(); ++k) {
        auto ch = decode_utf8(s, i);
        i += ch.len ? ch.len : 1;
    }
    return s.substr(0, i);
}

std::string cat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

} // namespace

RepoResult<void> check_path(std::string_view path) {
    if (path.empty()) return refuse(ErrorKind::BadPath, "a path is required");
    if (path.size() > kMaxPathBytes)
        return refuse(ErrorKind::BadPath,
                      cat(first_chars(path, 40), "...: a path is at most " + std::to_string(kMaxPathBytes) + " bytes"));
    if (path.front() == '/') return refuse(ErrorKind::BadPath, cat(path, ": paths are relative to the repo"));
    for (char ch : path) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == '\\' || b == 0x7F)
            return refuse(ErrorKind::BadPath,
                          quote_text(path) + ": a path may not hold control characters or backslashes");
    }
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view seg =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..")
            return refuse(ErrorKind::BadPath, cat(path, ": empty, . and .. segments are not allowed"));
        if (ascii_iequals(seg, ".git")) return refuse(ErrorKind::BadPath, cat(path, ": .git folders are not allowed"));
        if (ascii_iequals(seg, ".zerva")) return refuse(ErrorKind::BadPath, cat(path, ": .zerva/ is never committed"));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

namespace {

RepoResult<void> check_count(size_t count) {
    if (count > kMaxTreeFiles)
        return refuse(ErrorKind::TooLarge, "a tree holds at most " + std::to_string(kMaxTreeFiles) + " files");
    return {};
}

// The rules for one entry of a sorted tree, the one before it having passed them.
RepoResult<void> check_entry(std::span<const TreeEntry> tree, size_t i) {
    const TreeEntry& e = tree[i];
    if (auto r = check_path(e.path); !r) return r;
    if (i > 0 && e.path == tree[i - 1].path) return refuse(ErrorKind::BadPath, e.path + ": twice in one tree");
    if (!is_sha256_hex(e.blob))
        return refuse(ErrorKind::BadRequest, e.path + ": blob " + quote_text(e.blob) + " is not a sha256");
    if (static_cast<uint64_t>(e.size) > static_cast<uint64_t>(kMaxFileSize))
        return refuse(ErrorKind::TooLarge,
                      e.path + ": a file is at most " + std::to_string(kMaxFileSize / 1048576) + " MB");
    return {};
}

// The first folder of `path`, from the top, that the sorted `tree` holds as a file. A
// binary search per folder, so the check allocates nothing however large the tree.
std::optional<std::string_view> file_as_folder(std::span<const TreeEntry> tree, std::string_view path) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string_view folder = path.substr(0, slash);
        if (find_entry(tree, folder)) return folder;
    }
    return std::nullopt;
}

RepoResult<void> refuse_file_as_folder(std::string_view path, std::string_view folder) {
    return refuse(ErrorKind::BadPath, cat(path, ": ") + std::string(folder) + " is a file, not a folder");
}

// Whether `path` sorts before `folder` followed by "/", without building that text.
bool before_folder(std::string_view path, std::string_view folder) {
    const std::string_view head = path.substr(0, folder.size());
    if (head != folder) return path_less(head, folder);
    return path.size() == folder.size() || path_less(path.substr(folder.size(), 1), "/");
}

} // namespace

RepoResult<void> check_tree(std::vector<TreeEntry>& entries) {
    if (auto r = check_count(entries.size()); !r) return r;
    // A sorted list is the common case (stored trees are); a stable sort would leave it as it is.
    if (!std::is_sorted(entries.begin(), entries.end(), entry_path_less))
        std::stable_sort(entries.begin(), entries.end(), entry_path_less);
    return check_sorted_tree(entries);
}

RepoResult<void> check_sorted_tree(std::span<const TreeEntry> entries) {
    if (auto r = check_count(entries.size()); !r) return r;
    if (!std::is_sorted(entries.begin(), entries.end(), entry_path_less))
        return refuse(ErrorKind::BadRequest, "a tree's entries are out of order");
    for (size_t i = 0; i < entries.size(); ++i)
        if (auto r = check_entry(entries, i); !r) return r;
    for (const TreeEntry& e : entries)
        if (auto folder = file_as_folder(entries, e.path)) return refuse_file_as_folder(e.path, *folder);
    return {};
}

RepoResult<void> check_edited_tree(const EditedTree& edited) {
    const std::span<const TreeEntry> tree = edited.tree;
    if (auto r = check_count(tree.size()); !r) return r;
    // The unchanged entries passed once and still do; so the first failing entry in path
    // order, which check_tree would name, is the first failing set entry.
    for (size_t i : edited.set)
        if (auto r = check_entry(tree, i); !r) return r;

    // A folder clash needs a set entry: one under a file, or a file (new) with entries
    // under it. The entries under a file follow it in path order, after those that merely
    // begin like it ("a.txt" before "a/b"), so a binary search finds the first.
    size_t first = tree.size(); // the first entry that sits under a file
    for (size_t i : edited.set) {
        if (i >= first) break;
        const std::string_view path = tree[i].path;
        if (file_as_folder(tree, path)) {
            first = i;
            break;
        }
        auto under = std::lower_bound(tree.begin() + static_cast<std::ptrdiff_t>(i) + 1, tree.end(), path,
                                      [](const TreeEntry& e, std::string_view f) { return before_folder(e.path, f); });
        if (under != tree.end() && under->path.size() > path.size() && under->path.starts_with(path) &&
            under->path[path.size()] == '/')
            first = std::min(first, static_cast<size_t>(under - tree.begin()));
    }
    if (first < tree.size()) return refuse_file_as_folder(tree[first].path, *file_as_folder(tree, tree[first].path));
    return {};
}

const TreeEntry* find_entry(std::span<const TreeEntry> tree, std::string_view path) {
    auto it = std::lower_bound(tree.begin(), tree.end(), path,
                               [](const TreeEntry& e, std::string_view p) { return path_less(e.path, p); });
    if (it == tree.end() || it->path != path) return nullptr;
    return &*it;
}

namespace {

// `carry(i)` gives base entry i for the new tree, copied or moved.
template <class Carry>
EditedTree edit_tree_with(std::span<const TreeEntry> base, std::vector<TreeEdit> edits, Carry carry) {
    std::sort(edits.begin(), edits.end(),
              [](const TreeEdit& a, const TreeEdit& b) { return entry_path_less(a.entry, b.entry); });
    EditedTree out;
    out.tree.reserve(base.size() + edits.size());
    out.set.reserve(edits.size());
    out.changes.reserve(edits.size());
    auto put = [&out](TreeEdit& edit, bool executable) {
        edit.entry.executable = edit.executable.value_or(executable);
        out.set.push_back(out.tree.size());
        out.tree.push_back(std::move(edit.entry));
    };
    size_t i = 0;
    for (TreeEdit& edit : edits) {
        const std::string& path = edit.entry.path;
        for (; i < base.size() && path_less(base[i].path, path); ++i) out.tree.push_back(carry(i));
        if (i == base.size() || base[i].path != path) { // a path the base lacks
            if (edit.remove) continue;
            out.changes.push_back({path, "added", edit.entry.blob, std::nullopt});
            put(edit, false);
            continue;
        }
        const TreeEntry& old = base[i++];
        if (edit.remove) {
            out.changes.push_back({path, "deleted", std::nullopt, old.blob});
            continue;
        }
        if (edit.entry.blob != old.blob || edit.executable.value_or(old.executable) != old.executable)
            out.changes.push_back({path, "modified", edit.entry.blob, old.blob});
        put(edit, old.executable);
    }
    for (; i < base.size(); ++i) out.tree.push_back(carry(i));
    return out;
}

} // namespace

EditedTree edit_tree(std::span<const TreeEntry> base, std::vector<TreeEdit> edits) {
    return edit_tree_with(base, std::move(edits), [base](size_t i) -> const TreeEntry& { return base[i]; });
}

EditedTree edit_tree(std::vector<TreeEntry>&& base, std::vector<TreeEdit> edits) {
    std::sort(edits.begin(), edits.end(),
              [](const TreeEdit& a, const TreeEdit& b) { return entry_path_less(a.entry, b.entry); });
    auto at_or_after = [&base](size_t from, const std::string& path) {
        return static_cast<size_t>(std::lower_bound(base.begin() + static_cast<std::ptrdiff_t>(from), base.end(), path,
                                                    [](const TreeEntry& e, const std::string& p) {
                                                        return path_less(e.path, p);
                                                    }) -
                                   base.begin());
    };
    // A commit mostly changes a few files of a large tree: those are edited where they
    // stand, and each file added or removed shifts the entries after it once. Past a few
    // such shifts one walk that moves every entry into a new tree costs less.
    constexpr size_t kShiftedEntries = 65536;
    size_t shifts = 0;
    for (size_t from = 0; const TreeEdit& edit : edits) {
        const size_t i = at_or_after(from, edit.entry.path);
        const bool present = i < base.size() && base[i].path == edit.entry.path;
        if (present == edit.remove) ++shifts; // a removal of a file there, or a new file
        from = i;
    }
    if (shifts * base.size() > kShiftedEntries) {
        // Only the entries carried over are moved from; an edited or removed one is read
        // (its path, blob and bit) before anything after it is carried.
        return edit_tree_with(base, std::move(edits), [&base](size_t i) -> TreeEntry&& { return std::move(base[i]); });
    }
    EditedTree out;
    out.set.reserve(edits.size());
    out.changes.reserve(edits.size());
    // The edits ascend, so each lies at or after the one before it, and an insertion or
    // removal moves no position already recorded in `set`.
    size_t from = 0;
    for (TreeEdit& edit : edits) {
        const std::string& path = edit.entry.path;
        const size_t i = at_or_after(from, path);
        from = i;
        if (i == base.size() || base[i].path != path) { // a path the base lacks
            if (edit.remove) continue;
            out.changes.push_back({path, "added", edit.entry.blob, std::nullopt});
            edit.entry.executable = edit.executable.value_or(false);
            base.insert(base.begin() + static_cast<std::ptrdiff_t>(i), std::move(edit.entry));
            out.set.push_back(i);
            from = i + 1;
            continue;
        }
        TreeEntry& old = base[i];
        if (edit.remove) {
            out.changes.push_back({path, "deleted", std::nullopt, old.blob});
            base.erase(base.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const bool executable = edit.executable.value_or(old.executable);
        if (edit.entry.blob != old.blob || executable != old.executable)
            out.changes.push_back({path, "modified", edit.entry.blob, old.blob});
        edit.entry.executable = executable;
        old = std::move(edit.entry);
        out.set.push_back(i);
        from = i + 1;
    }
    out.tree = std::move(base);
    return out;
}

std::vector<FileChange> diff_trees(std::span<const TreeEntry> old_tree, std::span<const TreeEntry> new_tree) {
    std::vector<FileChange> out;
    size_t i = 0, j = 0;
    auto deleted = [&](const TreeEntry& e) { out.push_back({e.path, "deleted", std::nullopt, e.blob}); };
    auto added = [&](const TreeEntry& e) { out.push_back({e.path, "added", e.blob, std::nullopt}); };
    while (i < old_tree.size() && j < new_tree.size()) {
        const TreeEntry& o = old_tree[i];
        const TreeEntry& n = new_tree[j];
        if (path_less(o.path, n.path)) {
            deleted(o);
            ++i;
        } else if (path_less(n.path, o.path)) {
            added(n);
            ++j;
        } else {
            if (o.blob != n.blob || o.executable != n.executable) out.push_back({n.path, "modified", n.blob, o.blob});
            ++i;
            ++j;
        }
    }
    for (; i < old_tree.size(); ++i) deleted(old_tree[i]);
    for (; j < new_tree.size(); ++j) added(new_tree[j]);
    return out;
}

bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    if (name.front() == '-' || name.back() == '-') return false;
    char prev = 0;
    for (char c : name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
        if (!ok) return false;
        if (c == '-' && prev == '-') return false;
        prev = c;
    }
    return true;
}

} // namespace zerva::core
