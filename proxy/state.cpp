/*
 * Turns a ProxyConfig into the state that request and background tasks share, and supplies the
 * pieces that state is made of. `create` checks and fills the settings, builds the HTTP clients,
 * runs each upstream base through `parse_upstream_url`, and only then moves the config into the
 * new state and attaches the rest. One bad upstream therefore fails the whole start. The parser's
 * helpers settle the host in a fixed order: percent-decoding, the ASCII form, lower case,
 * forbidden characters, then IPv4. The semaphore and the warm-up set each guard their data with
 * their own mutex, so they can be used from several threads at once.
 */
#include "proxy/state.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <dlfcn.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "core/library.hpp"
#include "core/quote.hpp"
#include "core/unescape.hpp"
#include "core/wait_queue.hpp"
#include "core/tls.hpp"

#include "proxy/mirror.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;

namespace {

// These work on plain ASCII ranges, so the locale has no say and bytes of 0x80 and above are
// simply not letters or digits.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The schemes with an authority and a default port, as the URL rules name them.
std::optional<int> special_default_port(std::string_view scheme) {
    // The parser looks at whether there is a value as well as at the port: with one, backslashes
    // count as slashes and the slashes after the colon are skipped whatever their number.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    // No port equals -1, so a port written in a file URL stays in the authority, while the scheme
    // still gets the treatment of the others here.
    if (scheme == "file") return -1;
    return std::nullopt;
}

// Runs on the decoded host, so an escape cannot bring in a delimiter: "a%2Fb" becomes "a/b" and is
// refused. "%" is in the list too, so "a%252Fb", which decodes to "a%2Fb", fails as well.
bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// One IPv4 part: decimal, 0x hex or 0 octal, as the URL rules read them.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is an error, which is how "1..2" fails.
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here empty, and it reads as 0. A lone "0" is too short for the octal
    // branch and stays decimal.
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, base);
    // The whole part must be used up: "010" gives 8, but "019" stops at the 9 and fails. A value
    // beyond 64 bits fails through `ec`.
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    return v;
}

// Whether the host's last dot-separated part is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    auto dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    // Digits alone decide, even when they are no valid octal number: "host.09" counts as an
    // address here and is then refused by `parse_ipv4`, instead of passing as a name.
    if (std::all_of(last.begin(), last.end(), ascii_digit)) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// The host in its serialized form, or the parser's reason.
