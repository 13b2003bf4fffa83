#pragma once
// What a working folder holds against its state file: the walk, the change test, the
// folder lock, and the small file operations the commands share (writing files taken
// from a tree, removing files, the path rule).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree.hpp"
#include "workdir/format.hpp"
#include "workdir/ignore.hpp"

namespace zerva::workdir {

// Within this window of the state file's write (or of now) a modification time cannot
// tell two versions of a file apart.
inline constexpr int64_t kChangeWindowNanos = 2'000'000'000;

// The marker in the temporary names of atomic writes; the walk never lists such a name.
inline constexpr std::string_view kTempMarker = ".zerva-tmp-";

// One regular file as found or as just written.
struct FolderFile {
    int64_t size = 0;
    int64_t mtime = 0; // nanoseconds since the Unix epoch
    bool executable = false;

    friend bool operator==(const FolderFile&, const FolderFile&) = default;
};

struct FolderStatus {
    std::string repo;
    std::string base;
    std::vector<StatusChange> changes;      // by path
    std::vector<std::string> conflicts;     // still open, in the state's order
    std::vector<std::string> untracked;     // links, special files, names that are not UTF-8
    std::map<std::string, FileState> refreshed; // unchanged files worth a new mtime
};

// The whole of a file (`name` relative to the folder `dir`, or AT_FDCWD); the error is
// the errno value of the failed open or read.
std::expected<std::string, int> read_whole_file_at(int dir, const char* name);

// ---- Paths

// first + "/" + second, or just one of them when the other is empty.
std::string join_repo_path(std::string_view first, std::string_view second);

// The workspace, "/" and the repo, or the repo alone.
std::string qualified_repo_name(const State& state);

// The rule every path obeys before it is written into a folder or committed.
core::Result<> check_repo_path(std::string_view path);

// A path given on the command line as a folder-relative path ("" for the root).
core::Result<std::string> folder_relative_path(const WorkingFolder& folder, std::string_view arg);

// ---- Walk and change test

// The regular files a walk found, in the order it found them (each folder's entries by
// name, a folder's content at its place); sort_found puts them in path order.
using FoundFiles = std::vector<std::pair<std::string, FolderFile>>;
void sort_found(FoundFiles& found);

// Walks `rel` ("" for the root) below `root`, adding regular files to `found` and
// untrackable entries to `untracked`. `stack` is the ignore files of the folders above,
// outermost first; it is not changed.
core::PathResult<> walk_folder(std::string_view root, std::string_view rel, const IgnoreStack& stack,
                               FoundFiles& found, std::vector<std::string>& untracked);

core::PathResult<FolderStatus> scan_changes(std::string_view root, const State& state);

// The blob id of a file's bytes and how many were read.
struct FileHash {
    std::string blob;
    int64_t size = 0;
};
core::PathResult<FileHash> hash_file(const std::string& path);

// The state entry of a file just put in the folder: its mtime is kept only when it lies
// outside the change window of now.
FileState make_file_state(const core::TreeEntry& entry, const FolderFile& file);

// The status report of a folder; saves refreshed entries under the lock when it can,
// silently skipping the save otherwise.
FolderResult<StatusReport> folder_status(WorkingFolder& folder);

std::vector<std::string> still_conflicted(std::string_view root, const std::vector<Conflict>& conflicts);
// The open conflicts as ConflictError's two lists, or nothing when none is open.
std::optional<ConflictError> unresolved_conflicts(const WorkingFolder& folder);

// Whether the local file at a repo path differs from a blob: false for a missing path or
// a folder, true for a link or a special file.
core::PathResult<bool> file_differs_from_blob(const WorkingFolder& folder, std::string_view rel,
                                              std::string_view blob);

// Removes a tracked file (already missing is fine), then its parent folders while they
// are empty. The path is checked first, and no parent may be a link: a tampered state
// file cannot make this remove anything outside the folder.
FolderResult<> remove_folder_file(const WorkingFolder& folder, std::string_view rel);

// ---- Writing

// Writes through a temporary file beside the target (the target's name, ".zerva-tmp-"
// and the process id), sets its mode exactly and renames it over the target, so that a
// reader sees the old file or the new one. The temporary file is removed on failure.
core::PathResult<> write_file_atomically(const std::string& target, std::string_view bytes, mode_t mode);

// Writes a file taken from a tree below `root`: the path rule first, then the parent
// folders are made (0755) without following a link at any level, so nothing of a repo can
// land outside the folder; the file gets 0755 or 0644.
FolderResult<FolderFile> write_folder_file(std::string_view root, std::string_view rel, std::string_view bytes,
                                           bool executable);

// Gives a file of the folder the mode 0755 or 0644, with the same rules as
// write_folder_file: the path rule, and no link followed at any level.
FolderResult<> set_folder_file_mode(std::string_view root, std::string_view rel, bool executable);

enum class DirState : uint8_t { Empty = 0, NotEmpty = 1, Missing = 2 };
core::PathResult<DirState> check_dir_empty(const std::string& path);

// ---- Lock

// The taken folder lock; removes the lock file when dropped.
class FolderLock {
public:
    explicit FolderLock(std::string path) : path_(std::move(path)) {}
    FolderLock(FolderLock&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    ~FolderLock();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A lock file older than this is taken over.
inline constexpr int64_t kStaleLockNanos = 600'000'000'000;

FolderResult<FolderLock> lock_folder(const WorkingFolder& folder);

} // namespace zerva::workdir
