/*
 * Opens a WebSocket connection as one coroutine that builds it up in layers. dial_websocket splits
 * the URL, asks proxy_for whether the environment names a proxy, and connects by TCP to that proxy
 * or to the target. It then adds to the same stream the proxy's TLS, the CONNECT tunnel, the
 * target's TLS and the upgrade, leaving out those that do not apply. The time limit and the stop
 * source share one abandon lambda, which reaches the work through the resolver, a pointer to the
 * connecting socket, or the stream's closer.
 */
#include "relay/internal/agent/dialer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>

#include "relay/internal/base/text.hpp"
#include "relay/internal/mux/mux.hpp"
#include "relay/internal/net/socket.hpp"

namespace relay::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// A variable that is set but empty counts as unset, so the lower-case name is still tried; the
// upper-case one wins when both have text.
std::string env(const char* upper, const char* lower) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<unsigned char> address_bytes(const asio::ip::address& ip) {
    if (ip.is_v4()) {
        auto bytes = ip.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    auto bytes = ip.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

// Walks the comma-separated list and returns at the first entry that covers the target. host must
// already be lower-case, as proxy_for makes it, since only the entries are lowered here.
bool no_proxy_matches(std::string_view list, const std::string& host, std::string_view port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    // Kept apart from ec, which the parsing of entries below overwrites.
    bool is_ip = !ec;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lower(std::string(trim_space(list.substr(0, comma))));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            if (!is_ip) continue;
            auto net_ip = asio::ip::make_address(entry.substr(0, slash), ec);
            if (ec || net_ip.is_v4() != ip.is_v4()) continue;
            int bits = std::atoi(entry.c_str() + slash + 1);
            auto a = address_bytes(net_ip);
            auto b = address_bytes(ip);
            bool match = true;
            for (int i = 0; i < bits && i / 8 < static_cast<int>(a.size()); ++i)
                if (((a[i / 8] >> (7 - i % 8)) & 1) != ((b[i / 8] >> (7 - i % 8)) & 1)) match = false;
            if (match) return true;
            continue;
        }
        std::string entry_host = entry, entry_port;
        // Splits off a port only when there is exactly one colon, so a bare IPv6 address such as
        // ::1 stays whole as the host.
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
            entry_host = entry.substr(0, colon);
            entry_port = entry.substr(colon + 1);
        }
        if (!entry_port.empty() && entry_port != port) continue;
        // An IP target is compared as a parsed address, so different spellings of one IPv6 address
        // match, and the suffix rules below do not apply to it.
        if (is_ip) {
            auto e = asio::ip::make_address(entry_host, ec);
            if (!ec && e == ip) return true;
            continue;
        }
        // With a leading dot the entry covers subdomains alone: .example.com takes a.example.com
        // but not example.com. Without one it covers both, and the dot added before the suffix
        // test keeps badexample.com out.
        if (entry_host.front() == '.') {
            if (host.size() > entry_host.size() && host.ends_with(entry_host)) return true;
        } else if (host == entry_host || (host.size() > entry_host.size() && host.ends_with("." + entry_host))) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::string> proxy_for(bool https, std::string_view host_in, std::string_view port) {
    std::string host = lower(std::string(host_in));
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    // Decided before the environment is read, so no proxy setting can redirect these targets.
    if (host == "localhost" || (!ec && ip.is_loopback())) return std::nullopt;
    std::string proxy = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return std::nullopt;
    if (no_proxy_matches(env("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;
    return proxy;
}

// Parsing yields a read-only view of the text, so the user part is cut from an owned copy.
std::string without_credentials(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed || !parsed->has_userinfo()) return std::string(text);
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    return std::string(u.buffer());
}

namespace {

// Built on first use and then shared by the TLS layers to the proxy and to the target. With the
// older protocols switched off, TLS 1.2 is the lowest version left.
const std::shared_ptr<asio::ssl::context>& client_tls() {
    static const auto ctx = [] {
        auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(asio::ssl::verify_peer);
        c->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
        return c;
    }();
    return ctx;
}

struct Endpoint {
    std::string host;
    std::string port;
};

// Resolves and connects to the first address that answers.
asio::awaitable<Result<tcp::socket>> connect(asio::any_io_executor ex, const Endpoint& to, tcp::resolver& resolver,
                                             tcp::socket*& current) {
    auto [ec, results] = co_await resolver.async_resolve(to.host, to.port, as_tuple(use_awaitable));
    if (ec) co_return fail("dial tcp: lookup " + to.host + ": " + ec.message());
    std::string last = "no address";
    for (const auto& r : results) {
        tcp::socket socket(ex);
        // Lets the caller's abandon close this socket while the connect is pending. The pointer is
        // reset before the socket is moved out or destroyed, so that it does not outlive it.
        current = &socket;
        auto [cec] = co_await socket.async_connect(r.endpoint(), as_tuple(use_awaitable));
        current = nullptr;
        if (!cec) co_return std::move(socket);
        last = "dial tcp " + net::endpoint_text(r.endpoint()) + ": " + cec.message();
    }
    co_return fail(last);
}

// Asks the proxy on `stream` for a tunnel to `hostport`.
asio::awaitable<Result<void>> proxy_connect(net::AnyStream& stream, const std::string& hostport, const std::string& auth) {
    std::string req = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
    if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(req), as_tuple(use_awaitable));
    if (wec) co_return fail("proxyconnect tcp: " + wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    // Ends the message at its header whatever body length the answer announces, since what follows
    // a successful CONNECT is the tunnel's own data.
    p.skip(true);
    auto [rec, rn] = co_await http::async_read_header(stream, buf, p, as_tuple(use_awaitable));
    if (rec) co_return fail("proxyconnect tcp: " + rec.message());
    if (p.get().result_int() != 200)
        co_return fail("proxyconnect tcp: " + std::to_string(p.get().result_int()) + " " + std::string(p.get().reason()));
    co_return Result<void>{};
}

} // namespace

asio::awaitable<Result<std::shared_ptr<wsnet::Conn>>> dial_websocket(StopSource& stop, const std::string& url,
                                                                     const DialOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return fail("connect: bad url: " + parsed.error().message());
    // A view into url; the steps that wait on the network work on the copies taken from it below.
    boost::urls::url_view u = *parsed;
    bool tls = lower(std::string(u.scheme())) == "wss";
    Endpoint target{std::string(u.host_address()), u.has_port() ? std::string(u.port()) : (tls ? "443" : "80")};
    // Authority, path and query keep the URL's encoding, while the host for the resolver is
    // decoded. A wss URL with neither port nor path gives port 443 and path "/".
    std::string authority(u.encoded_host_and_port());
    std::string path = std::string(u.encoded_path().empty() ? "/" : u.encoded_path());
    if (u.has_query()) path += "?" + std::string(u.encoded_query());

    // One deadline over every step; stopping the process ends them too.
    bool timed_out = false;
    // What abandon touches is declared ahead of the alarm and the stop callback, so those two are
    // destroyed first and cannot run it on dead locals.
    tcp::resolver resolver(ex);
    tcp::socket* connecting = nullptr;
    net::AnyStream::Closer live; // the connection, wherever the steps below have moved it
    auto abandon = [&] {
        resolver.cancel();
        if (connecting) {
            boost::system::error_code ec;
            connecting->close(ec);
        }
        live.close();
    };
    mux::Alarm deadline(ex, options.clock ? options.clock : steady_clock());
    deadline.after(options.handshake_timeout, [&] {
        timed_out = true;
        abandon();
    });
    StopCallback on_stop(stop, abandon);
    // An abandoned step sees only a cancelled operation, so the time-out is named here from the
    // flag.
    auto failed = [&](std::string text) { return fail("connect: " + (timed_out ? text + ": i/o timeout" : text)); };

    auto proxy = proxy_for(tls, target.host, target.port);
    // The TCP peer is the proxy when there is one; target stays unchanged for the CONNECT line and
    // the TLS name.
    Endpoint first = target;
    std::string proxy_auth;
    bool proxy_tls = false;
    if (proxy) {
        std::string p = proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
        auto pu = boost::urls::parse_uri(p);
        // A proxy text that does not parse leaves the scheme empty and so takes the refusal below,
        // which makes the later uses of pu valid.
        std::string scheme = pu ? lower(std::string(pu->scheme())) : std::string();
        if (scheme != "http" && scheme != "https")
            co_return fail("connect: unsupported proxy " + json_quote(without_credentials(*proxy)) +
                           " (only http:// and https:// proxies are supported)");
        proxy_tls = scheme == "https";
        first = Endpoint{std::string(pu->host_address()), pu->has_port() ? std::string(pu->port()) : (proxy_tls ? "443" : "80")};
        // user() and password() undo percent-encoding, as Basic credentials are encoded from the
        // plain text: "u" and "p" give "Basic dTpw".
        if (pu->has_userinfo()) proxy_auth = "Basic " + base64_encode(std::string(pu->user()) + ":" + std::string(pu->password()));
    }
    auto socket = co_await connect(ex, first, resolver, connecting);
    if (!socket) co_return failed(socket.error().text);
    net::AnyStream stream = net::plain_stream(std::move(*socket));
    // connecting is null again after connect, so abandon needs this closer before the next wait.
    live = stream.closer();
    // A proxy spoken to over TLS: its certificate and name are checked like the
    // rendezvous server's, and everything after (the CONNECT, then the tunnel's own
    // TLS or WebSocket) runs inside that TLS.
    if (proxy_tls) {
        if (auto hec = co_await stream.tls_connect(*client_tls(), first.host)) co_return failed("proxyconnect tcp: tls: " + hec.message());
    }
    if (proxy) {
        auto r = co_await proxy_connect(stream, net::join_host_port(target.host, target.port), proxy_auth);
        if (!r) co_return failed(r.error().text);
    }
    if (tls) {
        if (auto hec = co_await stream.tls_connect(*client_tls(), target.host)) co_return failed("tls: " + hec.message());
    }
    wsnet::Answer answer;
    auto conn = co_await wsnet::handshake(std::move(stream), authority, path, options.headers, answer);
    if (!conn) {
        if (answer.status != 0 && !timed_out)
            co_return fail("connect " + std::to_string(answer.status) + " " + answer.reason + ": " + conn.error().text);
        co_return failed(conn.error().text);
    }
    co_return std::move(*conn);
}

} // namespace relay::agent