core::Result<std::string> parse_ipv4(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        auto n = ipv4_number(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (!n) return core::fail("invalid IPv4 address");
        parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The shift below relies on this check: with one to four parts it moves by 32 down to 8 bits.
    if (parts.size() > 4) return core::fail("invalid IPv4 address");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] > 255) return core::fail("invalid IPv4 address");
    // The last part fills all the bytes that the earlier parts leave. In "10.1.258" there are
    // three parts, so the last may go up to 65535, and 258 becomes the final two bytes: 10.1.1.2.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - parts.size()));
    if (parts.back() >= limit) return core::fail("invalid IPv4 address");
    std::uint64_t address = parts.back();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) address += parts[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// libidn2 (and the libunistring it brings) is loaded on the first international host:
// mapped at start, it cost every command of the program its loading and relocations,
// and only an upstream URL with such a host needs it.
struct Idn2 {
    std::string error; // empty once both functions are found
    decltype(&::idn2_to_ascii_8z) to_ascii = nullptr;
    decltype(&::idn2_free) release = nullptr;
};

// The static is set up once, even with several threads calling. A failed load is remembered too,
// so later international hosts get the same error without another try. The library is not closed
// here, which keeps the two function pointers usable.
const Idn2& idn2() {
    static const Idn2 lib = [] {
        Idn2 l;
        auto loaded = core::load_library("libidn2.so.0");
        if (!loaded) {
            l.error = std::move(loaded.error());
            return l;
        }
        void* handle = *loaded;
        l.to_ascii = reinterpret_cast<decltype(&::idn2_to_ascii_8z)>(dlsym(handle, "idn2_to_ascii_8z"));
        l.release = reinterpret_cast<decltype(&::idn2_free)>(dlsym(handle, "idn2_free"));
        if (!l.to_ascii || !l.release) l.error = "libidn2.so.0 lacks idn2_to_ascii_8z or idn2_free";
        return l;
    }();
    return lib;
}

// A host name with letters beyond ASCII in the form DNS carries (punycode labels), as
// URL parsers make it: Unicode's mapping for such names (case folded, normalised, no
// transitional mapping), then the IDNA rules for each label.
core::Result<std::string> domain_to_ascii(const std::string& host) {
    const Idn2& lib = idn2();
    if (!lib.error.empty()) return core::fail(lib.error);
    char* ascii = nullptr;
    // The input is read as UTF-8. Without the transitional mapping "ß" keeps its own encoding, so
    // "faß.de" becomes "xn--fa-hia.de" and not "fass.de".
    const int rc = lib.to_ascii(host.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return core::fail("invalid international domain name");
    // Copied before the release, because the buffer belongs to the library and must go back
    // through its own free function.
    std::string out(ascii);
    lib.release(ascii);
    return out;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    return core::percent_decode(text, {.keep_bad_escapes = true});
}

} // namespace

// The views taken below all point into `base`, so the text must outlive the call; the result holds
// copies. User name and password stay in `url` and `ascii_url` but are left out of `authority`.
core::Result<UpstreamUrl> parse_upstream_url(std::string_view base) {
    // Leading and trailing C0 controls and blanks are not part of a URL.
    while (!base.empty() && static_cast<unsigned char>(base.front()) <= 0x20) base.remove_prefix(1);
    while (!base.empty() && static_cast<unsigned char>(base.back()) <= 0x20) base.remove_suffix(1);
    if (base.size() > 0xffffffffu) return core::fail("URLs more than 4 GB are not supported");

    UpstreamUrl out;
    out.url = std::string(base);
    out.ascii_url = out.url;
    std::size_t colon = 0;
    if (!base.empty() && ascii_alpha(base[0])) {
        colon = 1;
        while (colon < base.size() &&
               (ascii_alpha(base[colon]) || ascii_digit(base[colon]) || base[colon] == '+' || base[colon] == '-' ||
                base[colon] == '.'))
            ++colon;
    }
    // The scan stops at the first character a scheme cannot hold, so "example.com/git" ends at the
    // slash and fails here. "localhost:8080" passes, with "localhost" as its scheme and "8080" as
    // a bare path.
    if (colon == 0 || colon >= base.size() || base[colon] != ':') return core::fail("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) out.scheme.push_back(ascii_lower(base[i]));
    std::string_view rest = base.substr(colon + 1);
    auto cut_query = [](std::string_view s) {
        auto q = s.find_first_of("?#");
        return q == std::string_view::npos ? s : s.substr(0, q);
    };

    const auto default_port = special_default_port(out.scheme);
    if (!default_port) {
        // A URL of another scheme: an authority only after "//", else a bare path.
        if (!rest.starts_with("//")) {
            std::string path(cut_query(rest));
            if (path.ends_with('/')) path.pop_back();
            out.base_path = std::move(path);
            return out;
        }
        rest.remove_prefix(2);
    } else {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    }

    // A backslash ends the authority only for the schemes with a known default port; for others it
    // is an ordinary character.
    const auto auth_end = rest.find_first_of(default_port ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    // The last "@" counts, so a password that holds an unescaped "@" does not spill into the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    // A bracketed address is cut at its "]" first, since the search for the last colon would
    // otherwise split the address itself.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return core::fail("invalid IPv6 address");
        host_text = authority.substr(0, close + 1);
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') return core::fail("invalid IPv6 address");
            port_text = tail.substr(1);
            has_port = true;
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host_text = authority.substr(0, c);
        port_text = authority.substr(c + 1);
        has_port = true;
    }

    std::string host;
    if (host_text.starts_with('[')) {
        // Dropping two characters is sound because a host that starts with "[" was cut just after
        // its "]" above.
        std::string_view inner = host_text.substr(1, host_text.size() - 2);
        boost::system::error_code ec;
        auto addr = asio::ip::make_address_v6(std::string(inner), ec);
        if (ec) return core::fail("invalid IPv6 address");
        // Printing the parsed address gives one spelling for equal addresses: "[2001:DB8:0::1]"
        // becomes "[2001:db8::1]".
        host = "[" + addr.to_string() + "]";
    } else if (!host_text.empty() || default_port) {
        if (host_text.empty()) {
            if (out.scheme != "file") return core::fail("empty host");
        } else {
            auto decoded = percent_decoded(host_text);
            const bool international = std::any_of(decoded->begin(), decoded->end(),
                                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            if (international) {
                auto ascii = domain_to_ascii(*decoded);
                if (!ascii) return std::unexpected(std::move(ascii).error());
                *decoded = std::move(*ascii);
                // Connections and git need the name as DNS carries it.
                const std::size_t at = static_cast<std::size_t>(host_text.data() - base.data());
                // The offset fits because `ascii_url` is still a byte-for-byte copy of the trimmed
                // `base`. Only the host is replaced; the user part, port and path keep their
                // spelling.
                out.ascii_url.replace(at, host_text.size(), *decoded);
            }
            for (char& c : *decoded) c = ascii_lower(c);
            for (char c : *decoded)
                if (forbidden_domain_char(static_cast<unsigned char>(c))) return core::fail("invalid domain character");
            if (ends_in_number(*decoded)) {
                auto v4 = parse_ipv4(*decoded);
                if (!v4) return std::unexpected(std::move(v4).error());
                host = std::move(*v4);
            } else {
                host = std::move(*decoded);
            }
        }
    }

    out.authority = host;
    // A colon with nothing after it means the default port, as if it were not there.
    if (has_port && !port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(), ascii_digit)) return core::fail("invalid port number");
        std::uint64_t port = 0;
        for (char c : port_text) {
            port = port * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked at each digit, so a long run of digits cannot overflow `port`, while leading
            // zeros do no harm.
            if (port > 65535) return core::fail("invalid port number");
        }
        if (!default_port || static_cast<std::uint64_t>(*default_port) != port)
            out.authority += ":" + std::to_string(port);
    }

    std::string path(cut_query(after));
    if (default_port) std::replace(path.begin(), path.end(), '\\', '/');
    // "/git/" becomes "/git" and "/" becomes "", so a path beginning with "/" can be appended
    // without doubling the slash.
    if (path.ends_with('/')) path.pop_back();
    out.base_path = std::move(path);
    return out;
}

// Works on text the parser has refused as well, which `create` needs when it quotes a bad base in
// its error.
std::string redact_url_password(std::string_view url) {
    // Split as the parser splits: after the scheme's colon and any slashes, the authority
    // runs to the first "/", "\\", "?" or "#", and its user part ends at its last "@".
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::size_t start = colon + 1;
    while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
    const std::size_t end = std::min(url.find_first_of("/\\?#", start), url.size());
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const std::size_t password = url.substr(start, at).find(':');
    if (password == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + password + 1));
    out += "***";
    out += url.substr(start + at);
    return out;
}

