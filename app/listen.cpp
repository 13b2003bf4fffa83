/*
 * Turns a listen address given as text into a bound, listening TCP socket. listen_tcp splits the
 * text into host and port, settles the port as a number or a service name, and reads the host as
 * an IPv4 literal, an IPv6 literal or a name to resolve. One concrete address is bound as it is;
 * an empty or unspecified host takes the wildcard path, which tries IPv6 and then IPv4. Failures
 * on the way become "listen tcp" messages for the operator.
 */
#include "app/listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zerva::app {

namespace {

using core::IoError;
using core::http::Listener;
using tcp = boost::asio::ip::tcp;

constexpr int kBacklog = 128;

std::string address_error(std::string_view address, std::string_view why) {
    std::string out = "address ";
    out += address;
    out += ": ";
    out += why;
    return out;
}

core::Error invalid_port(std::string_view port_text) {
    return listen_error(address_error(port_text, "invalid port"));
}

// ---- service names

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// The fields are views into line, so they hold only while its text lives. Runs of blanks give no
// empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The tcp port of a "number/protocol" field, or nothing when the line does not count.
std::optional<std::uint32_t> tcp_port_field(std::string_view field) {
    // The ceiling is tested after each digit, so n stays below 16,777,215 and the next n * 10 + 9
    // can't overflow 32 bits. Ports over 65535 still pass: 70000/tcp gives 70000, and service_port
    // refuses it.
    constexpr std::uint32_t kCeiling = (1u << 24) - 1;
    std::uint32_t n = 0;
    std::size_t i = 0;
    for (; i < field.size() && is_decimal_digit(field[i]); ++i) {
        n = n * 10 + static_cast<std::uint32_t>(field[i] - '0');
        if (n >= kCeiling) return std::nullopt;
    }
    // Refuses a field with no digits, port 0, and digits with no slash after them. The protocol
    // must then be exactly tcp, so 53/udp does not count.
    if (i == 0 || n == 0 || i == field.size() || field[i] != '/') return std::nullopt;
    if (field.substr(i + 1) != "tcp") return std::nullopt;
    return n;
}

// Service name (and alias) to port, from the services file's tcp lines; empty when the
// file cannot be read or has no tcp line.
std::unordered_map<std::string, std::uint32_t> read_services(const std::filesystem::path& path) {
    std::unordered_map<std::string, std::uint32_t> ports;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ports;
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    std::string_view rest = contents;
    // Takes one line per round. more turns false on the piece after the last newline, so a final
    // line without a newline is still read; an empty final piece falls to the field count.
    for (bool more = true; more;) {
        auto nl = rest.find('\n');
        more = nl != std::string_view::npos;
        std::string_view line = rest.substr(0, nl);
        if (more) rest.remove_prefix(nl + 1);
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto fields = fields_of(line);
        if (fields.size() < 2) continue;
        auto port = tcp_port_field(fields[1]);
        if (!port) continue;
        // Field 1 is the port and the rest are names: "http 80/tcp www" maps both http and www to
        // 80. When a name comes up again, the later line wins.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (i != 1) ports.insert_or_assign(std::string(fields[i]), *port);
    }
    return ports;
}

core::Result<std::uint16_t> service_port(std::string_view port_text, const std::filesystem::path& services_file) {
    auto ports = read_services(services_file);
    if (ports.empty()) return core::fail(listen_error("lookup tcp/" + std::string(port_text) + ": unknown network"));
    // The wanted name is folded to ASCII lower case, so HTTP finds http. Names from the file keep
    // the case they have there.
    std::string key(port_text);
    for (auto& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    auto it = ports.find(key);
    if (it == ports.end() || port_text.size() > 25)
        return core::fail(listen_error("lookup tcp/" + std::string(port_text) + ": unknown port"));
    // The table can hold numbers up to 16,777,214, so the 16-bit range has to be checked before
    // the cast.
    if (it->second > 65535) return core::fail(invalid_port(port_text));
    return static_cast<std::uint16_t>(it->second);
}

// ---- addresses

using Address = std::variant<in_addr, in6_addr>;

// Four decimal numbers from 0 to 255, none with a leading zero.
std::optional<in_addr> parse_ipv4(std::string_view text) {
    std::array<std::uint32_t, 4> parts{};
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        std::size_t start = i;
        std::uint32_t v = 0;
        while (i < text.size() && is_decimal_digit(text[i]) && i - start < 3) v = v * 10 + static_cast<std::uint32_t>(text[i++] - '0');
        std::size_t len = i - start;
        // At most three digits were read, so v is 999 or less. This refuses 256, 010 and an empty
        // part as in 1..2.3, while a single 0 passes.
        if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        if (i < text.size() && is_decimal_digit(text[i])) return std::nullopt;
        parts[static_cast<std::size_t>(part)] = v;
    }
    if (i != text.size()) return std::nullopt;
    in_addr a{};
    a.s_addr = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
    return a;
}

std::optional<in6_addr> parse_ipv6(std::string_view text) {
    // Text with a zone, such as fe80::1%eth0, does not count as a literal, so listen_tcp hands it
    // to the resolver.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    std::string s(text);
    in6_addr a{};
    if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    return a;
}

// ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
Address unmap(const in6_addr& a) {
    static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A mapped address starts with ten zero bytes and two 0xff bytes. The four bytes left are
    // already in network order and are copied as they are; the result then gets an IPv4 socket.
    if (std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0) {
        in_addr v4{};
        std::memcpy(&v4.s_addr, a.s6_addr + 12, 4);
        return v4;
    }
    return a;
}

bool is_unspecified(const Address& a) {
    if (auto v4 = std::get_if<in_addr>(&a)) return v4->s_addr == 0;
    static constexpr in6_addr kAny = IN6ADDR_ANY_INIT;
    return std::memcmp(&std::get<in6_addr>(a), &kAny, sizeof kAny) == 0;
}

// The IPv6 address in its shortest standard text: lower-case hexadecimal groups without
// leading zeros, the first longest run of two or more zero groups written "::".
std::string ipv6_text(const in6_addr& a) {
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned(a.s6_addr[2 * i]) << 8) | a.s6_addr[2 * i + 1];
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
        // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group stays written as 0: best becomes -1, which no index equals, so nothing is
    // shortened.
    if (best_len < 2) best = -1;
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i adds the last step. For ::1 the run is groups 0 to 6, so i goes
            // to 6 here and then to 7, where the 1 is written.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[static_cast<std::size_t>(i)]);
        out += buf;
    }
    return out;
}

