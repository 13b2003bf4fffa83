#pragma once
// The repo commands' entry point as the dispatcher calls it.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zerva::app {

// Runs one of clone, status, diff, commit, pull, log, show, checkout, export with the
// arguments after it, raced against SIGINT and SIGTERM ("context canceled"). Runs on the
// single-threaded runtime the dispatcher builds.
core::Task<core::Result<>> run_repo_command_interruptible(std::string command, std::vector<std::string> args);

} // namespace zerva::app
