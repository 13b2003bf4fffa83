// Connection strings in their two forms, URL and keyword/value, read into settings, and
// the text of a connection string as errors show it, with every password hidden.
#include <algorithm>
#include <set>

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "store/pg/config.hpp"
#include "store/pg/urlparse.hpp"

namespace zerva::store {

namespace {

bool is_kv_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_kv_space(std::string_view s) {
    while (!s.empty() && is_kv_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_kv_space(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with_url_scheme(std::string_view s) {
    return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

// Continues after the inserted text, so a replacement is not matched again: four backslashes with
// "two become one" give two, not one. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// Reads one key=value pair per round and cuts it off the front of `s`. Input host=db user='a b'
// gives host "db" and user "a b". A key that occurs twice keeps its last value, unlike a URL's
// query, where the first one counts.
std::expected<PgSettings, std::string> parse_keyword_value(std::string_view s) {
    PgSettings settings;
    while (!s.empty()) {
        auto eq = s.find('=');
        if (eq == std::string_view::npos) return std::unexpected("invalid keyword/value");
        std::string key(trim_kv_space(s.substr(0, eq)));
        s = s.substr(eq + 1);
        while (!s.empty() && is_kv_space(s.front())) s.remove_prefix(1);
        std::string_view raw;
        if (s.empty()) {
            raw = {};
        } else if (s[0] != '\'') {
            size_t end = 0;
            for (; end < s.size(); ++end) {
                if (is_kv_space(s[end])) break;
                // Steps over the escaped character, so an escaped blank does not end the value. A
                // backslash at the very end has nothing to escape and is an error.
                if (s[end] == '\\') {
                    ++end;
                    if (end == s.size()) return std::unexpected("invalid backslash");
                }
            }
            raw = s.substr(0, end);
            // Drops the blank that ended the value as well.
            s = end >= s.size() ? std::string_view{} : s.substr(end + 1);
        } else {
            s.remove_prefix(1);
            size_t end = 0;
            for (; end < s.size(); ++end) {
                if (s[end] == '\'') break;
                if (s[end] == '\\') ++end;
            }
            // A backslash as the last character pushes `end` past the size, hence the test with
            // >=.
            if (end >= s.size()) return std::unexpected("unterminated quoted string in connection info string");
            raw = s.substr(0, end);
            s = s.substr(end + 1);
        }
        std::string value = replace_all(replace_all(std::string(raw), "\\\\", "\\"), "\\'", "'");
        // Both spellings share one setting, so whichever comes later in the string wins.
        if (key == "dbname") key = "database";
        if (key.empty()) return std::unexpected("invalid keyword/value");
        // An empty user counts as not given, so the key stays absent instead of being set to an
        // empty name.
        if (key == "user" && value.empty()) continue;
        settings[key] = std::move(value);
    }
    return settings;
}

// Recognises a bare address, so that the colons of an IPv6 address are not taken for a port
// separator. An address with a zone does not count.
bool is_plain_ip(std::string_view s) {
    auto ip = parse_ip_addr(s);
    return ip && ip->zone.empty();
}

std::string addr_err(std::string_view addr, std::string_view why) {
    return "address " + std::string(addr) + ": " + std::string(why);
}

// parse_url() serves only as a check here; the settings are cut from the text itself, because the
// host part may be a comma-separated list. The caller has already matched the scheme, so "://" is
// present.
std::expected<PgSettings, std::string> parse_url_settings(std::string_view conn) {
    if (auto parsed = parse_url(conn); !parsed) return std::unexpected(parsed.error());
    PgSettings settings;
    std::string_view rest = conn.substr(conn.find("://") + 3);
    // The order of the cuts matters: fragment, then query, then path. A '?' inside the fragment or
    // a '/' inside the query is then not mistaken for a separator.
    if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view authority = rest, path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    std::string_view hostlist = authority;
    // The last '@' ends the user information and the first ':' in it starts the password, so the
    // password itself may contain colons.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostlist = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        auto user = unescape_dsn_part(userinfo.substr(0, colon), false);
        if (!user) return std::unexpected(user.error());
        if (!user->empty()) settings["user"] = std::move(*user);
        // A colon with nothing after it sets an empty password; without a colon the setting is
        // absent.
        if (colon != std::string_view::npos) {
            auto pw = unescape_dsn_part(userinfo.substr(colon + 1), false);
            if (!pw) return std::unexpected(pw.error());
            settings["password"] = std::move(*pw);
        }
    }
    // Decoded before it is split, so a socket directory written as %2Ftmp arrives as /tmp, and an
    // encoded comma separates hosts like a plain one.
    auto hosts_text = unescape_dsn_part(hostlist, false);
    if (!hosts_text) return std::unexpected(hosts_text.error());
    std::vector<std::string> hosts, ports;
    std::string_view all = *hosts_text;
    size_t start = 0;
    // Hosts and ports are gathered in two separate lists: a:5433,b:5434 gives host "a,b" and port
    // "5433,5434". Empty pieces are skipped, and a piece without a port adds nothing to the port
    // list.
    for (;;) {
        size_t comma = all.find(',', start);
        std::string_view piece = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!piece.empty()) {
            std::string_view trimmed = piece;
            while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) trimmed.remove_prefix(1);
            while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) trimmed.remove_suffix(1);
            // Either a bare address, with or without brackets, or a name without a colon: there is
            // no port to split off.
            if (is_plain_ip(trimmed) || piece.find(':') == std::string_view::npos) {
                hosts.emplace_back(trimmed);
            } else {
                std::string_view host, port;
                std::string why;
                // For [::1]:5432 the bracket closes at index 4, so the host is the 3 characters
                // from index 1 and the port starts at index 6.
                if (piece[0] == '[') {
                    auto close = piece.find(']');
                    if (close == std::string_view::npos) {
                        why = addr_err(piece, "missing ']' in address");
                    } else if (close + 1 >= piece.size() || piece[close + 1] != ':') {
                        why = addr_err(piece, "missing port in address");
                    } else {
                        host = piece.substr(1, close - 1);
                        port = piece.substr(close + 2);
                        if (port.find(':') != std::string_view::npos) why = addr_err(piece, "too many colons in address");
                    }
                } else {
                    auto colon = piece.rfind(':');
                    host = piece.substr(0, colon);
                    port = piece.substr(colon + 1);
                    // A colon left in the host means the split is ambiguous, as in a:b:5432; such
                    // an address needs brackets.
                    if (host.find(':') != std::string_view::npos) why = addr_err(piece, "too many colons in address");
                }
                if (!why.empty())
                    return std::unexpected("failed to split host:port in '" + std::string(piece) + "', err: " + why);
                // Either side may be empty: ":5432" adds a port and no host.
                if (!host.empty()) hosts.emplace_back(host);
                if (!port.empty()) ports.emplace_back(port);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
        return out;
    };
    if (!hosts.empty()) settings["host"] = join(hosts);
    if (!ports.empty()) settings["port"] = join(ports);
    auto db = unescape_dsn_part(path, false);
    if (!db) return std::unexpected(db.error());
    std::string_view dbv = *db;
    while (!dbv.empty() && dbv.front() == '/') dbv.remove_prefix(1);
    // All leading slashes are gone by now, so a path of "/" alone names no database.
    if (!dbv.empty()) settings["database"] = std::string(dbv);

    // Holds the decoded keys as written, before dbname is renamed, so dbname and database count as
    // two different keys here.
    std::set<std::string, std::less<>> seen;
    size_t qs = 0;
    while (qs <= query.size() && !query.empty()) {
        size_t amp = query.find('&', qs);
        std::string_view piece = query.substr(qs, amp == std::string_view::npos ? std::string_view::npos : amp - qs);
        // One past the end is the stop mark. A query that ends in '&' still gets one more round,
        // with an empty piece that is skipped.
        qs = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        auto eq = piece.find('=');
        auto key = unescape_dsn_part(piece.substr(0, eq), true);
        auto value = unescape_dsn_part(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
        // A bad escape in the query drops that pair silently, while one in the user, password,
        // hosts or path fails the whole string.
        if (!key || !value) continue;
        if (!seen.insert(*key).second) continue;
        std::string k = *key == "dbname" ? std::string("database") : std::move(*key);
        // Replaces what the authority or path supplied, so ?host=b wins over the host before it.
        settings[k] = std::move(*value);
    }
    return settings;
}

// Where a URL-form string keeps its password when read the widest way: after the first
// ':' and before the last '@' of everything after "://". `regular` when that '@' is the
// one that ends the authority as the settings reader cuts it, so the password is only
// ever inside the user information.
struct PasswordRegion {
    size_t begin = 0, end = 0; // [begin, end) in the connection string; end is the '@'
    bool regular = true;
};

// For bob:p/w@db/app after the scheme, the region is "p/w". The '/' ends the authority at "bob:p",
// which has no '@', so the region is not regular. Without an '@', or a ':' before it, there is no
// region.
std::optional<PasswordRegion> url_password_region(std::string_view conn) {
    size_t base = conn.find("://") + 3;
    std::string_view rest = conn.substr(base);
    auto last_at = rest.rfind('@');
    if (last_at == std::string_view::npos) return std::nullopt;
    auto colon = rest.substr(0, last_at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Has to cut in the same order as parse_url_settings(), since `regular` tells whether both see
    // the same '@'.
    std::string_view cut = rest;
    if (auto h = cut.find('#'); h != std::string_view::npos) cut = cut.substr(0, h);
    if (auto q = cut.find('?'); q != std::string_view::npos) cut = cut.substr(0, q);
    if (auto s = cut.find('/'); s != std::string_view::npos) cut = cut.substr(0, s);
    PasswordRegion r;
    r.begin = base + colon + 1;
    r.end = base + last_at;
    r.regular = cut.rfind('@') == last_at;
    return r;
}

// The ':' before the region and the '@' after it stay: bob:p/w@db/app becomes bob:xxxxx@db/app.
std::string mask_region(std::string_view conn, const PasswordRegion& r) {
    return std::string(conn.substr(0, r.begin)) + "xxxxx" + std::string(conn.substr(r.end));
}

// Writes a parsed URL back as text, with a fixed mark for the password in the user information.
// The mark has one length, so it tells nothing about the real one, and it appears even for an
// empty password.
std::string rebuild_url(const ParsedUrl& u) {
    std::string out = u.scheme + ":";
    if (!u.host.empty() || !u.path.empty() || u.user) out += "//";
    if (u.user) {
        out += escape_url(u.user->username, EscapeMode::Userinfo);
        if (u.user->password) out += ":xxxxx";
        out += "@";
    }
    if (!u.host.empty()) out += escape_url(u.host, EscapeMode::Host);
    // Tells whether text is already in escaped form. If so, the caller can keep the spelling of
    // the input instead of escaping the decoded value afresh.
    auto valid_encoded = [](std::string_view s, EscapeMode mode) {
        std::string_view extra = mode == EscapeMode::Path ? "$-./:;=@_~" : "$-./:;=@_~?";
        for (unsigned char c : s) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
            if (std::string_view("%!$&'()*+,;=:@[]").find(static_cast<char>(c)) != std::string_view::npos) continue;
            if (extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
            return false;
        }
        return true;
    };
    std::string path;
    // The raw spelling is used only if it still decodes to `path`. A failed decode yields a
    // control character, which does not equal an ordinary path.
    if (!u.raw_path.empty() && valid_encoded(u.raw_path, EscapeMode::Path) &&
        unescape_url(u.raw_path, EscapeMode::Path).value_or(std::string("\x01")) == u.path) {
        path = u.raw_path;
    } else if (u.path == "*") {
        path = "*";
    } else {
        path = escape_url(u.path, EscapeMode::Path);
    }
    // Keeps a relative path from running into the host name.
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += "/";
    out += path;
    // force_query keeps a lone '?' that has no query behind it.
    if (u.force_query || !u.raw_query.empty()) out += "?" + u.raw_query;
    if (!u.fragment.empty()) {
        out += "#";
        if (!u.raw_fragment.empty() && valid_encoded(u.raw_fragment, EscapeMode::Fragment) &&
            unescape_url(u.raw_fragment, EscapeMode::Fragment).value_or(std::string("\x01")) == u.fragment)
            out += u.raw_fragment;
        else
            out += escape_url(u.fragment, EscapeMode::Fragment);
    }
    return out;
}

// The textual passes for strings that are not a readable URL. Every `password`
// keyword's value is hidden the way the keyword/value reader would read it (blanks around
// '=', backslash escapes, quotes, an unterminated quote running to the end), then
// user:password@ forms.
std::string redact_text(std::string_view s) {
    // The first pass builds `out` with the keyword values replaced, and the second reads `out` and
    // hides what stands between ':' and '@'. The input password = 'a b' host=db leaves the first
    // pass as password=xxxxx host=db.
    std::string out;
    size_t i = 0;
    static constexpr std::string_view kw = "password";
    while (i < s.size()) {
        size_t p = s.find(kw, i);
        if (p == std::string_view::npos) break;
        size_t j = p + kw.size();
        while (j < s.size() && is_kv_space(s[j])) ++j;
        // The word without '=' after it, for example as a value, is copied unchanged and the
        // search goes on behind it.
        if (j >= s.size() || s[j] != '=') {
            out.append(s.substr(i, p + kw.size() - i));
            i = p + kw.size();
            continue;
        }
        ++j;
        while (j < s.size() && is_kv_space(s[j])) ++j;
        size_t end = j;
        if (end < s.size() && s[end] == '\'') {
            ++end;
            while (end < s.size() && s[end] != '\'') end += s[end] == '\\' ? 2 : 1;
            // Moves past the closing quote. The limit matters when the quote is missing or when
            // the two-character step over a backslash went beyond the end.
            end = std::min(end + 1, s.size());
        } else {
            while (end < s.size() && !is_kv_space(s[end])) end += s[end] == '\\' ? 2 : 1;
            end = std::min(end, s.size());
        }
        // Copies what precedes the keyword, so a longer key that ends in it keeps its first part
        // and has its value hidden as well.
        out.append(s.substr(i, p - i));
        out += "password=xxxxx";
        i = end;
    }
    out.append(s.substr(std::min(i, s.size())));

    std::string done;
    for (size_t k = 0; k < out.size();) {
        if (out[k] != ':') {
            done += out[k++];
            continue;
        }
        // The widest reading first: up to the next '@', across further colons, within one word.
        size_t q = k + 1;
        while (q < out.size() && out[q] != '@' && !is_kv_space(out[q])) ++q;
        // At least one character has to stand between ':' and '@'. In bob:a:b@db the first colon
        // already matches, giving bob:xxxxxx@db, so no part of "a:b" remains. When a scheme's
        // colon matches first, the user name is hidden too.
        if (q < out.size() && out[q] == '@' && q > k + 1) {
            done += ":xxxxxx@";
            k = q + 1;
            continue;
        }
        // The second reading crosses blanks but stops at a further colon, so bob:a b@db is hidden
        // as well.
        q = k + 1;
        while (q < out.size() && out[q] != '@' && out[q] != ':') ++q;
        if (q < out.size() && out[q] == '@' && q > k + 1) {
            done += ":xxxxxx@";
            k = q + 1;
            continue;
        }
        done += out[k++];
    }
    return done;
}

} // namespace

// Decodes percent escapes, and '+' as a blank when asked, as is usual in query strings but not
// elsewhere in a URL.
std::expected<std::string, std::string> unescape_dsn_part(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits have to be present, so "100%" and "%4" fail. The error quotes at most
            // three bytes of the input.
            if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0)
                return std::unexpected("invalid URL escape " + core::quote_text(core::lossy_utf8(s.substr(i, 3))));
            // %2F gives 2 * 16 + 15 = 47, which is '/'.
            out += static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    // Applied to the whole result, because one character may span several escapes: %C3%A9 is a
    // single letter and would be broken if each byte were converted alone.
    return core::lossy_utf8(out);
}

// An empty string is no error and gives no settings. The error keeps the connection string as it
// came in; hiding happens only in PgConfigError::text(), so other uses of the stored string have
// to hide it themselves.
std::expected<PgSettings, PgConfigError> parse_dsn(std::string_view conn) {
    if (conn.empty()) return PgSettings{};
    if (starts_with_url_scheme(conn)) {
        auto r = parse_url_settings(conn);
        if (!r) return std::unexpected(PgConfigError(std::string(conn), "failed to parse as URL", r.error()));
        return std::move(*r);
    }
    auto r = parse_keyword_value(conn);
    if (!r) return std::unexpected(PgConfigError(std::string(conn), "failed to parse as keyword/value", r.error()));
    return std::move(*r);
}

std::string redact_conn_string(std::string_view conn) {
    if (starts_with_url_scheme(conn)) {
        auto region = url_password_region(conn);
        // Has to come before parse_url(). With bob:12/w@db after the scheme, a parser can take 12
        // for a port and "/w@db" for the path, and rebuild_url() would then print the password.
        if (region && !region->regular) return mask_region(conn, *region);
        if (auto u = parse_url(conn)) return rebuild_url(*u);
    }
    // Reached by keyword/value strings and by URLs that cannot be parsed.
    return redact_text(conn);
}

// Builds the message on demand from the stored parts, hiding the connection string first and then
// deciding how much of the message and cause can be shown beside it.
std::string PgConfigError::text() const {
    std::string out = "cannot parse `" + redact_conn_string(conn_string_) + "`: ";
    std::string message = message_;
    std::optional<std::string> cause = cause_;
    if (starts_with_url_scheme(conn_string_)) {
        if (auto region = url_password_region(conn_string_)) {
            // A cause may quote input, and input next to a password can hold part of it:
            // show the cause the same string has with its password hidden instead.
            if (cause && message_ == "failed to parse as URL") {
                // Parses again with the password masked. If that succeeds or fails with another
                // message, the original cause came from the password, and no cause is shown.
                auto again = parse_dsn(mask_region(conn_string_, *region));
                cause.reset();
                if (!again && again.error().message() == message_) cause = again.error().cause();
            }
            if (!region->regular) {
                // Settings read from a malformed URL may be pieces of its password.
                if (message_ != "failed to parse as URL") cause.reset();
                // Keeps the general part before ": " and drops the detail after it, which may
                // quote a setting.
                if (auto colon = message.find(": "); colon != std::string::npos) message.resize(colon);
            }
        }
    }
    out += message;
    if (cause) out += " (" + *cause + ")";
    return out;
}

} // namespace zerva::store