std::string upstreams_text(const std::map<std::string, std::string>& upstreams) {
    std::string out = "map[";
    for (const auto& [host, base] : upstreams) {
        // "map[" is four characters long, so the blank goes before every entry but the first.
        if (out.size() > 4) out += " ";
        out += host + ":" + redact_url_password(base);
    }
    out += "]";
    return out;
}

// ---- Semaphore ----

struct Semaphore::Shared : std::enable_shared_from_this<Semaphore::Shared> {
    std::mutex mu;
    std::uint64_t permits = 0;
    core::WaitQueue<Permit> waiters{mu};

    // A waiter gets the permit directly and the count stays as it is, so a newcomer calling
    // `try_acquire` cannot take it in between. `next` is declared before the lock because locals
    // are destroyed in reverse order; swapped, the waiter would be woken with the mutex still
    // held.
    void release_one() {
        core::WaitQueue<Permit>::Wake next; // wakes its waiter after the lock is let go
        std::lock_guard lock(mu);
        if (waiters.empty()) {
            ++permits;
            return;
        }
        next = waiters.serve_front(Permit(shared_from_this()));
    }
};

Semaphore::Semaphore(std::uint64_t permits) : shared_(std::make_shared<Shared>()) { shared_->permits = permits; }
Semaphore::~Semaphore() = default;

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    // The permit already held must be given back before the new one is taken over; a defaulted
    // assignment would drop the pointer and lose that permit for good. The self check keeps an
    // assignment to itself from releasing it.
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

void Semaphore::Permit::release() {
    // Emptying `owner_` first makes a second release, or the destructor after a release, do
    // nothing. The local pointer keeps the shared part alive through the call, even when the
    // semaphore is gone.
    if (auto owner = std::exchange(owner_, nullptr)) owner->release_one();
}

Semaphore::Permit Semaphore::try_acquire() {
    std::lock_guard lock(shared_->mu);
    if (shared_->permits == 0) return Permit();
    --shared_->permits;
    return Permit(shared_);
}

// A snapshot that may be outdated on return; to claim a permit, call `try_acquire`.
std::uint64_t Semaphore::available() const {
    std::lock_guard lock(shared_->mu);
    return shared_->permits;
}

core::Task<core::Result<Semaphore::Permit>> Semaphore::acquire() {
    // The coroutine holds its own reference, so the queue and mutex outlive a semaphore destroyed
    // during the wait.
    auto shared = shared_;
    auto now = [&]() -> std::optional<Permit> {
        // This lambda takes no lock itself and must run with `mu` held.
        if (shared->permits == 0) return std::nullopt;
        --shared->permits;
        return Permit(shared);
    };
    auto permit = co_await shared->waiters.take(co_await asio::this_coro::executor, now);
    if (!permit) co_return core::fail(std::string(core::kCanceledText));
    co_return std::move(*permit);
}

// ---- WarmingSet ----

