#pragma once
// Writing, re-moding and removing the files of a working folder without leaving it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pathops.hpp"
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
