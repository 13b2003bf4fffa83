/*
 * Splits a connection URL into its parts, checks each part and decodes its percent escapes;
 * nothing is shared between calls. parse_url cuts the text from the outside in: fragment, scheme,
 * query, path, userinfo, and at last the host, which parse_host checks. Decoding comes after the
 * cutting, so an escaped '/' or '@' is never mistaken for a separator. A bracketed host goes on to
 * the IP literal parser, which fills bytes in network order. Failures travel up as text, and the
 * first one ends the parse.
 */
#include "store/pg/urlparse.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/unescape.hpp"


namespace zerva::store {

namespace {

// These bytes stand for themselves in every mode, so should_escape asks here before it looks at
// the mode's own list.
bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Serves both directions: escape_url escapes what this reports, and unescape_url refuses such
// ASCII bytes when they stand raw in a host. '%' is in none of the lists, so a literal percent
// sign is written as "%25" and survives a round trip. In Userinfo mode '/', ':', '?' and '@' are
// left out of the list because they would end or split the userinfo when read again.
bool should_escape(unsigned char c, EscapeMode mode) {
    if (is_unreserved(c)) return false;
    std::string_view keep;
    switch (mode) {
    case EscapeMode::Path: keep = "$&+,/:;=@"; break;
    case EscapeMode::Host:
    case EscapeMode::Zone: keep = "!\"$&'()*+,:;<=>[]"; break;
    case EscapeMode::Userinfo: keep = "$&+,;="; break;
    case EscapeMode::Fragment: keep = "!$&()*+,/:;=?@"; break;
    }
    return c >= 0x80 || c < 0x20 || keep.find(static_cast<char>(c)) == std::string_view::npos;
}

int unhex(unsigned char c) { return core::hex_digit_value(c); }

std::string escape_error(std::string_view s) { return "invalid URL escape " + core::quote_text(s); }

// Takes the port with its colon. Nothing at all and a lone ":" both pass, and the size of the
// number is not looked at here.
bool valid_optional_port(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// Changes A to Z only, whatever the locale, and leaves other bytes alone. parse_host compares the
// scheme with lower-case names and relies on this.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns the host decoded, with brackets and port still attached. The port is checked on the raw
// text, before decoding, so an escape can't stand in for a colon or a digit.
std::expected<std::string, std::string> parse_host(std::string_view host, std::string_view scheme) {
    if (auto open = host.rfind('['); open != std::string_view::npos) {
        // The last '[' must be the first byte, so brackets can only open the whole host.
        // "h1,[::1]" is refused here.
        if (open != 0) return std::unexpected("invalid IP-literal");
        auto close = host.rfind(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        std::string_view port_part = host.substr(close + 1);
        if (!valid_optional_port(port_part))
            return std::unexpected("invalid port " + core::quote_text(port_part) + " after host");
        auto port = unescape_url(port_part, EscapeMode::Host);
        if (!port) return std::unexpected(port.error());
        std::string_view literal = host.substr(1, close - 1);
        std::string addr;
        // Inside a URL the '%' before a zone is itself escaped. "[fe80::1%25eth0]:5432" is cut
        // into "fe80::1" and "%25eth0", the second part decodes to "%eth0", and the result is
        // "[fe80::1%eth0]:5432". The cut is needed because the zone allows more escapes than the
        // address does.
        if (auto zone = literal.find("%25"); zone != std::string_view::npos) {
            auto a = unescape_url(literal.substr(0, zone), EscapeMode::Host);
            if (!a) return std::unexpected(a.error());
            auto z = unescape_url(literal.substr(zone), EscapeMode::Zone);
            if (!z) return std::unexpected(z.error());
            addr = *a + *z;
        } else {
            auto a = unescape_url(literal, EscapeMode::Host);
            if (!a) return std::unexpected(a.error());
            addr = std::move(*a);
        }
        auto ip = parse_ip_addr(addr);
        if (!ip) return std::unexpected("invalid host: " + ip.error());
        if (ip->is_v4) return std::unexpected("invalid IP-literal");
        return "[" + addr + "]" + *port;
    }
    if (host.find(':') != std::string_view::npos) {
        if (scheme == "postgres" || scheme == "postgresql") {
            // A list of hosts, each with an optional port after its last colon
            // ("h1:5433,h2" is two hosts, the first with a port).
            size_t start = 0;
            for (;;) {
                size_t comma = host.find(',', start);
                std::string_view piece = host.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
                // The last colon counts, so a piece with several colons is judged only by what
                // follows the final one.
                if (auto colon = piece.rfind(':'); colon != std::string_view::npos) {
                    std::string_view port_part = piece.substr(colon);
                    if (!valid_optional_port(port_part))
                        return std::unexpected("invalid port " + core::quote_text(port_part) + " after host");
                }
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        } else {
            // For other schemes the first colon must start the port, so "a:b:1" fails on ":b:1".
            std::string_view port_part = host.substr(host.find(':'));
            if (!valid_optional_port(port_part))
                return std::unexpected("invalid port " + core::quote_text(port_part) + " after host");
        }
    }
    return unescape_url(host, EscapeMode::Host);
}

// Checks the raw text, before decoding. '%' is let through because unescape_url checks the escapes
// later; '@' is let through because the host starts after the last one. Spaces, '/' and bytes
// outside ASCII must come escaped.
bool valid_userinfo(std::string_view s) {
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos)
            continue;
        return false;
    }
    return true;
}

} // namespace

std::string escape_url(std::string_view s, EscapeMode mode) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (should_escape(c, mode)) core::append_percent_escape(out, c);
        else out += static_cast<char>(c);
    }
    return out;
}

