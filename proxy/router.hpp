#pragma once
// The proxy's request entry: every request, any method and any path, reaches
// `handle_proxy_request`, which counts it, decodes its path, answers /healthz and
// /metrics, hands the query API and upload-pack POSTs to their handlers, serves the
// upload-pack ref advertisement of ready mirrors and passes everything else upstream.
//
// Also the small routines the request handlers share: the repository path, the upstream
// address of a repository, the path decoder and the plain-text answers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"

namespace zerva::proxy {

struct ProxyState;

// A request path /host/owner/repo[.git]/rest.
struct RepoPath {
    std::string host;  // first segment as written; selects the upstream (exact match)
    std::string owner; // second segment
    std::string repo;  // third segment without one trailing ".git"
    std::string rest;  // everything after the third slash; may be empty or hold slashes
    std::string key;   // "host/owner/repo", lower-cased on the GitHub host only: logs, the auth cache, the mirrors
};

// Nothing when the decoded path is not a repository path.
std::optional<RepoPath> parse_repo_path(std::string_view decoded_path);

// "{base}/{owner}/{repo}.git" with one trailing "/" of the host's base removed (the base
// with an international host name in its ASCII form); the empty base for a host that
// has no upstream.
std::string upstream_repo_url(const ProxyState& state, const RepoPath& repo);

// Percent-decodes; "+" becomes a blank only when asked. A "%" without two hex digits
// fails. Invalid UTF-8 in the result becomes U+FFFD.
std::optional<std::string> percent_decode_path(std::string_view text, bool plus_is_blank);

// The status, text/plain, nosniff, and the message with a newline.
core::http::Response plain_text_error(unsigned status, std::string_view message);
// 200, text/plain, the text as it is.
core::http::Response plain_text_ok(std::string text);

// Counts an error, logs ERROR "request failed" (repo, step, err) and answers 502
// "zerva: {step} failed".
core::http::Response log_request_failure(ProxyState& state, std::string_view repo_key, std::string_view step,
                                         std::string_view error);
// The same with the error "upstream unreachable and no mirror yet".
core::http::Response log_step_failure(ProxyState& state, std::string_view repo_key, std::string_view step);
// A ready mirror answers without the sync its request asked for (the sync failed, or
// another held the mirror too long): counted with the stale ls-refs answers, and
// logged at WARN "mirror not synced, serving it as it stands" (repo, err).
void serving_as_it_stands(ProxyState& state, std::string_view repo_key, std::string_view error);

// A query text's pairs ("&"-separated, split at the first "=", both halves decoded with
// "+" as a blank), values grouped by name in their order; names in byte order. A pair
// holding ";" or a bad escape is left out, and so is an empty one.
using QueryParams = std::map<std::string, std::vector<std::string>, std::less<>>;
QueryParams parse_query_string(std::string_view query);

// An error and its causes joined by ": ", a cause left out when its words are already
// there: the text of a failed upstream exchange.
std::string error_chain_text(const core::Error& error);

// The first value of the header as text (invalid UTF-8 replaced), or "".
std::string request_header_text(const core::http::Request& request, std::string_view name);

// True when a Git-Protocol value asks for version 2: one ":"-separated piece is exactly
// "version=2".
bool git_protocol_version(std::string_view value);

// The routes whose handlers live elsewhere in the proxy. The query API is answered only
// when set (else its paths are not repository paths: 404); upload-pack is always
// handle_upload_pack unless a test puts another handler in its place.
struct ProxyRoutes {
    // Paths under "/api/v1/", with the decoded path.
    std::function<core::Task<core::http::Response>(core::http::Request&, std::shared_ptr<ProxyState>,
                                                   std::string decoded_path)>
        query;
    // POST of {repo}/git-upload-pack.
    std::function<core::Task<core::http::Response>(core::http::Request&, std::shared_ptr<ProxyState>, RepoPath)>
        upload_pack;
};

// The one entry of every request. Never fails: every problem becomes an answer.
core::Task<core::http::Response> handle_proxy_request(core::http::Request& request,
                                                      const std::shared_ptr<ProxyState>& state,
                                                      const ProxyRoutes& routes);

// Every request, any method, any path, goes to handle_proxy_request; the query API is
// handle_query_request (proxy/api.hpp) unless `routes` names another.
core::http::Router build_proxy_router(std::shared_ptr<ProxyState> state, ProxyRoutes routes = {});

} // namespace zerva::proxy
