#pragma once
// The arms of the repo commands that make and read history: commit, log and show. The
// dispatcher parses their flags and checks their arguments, then calls one of these with
// the values; each writes its whole report or listing to `out` and leaves printing it to
// the caller.
//
// Also here, for every arm that needs them: the repo argument of log and show, and the
// client's set-up. The search for the working folder is app/repo.hpp's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/repo.hpp"
#include "client/api.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "workdir/format.hpp"

namespace zerva::app {

// The repo a history command reads and the changeset the working folder is based on
// (empty when the repo was given by --repo).
struct RepoArg {
    std::string repo;
    std::string marker;
};
core::Result<RepoArg> parse_repo_arg(std::string_view repo_flag);

// The error's whole text followed by " (or pass --repo <workspace>/<name>)".
core::Error add_repo_flag_hint(const core::Error& err);

// The client of the hosted API from the process's settings.
core::Result<client::ApiClient> make_api_client();
// The same, shared by the downloads of one command.
core::Result<std::shared_ptr<const client::ApiClient>> make_shared_client();

// `commit`: the values of -m in the order given.
core::Task<core::Result<>> cmd_commit(std::vector<std::string> messages, std::string& out);
// `log`: the values of --repo, -n and --before, and the path argument if one was given.
core::Task<core::Result<>> cmd_log(std::string repo, std::int64_t n, std::string before,
                                   std::optional<std::string> path, std::string& out);
// `show`: the value of --repo and the id argument.
core::Task<core::Result<>> cmd_show(std::string repo, std::string id, std::string& out);

} // namespace zerva::app