// Checks everything in a first pass and decodes only when an escape was seen. Outside the two host
// modes raw bytes are not judged, only the form of the escapes.
std::expected<std::string, std::string> unescape_url(std::string_view s, EscapeMode mode) {
    bool hostish = mode == EscapeMode::Host || mode == EscapeMode::Zone;
    size_t escapes = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // A '%' needs two hex digits after it. The quoted text is cut short at the end of the
            // input, so "%4" is reported as it stands.
            if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0)
                return std::unexpected(escape_error(s.substr(i, 3)));
            std::string_view esc = s.substr(i, 3);
            // A first digit below 8 means an ASCII byte, and a host must write those plainly:
            // "%41" is refused, while "%C3%BC" passes. "%25" is the one exception.
            if (mode == EscapeMode::Host && unhex(s[i + 1]) < 8 && esc != "%25")
                return std::unexpected(escape_error(esc));
            if (mode == EscapeMode::Zone) {
                unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                // A zone may escape a percent sign, a space, or a byte that could also stand raw
                // in a host. "%20" passes, "%2F" does not.
                if (esc != "%25" && v != ' ' && should_escape(v, EscapeMode::Host))
                    return std::unexpected(escape_error(esc));
            }
            ++escapes;
            i += 3;
            continue;
        }
        // Raw bytes from 0x80 up are accepted in hosts; only ASCII is held to the list.
        if (hostish && c < 0x80 && should_escape(c, mode))
            return std::unexpected("invalid character " + core::quote_text(s.substr(i, 1)) + " in host name");
        ++i;
    }
    if (escapes == 0) return std::string(s);
    return *core::percent_decode(s, {.keep_bad_escapes = true}); // every escape was checked above
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view s) {
    ParsedUrl u;
    std::string_view raw_fragment;
    // The fragment goes first, so a '?', '/' or '@' inside it separates nothing.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        raw_fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return std::unexpected("net/url: invalid control character in URL");
    auto sep = s.find("://");
    if (sep == std::string_view::npos) return std::unexpected("not a scheme://authority URL");
    u.scheme = lower_ascii(s.substr(0, sep));
    std::string_view rest = s.substr(sep + 1); // keeps the "//"
    // With a single '?' at the very end the query is empty but noted. "//h/p?a?" has two, so it
    // takes the other branch and its query is "a?".
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        u.force_query = true;
        rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.raw_query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Can't run short: the text was cut one byte into "://", so it begins with "//".
    rest.remove_prefix(2);
    std::string_view authority = rest, raw_path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        raw_path = rest.substr(slash);
    }
    std::string_view userinfo, host = authority;
    bool has_user = false;
    // The last '@' ends the userinfo, so "u:p@x@h" gives the password "p@x" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        // Kept apart from the text, since "@h" has a userinfo that is present but empty.
        has_user = true;
        userinfo = authority.substr(0, at);
        host = authority.substr(at + 1);
    }
    auto h = parse_host(host, u.scheme);
    if (!h) return std::unexpected(h.error());
    u.host = std::move(*h);
    if (has_user) {
        if (!valid_userinfo(userinfo)) return std::unexpected("net/url: invalid userinfo");
        UrlUserinfo ui;
        // Only the first colon separates, so a password may hold more of them. Without one, the
        // substr below takes the whole text as the name.
        auto colon = userinfo.find(':');
        auto name = unescape_url(userinfo.substr(0, colon), EscapeMode::Userinfo);
        if (!name) return std::unexpected(name.error());
        ui.username = std::move(*name);
        if (colon != std::string_view::npos) {
            auto pw = unescape_url(userinfo.substr(colon + 1), EscapeMode::Userinfo);
            if (!pw) return std::unexpected(pw.error());
            ui.password = std::move(*pw);
        }
        u.user = std::move(ui);
    }
    auto path = unescape_url(raw_path, EscapeMode::Path);
    if (!path) return std::unexpected(path.error());
    u.path = std::move(*path);
    // "/a%20b" decodes to "/a b" and escapes back to the same text, so raw_path stays empty.
    // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the written form is kept.
    if (escape_url(u.path, EscapeMode::Path) != raw_path) u.raw_path = std::string(raw_path);
    if (!raw_fragment.empty()) {
        auto frag = unescape_url(raw_fragment, EscapeMode::Fragment);
        if (!frag) return std::unexpected(frag.error());
        u.fragment = std::move(*frag);
        if (escape_url(u.fragment, EscapeMode::Fragment) != raw_fragment) u.raw_fragment = std::string(raw_fragment);
    }
    return u;
}

