#pragma once
// The arms of the repo commands that bring main in and show the folder's own changes:
// pull and diff. Each parses its arguments, finds the working folder, builds the client
// and writes its report or patches to `out`.

#include <string>
#include <vector>

#include "app/repo.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zerva::app {

// `pull`: no argument. The report is written also when the pull left conflicts, which
// then fails the command.
core::Task<core::Result<>> pull_command(const std::vector<std::string>& args, const OutputSink& out);
// `diff [path]`.
core::Task<core::Result<>> diff_command(const std::vector<std::string>& args, const OutputSink& out);

} // namespace zerva::app
