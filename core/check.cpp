#include "core/check.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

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

RepoResult<void> check_tree(std::vector<TreeEntry>& entries) {
    if (entries.size() > kMaxTreeFiles)
        return refuse(ErrorKind::TooLarge, "a tree holds at most " + std::to_string(kMaxTreeFiles) + " files");
    std::stable_sort(entries.begin(), entries.end(), entry_path_less);

    std::unordered_set<std::string_view> files;
    files.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const TreeEntry& e = entries[i];
        if (auto r = check_path(e.path); !r) return r;
        if (i > 0 && e.path == entries[i - 1].path)
            return refuse(ErrorKind::BadPath, e.path + ": twice in one tree");
        if (!is_sha256_hex(e.blob))
            return refuse(ErrorKind::BadRequest, e.path + ": blob " + quote_text(e.blob) + " is not a sha256");
        if (static_cast<uint64_t>(e.size) > static_cast<uint64_t>(kMaxFileSize))
            return refuse(ErrorKind::TooLarge,
                          e.path + ": a file is at most " + std::to_string(kMaxFileSize / 1048576) + " MB");
        files.insert(e.path);
    }
    for (const TreeEntry& e : entries) {
        const std::string_view path = e.path;
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const std::string_view folder = path.substr(0, slash);
            if (files.contains(folder))
                return refuse(ErrorKind::BadPath, cat(path, ": ") + std::string(folder) + " is a file, not a folder");
        }
    }
    return {};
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
