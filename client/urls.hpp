#pragma once
// Repo references (`<workspace>/<name>` or a bare `<name>`), the API paths and git
// addresses made from them, query strings, and the tests that tell which workspace a
// path names and whether a URL points back at the server.
//
//   repo_api_path(api, "team/app", {"changesets", id})  // "/w/team/repos/app/changesets/<id>"
//   encode_query({{"ref", "main"}, {"limit", "20"}})      // "limit=20&ref=main"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva::client {

class ApiClient;

// Letters, digits and $ & + - . : = @ _ ~ stay; every other byte is %XX (upper case).
std::string escape_path_segment(std::string_view s);
// Letters, digits and - . _ ~ stay; a blank is +; every other byte is %XX.
std::string escape_query_component(std::string_view s);

struct RepoRef {
    std::string workspace; // empty when the reference has no "/"
    std::string name;      // everything after the first "/"
    bool valid = false;    // both parts (or the bare name) pass the name rule
};
RepoRef parse_repo_ref(std::string_view ref);

// "{workspace}/{name}", the client's default workspace standing in for a missing one.
std::string qualify_repo_ref(const ApiClient& api, std::string_view ref);

// "/w/{workspace}/repos/{name}" and "/{segment}" for each further segment, all escaped.
std::string repo_api_path(const ApiClient& api, std::string_view ref, std::initializer_list<std::string_view> segments = {});

// "{base_url}/git/{workspace}/{name}.git".
std::string git_remote_url(const ApiClient& api, std::string_view ref);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Removes every pair of that name and appends (name, value).
void set_query_param(QueryPairs& query, std::string_view name, std::string_view value);
// The pairs ordered by name (stably), escaped, "name=value" joined by "&".
std::string encode_query(const QueryPairs& query);

// The segment after a leading "/w/", or empty. Not checked against the name rule.
std::string_view workspace_of_api_path(std::string_view path);
// The workspace a git credential request's path names under the server's git endpoint
// ("{base path}/git/{workspace}/..."), or empty when it names none that passes the rule.
std::string workspace_of_git_path(const ApiClient& api, std::string_view path);

struct SchemeHost {
    std::string scheme; // lower case
    std::string host;   // authority without user information, as written
    friend bool operator==(const SchemeHost&, const SchemeHost&) = default;
};
// Where a request to the URL text (absolute, "//"-relative or relative) would go.
SchemeHost resolve_server_url(const ApiClient& api, std::string_view url);
// The authority at the front of the text after "//", without its user information.
std::string_view host_of_authority(std::string_view after_slashes);

} // namespace zerva::client