bool WarmingSet::try_insert(const std::string& key) {
    std::lock_guard lock(mu_);
    // Test and insertion happen under one lock, so of two tasks racing for a key just one gets
    // true. That one has to erase the key when it is done, or later attempts for the same
    // repository are turned away.
    return keys_.insert(key).second;
}

void WarmingSet::erase(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
}

bool WarmingSet::contains(const std::string& key) const {
    std::lock_guard lock(mu_);
    return keys_.contains(key);
}

// ---- ProxyState ----

ProxyState::ProxyState(ProxyConfig config_in, std::uint64_t sync_permits)
    : config(std::move(config_in)), auth_cache(config.auth_ttl), sync_slots(sync_permits) {}

core::Result<std::shared_ptr<ProxyState>> ProxyState::create(ProxyConfig config) {
    if (config.cache_dir.empty()) return core::fail("cache dir required");
    // The default upstream comes in only when none is configured; naming even one host leaves it
    // out.
    if (config.upstreams.empty())
        config.upstreams.emplace(std::string(kDefaultUpstreamHost), std::string(kDefaultUpstreamBase));
    // Zero stands for "not set", so it cannot be used to switch a limit off. Other values stay as
    // given.
    auto or_default = [](ProxyConfig::Duration& d, std::chrono::seconds fallback) {
        if (d.count() == 0) d = fallback;
    };
    or_default(config.auth_ttl, defaults::kAuthTtl);
    or_default(config.outage_grace, defaults::kOutageGrace);
    or_default(config.fresh_window, defaults::kFreshWindow);
    or_default(config.warm_timeout, defaults::kWarmTimeout);
    or_default(config.sync_timeout, defaults::kSyncTimeout);
    or_default(config.sync_stall, defaults::kSyncStall);
    or_default(config.sync_wait, defaults::kSyncWait);
    if (config.max_file_bytes == 0) config.max_file_bytes = defaults::kMaxFileBytes;
    if (config.max_patch_bytes == 0) config.max_patch_bytes = defaults::kMaxPatchBytes;
    if (config.sync_concurrency == 0) config.sync_concurrency = defaults::kSyncConcurrency;
    if (config.max_body_bytes == 0) config.max_body_bytes = defaults::kMaxBodyBytes;
    if (config.git.empty()) config.git = "git";

    core::ensure_tls_provider();
    // A client given in the config replaces only this one; the passthrough client below is always
    // built here.
    std::shared_ptr<const core::http::Client> client = config.http_client;
    if (!client) {
        auto built = core::http::Client::create({.connect_timeout = std::chrono::seconds(30),
                                                 .request_timeout = std::chrono::seconds(60),
                                                 .max_redirects = 10});
        if (!built) return std::unexpected(std::move(built).error());
        client = std::move(*built);
    }
    auto passthrough = core::http::Client::create({.connect_timeout = std::chrono::seconds(30)});
    if (!passthrough) return std::unexpected(std::move(passthrough).error());

    std::map<std::string, UpstreamUrl, std::less<>> urls;
    for (const auto& [host, base] : config.upstreams) {
        // The error names the host and shows the base with its password hidden, since the text may
        // end up in a log.
        auto parsed = parse_upstream_url(base);
        if (!parsed)
            return core::fail("upstream " + host + ": parse " + core::quote_text(redact_url_password(base)) + ": " +
                              parsed.error().text());
        urls.emplace(host, std::move(*parsed));
    }

    std::shared_ptr<core::Logger> logger = config.logger;
    if (!logger) logger = core::Logger::create(core::LogFormat::Text, core::Level::Info, core::stderr_writer());

    // Read before `config` is moved from; after that, the settings are reached through
    // `state->config`.
    const auto permits = config.sync_concurrency;
    auto state = std::make_shared<ProxyState>(std::move(config), permits);
    // These members are set without a lock because no other task has the state until it is
    // returned.
    state->upstream_urls = std::move(urls);
    state->client = std::move(client);
    state->passthrough_client = std::move(*passthrough);
    state->logger = std::move(logger);
    state->mirrors = std::make_shared<MirrorRegistry>(state->config.cache_dir, state->config.git);
    const std::int32_t offset = core::capture_local_offset();
    // Within a day either way, hours stay between -23 and 23 and fit the small fields. Division
    // truncates toward zero, so each part keeps the sign: -12600 gives -3, -30 and 0. Outside that
    // range the offset stays at zero, which is UTC.
    if (offset > -86400 && offset < 86400)
        state->local_offset = {static_cast<std::int8_t>(offset / 3600), static_cast<std::int8_t>(offset / 60 % 60),
                               static_cast<std::int8_t>(offset % 60)};
    return state;
}

} // namespace zerva::proxy
