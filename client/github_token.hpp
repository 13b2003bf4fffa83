#pragma once
// The user's GitHub credentials as git holds them: what the credential helper hands on
// for the upstream host, and the token the MCP server's git-mirror tools send. Every git
// child started here gets ZERVA_CREDENTIAL_INNER=1, so that a credential helper of ours
// that git runs from inside does nothing, and writes only into pipes of ours: nothing
// reaches our own standard output.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva::client {

// The host name of GitHub's web service.
inline constexpr std::string_view kGitHubHost = "github.com";

// Our environment with ZERVA_CREDENTIAL_INNER=1 and, with `no_prompt`,
// GIT_TERMINAL_PROMPT=0: for a git child that must not run our helper again (nor ask on
// the terminal).
std::vector<std::string> credential_inner_env(bool no_prompt);

// Whether the text equals the lower-case ASCII word ignoring letter case (U+017F
// counting as s and U+212A as k).
bool equal_fold(std::string_view text, std::string_view word);

// The user name and password of a Basic Authorization header that git's http.extraheader
// holds for the URL, if it holds one.
std::optional<std::pair<std::string, std::string>> basic_auth_from_extraheader(std::string_view url);

// The token for requests to the GitHub host, looked up now: GITHUB_TOKEN, else GH_TOKEN
// (each when not empty), else the password of a Basic extraheader git holds for the
// GitHub web address, else the password git's `credential fill` gives; else empty.
std::string find_github_token();

// Whether the token may travel to the URL as a bearer credential: over https, or over
// plain http only to this machine as core::http::is_loopback_host decides it (a loopback
// address, or the name localhost in any letter case). Names are not resolved to find
// out, since the address a name gives can change by the time the request connects.
bool token_may_go_to(std::string_view url);

// find_github_token run once per process: every call, concurrent first ones included,
// gets the first result.
std::string lookup_github_token();

} // namespace zerva::client
