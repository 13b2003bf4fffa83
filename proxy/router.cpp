/*
 * Sends an HTTP request, by its path decoded once, to the health check, the metrics, the query API
 * or a git repository. For a repository, parse_repo_path splits the path into host, names, rest
 * and the key that mirrors and logs go by, and unknown hosts and dot segments are refused before
 * anything is forwarded. Fetches go to the upload-pack handler, their ref advertisement is
 * answered from the local mirror where possible, and whatever remains is passed through to the
 * upstream. The helpers for headers, decoding and error answers are shared with the proxy's other
 * handlers through the ProxyState they are given.
 */
#include "proxy/router.hpp"

#include "core/pktline.hpp"
#include "core/unescape.hpp"
#include "core/utf8.hpp"
#include "proxy/api.hpp"
#include "proxy/auth.hpp"
#include "proxy/config.hpp"
#include "proxy/mirror.hpp"
#include "proxy/mirror_sync.hpp"
#include "proxy/mirror_upload.hpp"
#include "proxy/passthrough.hpp"
#include "proxy/state.hpp"
#include "proxy/upload_pack.hpp"

namespace zerva::proxy {
namespace {

using core::http::Request;
using core::http::Response;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

bool repo_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool valid_repo_name(std::string_view name) {
    // The leading-dot test already covers "." and "..". Together with the character set, which has
    // no "/", "%" or "?", it keeps each name a single plain segment, as upstream_repo_url and the
    // key join names without escaping.
    if (name.empty() || name.front() == '.' || name == "..") return false;
    return std::all_of(name.begin(), name.end(), repo_name_char);
}

// Changes ASCII letters alone and ignores the locale, so a key comes out the same on every
// machine.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The path of a request target: without the query, "/" when there is none.
std::string_view target_path(std::string_view target) {
    auto q = target.find('?');
    // Without a "?" the count is npos and the whole target is taken. "/a?b=1" gives "/a", and
    // "?b=1" gives "/".
    std::string_view path = target.substr(0, q);
    return path.empty() ? std::string_view("/") : path;
}

std::string_view target_query(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The fixed answer to a path that cannot be forwarded as it stands.
Response bad_request() {
    Response res(400, "400 Bad Request");
    res.headers.add("Content-Type", std::string(kTextPlain));
    return res;
}

// A segment the upstream's server would resolve to "here" or "parent", also when it is
// still escaped after the proxy's one decoding (the upstream may decode again): such a
// path could leave the repository, or the configured base, on the upstream.
bool dot_segment(std::string_view segment) {
    // A target with "%252e%252e" arrives here as "%2e%2e" after the one decoding and becomes ".."
    // now. A segment that cannot be decoded is judged as it stands.
    auto decoded = percent_decode_path(segment, false);
    std::string_view plain = decoded ? std::string_view(*decoded) : segment;
    return segment == "." || segment == ".." || plain == "." || plain == "..";
}

bool holds_dot_segment(std::string_view rest) {
    while (true) {
        auto slash = rest.find('/');
        // The test comes before the check for the last slash, so the final segment is examined
        // too.
        if (dot_segment(rest.substr(0, slash))) return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

// The upload-pack ref advertisement of a repository: from its mirror once the mirror is
// ready (synced first for a version 0 or 1 client, whose refs come in this answer), else
// from the upstream.
core::Task<Response> ref_advertisement(Request& request, std::shared_ptr<ProxyState> state, RepoPath repo,
                                       std::string decoded_path) {
    const std::string authorization = request_header_text(request, "Authorization");
    const std::string protocol = request_header_text(request, "Git-Protocol");
    const bool v2 = git_protocol_version(protocol);
    // The upstream's say on this client comes first: a refusal returns before the mirror is
    // opened, so cached refs are not shown to someone the upstream turns away.
    auto refusal = co_await authorize_upstream(state, repo, authorization);
    if (refusal) co_return std::move(*refusal);

    auto use = co_await open_mirror(state->mirrors, repo.key);
    if (!use) co_return log_request_failure(*state, repo.key, "open mirror", use.error());
    // Held by shared pointer so that either fallback can hand the use of the mirror on to
    // passthrough_upstream.
    auto hold = std::make_shared<MirrorUse>(std::move(*use));
    if (!mirror_is_ready(hold->mirror())) {
        state->metrics.cold_passthrough.raise();
        co_return co_await passthrough_upstream(request, state, repo.host, decoded_path, std::move(hold));
    }

    StringSink sink;
    // A version 2 client gets just the capabilities here and asks for refs later with ls-refs, so
    // it needs neither the service header nor a sync at this point.
    if (!v2) {
        core::append_pkt_line(sink.bytes(), "# service=git-upload-pack\n");
        sink.bytes().append(core::kPktFlush);
        // A sync that fails or finds the mirror busy leaves it as it stands, and so it
        // answers, as it answers ls-refs when the upstream cannot: the same upstream
        // would fail the client, or keep it waiting, just as it did the sync.
        auto synced = co_await sync_mirror_for_client(*state, hold->mirror(), repo, authorization);
        if (!synced) serving_as_it_stands(*state, repo.key, synced.error());
    }
    std::vector<std::string> advertise{"--advertise-refs"};
    // The output gathers in `sink` and not on the connection, so after a failure partway the
    // client has received nothing and the upstream's answer can still take its place.
    auto served = co_await serve_local_upload_pack(hold->mirror(), std::nullopt, protocol, std::move(advertise), sink);
    if (!served) {
        state->metrics.upload_fallbacks.raise();
        state->logger->warn("mirror advertise failed, falling back to upstream",
                            {{"repo", repo.key}, {"err", served.error()}});
        co_return co_await passthrough_upstream(request, state, repo.host, decoded_path, std::move(hold));
    }
    // The body is complete in `sink`, so the mirror is released before the response is built.
    hold.reset();
    Response res(200, std::move(sink.bytes()));
    res.headers.add("Content-Type", "application/x-git-upload-pack-advertisement");
    res.headers.add("Cache-Control", "no-cache");
    co_return res;
}

} // namespace

// "/h/Own/Repo.git/info/refs" gives host "h", owner "Own", repo "Repo", rest "info/refs" and key
// "h/Own/Repo". The slash after the repository is required, so "/h/Own/Repo" gives nullopt, while
// "/h/Own/Repo/" is accepted with an empty rest.
std::optional<RepoPath> parse_repo_path(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string_view pieces[3];
    for (auto& piece : pieces) {
        auto slash = path.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        piece = path.substr(0, slash);
        path.remove_prefix(slash + 1);
    }
    RepoPath out;
    out.host = std::string(pieces[0]);
    out.owner = std::string(pieces[1]);
    std::string_view repo = pieces[2];
    // One suffix is removed, so "a.git" and "a" share a key. A bare ".git" becomes empty and fails
    // the name check below.
    if (repo.size() >= 4 && repo.ends_with(".git")) repo.remove_suffix(4);
    out.repo = std::string(repo);
    out.rest = std::string(path);
    // The host is not checked here; handle_proxy_request looks it up among the configured
    // upstreams.
    if (!valid_repo_name(out.owner) || !valid_repo_name(out.repo)) return std::nullopt;
    out.key = out.host + "/" + out.owner + "/" + out.repo;
    // The GitHub host treats owner and repository names without regard to case, so its
    // spellings share one mirror and one approval; another host may hold a/Repo and a/repo
    // as two repositories with their own readers, which must never meet in one key.
    if (out.host == kDefaultUpstreamHost) out.key = lower(out.key);
    return out;
}

// Uses the owner and repository as the client spelled them, not the key, which may be lowercased.
// The host should be a configured one: for an unknown host the base stays empty and the result is
// just a path.
std::string upstream_repo_url(const ProxyState& state, const RepoPath& repo) {
    std::string_view base;
    if (auto it = state.upstream_urls.find(repo.host); it != state.upstream_urls.end()) base = it->second.ascii_url;
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string out(base);
    out.append("/").append(repo.owner).append("/").append(repo.repo).append(".git");
    return out;
}

// `plus_is_blank` is true for query names and values, where "+" means a space, and false for
// paths, where it is an ordinary character. Text that cannot be decoded gives nullopt, which
// callers must tell apart from an empty result.
std::optional<std::string> percent_decode_path(std::string_view text, bool plus_is_blank) {
    auto bytes = core::percent_decode(text, {.plus_is_blank = plus_is_blank});
    if (!bytes) return std::nullopt;
    return core::lossy_utf8_subparts(*bytes);
}

Response plain_text_error(unsigned status, std::string_view message) {
    Response res(status, std::string(message) + "\n");
    res.headers.add("Content-Type", std::string(kTextPlain));
    res.headers.add("X-Content-Type-Options", "nosniff");
    return res;
}

Response plain_text_ok(std::string text) {
    Response res(200, std::move(text));
    res.headers.add("Content-Type", std::string(kTextPlain));
    return res;
}

Response log_request_failure(ProxyState& state, std::string_view repo_key, std::string_view step,
                             std::string_view error) {
    state.metrics.errors.raise();
    state.logger->error("request failed", {{"repo", repo_key}, {"step", step}, {"err", error}});
    // The client learns which step failed; the error text itself goes to the log alone.
    return plain_text_error(502, "zerva: " + std::string(step) + " failed");
}

void serving_as_it_stands(ProxyState& state, std::string_view repo_key, std::string_view error) {
    state.metrics.stale_lsrefs.raise();
    state.logger->warn("mirror not synced, serving it as it stands", {{"repo", repo_key}, {"err", error}});
}

Response log_step_failure(ProxyState& state, std::string_view repo_key, std::string_view step) {
    return log_request_failure(state, repo_key, step, "upstream unreachable and no mirror yet");
}

std::string error_chain_text(const core::Error& error) {
    std::string out = error.message();
    for (const core::Error* cause = error.cause(); cause; cause = cause->cause()) {
        // A message that already quotes its cause is not repeated: "a: b" with causes "b" and then
        // "c" gives "a: b: c".
        if (cause->message().empty() || out.find(cause->message()) != std::string::npos) continue;
        out.append(": ").append(cause->message());
    }
    return out;
}

std::string request_header_text(const Request& request, std::string_view name) {
    const std::string* value = request.headers.find(name);
    // A missing header and an empty one look the same to callers.
    return value ? core::lossy_utf8_subparts(*value) : std::string();
}

bool git_protocol_version(std::string_view value) {
    while (true) {
        auto colon = value.find(':');
        // Whole entries between colons are compared, so "version=1:version=2" is version 2 and
        // "version=22" is not.
        if (value.substr(0, colon) == "version=2") return true;
        if (colon == std::string_view::npos) return false;
        value.remove_prefix(colon + 1);
    }
}

// Repeated names keep their values in order: "a=1&a=2&b" gives a = ["1", "2"] and b = [""]. A pair
// that holds ";" or a bad escape is dropped by itself, and the others still count.
QueryParams parse_query_string(std::string_view query) {
    QueryParams out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Splits at the first "=", so "a=b=c" has the value "b=c".
        auto eq = pair.find('=');
        auto name = percent_decode_path(pair.substr(0, eq), true);
        auto value = percent_decode_path(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!name || !value) continue;
        out[std::move(*name)].push_back(std::move(*value));
    }
    return out;
}

core::Task<Response> handle_proxy_request(Request& request, const std::shared_ptr<ProxyState>& state,
                                          const ProxyRoutes& routes) {
    state->metrics.requests.raise();
    auto decoded = percent_decode_path(target_path(request.target), false);
    if (!decoded) co_return bad_request();
    if (*decoded == "/healthz") co_return plain_text_ok("ok\n");
    if (*decoded == "/metrics") {
        std::string text;
        write_metrics(state->metrics, text);
        co_return plain_text_ok(std::move(text));
    }
    // Must come before parse_repo_path, which would read "/api/v1/x/y" as host "api", owner "v1"
    // and repository "x".
    if (decoded->starts_with("/api/v1/") && routes.query) co_return co_await routes.query(request, state, *decoded);

    auto repo = parse_repo_path(*decoded);
    if (!repo) co_return plain_text_error(404, "zerva: not a repository path");
    if (!state->upstream_urls.contains(repo->host)) co_return plain_text_error(404, "zerva: unknown upstream host");
    // The rest is the one part still unchecked: the name rules bar a leading dot in owner and
    // repository, and the host has just been found in the configuration.
    if (holds_dot_segment(repo->rest)) co_return bad_request();

    const auto query = parse_query_string(target_query(request.target));
    if (repo->rest == "git-upload-pack" && request.method == "POST") {
        if (routes.upload_pack) co_return co_await routes.upload_pack(request, state, std::move(*repo));
        co_return co_await handle_upload_pack(request, state, std::move(*repo));
    }
    if (repo->rest == "info/refs" && request.method == "GET") {
        const auto service = query.find("service");
        // The first "service" value decides. Any other service, such as the advertisement for a
        // push, goes on to the passthrough below.
        if (service != query.end() && !service->second.empty() && service->second.front() == "git-upload-pack")
            co_return co_await ref_advertisement(request, state, std::move(*repo), std::move(*decoded));
    }
    state->metrics.passthrough.raise();
    // `repo` and `decoded` are still intact here, because the branches that move them also return.
    co_return co_await passthrough_upstream(request, state, repo->host, *decoded);
}

core::http::Router build_proxy_router(std::shared_ptr<ProxyState> state, ProxyRoutes routes) {
    // An empty `upload_pack` is left as it is, since handle_proxy_request falls back to
    // handle_upload_pack itself, whereas an empty `query` would turn the query API off.
    if (!routes.query) routes.query = handle_query_request;
    auto shared_routes = std::make_shared<const ProxyRoutes>(std::move(routes));
    // The lambda is no coroutine: it returns the task of handle_proxy_request, which takes `state`
    // and the routes by reference. Those refer to what the lambda captured, so the router has to
    // outlive the requests it is running.
    return core::http::Router([state = std::move(state), shared_routes](Request& request) -> core::Task<Response> {
        return handle_proxy_request(request, state, *shared_routes);
    });
}

} // namespace zerva::proxy
