#include "relay/internal/agent/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace relay::agent {

namespace {

struct Prefix {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
    int bits = 0;
};

Prefix parse_prefix(std::string_view text) {
    auto slash = text.find('/');
    auto addr = asio::ip::make_address(std::string(text.substr(0, slash)));
    Prefix p;
    p.bits = std::stoi(std::string(text.substr(slash + 1)));
    p.v4 = addr.is_v4();
    if (p.v4) {
        auto b = addr.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), p.bytes.begin());
    } else {
        p.bytes = addr.to_v6().to_bytes();
    }
    return p;
}

const std::vector<Prefix>& blocked_prefixes() {
    static const std::vector<Prefix> list = [] {
        std::vector<Prefix> out;
        for (auto text : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4", "::1/128",
                          "fc00::/7", "fe80::/10", "ff00::/8", "::ffff:0:0/96", "64:ff9b:1::/48"})
            out.push_back(parse_prefix(text));
        return out;
    }();
    return list;
}

bool contains(const Prefix& p, const unsigned char* bytes) {
    int full = p.bits / 8, rest = p.bits % 8;
    if (!std::equal(p.bytes.begin(), p.bytes.begin() + full, bytes)) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (p.bytes[full] & mask) == (bytes[full] & mask);
}

} // namespace

bool blocked(const asio::ip::address& input) {
    asio::ip::address a = input;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return true;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return true; // private
        if (b[0] == 169 && b[1] == 254) return true;                                                         // link-local
        for (const auto& p : blocked_prefixes())
            if (p.v4 && contains(p, b.data())) return true;
        return false;
    }
    auto v6 = a.to_v6();
    auto b = v6.to_bytes();
    if ((b[0] & 0xFE) == 0xFC) return true;                         // private (unique local)
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;         // link-local unicast
    if (b[0] == 0xFF && ((b[1] & 0x0F) == 0x01 || (b[1] & 0x0F) == 0x02)) return true; // interface- and link-local multicast
    if (v6.scope_id() != 0) return false; // a zoned address is in no prefix
    for (const auto& p : blocked_prefixes())
        if (!p.v4 && contains(p, b.data())) return true;
    return false;
}

std::string reason(const Error& error) {
    switch (error.kind) {
    case ErrorKind::blocked: return "blocked";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::dns: return "dns";
    default: return "refused";
    }
}

namespace {

Error blocked_error() { return Error{"blocked", ErrorKind::blocked}; }

asio::awaitable<Result<tcp::socket>> dial_addr(asio::any_io_executor ex, const tcp::endpoint& target, bool& timed_out,
                                               tcp::socket*& current) {
    tcp::socket socket(ex);
    current = &socket;
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    current = nullptr;
    std::string text = "dial tcp " + (target.address().is_v6() ? "[" + target.address().to_string() + "]" : target.address().to_string()) +
                       ":" + std::to_string(target.port());
    if (timed_out) co_return fail(text + ": i/o timeout", ErrorKind::timeout);
    if (ec) co_return fail(text + ": " + ec.message());
    co_return std::move(socket);
}

} // namespace

asio::awaitable<Result<tcp::socket>> Guard::dial(StopSource& stop, std::string host, std::int64_t port) const {
    if (port < 1 || port > 65535) co_return fail(blocked_error());
    auto ex = co_await asio::this_coro::executor;
    auto limit = timeout > std::chrono::steady_clock::duration::zero() ? timeout : std::chrono::seconds(15);

    // One deadline over resolution and every connection attempt; the process stopping
    // ends them the same way, as a failure that is no time-out.
    bool timed_out = false;
    bool stopped = false;
    tcp::socket* current = nullptr;
    tcp::resolver resolver(ex);
    auto abandon = [&] {
        resolver.cancel();
        if (current) {
            boost::system::error_code ec;
            current->close(ec);
        }
    };
    asio::steady_timer deadline(ex, limit);
    deadline.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        timed_out = true;
        abandon();
    });
    StopCallback on_stop(stop, [&] {
        stopped = true;
        abandon();
    });
    struct CancelDeadline {
        asio::steady_timer& t;
        ~CancelDeadline() { t.cancel(); }
    } cancel_deadline{deadline};

    boost::system::error_code parse_ec;
    auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) {
        if (!allow_lan && blocked(literal)) co_return fail(blocked_error());
        tcp::endpoint target(literal, static_cast<std::uint16_t>(port));
        co_return co_await dial_addr(ex, target, timed_out, current);
    }

    std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
    if (timed_out) co_return fail("dns: lookup " + host + ": i/o timeout", ErrorKind::timeout);
    if (stopped) co_return fail("dns: lookup " + host + ": operation canceled");
    if (ec) co_return fail("dns: lookup " + host + ": " + ec.message(), ErrorKind::dns);
    std::vector<tcp::endpoint> kept;
    for (const auto& r : results)
        if (allow_lan || !blocked(r.endpoint().address())) kept.push_back(r.endpoint());
    if (kept.empty()) co_return fail(blocked_error());
    Result<tcp::socket> last = fail("no address");
    for (const auto& e : kept) {
        last = co_await dial_addr(ex, e, timed_out, current);
        if (last || timed_out || stopped) break;
    }
    co_return last;
}

} // namespace relay::agent
