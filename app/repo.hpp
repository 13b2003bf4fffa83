#pragma once
// The repo commands: clone, status, diff, commit, pull, log, show, checkout and export.
// The dispatcher hands over the command word and the arguments after it; each command
// has its own function, which parses its arguments, finds the working folder and builds
// the API client where it needs them.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/flags.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "workdir/format.hpp"

namespace zerva::app {

// Where reports and listings go, each in one write; a failed write is not the command's.
using OutputSink = std::function<void(std::string_view)>;

// Runs one of clone, status, diff, commit, pull, log, show, checkout, export with the
// arguments after it, raced against SIGINT and SIGTERM ("context canceled"). Runs on the
// single-threaded runtime the dispatcher builds.
core::Task<core::Result<>> run_repo_command_interruptible(std::string command, std::vector<std::string> args);

// Dispatch by name and the command's steps.
core::Task<core::Result<>> run_repo_command(std::string command, std::vector<std::string> args, OutputSink out);

// The positional arguments, with flags allowed between and after them until "--";
// errors read "{set name}: {parser's message}". Never prints, never exits.
core::Result<std::vector<std::string>> parse_command_flags(FlagSet& set, const std::vector<std::string>& args);

// The working folder holding the current folder, looked for up to the root.
workdir::FolderResult<workdir::WorkingFolder> find_working_folder();

} // namespace zerva::app
