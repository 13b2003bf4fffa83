/*
 * Decides which addresses are off limits and dials targets under that rule. Guard::dial judges a
 * literal address directly, or resolves a name and keeps the addresses that pass, and then
 * connects to those very endpoints, so no second lookup can bring in a different address. The time
 * limit and the caller's stop both feed a local StopSource that is handed to the network
 * operations, and two flags tell the causes apart afterwards. Failures carry an ErrorKind, which
 * reason turns into a word.
 */
#include "relay/internal/agent/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "relay/internal/mux/mux.hpp"
#include "relay/internal/net/socket.hpp"

namespace relay::agent {

namespace {

// A network in bytes: IPv4 fills the first four and leaves the rest zero, and v4 tells which
// family the prefix may be compared with.
struct Prefix {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
    int bits = 0;
};

// Takes the well-formed literals of blocked_prefixes; malformed text would throw from make_address
// or stoi.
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
    // Also keeps a /128 from reading a seventeenth byte.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (p.bytes[full] & mask) == (bytes[full] & mask);
}

// The IPv4 address that an IPv6 form carries and that routing reaches in the end:
// IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d), the NAT64 well-known
// prefix (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::). Judged by the IPv6 form alone,
// ::7f00:1 or 2002:7f00:1:: would pass as public while they lead to loopback.
// A zone does not change where the address leads.
std::optional<asio::ip::address_v4> embedded_v4(const asio::ip::address_v6& v6) {
    auto b = v6.to_bytes();
    auto from = [&](int at) { return asio::ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]}); };
    auto zero = [&](int first, int end) { return std::all_of(b.begin() + first, b.begin() + end, [](unsigned char c) { return c == 0; }); };
    if (v6.is_v4_mapped()) return from(12);
    if (zero(0, 12)) return from(12); // ::a.b.c.d (:: and ::1 are blocked either way)
    static constexpr unsigned char nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(std::begin(nat64), std::end(nat64), b.begin())) return from(12);
    // 6to4 holds the IPv4 address right after its two-byte prefix, unlike the other forms, which
    // hold it in the last four bytes.
    if (b[0] == 0x20 && b[1] == 0x02) return from(2);
    return std::nullopt;
}

} // namespace

bool blocked(const asio::ip::address& input) {
    asio::ip::address a = input;
    if (a.is_v6()) {
        // The nested call receives an IPv4 address, so the recursion is one level deep.
        if (auto v4 = embedded_v4(a.to_v6())) {
            // The embedded address decides when it is blocked; else the IPv6 form is judged
            // on (an IPv4-mapped one as IPv4 alone).
            if (blocked(*v4)) return true;
            // Without this switch every mapped public address would meet the ::ffff:0:0/96 entry
            // and be refused.
            if (a.to_v6().is_v4_mapped()) a = *v4;
        }
    }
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

// Kinds without a word of their own fall to "refused", so a dial ended by stop reads the same as a
// failed connect.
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

class SystemNetwork final : public Network {
public:
    asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(const std::string& host, StopSource& abandon) override {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        StopCallback on_abandon(abandon, [&] { resolver.cancel(); });
        auto [ec, results] = co_await resolver.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ec.message());
        std::vector<asio::ip::address> out;
        for (const auto& r : results) out.push_back(r.endpoint().address());
        co_return out;
    }
    asio::awaitable<Result<tcp::socket>> connect(const tcp::endpoint& target, StopSource& abandon) override {
        tcp::socket socket(co_await asio::this_coro::executor);
        // Closing the socket completes the pending connect with an error, so the coroutine returns
        // in the normal way.
        StopCallback on_abandon(abandon, [&] {
            boost::system::error_code ec;
            socket.close(ec);
        });
        auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ec.message());
        co_return std::move(socket);
    }
};

} // namespace

std::shared_ptr<Network> system_network() {
    static const auto network = std::make_shared<SystemNetwork>();
    return network;
}

asio::awaitable<Result<tcp::socket>> Guard::dial(StopSource& stop, std::string host, std::int64_t port) const {
    // Checked before the casts to 16 bits below: 65616 would otherwise turn into port 80. The
    // refusal has the blocked kind.
    if (port < 1 || port > 65535) co_return fail(blocked_error());
    auto ex = co_await asio::this_coro::executor;
    auto limit = timeout > std::chrono::steady_clock::duration::zero() ? timeout : std::chrono::seconds(15);
    Network& net = network ? *network : *system_network();

    // One deadline over resolution and every connection attempt; the process stopping
    // ends them the same way, as a failure that is no time-out.
    bool timed_out = false;
    bool stopped = false;
    // Separate from stop, so that running out of time ends this dial without stopping the caller's
    // source.
    StopSource abandon(ex);
    StopCallback on_stop(stop, [&] {
        stopped = true;
        abandon.stop();
    });
    // Gone with the dial, before what its callback names.
    mux::Alarm deadline(ex, clock ? clock : steady_clock());
    deadline.after(limit, [&] {
        timed_out = true;
        abandon.stop();
    });

    // timed_out is looked at before the result, so a success that comes too late is also reported
    // as a time-out, and a cancelled connect does not show its own error text.
    auto dial_addr = [&](const tcp::endpoint& target) -> asio::awaitable<Result<tcp::socket>> {
        auto r = co_await net.connect(target, abandon);
        if (timed_out) co_return fail("dial tcp " + net::endpoint_text(target) + ": i/o timeout", ErrorKind::timeout);
        if (!r) co_return fail("dial tcp " + net::endpoint_text(target) + ": " + r.error().text);
        co_return r;
    };

    boost::system::error_code parse_ec;
    auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) {
        if (!allow_lan && blocked(literal)) co_return fail(blocked_error());
        co_return co_await dial_addr(tcp::endpoint(literal, static_cast<std::uint16_t>(port)));
    }

    auto addresses = co_await net.resolve(host, abandon);
    // The flags come before the resolver's error, since cancelling makes the lookup fail too and
    // would otherwise read as a dns failure.
    if (timed_out) co_return fail("dns: lookup " + host + ": i/o timeout", ErrorKind::timeout);
    if (stopped) co_return fail("dns: lookup " + host + ": operation canceled");
    if (!addresses) co_return fail("dns: lookup " + host + ": " + addresses.error().text, ErrorKind::dns);
    std::vector<tcp::endpoint> kept;
    // A name with both public and private addresses is still dialled, but only at the public ones;
    // the refusal comes when none remains, which includes an empty answer.
    for (const auto& a : *addresses)
        if (allow_lan || !blocked(a)) kept.emplace_back(a, static_cast<std::uint16_t>(port));
    if (kept.empty()) co_return fail(blocked_error());
    Result<tcp::socket> last = fail("no address");
    for (const auto& e : kept) {
        // Addresses are tried one after another in the resolver's order, and the last failure is
        // what the caller sees. After a time-out or a stop the rest are not tried.
        last = co_await dial_addr(e);
        if (last || timed_out || stopped) break;
    }
    co_return last;
}

} // namespace relay::agent
