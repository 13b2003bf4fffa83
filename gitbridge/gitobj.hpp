#pragma once
// Git's object formats as the bridge knows them: ids, tree and commit bodies, and their
// parsing. Everything here is a pure function over bytes; nothing runs git.
//
// Object ids are 40 lower-case hex digits everywhere; the raw 20 bytes exist only inside
// encoded tree bodies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/repo_error.hpp"
#include "core/sha256.hpp"
#include "store/records.hpp"

namespace zerva::gitbridge {

// One file of a flat file list, the input of tree building.
struct GitFile {
    std::string path; // from the root, segments joined by "/"
    std::string id;   // the git blob id of the content
    bool executable = false;
};

// One entry of a tree object. `name` keeps the raw bytes (not necessarily UTF-8); `mode`
// is whatever the tree says ("100644", "100755" and "40000" are all the bridge writes).
struct GitTreeEntry {
    std::string mode;
    std::string name;
    std::string id;
    friend bool operator==(const GitTreeEntry&, const GitTreeEntry&) = default;
};

struct BuiltTree {
    std::string root;
    // (id, body) of every tree, each folder's before the folder that holds it, root last.
    std::vector<std::pair<std::string, std::string>> trees;
};

struct GitIdentity {
    std::string name;  // trimmed
    std::string email; // trimmed
    int64_t time = 0;  // seconds since the epoch; the zone is not kept
    friend bool operator==(const GitIdentity&, const GitIdentity&) = default;
};

struct GitCommit {
    std::string tree;
    std::vector<std::string> parents;
    GitIdentity author;
    GitIdentity committer;
    std::string message; // everything after the blank line, unchanged
};

inline constexpr std::string_view kTreeMode = "40000";

// The modes of tree entries and the kinds of objects. Git writes them as text ("100644",
// "blob"); the bridge tells them apart as these, and writes the text only where object
// bytes are made.
enum class GitMode {
    File,       // 100644
    Executable, // 100755
    Symlink,    // 120000
    Submodule,  // 160000
    Folder,     // 40000
    Other,      // anything else a tree may say
};

GitMode git_mode(std::string_view text);
// The text of a mode a kept file or folder has (File, Executable or Folder).
std::string_view mode_text(GitMode mode);
inline std::string_view file_mode_text(bool executable) { return mode_text(executable ? GitMode::Executable : GitMode::File); }
inline bool is_file_mode(GitMode mode) { return mode == GitMode::File || mode == GitMode::Executable; }
inline bool is_folder(const GitTreeEntry& entry) { return git_mode(entry.mode) == GitMode::Folder; }

enum class ObjectKind { Blob, Tree, Commit, Tag, Other };

ObjectKind object_kind(std::string_view text);

// Exactly 40 characters of 0-9 and a-f.
inline bool is_object_id(std::string_view text) { return core::is_git_object_id(text); }

// The git id of an object of `kind` ("blob", "tree", "commit") with this body.
std::string object_id(std::string_view kind, std::string_view body);
// "{kind} {size}\0", what precedes the body in an object's hashed and stored form.
std::string object_header(std::string_view kind, uint64_t size);

// The id of an object whose body arrives in pieces: the header is hashed at once, the
// body as it comes.
class ObjectHasher {
public:
    ObjectHasher(std::string_view kind, uint64_t size);
    ~ObjectHasher();
    ObjectHasher(const ObjectHasher&) = delete;
    ObjectHasher& operator=(const ObjectHasher&) = delete;
    void update(std::string_view bytes);
    // The id, once the whole body was given.
    std::string finish();

private:
    void* ctx_; // EVP_MD_CTX
};

// Git's tree order: names compared as unsigned bytes, a folder's name as if it ended in
// "/", so a.txt < a/ < a0.
bool git_entry_order(const GitTreeEntry& a, const GitTreeEntry& b);

// The body of a tree object with these entries, which are put in git's tree order first.
std::string encode_tree_body(std::vector<GitTreeEntry>& entries);

// Every tree object of a flat file list. The list itself is not reordered.
BuiltTree build_tree(std::span<const GitFile> files);

// One part of an identity line made safe: NUL, "\n", "<" and ">" removed, white space
// trimmed at both ends.
std::string sanitize_identity(std::string_view part);

// The body of the commit exported for a changeset: author and committer are both the
// changeset's author at its time, whole seconds, zone "+0000".
std::string encode_commit(std::string_view tree, std::span<const std::string> parents, const store::Author& author,
                          store::Timestamp at, std::string_view message);

// A tree body's entries in the order they stand; "malformed tree object" otherwise.
core::RepoResult<std::vector<GitTreeEntry>> parse_tree(std::string_view body);

// The value of an author or committer line, or nullopt when it names nobody.
std::optional<GitIdentity> parse_identity(std::string_view value);

inline constexpr std::string_view kMalformedCommit = "malformed commit object";
// A commit body, or the text "malformed commit object" for its callers to wrap.
core::Expected<GitCommit, std::string> parse_commit(std::string_view body);

} // namespace zerva::gitbridge
