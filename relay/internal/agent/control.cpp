/*
 * Serves a small HTTP interface that reports the agent's status and sets its paused flag. Each
 * request passes through handle, which checks the path, then the Host, then the Origin, and only
 * then looks at the method. Both successful routes end in the same status JSON, taken from the
 * shared agent. The server's callback points back at the ControlServer, which must therefore
 * outlive any request being handled.
 */
#include "relay/internal/agent/control.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/parser.hpp>

#include "relay/internal/net/exchange.hpp"

namespace relay::agent {

namespace http = boost::beast::http;

bool origin_allowed(std::string_view origin) {
    // A request without an Origin passes here, so for such requests the Host check is the one that
    // decides.
    if (origin.empty()) return true;
    for (std::string_view prefix : {"chrome-extension://", "moz-extension://", "safari-web-extension://", "extension://"})
        if (origin.starts_with(prefix)) return true;
    return false;
}

ControlServer::ControlServer(boost::asio::any_io_executor ex, std::shared_ptr<Agent> agent, std::string address)
    : agent_(std::move(agent)), address_(address.empty() ? "127.0.0.1:8898" : std::move(address)),
      server_(std::make_shared<net::HttpServer>(
          ex, [this](net::Exchange& e) { return handle(e); }, net::ServerOptions{std::chrono::seconds(5), nullptr, nullptr})) {}

boost::asio::awaitable<Result<void>> ControlServer::run(StopSource& stop) {
    // Listening comes first, so a failure to bind is returned before any stop callback is
    // registered.
    if (auto r = server_->listen(address_); !r) co_return r;
    auto server = server_;
    StopCallback on_stop(stop, [server] { server->shutdown(); });
    co_return co_await server->serve();
}

namespace {

boost::asio::awaitable<Result<void>> write_status(net::Exchange& ex, const Agent& agent) {
    auto res = ex.make_response(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = to_json(agent.status()) + "\n";
    co_return co_await ex.write(res);
}

} // namespace

bool ControlServer::host_allowed(std::string_view host_header) const {
    auto hp = net::split_host_port(host_header);
    // A Host without a port may fail to split and is then used whole. Brackets are stripped next,
    // so [::1] can be parsed as an address.
    std::string host = hp ? hp->host : std::string(host_header);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(host, ec);
    if (!ec && ip.is_loopback()) return true;
    auto listen = net::split_host_port(address_);
    // A listen address without a host must match nothing here, or an empty Host header would equal
    // it and pass.
    return listen && !listen->host.empty() && host == listen->host;
}

boost::asio::awaitable<void> ControlServer::handle(net::Exchange& ex) {
    const auto& req = ex.request();
    std::string_view target = req.target();
    // Without a "?" find gives npos, and substr then keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/v1/status" && path != "/v1/pause") {
        (void)co_await ex.plain_error(http::status::not_found, "404 page not found");
        co_return;
    }
    // A web page whose name was re-pointed at this machine reaches us as same-origin, with
    // no Origin header: its Host still names the page's site.
    if (!host_allowed(req[http::field::host])) {
        (void)co_await ex.plain_error(http::status::forbidden, "forbidden host");
        co_return;
    }
    std::string_view origin = req[http::field::origin];
    if (!origin_allowed(origin)) {
        (void)co_await ex.plain_error(http::status::forbidden, "forbidden origin");
        co_return;
    }
    // Set before the branches below so that errors such as 405 and 400 are meant to carry them
    // too; the two refusals above go out without them. The origin is echoed rather than sent as a
    // wildcard, so Vary tells caches that the answer depends on it.
    if (!origin.empty()) {
        ex.headers().set("Access-Control-Allow-Origin", origin);
        ex.headers().set(http::field::vary, "Origin");
        ex.headers().set("Access-Control-Allow-Headers", "Content-Type");
        ex.headers().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    }
    // A browser's preflight must be answered before the method check, which would refuse OPTIONS
    // on the pause route.
    if (req.method() == http::verb::options) {
        auto res = ex.make_response(http::status::no_content);
        (void)co_await ex.write(res);
        co_return;
    }
    // Any method other than OPTIONS gets the status; only the pause route insists on POST.
    if (path == "/v1/status") {
        (void)co_await write_status(ex, *agent_);
        co_return;
    }
    if (req.method() != http::verb::post) {
        (void)co_await ex.plain_error(http::status::method_not_allowed, "method not allowed");
        co_return;
    }
    auto body = co_await ex.read_body(4096);
    bool ok = false;
    bool paused = false;
    if (body) {
        // One JSON value from the first 4096 bytes; what follows it is not looked at.
        boost::json::parser p;
        boost::system::error_code ec;
        p.write_some(*body, ec);
        if (!ec) {
            boost::json::value v = p.release();
            // A null body, an empty object and a null "paused" all leave paused false, so they
            // resume the agent. {"paused":true} pauses it, while {"paused":"yes"} or an array gets
            // a 400 and changes nothing.
            if (v.is_null()) ok = true;
            else if (v.is_object()) {
                ok = true;
                if (auto* m = v.as_object().if_contains("paused"); m && !m->is_null()) {
                    if (m->is_bool()) paused = m->as_bool();
                    else ok = false;
                }
            }
        }
    }
    if (!ok) {
        (void)co_await ex.plain_error(http::status::bad_request, "bad request");
        co_return;
    }
    // Applied before the status is written, so the reply already shows the new state.
    agent_->pause(paused);
    (void)co_await write_status(ex, *agent_);
}

} // namespace relay::agent