std::string addr_error_text(std::string_view input, std::string_view msg, std::string_view at) {
    std::string out = "ParseAddr(" + core::quote_text(input) + "): ";
    out += msg;
    if (!at.empty()) out += " (at " + core::quote_text(at) + ")";
    return out;
}

namespace {

// Four dotted decimal fields of in[off, end) into fields; messages name the whole input.
std::expected<void, std::string> parse_ipv4_fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
    std::string_view s = in.substr(off, end - off);
    int val = 0, pos = 0, digits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            // A zero may stand alone but not lead: "0" passes, "01" fails at its second digit.
            if (digits == 1 && val == 0) return std::unexpected(addr_error_text(in, "IPv4 field has octet with leading zero"));
            val = val * 10 + (c - '0');
            ++digits;
            if (val > 255) return std::unexpected(addr_error_text(in, "IPv4 field has value >255"));
        } else if (c == '.') {
            if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
                return std::unexpected(addr_error_text(in, "IPv4 field must have at least one digit", s.substr(i)));
            if (pos == 3) return std::unexpected(addr_error_text(in, "IPv4 address too long"));
            fields[pos++] = static_cast<uint8_t>(val);
            val = 0;
            digits = 0;
        } else {
            return std::unexpected(addr_error_text(in, "unexpected character", s.substr(i)));
        }
    }
    // Each dot stores the field before it, so three dots must have been seen; the last field has
    // no dot and is stored here.
    if (pos < 3) return std::unexpected(addr_error_text(in, "IPv4 address too short"));
    fields[3] = static_cast<uint8_t>(val);
    return {};
}