std::string socket_address_text(const Address& a, std::uint16_t port) {
    if (auto v4 = std::get_if<in_addr>(&a)) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, v4, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port);
    }
    // The brackets keep the address's own colons apart from the one before the port, as in
    // [::1]:80.
    return "[" + ipv6_text(std::get<in6_addr>(a)) + "]:" + std::to_string(port);
}

// ---- lookup

bool means_no_such_host(std::string_view text) {
    // The wording differs between C libraries, so each known phrase is looked for anywhere in the
    // text, and listen_tcp can report one fixed message.
    for (std::string_view marker : {"nodename nor servname provided", "Name or service not known",
                                    "No address associated with hostname", "Name does not resolve"})
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

// ---- binding

// A listening socket on exactly this address: non-blocking, close-on-exec, SO_REUSEADDR,
// a backlog of 128; IPv6 sockets keep the system's IPv6-only default.
std::expected<Listener, IoError> bind_one(boost::asio::any_io_executor ex, const Address& a, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = 0;
    if (auto v4 = std::get_if<in_addr>(&a)) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        sa->sin_addr = *v4;
        len = sizeof(sockaddr_in);
        family = AF_INET;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        sa->sin6_addr = std::get<in6_addr>(a);
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::last_os());
    // errno is passed by value before the body runs, so close can't change the reported error.
    auto fail_with = [fd](int err) {
        ::close(fd);
        return std::unexpected(IoError::os(err));
    };
    int one = 1;
    // Must come before bind to have an effect: it lets a restarted server take the port while
    // connections of the old one linger in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_with(errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return fail_with(errno);
    if (::listen(fd, kBacklog) != 0) return fail_with(errno);
    Listener listener(ex);
    boost::system::error_code ec;
    // On success the listener owns fd and will close it. On failure it did not take it, so fd is
    // closed by hand.
    listener.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(IoError::from(std::error_code(ec.value(), std::system_category())));
    }
    return listener;
}

std::expected<Listener, IoError> bind_wildcard(boost::asio::any_io_executor ex, std::uint16_t port) {
    auto v6 = bind_one(ex, Address(in6_addr(IN6ADDR_ANY_INIT)), port);
    if (v6) return v6;
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    auto v4 = bind_one(ex, Address(any), port);
    if (v4) return v4;
    return v6;
}

} // namespace

core::Error listen_error(std::string_view message) { return core::Error("listen tcp: " + std::string(message)); }

core::Error bind_error(std::string_view address, const core::IoError& cause) {
    // The operator reads the address-in-use refusal in the system's short words.
    std::string text = cause.os_code() == EADDRINUSE ? std::string("address in use") : cause.text();
    return core::Error("listen tcp " + std::string(address) + ": bind: " + text);
}

