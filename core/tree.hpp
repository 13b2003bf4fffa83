#pragma once
// A tree is the list of a changeset's files; a tree manifest is its canonical JSON
// (core/jsontext.hpp), stored as an object under its SHA-256.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerva::core {

// One file of a tree. Fields in manifest order.
struct TreeEntry {
    std::string path;         // "/"-separated, relative to the repo's top folder
    std::string blob;         // the content's id
    int64_t size = 0;         // bytes
    bool executable = false;

    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Path order: bytes compared as unsigned values, a prefix before any longer path, with
// no case folding and no special place for "/". (std::string_view's own order is this.)
inline bool path_less(std::string_view a, std::string_view b) { return a < b; }
inline bool entry_path_less(const TreeEntry& a, const TreeEntry& b) { return path_less(a.path, b.path); }

// One changed file between two trees.
struct FileChange {
    std::string path;
    std::string status;                       // "added", "modified" or "deleted"
    std::optional<std::string> blob;          // new content; absent for "deleted"
    std::optional<std::string> previous_blob; // old content; absent for "added"

    friend bool operator==(const FileChange&, const FileChange&) = default;
};

} // namespace zerva::core
