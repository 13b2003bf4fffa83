/*
 * Sorts incoming requests by method, target form and path, and keeps the registry of connected
 * devices. An agent's request is checked, upgraded to a WebSocket and turned into a mux session,
 * and its handler then stays suspended until that session closes. While it waits, the session
 * stands in sessions_, where the proxy handlers find it to open streams and the device list and
 * health answers read it. A later connection for the same device replaces the entry, so a handler
 * may remove only its own.
 */
#include "relay/internal/rendezvous/rendezvous.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/internal/base/memory.hpp"
#include "relay/internal/base/text.hpp"
#include "relay/internal/base/version.hpp"
#include "relay/internal/net/exchange.hpp"
#include "relay/internal/net/query.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "relay/internal/wsnet/wsnet.hpp"

namespace relay::rendezvous {

namespace http = beast::http;

using asio::as_tuple;
using asio::use_awaitable;

// log_ is initialized from cfg_, so cfg_ has to stay declared before it.
Server::Server(Config config) : cfg_(std::move(config)), log_(cfg_.logger ? cfg_.logger : process_logger()) {}

// The handler holds a shared pointer, which keeps the server alive as long as the handler exists.
// The server must itself be owned by a shared_ptr, or shared_from_this throws.
net::Handler Server::handler() {
    auto self = shared_from_this();
    return [self](net::Exchange& ex) { return self->handle(ex); };
}

std::shared_ptr<DeviceSession> Server::lookup(const std::string& device_id) const {
    auto it = sessions_.find(device_id);
    return it == sessions_.end() ? nullptr : it->second;
}

namespace {

bool absolute_uri(std::string_view target) {
    auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : target.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    std::string_view rest = target.substr(colon + 3);
    return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

} // namespace

asio::awaitable<void> Server::handle(net::Exchange& ex) {
    auto self = shared_from_this();
    ex.headers().set("X-Pelm-Version", kVersion);
    const auto& req = ex.request();
    // CONNECT is sorted out first because its target, such as "h:443", is neither a URI nor a
    // path.
    if (req.method() == http::verb::connect) co_return co_await handle_connect(ex);
    std::string_view target = req.target();
    if (absolute_uri(target)) co_return co_await handle_absolute(ex);
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/v1/agent") co_return co_await handle_agent(ex);
    if (path == "/v1/devices") co_return co_await handle_devices(ex);
    if (path == "/healthz") co_return co_await handle_health(ex);
    (void)co_await ex.plain_error(http::status::not_found, "404 page not found");
}

// The checks run before the handshake, while a refusal can still be a plain HTTP answer with its
// own status.
asio::awaitable<void> Server::handle_agent(net::Exchange& ex) {
    const auto& req = ex.request();
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    std::string device = net::query_value(query, "device");
    if (device.empty()) {
        (void)co_await ex.plain_error(http::status::bad_request, "missing device");
        co_return;
    }
    std::string v = net::query_value(query, "v");
    // An agent that sends no version is let through; only a differing one is refused.
    if (!v.empty() && v != std::to_string(kProtocolVersion)) {
        ex.headers().set("X-Pelm-Protocol-Version", std::to_string(kProtocolVersion));
        std::string text = "agent speaks protocol v" + v + ", this rendezvous speaks v" +
                           std::to_string(kProtocolVersion) + " \u2014 upgrade pelm-relay";
        (void)co_await ex.plain_error(http::status::upgrade_required, text);
        co_return;
    }
    std::string_view auth = req[http::field::authorization];
    if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
    // The expected token depends on the device id, so a token made for one device does not
    // register another. The "Bearer " prefix is optional here, unlike in handle_devices.
    if (!protocol::equal(auth, protocol::agent_token(cfg_.secret, device))) {
        (void)co_await ex.plain_error(http::status::unauthorized, "unauthorized");
        co_return;
    }
    if (!wsnet::is_upgrade(ex)) {
        (void)co_await ex.plain_error(http::status::bad_request, "websocket: the client is not using the websocket protocol");
        co_return;
    }
    std::string name = net::query_value(query, "name");
    // A refused handshake is an answer of this server like any other.
    wsnet::Headers refusal{{"X-Pelm-Version", std::string(kVersion)}};
    auto conn = co_await wsnet::accept(ex, refusal);
    if (!conn) co_return;
    // This end takes the client role in the mux because it is the one that opens streams, one for
    // each proxied connection.
    auto session = mux::Session::client(*conn, wsnet::tunnel_settings());
    const auto since = session->clock()->wall_now();
    auto entry = std::make_shared<DeviceSession>(DeviceSession{device, name, std::move(session), since});
    // An agent may reconnect before its old tunnel is seen to be dead. Nothing suspends between
    // this close and the assignment, so no other task finds the device missing in between.
    if (auto old = sessions_.find(device); old != sessions_.end()) old->second->session->close();
    sessions_[device] = entry;
    log_("device " + device + " connected (" + name + ")");
    co_await entry->session->wait_closed();
    // A replaced session's handler wakes up after the newer entry is in place. Without the
    // comparison it would erase that newer entry and the device would look offline.
    if (auto it = sessions_.find(device); it != sessions_.end() && it->second == entry) sessions_.erase(it);
    // The reference points into the session, so it is used before entry is reset.
    if (const Error& why = entry->session->error(); why.kind == ErrorKind::overload) log_("device " + device + " dropped: " + why.text);
    log_("device " + device + " disconnected");
    // What the tunnel held is freed once its tasks have seen the end.
    entry.reset();
    // The posted continuation runs behind the handlers already queued, which gives them their turn
    // before memory is released.
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    release_free_memory();
}

asio::awaitable<void> Server::handle_devices(net::Exchange& ex) {
    const auto& req = ex.request();
    if (req.method() != http::verb::get) {
        (void)co_await ex.plain_error(http::status::method_not_allowed, "method not allowed");
        co_return;
    }
    std::string_view auth = req[http::field::authorization];
    // The prefix is required and a bare "Bearer " is refused before the comparison. The admin
    // token is derived from the secret alone, not from a device.
    if (!auth.starts_with("Bearer ") || auth.size() == 7 || !protocol::equal(auth.substr(7), protocol::admin_token(cfg_.secret))) {
        (void)co_await ex.plain_error(http::status::unauthorized, "unauthorized");
        co_return;
    }
    std::string body = "{\"devices\":[";
    bool first = true;
    // The map is ordered by device id, so the list comes out in the same order for the same
    // devices.
    for (const auto& [id, s] : sessions_) {
        if (!first) body += ',';
        first = false;
        body += "{\"id\":" + json_quote(s->device_id) + ",\"name\":" + json_quote(s->name) + ",\"since\":" + json_quote(rfc3339(s->since)) + "}";
    }
    body += "]}\n";
    auto res = ex.make_response(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    (void)co_await ex.write(res);
}

// Asks for no credentials and reports the number of devices without their ids.
asio::awaitable<void> Server::handle_health(net::Exchange& ex) {
    auto res = ex.make_response(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = "{\"status\":\"ok\",\"version\":" + json_quote(kVersion) + ",\"devices\":" + std::to_string(sessions_.size()) + "}\n";
    (void)co_await ex.write(res);
}

} // namespace relay::rendezvous
