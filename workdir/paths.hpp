#pragma once
// The repo paths of a working folder: joining them, the rule every one obeys, and the
// paths given on the command line.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "workdir/state_file.hpp"

namespace zerva::workdir {

// first + "/" + second, or just one of them when the other is empty.
std::string join_repo_path(std::string_view first, std::string_view second);

// The workspace, "/" and the repo, or the repo alone.
std::string qualified_repo_name(const State& state);

// The rule every path obeys before it is written into a folder or committed.
core::Result<> check_repo_path(std::string_view path);

// A path given on the command line as a folder-relative path ("" for the root).
core::Result<std::string> folder_relative_path(const WorkingFolder& folder, std::string_view arg);

} // namespace zerva::workdir
