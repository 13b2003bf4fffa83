#include "hosted/server.hpp"

#include "core/jsontext.hpp"
#include "core/utf8.hpp"
#include "hosted/access.hpp"
#include "hosted/answers.hpp"
#include "hosted/dispatch.hpp"
#include "hosted/path.hpp"
#include "hosted/route.hpp"
#include "hosted/state.hpp"

namespace zerva::hosted {

core::http::Response error_response(bool git, unsigned status, std::string_view code, std::string_view message) {
    if (status < 100 || status > 999) status = 500;
    core::http::Response r;
    if (git) {
        std::string text = "zerva: ";
        text += message;
        r = plain_error_response(status, text);
    } else {
        r = json_error_body(status, code, message);
    }
    if (status == 401) r.headers.set("www-authenticate", git ? "Basic realm=\"zerva\"" : "Bearer realm=\"zerva\"");
    else if (status == 503) r.headers.set("retry-after", "5");
    return r;
}

core::Task<core::http::Response> forward_to_git_bridge(const core::http::Router& bridge,
                                                       core::http::Request& request) {
    co_return co_await bridge(request);
}

std::string_view target_path(std::string_view target) {
    auto cut_query = [](std::string_view s) { return s.substr(0, s.find('?')); };
    if (target.starts_with('/')) return cut_query(target);
    if (target == "*") return target;
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return {}; // authority form: no path
    auto rest = target.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos || rest[slash] == '?') return "/";
    return cut_query(rest.substr(slash));
}

namespace {

// The authority of an absolute request target, else the Host header (invalid UTF-8
// replaced), else empty.
std::string host_text(const core::http::Request& request) {
    std::string_view target = request.target;
    if (auto scheme_end = target.find("://"); !target.starts_with('/') && scheme_end != std::string_view::npos) {
        auto rest = target.substr(scheme_end + 3);
        return std::string(rest.substr(0, rest.find_first_of("/?")));
    }
    if (const auto* host = request.headers.find("host")) return core::lossy_utf8(*host);
    return {};
}

std::string_view raw_query_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// A git smart-HTTP request: checked for the workspace at the read level (fetch) or the
// write level (push), then handed to the bridge with the caller attached.
core::Task<core::http::Response> git_hand_off(const HostedServer& server, core::http::Request& request,
                                              std::string_view raw_path, const std::string& decoded,
                                              std::string_view raw_query) {
    // The bridge reads the path as sent; the check below reads the decoded one. Names of
    // workspaces and repos never need an escape, so a path holding one is refused rather
    // than letting the two readings name different repos.
    if (raw_path.find('%') != std::string_view::npos)
        co_return error_response(true, 400, "bad_request", "a git path can't hold percent escapes");

    std::string_view rest = decoded;
    if (rest.starts_with("/git/")) rest.remove_prefix(5);
    const auto first = rest.find('/');
    if (first == std::string_view::npos) co_return co_await forward_to_git_bridge(server.git_router, request);
    const std::string_view workspace = rest.substr(0, first);
    const std::string_view after = rest.substr(first + 1);
    const auto second = after.find('/');
    if (second == std::string_view::npos) co_return co_await forward_to_git_bridge(server.git_router, request);
    std::string_view repo = after.substr(0, second);
    const std::string_view service = after.substr(second + 1);

    const bool receive_pack = service == "git-receive-pack";
    const bool push =
        receive_pack || (service == "info/refs" && query_value(raw_query, "service") == "git-receive-pack");
    auto verdict =
        co_await authorize(decoded, workspace, "", server, request, push ? AccessLevel::Write : AccessLevel::Read, true);
    if (!verdict) co_return std::move(verdict.error());

    if (receive_pack) {
        if (repo.ends_with(".git")) repo.remove_suffix(4);
        const auto& by = verdict->id;
        if (verdict->agent_token)
            server.logger->info("git push", {{"workspace", workspace}, {"repo", repo}, {"by", by},
                                             {"token", verdict->agent_token->id}});
        else
            server.logger->info("git push", {{"workspace", workspace}, {"repo", repo}, {"by", by}});
    }
    request.extensions.insert(std::move(*verdict));
    co_return co_await forward_to_git_bridge(server.git_router, request);
}

} // namespace

core::Task<core::http::Response> serve_hosted_request(std::shared_ptr<const HostedServer> server,
                                                      core::http::Request& request) {
    std::string_view raw_path = target_path(request.target);
    std::string_view raw_query = raw_query_of(request.target);
    auto bytes = unescape_path(raw_path);
    if (!bytes) {
        auto answer = text_response(400, "400 Bad Request");
        answer.headers.set("connection", "close");
        co_return answer;
    }
    std::string decoded = core::is_valid_utf8(*bytes) ? std::move(*bytes) : core::lossy_utf8(*bytes);
    if (decoded == "/healthz") co_return text_response(200, "ok\n");

    auto parsed = parse_route(request.method, raw_path, decoded, raw_query, static_cast<bool>(server->git_router));
    if (auto* redirect = std::get_if<Redirect>(&parsed)) co_return redirect_response(request.method, redirect->location);
    Route route = std::move(std::get<Route>(parsed));

    if (route.kind == RouteKind::Git) {
        // The bridge routes on the path of the target it is handed. An absolute target
        // goes over in the origin form of the path parsed here, so that the access check
        // and the bridge read the same repo.
        if (!request.target.starts_with('/')) {
            std::string origin(raw_path);
            if (!raw_query.empty()) origin.append("?").append(raw_query);
            request.target = std::move(origin);
            raw_path = target_path(request.target);
            raw_query = raw_query_of(request.target);
        }
        co_return co_await git_hand_off(*server, request, raw_path, decoded, raw_query);
    }

    RequestContext ctx{request, std::move(decoded), std::string(raw_query), host_text(request), std::move(route),
                       server, std::nullopt};
    co_return co_await handle_api_request(ctx);
}

core::http::Router build_hosted_router(std::shared_ptr<const hosted::HostedServer> server) {
    return core::http::Router([server = std::move(server)](core::http::Request& request) {
        return serve_hosted_request(server, request);
    });
}

} // namespace zerva::hosted