// Fills the bytes from the left, two for each hex group, and notes in ellipsis the index where
// "::" stood. The gap is opened only at the end, when the number of missing bytes is known.
std::expected<IpAddr, std::string> parse_ipv6(std::string_view in) {
    std::string_view s = in;
    IpAddr addr;
    if (auto pct = s.find('%'); pct != std::string_view::npos) {
        addr.zone = std::string(s.substr(pct + 1));
        s = s.substr(0, pct);
        if (addr.zone.empty()) return std::unexpected(addr_error_text(in, "zone must be a non-empty string"));
    }
    auto& ip = addr.bytes;
    int ellipsis = -1;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) return addr;
    }
    int i = 0;
    while (i < 16) {
        size_t off = 0;
        uint32_t acc = 0;
        for (; off < s.size(); ++off) {
            int d = unhex(s[off]);
            if (d < 0) break;
            acc = (acc << 4) + static_cast<uint32_t>(d);
            // Stops at the fifth digit, so a group that gets through fits in two bytes.
            if (off > 3) return std::unexpected(addr_error_text(in, "each group must have 4 or less digits", s));
        }
        if (off == 0)
            return std::unexpected(addr_error_text(in, "each colon-separated field must have at least one digit", s));
        if (off < s.size() && s[off] == '.') {
            // Without "::" the dotted part must follow exactly six groups, which fill 12 bytes.
            if (ellipsis < 0 && i != 12)
                return std::unexpected(addr_error_text(
                    in, "embedded IPv4 address must replace the final 2 fields of the address", s));
            if (i + 4 > 16)
                return std::unexpected(addr_error_text(
                    in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
            size_t end = in.size();
            if (!addr.zone.empty()) end -= addr.zone.size() + 1;
            auto r = parse_ipv4_fields(in, end - s.size(), end, ip.data() + i);
            if (!r) return std::unexpected(r.error());
            s = {};
            i += 4;
            break;
        }
        ip[i] = static_cast<uint8_t>(acc >> 8);
        ip[i + 1] = static_cast<uint8_t>(acc);
        i += 2;
        s = s.substr(off);
        if (s.empty()) break;
        if (s[0] != ':') return std::unexpected(addr_error_text(in, "unexpected character, want colon", s));
        if (s.size() == 1) return std::unexpected(addr_error_text(in, "colon must be followed by more characters", s));
        s.remove_prefix(1);
        if (s[0] == ':') {
            if (ellipsis >= 0) return std::unexpected(addr_error_text(in, "multiple :: in address", s));
            ellipsis = i;
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }
    // Text is left over when 16 bytes are full, as with a ninth group.
    if (!s.empty()) return std::unexpected(addr_error_text(in, "trailing garbage after address", s));
    if (i < 16) {
        if (ellipsis < 0) return std::unexpected(addr_error_text(in, "address string too short"));
        int n = 16 - i;
        // Moves what followed "::" to the end, last byte first so that no byte is overwritten
        // before it is copied. For "1::2", i is 4 and ellipsis is 2, so n is 12: bytes 2 and 3
        // move to 14 and 15, and bytes 2 to 13 become zero.
        for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
        for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
    } else if (ellipsis >= 0) {
        return std::unexpected(addr_error_text(in, "the :: must expand to at least one field of zeros"));
    }
    return addr;
}

} // namespace

std::expected<IpAddr, std::string> parse_ip_addr(std::string_view s) {
    for (char c : s) {
        if (c == '.') {
            IpAddr a;
            a.is_v4 = true;
            auto r = parse_ipv4_fields(s, 0, s.size(), a.bytes.data());
            if (!r) return std::unexpected(r.error());
            return a;
        }
        if (c == ':') return parse_ipv6(s);
        if (c == '%') return std::unexpected(addr_error_text(s, "missing IPv6 address"));
    }
    return std::unexpected(addr_error_text(s, "unable to parse IP"));
}

} // namespace zerva::store
