/*
 * Builds and takes apart the server's paths and addresses. Repo references are split once into
 * workspace and name, and the builders escape each part on its own before joining them with
 * literal slashes. The query functions work on a plain list of pairs that is put in order only
 * when encoded. The remaining functions go the other way, finding the workspace or host that a
 * given path or URL names.
 */
#include "client/urls.hpp"

#include <algorithm>

#include "client/api.hpp"
#include "core/check.hpp"
#include "core/unescape.hpp"

namespace zerva::client {

namespace {

// Setting bit 0x20 folds ASCII capitals onto small letters ('A' 0x41 becomes 0x61). The test is
// independent of the locale, and bytes from 0x80 up fail it.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape. The keep
// test runs before the blank rule.
template <class Keep>
std::string escape(std::string_view s, bool blank_is_plus, Keep keep) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || keep(c)) out += ch;
        else if (blank_is_plus && c == ' ') out += '+';
        else core::append_percent_escape(out, c);
    }
    return out;
}

} // namespace

std::string escape_path_segment(std::string_view s) {
    return escape(s, false, [](unsigned char c) { return std::string_view("$&+-.:=@_~").find(static_cast<char>(c)) != std::string_view::npos; });
}

// A literal + is escaped to %2B, which keeps it distinct from the + that stands for a blank.
std::string escape_query_component(std::string_view s) {
    return escape(s, true, [](unsigned char c) { return c == '-' || c == '.' || c == '_' || c == '~'; });
}

// The parts are filled in even when valid is false; a caller that cares must look at the flag.
// Only the first slash splits: "a/b/c" gives workspace "a" and name "b/c".
RepoRef parse_repo_ref(std::string_view ref) {
    RepoRef r;
    auto slash = ref.find('/');
    if (slash == std::string_view::npos) {
        r.name = std::string(ref);
        r.valid = core::is_valid_name(ref);
        return r;
    }
    r.workspace = std::string(ref.substr(0, slash));
    r.name = std::string(ref.substr(slash + 1));
    r.valid = core::is_valid_name(r.workspace) && core::is_valid_name(r.name);
    return r;
}

std::string qualify_repo_ref(const ApiClient& api, std::string_view ref) {
    RepoRef r = parse_repo_ref(ref);
    // An empty workspace also covers a reference such as "/app", which is treated like "app".
    return (r.workspace.empty() ? api.config().workspace : r.workspace) + "/" + r.name;
}

std::string repo_api_path(const ApiClient& api, std::string_view ref, std::initializer_list<std::string_view> segments) {
    RepoRef r = parse_repo_ref(ref);
    std::string out = "/w/";
    out += escape_path_segment(r.workspace.empty() ? api.config().workspace : r.workspace);
    out += "/repos/";
    out += escape_path_segment(r.name);
    // A slash inside a segment becomes %2F, so a segment can't add a level to the path.
    for (auto seg : segments) {
        out += '/';
        out += escape_path_segment(seg);
    }
    return out;
}

// For "team/a/b" the path ends in /git/team/a%2Fb.git, since the split is at the first slash.
std::string git_remote_url(const ApiClient& api, std::string_view ref) {
    std::string q = qualify_repo_ref(api, ref);
    auto slash = q.find('/');
    return api.base_url() + "/git/" + escape_path_segment(std::string_view(q).substr(0, slash)) + "/" +
           escape_path_segment(std::string_view(q).substr(slash + 1)) + ".git";
}

// The views must not point into the pairs of query, because the erase runs before they are copied.
void set_query_param(QueryPairs& query, std::string_view name, std::string_view value) {
    std::erase_if(query, [&](const auto& p) { return p.first == name; });
    query.emplace_back(std::string(name), std::string(value));
}

std::string encode_query(const QueryPairs& query) {
    // Sorting pointers leaves the caller's list as it was. Pairs of equal name keep their order:
    // b=2, a=1, b=1 gives a=1&b=2&b=1.
    std::vector<const std::pair<std::string, std::string>*> order;
    order.reserve(query.size());
    for (const auto& p : query) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out;
    for (auto* p : order) {
        if (!out.empty()) out += '&';
        out += escape_query_component(p->first);
        out += '=';
        out += escape_query_component(p->second);
    }
    return out;
}

// The result views the caller's text, still escaped as it stood there. Without a further slash it
// is all that follows "/w/".
std::string_view workspace_of_api_path(std::string_view path) {
    if (!path.starts_with("/w/")) return {};
    path.remove_prefix(3);
    return path.substr(0, path.find('/'));
}

std::string workspace_of_git_path(const ApiClient& api, std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    // The path may come with or without its leading slash; both are brought to one form. With base
    // path "/api/", "api/git/team/app.git" matches prefix "/api/git/" and yields "team".
    std::string full = "/" + std::string(path);
    std::string_view base = api.base_path();
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string prefix = std::string(base) + "/git/";
    if (!std::string_view(full).starts_with(prefix)) return {};
    std::string_view rest = std::string_view(full).substr(prefix.size());
    rest = rest.substr(0, rest.find('/'));
    return core::is_valid_name(rest) ? std::string(rest) : std::string();
}

std::string_view host_of_authority(std::string_view after_slashes) {
    // The authority is cut off before the search for '@', so one in the path doesn't count:
    // "user@host:8443/a@b" gives "host:8443", port included.
    std::string_view auth = after_slashes.substr(0, after_slashes.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    return auth;
}

SchemeHost resolve_server_url(const ApiClient& api, std::string_view url) {
    if (url.starts_with("//")) return {api.scheme(), std::string(host_of_authority(url.substr(2)))};
    auto colon = url.find(':');
    // A colon counts only when a well-formed scheme stands before it. In "a/b:c" the slash rules
    // that out, so the text is relative and goes to the server's own host.
    bool scheme = colon != std::string_view::npos && colon > 0 && ((url[0] | 0x20) >= 'a' && (url[0] | 0x20) <= 'z');
    for (std::size_t i = 0; scheme && i < colon; ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        scheme = is_alnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme) return {api.scheme(), api.host()};
    SchemeHost out;
    for (char c : url.substr(0, colon)) out.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    std::string_view rest = url.substr(colon + 1);
    // With a scheme but no "//", as in "mailto:x", the host stays empty.
    if (rest.starts_with("//")) out.host = std::string(host_of_authority(rest.substr(2)));
    return out;
}

} // namespace zerva::client
