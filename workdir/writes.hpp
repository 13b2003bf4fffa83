#pragma once
// Writing, re-moding and removing the files of a working folder without leaving it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/pathops.hpp"
#include "core/unique_fd.hpp"
#include "workdir/state_file.hpp"
#include "workdir/walk.hpp"

namespace zerva::workdir {

// The marker in the temporary names of atomic writes; the walk never lists such a name.
inline constexpr std::string_view kTempMarker = ".zerva-tmp-";

// Writes through a temporary file beside the target (the target's name, ".zerva-tmp-"
// and the process id), sets its mode exactly and renames it over the target, so that a
// reader sees the old file or the new one. The temporary file is removed on failure.
core::PathResult<> write_file_atomically(const std::string& target, std::string_view bytes, mode_t mode);

// Writes a file taken from a tree below `root`: the path rule first, then the parent
// folders are made (0755) without following a link at any level, so nothing of a repo can
// land outside the folder; the file gets 0755 or 0644.
FolderResult<FolderFile> write_folder_file(std::string_view root, std::string_view rel, std::string_view bytes,
                                           bool executable);

// A file of a tree written as its bytes arrive, for a download that must not hold the
// file whole: its temporary file beside the target takes each piece, and `commit` gives
// it its mode and renames it over the target, as an atomic write does. Dropped before it
// is committed (a failed or abandoned download), it removes its temporary file. It keeps
// its folder open itself, so it may outlive the writer that began it.
class IncomingFile {
public:
    IncomingFile(IncomingFile&&) noexcept = default;
    IncomingFile& operator=(IncomingFile&&) = delete;
    ~IncomingFile();

    FolderResult<> append(std::string_view piece);
    // The file in place: its mode set, renamed over the target, and its record.
    FolderResult<FolderFile> commit();

private:
    friend class FolderWriter;
    IncomingFile() = default;

    std::shared_ptr<const core::UniqueFd> dir_;
    core::UniqueFd fd_;
    std::string name_, tmp_name_, full_;
    mode_t mode_ = 0644;
};

// Writes the files of a tree below one root as write_folder_file writes each (the path
// rule, parent folders made 0755 without following a link at any level, the atomic write
// with 0755 or 0644), but makes and opens each folder on the way once: a clone writes
// thousands of files into a few folders. The root is made and opened at the first write;
// folders opened stay open for the files after (a bounded number of them).
class FolderWriter {
public:
    explicit FolderWriter(std::string root);
    ~FolderWriter();
    FolderWriter(const FolderWriter&) = delete;
    FolderWriter& operator=(const FolderWriter&) = delete;

    FolderResult<FolderFile> write(std::string_view rel, std::string_view bytes, bool executable);

    // The file at `rel` begun with the rules of `write` (the path rule, the parent folders),
    // its bytes to follow. Its temporary name carries a count of its own besides the process
    // id, so that two files begun for one path never share one.
    FolderResult<IncomingFile> begin(std::string_view rel, bool executable);

private:
    static constexpr size_t kOpenFolders = 128;

    // The open folder at the repo path `parent` ("" for the root), made and opened with
    // its own parents when it is not open yet; `rel` is the file being written, for the
    // messages.
    FolderResult<std::shared_ptr<const core::UniqueFd>> folder(std::string_view parent, std::string_view rel);
    // The folder of `rel` and the file's name in it.
    FolderResult<std::pair<std::shared_ptr<const core::UniqueFd>, std::string>> parent_of(std::string_view rel);

    std::string root_;
    std::unordered_map<std::string, std::shared_ptr<const core::UniqueFd>> folders_;
    std::string pid_; // for the temporary names
    std::uint64_t begun_ = 0;
};

// Gives a file of the folder the mode 0755 or 0644, with the same rules as
// write_folder_file: the path rule, and no link followed at any level.
FolderResult<> set_folder_file_mode(std::string_view root, std::string_view rel, bool executable);

enum class DirState : uint8_t { Empty = 0, NotEmpty = 1, Missing = 2 };
core::PathResult<DirState> check_dir_empty(const std::string& path);

// Removes a tracked file (already missing is fine), then its parent folders while they
// are empty. The path is checked first, and no parent may be a link: a tampered state
// file cannot make this remove anything outside the folder.
FolderResult<> remove_folder_file(const WorkingFolder& folder, std::string_view rel);

} // namespace zerva::workdir
