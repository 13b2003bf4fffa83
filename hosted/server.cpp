#include "hosted/server.hpp"

#include "hosted/answers.hpp"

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

core::Task<core::http::Response> serve_hosted_request(std::shared_ptr<const hosted::HostedServer> server,
                                                      core::http::Request& request) {
    (void)server; // the API routes and the access check will read it
    std::string_view path = target_path(request.target);
    if (path == "/healthz") co_return text_response(200, "ok\n");
    // No API route and no git bridge are served yet: every other path is one that this
    // server does not have.
    co_return no_route_response(request.method, path);
}

core::http::Router build_hosted_router(std::shared_ptr<const hosted::HostedServer> server) {
    return core::http::Router([server = std::move(server)](core::http::Request& request) {
        return serve_hosted_request(server, request);
    });
}

} // namespace zerva::hosted
