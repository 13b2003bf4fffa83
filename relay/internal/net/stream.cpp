#include "relay/internal/net/stream.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <charconv>

namespace relay::net {

void teardown(beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}

Result<HostPort> split_host_port(std::string_view a) {
    auto missing = [&](std::string_view why) { return fail("address " + std::string(a) + ": " + std::string(why)); };
    std::string_view host, port;
    if (!a.empty() && a.front() == '[') {
        auto end = a.find(']');
        if (end == std::string_view::npos) return missing("missing ']' in address");
        if (end + 1 == a.size()) return missing("missing port in address");
        if (a[end + 1] != ':') return missing("missing port in address");
        host = a.substr(1, end - 1);
        port = a.substr(end + 2);
        if (host.find_first_of("[]") != std::string_view::npos) return missing("unexpected '[' in address");
    } else {
        auto colon = a.rfind(':');
        if (colon == std::string_view::npos) return missing("missing port in address");
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return missing("too many colons in address");
        if (host.find_first_of("[]") != std::string_view::npos) return missing("unexpected '[' in address");
    }
    if (port.find_first_of("[]") != std::string_view::npos) return missing("unexpected ']' in address");
    return HostPort{std::string(host), std::string(port)};
}

std::string join_host_port(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

Result<tcp::acceptor> listen(asio::any_io_executor ex, std::string_view address) {
    auto hp = split_host_port(address);
    if (!hp) return fail(hp.error().wrap("listen tcp " + std::string(address)));
    unsigned port = 0;
    if (!hp->port.empty()) {
        auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535)
            return fail("listen tcp " + std::string(address) + ": unknown port");
    }
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    if (hp->host.empty()) {
        endpoints.emplace_back(tcp::v6(), static_cast<std::uint16_t>(port));
        endpoints.emplace_back(tcp::v4(), static_cast<std::uint16_t>(port));
    } else {
        tcp::resolver resolver(ex);
        auto results = resolver.resolve(hp->host, hp->port.empty() ? "0" : hp->port, tcp::resolver::passive, ec);
        if (ec) return fail("listen tcp " + std::string(address) + ": " + ec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    std::string last = "no address";
    for (const auto& e : endpoints) {
        tcp::acceptor acceptor(ex);
        acceptor.open(e.protocol(), ec);
        if (ec) {
            last = ec.message();
            continue;
        }
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (e.address().is_v6() && e.address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.bind(e, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            last = ec.message();
            continue;
        }
        return acceptor;
    }
    return fail("listen tcp " + std::string(address) + ": " + last);
}

std::string endpoint_text(const tcp::endpoint& e) {
    return join_host_port(e.address().to_string(), std::to_string(e.port()));
}

} // namespace relay::net
