#pragma once
// The query API: read-only JSON answers over the mirrors, for the MCP server's
// repository tools. GET /api/v1/{host}/{owner}/{repo}/{op}?{params}, where op is one of
// log, commit, resolve, merge-base, tree, stat, file, blame, grep and diff.
//
// Every request is authorised against the upstream like a git client's (a bearer or
// token credential first turned into the Basic form git hosts take), opens the mirror
// and refreshes it as far as its revisions need: a full commit id is fetched by id when
// the mirror lacks it; any other revision syncs a mirror whose last sync is older than
// the fresh window. The operations' git work is in proxy/query_ops.hpp.
//
// Answers are compact JSON and a line feed; errors {"error": message} with no-cache.
// Success answers may be cached for good when the request named its revisions by full
// commit ids, since those answers can never change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "proxy/exec.hpp"
#include "proxy/mirror.hpp"
#include "proxy/router.hpp"

namespace zerva::proxy {

struct ProxyState;

struct QueryContext {
    std::shared_ptr<ProxyState> state;
    MirrorUse use; // the mirror, in use until the answer is made
    RepoPath repo;
    std::string authorization; // normalised; empty when the client sent none
    QueryGit git;
    QueryParams params;
    bool immutable = false; // the revisions were named by full commit ids

    Mirror& mirror() const { return use.mirror(); }
};

// The answer to every request under /api/v1/. Never fails.
core::Task<core::http::Response> handle_query_request(core::http::Request& request,
                                                      std::shared_ptr<ProxyState> state,
                                                      std::string decoded_path);

// The query is read with parse_query_string (proxy/router.hpp).
// The value of the first pair of that name, or "".
std::string_view query_param(const QueryParams& params, std::string_view name);
// The parameter as a signed decimal clamped into [lower, upper]; `fallback` when absent
// or unreadable.
std::int64_t int_query_param(const QueryParams& params, std::string_view name, std::int64_t fallback,
                             std::int64_t lower, std::int64_t upper);

inline constexpr std::string_view kInvalidPath = "invalid path";
// The path without empty, "." and ".." segments (never above the root) and without
// outer slashes; nothing for a text holding NUL or longer than 4096 bytes.
std::optional<std::string> clean_query_path(std::string_view path);

// A "Bearer" or "token" credential as "Basic " + base64("x-access-token:" + token);
// any other value as it is.
std::string normalize_query_authorization(std::string_view authorization);

// {"error": message} with the status and no-cache.
core::http::Response query_error_response(unsigned status, std::string_view message);
// 404 "{name}: not found", 400 "{name}: {message}" or 500 "internal error"; without the
// prefix when the name is empty.
core::http::Response query_error_to_response(std::string_view name, const QueryError& error);

// The cleaned "path" parameter, or the 400 answer "path: invalid path".
core::Expected<std::string, core::http::Response> query_path_param(const QueryContext& context);

// The commit id named by the parameter (or `fallback` when it is absent), once the mirror
// is fresh enough for it; else the error answer.
core::Task<core::Expected<std::string, core::http::Response>>
refresh_mirror_for_query(QueryContext& context, std::string_view name, std::string_view fallback);

// The operations, each answering one request whose context is ready.
core::Task<core::http::Response> query_log(QueryContext& context);
core::Task<core::http::Response> query_commit(QueryContext& context);
core::Task<core::http::Response> query_resolve(QueryContext& context);
core::Task<core::http::Response> query_merge_base_op(QueryContext& context);
core::Task<core::http::Response> query_tree(QueryContext& context);
core::Task<core::http::Response> query_stat(QueryContext& context);
core::Task<core::http::Response> query_file(QueryContext& context);
core::Task<core::http::Response> query_blame(QueryContext& context);
core::Task<core::http::Response> query_grep(QueryContext& context);
core::Task<core::http::Response> query_diff(QueryContext& context);

} // namespace zerva::proxy
