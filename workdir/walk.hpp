#pragma once
// What a working folder holds against its state file: the walk and the change test.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pathops.hpp"
#include "core/tree.hpp"
#include "workdir/ignore.hpp"
#include "workdir/report.hpp"
#include "workdir/state_file.hpp"

namespace zerva::workdir {

// Within this window of the state file's write (or of now) a modification time cannot
// tell two versions of a file apart.
inline constexpr int64_t kChangeWindowNanos = 2'000'000'000;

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
// The same for a file already open, from its current offset.
std::expected<std::string, int> read_rest_of_file(int fd);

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

} // namespace zerva::workdir
