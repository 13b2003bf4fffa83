#pragma once
// The git set-up commands as the dispatcher calls them. They run without an
// asynchronous runtime and wait for their git children directly.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace zerva::app {

// `zerva client-config ...`
core::Result<> run_client_config(const std::vector<std::string>& args);
// `zerva credential get|store|erase` (git credential helper).
core::Result<> run_credential_helper(const std::vector<std::string>& args);
// `zerva setup-git ...`
core::Result<> run_setup_git(const std::vector<std::string>& args);
// `zerva git-url <workspace>/<name> | <name>`
core::Result<> run_git_url(const std::vector<std::string>& args);

} // namespace zerva::app