core::Result<HostPort> split_listen_address(std::string_view address) {
    auto refuse = [&](std::string_view why) { return core::fail(listen_error(address_error(address, why))); };
    constexpr std::string_view kMissingPort = "missing port in address";
    constexpr std::string_view kTooManyColons = "too many colons in address";

    auto last_colon = address.rfind(':');
    if (last_colon == std::string_view::npos) return refuse(kMissingPort);
    HostPort out;
    std::size_t open_from = 0, close_from = 0; // where the stray-bracket tests start
    if (address.front() == '[') {
        auto end = address.find(']');
        if (end == std::string_view::npos) return refuse("missing ']' in address");
        if (end + 1 == address.size()) return refuse(kMissingPort);
        // The closing bracket must stand right before the last colon. [::1]:80 has them at 4 and
        // 5; [::1]:80:90 has too many colons, and [::1]80 lacks a port.
        if (end + 1 != last_colon) return refuse(address[end + 1] == ':' ? kTooManyColons : kMissingPort);
        out.host = address.substr(1, end - 1);
        // The accepted pair is skipped by the searches below, so that only a further bracket is
        // refused.
        open_from = 1;
        close_from = end + 1;
    } else {
        out.host = address.substr(0, last_colon);
        // An IPv6 host needs brackets: ::1:80 splits into ::1 and 80, and the colons left in the
        // host refuse it.
        if (out.host.find(':') != std::string::npos) return refuse(kTooManyColons);
    }
    if (address.find('[', open_from) != std::string_view::npos) return refuse("unexpected '[' in address");
    if (address.find(']', close_from) != std::string_view::npos) return refuse("unexpected ']' in address");
    out.port = address.substr(last_colon + 1);
    return out;
}

core::Result<std::uint16_t> listen_port(std::string_view port_text, const std::filesystem::path& services_file) {
    if (port_text.empty()) return std::uint16_t{0};
    std::string_view digits = port_text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // One character that isn't a digit makes the whole text, sign included, a service name.
    for (char c : digits)
        if (!is_decimal_digit(c)) return service_port(port_text, services_file);
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // Clamping at 4,294,967,295 keeps a very long number from wrapping round into the valid range;
    // ten times that still fits in 64 bits.
    for (char c : digits) value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), kMax32);
    // -0 is accepted as port 0, while -5 is refused.
    if (negative && value != 0) return core::fail(invalid_port(port_text));
    if (value > 65535) return core::fail(invalid_port(port_text));
    return static_cast<std::uint16_t>(value);
}

core::Task<std::expected<Listener, IoError>> bind_addr(std::uint16_t port) {
    co_return bind_wildcard(co_await boost::asio::this_coro::executor, port);
}

core::Task<core::Result<Listener>> listen_tcp(std::string address, std::shared_ptr<const core::Resolver> resolver) {
    if (address.empty()) address = ":http";
    CO_TRY(auto split, split_listen_address(address));
    // The port is settled before the host, so a bad one fails without a name lookup.
    CO_TRY(auto port, listen_port(split.port));
    auto ex = co_await boost::asio::this_coro::executor;

    std::optional<Address> chosen;
    if (!split.host.empty()) {
        if (auto v4 = parse_ipv4(split.host)) chosen = *v4;
        else if (auto v6 = parse_ipv6(split.host)) chosen = unmap(*v6);
        else {
            auto found = co_await resolver->resolve(split.host);
            if (!found) {
                const std::string failure = found.error().text();
                if (means_no_such_host(failure))
                    co_return core::fail(listen_error("lookup " + split.host + ": no such host"));
                co_return core::fail(listen_error("lookup " + split.host + ": " + failure));
            }
            std::vector<Address> addresses;
            for (const auto& text : *found) {
                if (auto found_v4 = parse_ipv4(text)) addresses.emplace_back(*found_v4);
                else if (auto found_v6 = parse_ipv6(text)) addresses.push_back(unmap(*found_v6));
            }
            for (const auto& a : addresses)
                if (std::holds_alternative<in_addr>(a)) {
                    chosen = a;
                    break;
                }
            if (!chosen && !addresses.empty()) chosen = addresses.front();
            if (!chosen) co_return core::fail(listen_error("lookup " + split.host + ": no such host"));
        }
    }

    if (!chosen || is_unspecified(*chosen)) {
        auto bound = bind_wildcard(ex, port);
        if (!bound) {
            std::string text = chosen ? "0.0.0.0:" + std::to_string(port) : ":" + std::to_string(port);
            co_return core::fail(bind_error(text, bound.error()));
        }
        co_return std::move(*bound);
    }
    auto bound = bind_one(ex, *chosen, port);
    if (!bound) co_return core::fail(bind_error(socket_address_text(*chosen, port), bound.error()));
    co_return std::move(*bound);
}

} // namespace zerva::app
