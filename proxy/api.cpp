/*
 * Answers one GET request of the query API from a local mirror. handle_query_request finds the
 * repository in the path, has the upstream approve the client's credential, opens the mirror and
 * gathers all of it in a QueryContext, which it passes to the operation named by the rest of the
 * path. The operations come back here for their parameters: refresh_mirror_for_query brings the
 * mirror up to date and gives a commit id, query_path_param gives a cleaned path. Both carry a
 * failure as a finished Response, so a caller only has to return it.
 */
#include "proxy/api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>

#include "core/base64.hpp"
#include "core/jsontext.hpp"
#include "core/utf8.hpp"
#include "proxy/auth.hpp"
#include "proxy/mirror_fetch.hpp"
#include "proxy/mirror_sync.hpp"
#include "proxy/query.hpp"
#include "proxy/state.hpp"
#include "proxy/warmup.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
using core::http::Response;

// ---- Parameters

std::string_view query_param(const QueryParams& params, std::string_view name) {
    // A name given without a value counts as absent: "?rev=" and no rev at all both give "". The
    // view points into `params` and must not outlive it.
    const auto found = params.find(name);
    return found == params.end() || found->second.empty() ? std::string_view()
                                                          : std::string_view(found->second.front());
}

std::int64_t int_query_param(const QueryParams& params, std::string_view name, std::int64_t fallback,
                             std::int64_t lower, std::int64_t upper) {
    // With fallback 30 and the range [1, 500], "9999" gives 500, "-4" gives 1 and "abc" gives 30.
    // The fallback itself is not clamped, and `lower` must not exceed `upper`.
    const std::string_view text = query_param(params, name);
    if (text.empty()) return fallback;
    const auto value = parse_int64(text);
    if (!value) return fallback;
    return std::clamp(*value, lower, upper);
}

std::optional<std::string> clean_query_path(std::string_view path) {
    if (path.size() > 4096 || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> segments;
    // The segments are views into the caller's text; nothing is copied until they are joined.
    // "/src//./a/" comes out as "src/a".
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (segment.empty() || segment == ".") continue;
        // A ".." with nothing left to remove is dropped: in "a/../../b" the first one removes "a",
        // the second does nothing, and the result is "b".
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (const std::string_view segment : segments) {
        if (!out.empty()) out += '/';
        out += segment;
    }
    // An empty string is a valid result, given for "", "/" and "a/..". Callers must tell it from
    // nullopt, which means the path was refused.
    return out;
}

std::string normalize_query_authorization(std::string_view authorization) {
    // The trimmed text is only used to recognise the scheme. Where no rewrite applies, the
    // caller's text goes back untrimmed.
    const std::string_view trimmed = core::trim_white_space(authorization);
    const std::size_t blank = trimmed.find(' ');
    if (blank == std::string_view::npos) return std::string(authorization);
    std::string scheme(trimmed.substr(0, blank));
    // Scheme names are compared without regard to case, so "BEARER" and "Token" match as well.
    // Only ASCII letters are lowered, whatever the locale.
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "token" && scheme != "bearer") return std::string(authorization);
    // The second trim takes off further blanks between scheme and token, which would otherwise end
    // up inside the encoded password.
    const std::string_view token = core::trim_white_space(trimmed.substr(blank + 1));
    std::string basic = "Basic ";
    core::append_base64(basic, "x-access-token:" + std::string(token));
    return basic;
}

// ---- Errors

Response query_error_response(unsigned status, std::string_view message) {
    Response response(status);
    core::JsonWriter object(response.body);
    object.begin_object();
    object.member("error", message);
    object.end_object();
    response.body += '\n';
    response.headers.add("Content-Type", "application/json");
    response.headers.add("Cache-Control", "no-cache");
    return response;
}

Response query_error_to_response(std::string_view name, const QueryError& error) {
    std::string message;
    if (!name.empty()) {
        message = name;
        message += ": ";
    }
    // Only BadRequest passes the error's own text to the client. An Internal error leaves the
    // switch and is answered without text or parameter name, so its details don't get out.
    switch (error.kind()) {
    case QueryError::Kind::NotFound: return query_error_response(404, message + "not found");
    case QueryError::Kind::BadRequest: return query_error_response(400, message + error.text());
    case QueryError::Kind::Internal: break;
    }
    return query_error_response(500, "internal error");
}

core::Expected<std::string, Response> query_path_param(const QueryContext& context) {
    // An absent parameter is no error: it gives the empty path.
    auto path = clean_query_path(query_param(context.params, "path"));
    if (!path)
        return std::unexpected(query_error_to_response("path", QueryError::bad_request(std::string(kInvalidPath))));
    return std::move(*path);
}

// ---- Revisions and the refresh

namespace {

// Whether the mirror was synced within the fresh window; a sync time after the present
// counts as fresh.
bool mirror_is_fresh(const ProxyState& state, const Mirror& mirror) {
    // Zero or less stands for a mirror with no sync yet, which must not pass as fresh.
    const std::int64_t synced = mirror.synced_at.load();
    if (synced <= 0) return false;
    const std::int64_t now = core::unix_nanos(*state.clock);
    // Both sides are in nanoseconds. A sync exactly as old as the window still counts as fresh.
    return now - synced <= std::chrono::duration_cast<std::chrono::nanoseconds>(state.config.fresh_window).count();
}

} // namespace

