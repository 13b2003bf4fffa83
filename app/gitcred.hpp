#pragma once
// The git set-up commands as the dispatcher calls them, and what they share with
// `client-config` (app/proxy.cpp). They run without an asynchronous runtime and wait for
// their git children directly.
//
// The credential helper is only ever registered for one URL (`credential.<url>.helper`),
// never as a helper of every host, so git asks it only about the Zerva server and the
// caching proxy it was set up for.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/github_token.hpp"
#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/process.hpp"

namespace zerva::client {
class ApiClient;
}

namespace zerva::app {

// `zerva credential get|store|erase` (git credential helper).
core::Result<> run_credential_helper(const std::vector<std::string>& args);
// `zerva setup-git [--system]`
core::Result<> run_setup_git(const std::vector<std::string>& args);
// `zerva git-url <workspace>/<name> | <name>`
core::Result<> run_git_url(const std::vector<std::string>& args);

// One word for a POSIX shell: unchanged when it is not empty and every byte is an ASCII
// letter, a digit or one of / . _ - + @ , : (nothing a shell reads specially anywhere in
// a word); otherwise between single quotes, each single quote inside written '\''.
std::string shell_quote_word(std::string_view word);
// The words quoted by shell_quote_word and joined by single blanks: one line that a
// POSIX shell reads back as the same words.
std::string shell_quote(std::span<const std::string> words);

// This program's own path, absolute, as text (invalid UTF-8 replaced).
std::expected<std::string, core::IoError> executable_path();

// A git command that did not succeed: the failure's text and what it wrote until then.
struct GitCommandFailure {
    std::string text;
    std::string output;
};

// Runs `program` (found on PATH) with `args` in our environment, standard input on the
// null device and standard output and standard error into one pipe, in the order
// written. Gives that output, or the failure (command_error_text) and the output so far.
std::expected<std::string, GitCommandFailure> run_git_config(std::string_view program,
                                                             const std::vector<std::string>& args);

// The helper command git runs for `setup-git`: "{path} credential" for a path that needs
// no quoting, else "!{quoted path} credential" (a shell command line for git).
std::string credential_helper_command(std::string_view program_path);

// The text of a git child's non-zero exit or fatal signal ("exit status 1", "signal:
// killed").
std::string command_status_text(core::ExitStatus status);

// How the helper compares servers: "{scheme}://{host}", the host in lower case and
// without the scheme's default port.
std::string normalize_credential_host(std::string_view scheme, std::string_view host);

// Whether the helper may hand the upstream's credentials to a request for this scheme
// and host (a caching proxy's; the host and ":port" as git's host field holds them): not
// over plain http to another machine, where they would cross the network in clear (the
// rule the MCP server's git-mirror tools follow for the GitHub token). Over plain http
// the whole host must be this machine as core::http::is_loopback_host has it, in any
// letter case; names other than localhost are not trusted, since they are not resolved.
bool upstream_credentials_may_go_to(std::string_view scheme, std::string_view host);

// The token for the workspace; the client is let go of afterwards.
core::Result<std::string> take_workspace_token(std::string_view workspace, client::ApiClient api);

// Shared with the MCP server's token lookup.
using client::basic_auth_from_extraheader;
using client::equal_fold;

} // namespace zerva::app
