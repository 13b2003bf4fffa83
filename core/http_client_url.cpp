// URLs as the client takes them, and the hosts that are this machine by their text alone.

#include "core/http_client.hpp"

#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>

namespace zerva::core::http {

std::string Url::authority() const {
    std::string out;
    if (is_ipv6) out.append("[").append(host).append("]");
    else out = host;
    std::uint16_t def = tls() ? 443 : 80;
    if (port != def) out.append(":").append(std::to_string(port));
    return out;
}

std::string Url::text() const { return scheme + "://" + authority() + target; }

namespace {

// Four decimal numbers of 0 to 255 joined by dots, none with a leading zero, and nothing
// else: the one IPv4 form that every reader takes for the same address.
std::optional<std::array<std::uint8_t, 4>> dotted_ipv4(std::string_view s) {
    std::array<std::uint8_t, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (s.empty() || s.front() != '.') return std::nullopt;
            s.remove_prefix(1);
        }
        std::size_t len = 0;
        unsigned v = 0;
        while (len < s.size() && len < 4 && s[len] >= '0' && s[len] <= '9') v = v * 10 + unsigned(s[len++] - '0');
        if (len == 0 || len > 3 || (len > 1 && s.front() == '0') || v > 255) return std::nullopt;
        parts[i] = static_cast<std::uint8_t>(v);
        s.remove_prefix(len);
    }
    if (!s.empty()) return std::nullopt;
    return parts;
}

// A host name lower-cased, or nothing when it holds a byte other than ASCII letters,
// digits, "-", "." and "_".
std::optional<std::string> plain_host_name(std::string_view name) {
    std::string h(name);
    for (char& ch : h) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c | 0x20);
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return std::nullopt;
    }
    return h;
}

} // namespace

std::optional<bool> is_loopback_ip(std::string_view text) {
    if (auto v4 = dotted_ipv4(text)) return (*v4)[0] == 127;
    // inet_pton reads a C string, which a NUL inside the text would end early.
    if (text.find(':') == std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    in6_addr a{};
    if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    return false;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) return false; // brackets hold IPv6 alone
    }
    return is_loopback_ip(host).value_or(false);
}

ClientResult<Url> parse_url(std::string_view text) {
    // Error texts never hold the URL: its query may carry a signature.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(ClientError::build("invalid URL: " + parsed.error().message()));
    const auto& u = *parsed;
    Url url;
    if (u.scheme_id() == boost::urls::scheme::http) url.scheme = "http";
    else if (u.scheme_id() == boost::urls::scheme::https) url.scheme = "https";
    else return std::unexpected(ClientError::build("invalid URL: only http and https are supported"));
    if (u.has_userinfo()) return std::unexpected(ClientError::build("invalid URL: user information is not sent"));
    std::string_view path = u.encoded_path();
    std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view();
    // The parser ends a host that begins like an IPv4 address at the address
    // (127.0.0.1.example, 127.0.0.1x) and reads the rest as the path; after an IPv6
    // address or a port it stops early alike, which is refused. Behind an authority the
    // path is empty or begins with "/", so a path that does not holds the authority's rest.
    const std::size_t cut = path.starts_with('/') ? 0 : std::min(path.find('/'), path.size());
    std::string authority; // the authority the parser cut short, whole
    if (cut > 0) {
        if (u.host_type() != boost::urls::host_type::ipv4 || u.has_port())
            return std::unexpected(ClientError::build("invalid URL: unsupported host"));
        // The whole host is a name; connecting resolves it like any other.
        authority = std::string(u.encoded_host()) + std::string(path.substr(0, cut));
        path.remove_prefix(cut);
        std::string_view host = authority;
        if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        auto name = plain_host_name(host);
        if (!name) return std::unexpected(ClientError::build("invalid URL: the host name is not plain ASCII"));
        url.host = std::move(*name);
    } else {
        switch (u.host_type()) {
        case boost::urls::host_type::ipv4: url.host = std::string(u.host_address()); break;
        case boost::urls::host_type::ipv6:
            url.host = u.host_ipv6_address().to_string();
            url.is_ipv6 = true;
            break;
        case boost::urls::host_type::name: {
            auto name = plain_host_name(u.host());
            if (!name) return std::unexpected(ClientError::build("invalid URL: the host name is not plain ASCII"));
            url.host = std::move(*name);
            break;
        }
        default: return std::unexpected(ClientError::build("invalid URL: unsupported host"));
        }
    }
    if (url.host.empty()) return std::unexpected(ClientError::build("invalid URL: no host"));
    url.port = url.tls() ? 443 : 80;
    if (!port.empty()) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec != std::errc() || end != port.data() + port.size() || v > 65535)
            return std::unexpected(ClientError::build("invalid URL: invalid port"));
        url.port = static_cast<std::uint16_t>(v);
    }
    url.target = std::string(path);
    if (url.target.empty()) url.target = "/";
    if (u.has_query()) url.target.append("?").append(u.encoded_query());
    return url;
}

} // namespace zerva::core::http