core::Task<core::Expected<std::string, Response>>
refresh_mirror_for_query(QueryContext& context, std::string_view name, std::string_view fallback) {
    std::string rev(query_param(context.params, name));
    if (rev.empty()) rev = fallback;
    if (!check_revision(rev))
        co_return std::unexpected(query_error_to_response(name, QueryError::bad_request(std::string(kInvalidRev))));
    // A full id names the same commit however old the mirror is, so only that object is asked for
    // and the sync time plays no part. Any other revision may have moved upstream and needs a
    // recent sync.
    if (is_full_id(rev)) {
        std::vector<std::string> ids{rev};
        auto fetched = co_await fetch_objects_by_id(*context.state, context.mirror(), context.repo,
                                                    context.authorization, std::move(ids));
        if (!fetched) co_return std::unexpected(query_error_response(500, "internal error"));
    } else if (!mirror_is_fresh(*context.state, context.mirror()) || !mirror_is_ready(context.mirror())) {
        // Must be read before the sync, which can itself make the mirror ready. It decides what a
        // failed sync means: a mirror that was ready still answers with what it has, after a
        // warning, while one that was not ends the request with 500.
        const bool was_ready = mirror_is_ready(context.mirror());
        auto synced =
            co_await sync_mirror_for_client(*context.state, context.mirror(), context.repo, context.authorization);
        if (synced && !was_ready) {
            // The first sync made the mirror ready: maintain it beside the request, on a
            // strand of its own (the request's may be a plain multi-threaded executor).
            const auto executor = co_await asio::this_coro::executor;
            // Detached, so the answer does not wait for the maintenance.
            asio::co_spawn(asio::make_strand(executor), run_maintain_task(context.state, context.repo.key),
                           asio::detached);
        } else if (!synced && was_ready) {
            const std::string& err = synced.error();
            context.state->logger->warn("query refresh failed, using mirror",
                                        {{"repo", context.repo.key}, {"err", err}});
        } else if (!synced) {
            co_return std::unexpected(query_error_response(500, "internal error"));
        }
    }
    // Full ids are resolved here too. An error carries the parameter's name, as in "rev: not
    // found".
    auto commit = co_await resolve_commit(context.git, std::move(rev));
    if (!commit) co_return std::unexpected(query_error_to_response(name, commit.error()));
    co_return std::move(*commit);
}

// ---- The handler

namespace {

using Operation = core::Task<Response> (*)(QueryContext&);

// The name is a view, so it must refer to text that lives as long as the table, such as a literal.
struct NamedOperation {
    std::string_view name;
    Operation run;
};

// Names are matched exactly and in full. A new operation needs its entry here besides its
// declaration in the header; without it, requests for it get 404.
constexpr NamedOperation kOperations[] = {
    {"log", query_log},   {"commit", query_commit}, {"resolve", query_resolve}, {"merge-base", query_merge_base_op},
    {"tree", query_tree}, {"stat", query_stat},     {"file", query_file},       {"blame", query_blame},
    {"grep", query_grep}, {"diff", query_diff},
};

} // namespace

core::Task<Response> handle_query_request(core::http::Request& request, std::shared_ptr<ProxyState> state,
                                          std::string decoded_path) {
    // Raised ahead of the checks, so refused requests are counted as well.
    state->metrics.query_requests.raise();
    if (request.method != "GET") co_return query_error_response(405, "GET only");
    std::string_view rest = decoded_path;
    // "/api/v1/h/o/r/log" becomes "/h/o/r/log", the form parse_repo_path reads; the operation's
    // name is then left in `rest`.
    if (rest.size() >= 7 && rest.starts_with("/api/v1")) rest.remove_prefix(7);
    std::optional<RepoPath> repo = parse_repo_path(rest);
    if (!repo) co_return query_error_response(404, "not a repository path");
    // Has to come before the authorisation, which sends a request to the upstream of this host.
    if (!state->upstream_urls.contains(repo->host)) co_return query_error_response(404, "unknown upstream host");
    std::string authorization = normalize_query_authorization(request_header_text(request, "Authorization"));
    // Mirrors are shared between clients, so the upstream must accept this client's credential
    // before the mirror is opened. Since the credential is normalised first, "token X" and "Bearer
    // X" lead to the same cache entry.
    auto refused = co_await authorize_upstream(state, *repo, authorization);
    if (refused) co_return std::move(*refused);
    auto use = co_await open_mirror(state->mirrors, repo->key);
    if (!use) co_return log_request_failure(*state, repo->key, "open mirror", use.error());

    const std::size_t question = request.target.find('?');
    // Built while `use` still holds the mirror; the next statement moves `use` into the context.
    QueryGit git{use->mirror().folder, state->config.git, {}, state->clock};
    QueryContext context{state,
                         std::move(*use),
                         std::move(*repo),
                         std::move(authorization),
                         std::move(git),
                         parse_query_string(question == std::string::npos
                                                ? std::string_view()
                                                : std::string_view(request.target).substr(question + 1)),
                         false};
    const std::string_view rev = query_param(context.params, "rev");
    // Without a rev, both head and base must be full ids: a full base with head=main gives false,
    // and so does a request that names no revision. The merge-base operation reads other
    // parameters and decides this for itself.
    context.immutable = rev.empty() ? is_full_id(query_param(context.params, "head")) &&
                                          is_full_id(query_param(context.params, "base"))
                                    : is_full_id(rev);
    // The operation keeps a reference to `context`, which lives in this coroutine's frame.
    // Awaiting it here keeps the context alive until the answer is made.
    for (const auto& op : kOperations)
        if (op.name == context.repo.rest) co_return co_await op.run(context);
    co_return query_error_response(404, "unknown op " + context.repo.rest);
}

} // namespace zerva::proxy
