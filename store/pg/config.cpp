// The settings of a connection resolved from defaults, the environment, the password
// file and the connection string's own settings, into one PgConfig.
#include "store/pg/config.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::store {

// Reads an optional sign and decimal digits into a signed integer of the given width; the error
// texts carry the offending input, quoted and made valid UTF-8. A sign alone, an empty text or a
// blank anywhere is a syntax error.
std::expected<int64_t, std::string> parse_int_setting(std::string_view s, int bits) {
    auto err = [&](std::string_view why) {
        return std::unexpected("strconv.ParseInt: parsing " + core::quote_text(core::lossy_utf8(s)) + ": " +
                               std::string(why));
    };
    std::string_view d = s;
    bool neg = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
        neg = d[0] == '-';
        d.remove_prefix(1);
    }
    if (d.empty()) return err("invalid syntax");
    // All characters are checked before any value is built, so a text that is both too long and
    // malformed is reported as bad syntax, not as out of range.
    for (char c : d)
        if (c < '0' || c > '9') return err("invalid syntax");
    // The negative side reaches one further than the positive: with 32 bits the limit is
    // 2147483647, or 2147483648 after a minus sign. The 128-bit type holds 2^63 and one more
    // decimal digit without wrapping.
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << (bits - 1)) - (neg ? 0 : 1);
    unsigned __int128 v = 0;
    for (char c : d) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit) return err("value out of range");
    }
    // The magnitude 2^63 does not fit in int64_t, so one is taken off before negating and again
    // after: 5 gives -4 - 1 = -5, and 2^63 gives INT64_MIN without signed overflow. For "-0" the
    // unsigned wrap yields -1, then 1 - 1 = 0.
    return neg ? -static_cast<int64_t>(static_cast<uint64_t>(v) - 1) - 1 : static_cast<int64_t>(v);
}

std::string escape_option_value(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Takes the smaller of the CPU affinity count and the cgroup quota; either one may be unavailable,
// and 0 remains only when both are.
unsigned available_parallelism() {
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    // cgroup v2 quota: "max 100000" or "<quota> <period>".
    std::ifstream f("/sys/fs/cgroup/cpu.max");
    std::string quota, period;
    // When the file is absent, the stream fails here and the affinity count stands; the same goes
    // for a quota of "max".
    if (f >> quota >> period && quota != "max") {
        try {
            double q = std::stod(quota), p = std::stod(period);
            if (q > 0 && p > 0) {
                // Rounds a fractional quota up, and to at least 1: "150000 100000" gives 1.5 +
                // 0.999999, cut to 2, while an exact "200000 100000" stays 2.
                unsigned limit = static_cast<unsigned>(std::max(1.0, q / p + 0.999999));
                // With n still 0 the affinity call gave nothing, so the quota alone decides.
                if (n == 0 || limit < n) n = limit;
            }
        } catch (...) {
        }
    }
    return n;
}

namespace {

// Unset, empty and non-UTF-8 variables all come back as the empty string, so callers need a single
// test for "not given".
std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !core::is_valid_utf8(v)) return {};
    return v;
}

bool path_exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Adds a slash only where one is missing; the result is made valid UTF-8 because it is stored
// among the settings like any other text.
std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return core::lossy_utf8(out);
}

// Decides what stays on the client: a keyword missing from this set is sent to the server as a
// runtime parameter by set_startup_options. A new client-side setting must therefore be added here
// too.
const std::set<std::string_view>& non_runtime_keywords() {
    static const std::set<std::string_view> k = {
        "host", "port", "user", "database", "password", "passfile", "connect_timeout", "sslmode", "sslkey",
        "sslcert", "sslsni", "sslrootcert", "sslpassword", "sslnegotiation", "krbspn", "krbsrvname", "service",
        "servicefile", "target_session_attrs", "min_protocol_version", "max_protocol_version", "channel_binding",
        "pool_max_conns", "pool_min_conns", "pool_min_idle_conns", "pool_max_conn_lifetime",
        "pool_max_conn_lifetime_jitter", "pool_max_conn_idle_time", "pool_health_check_period",
        "statement_cache_capacity", "description_cache_capacity", "default_query_exec_mode"};
    return k;
}

// Empty items keep their place, so that hosts and ports can be paired by index: "a,,b" gives "a",
// "" and "b". Even an empty text gives one item, which makes element 0 of the result valid. The
// views point into the argument, which must outlive them.
std::vector<std::string_view> split_keep_empty(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Why a phase below refused the settings: the message and cause of the PgConfigError.
struct Refusal {
    std::string message;
    // Absent when the message says it all, as with a pool size below 1.
    std::optional<std::string> cause;
};
using Phase = std::expected<void, Refusal>;

std::unexpected<Refusal> refusal(std::string message, std::optional<std::string> cause = std::nullopt) {
    return std::unexpected(Refusal{std::move(message), std::move(cause)});
}

// Returns a pointer into the map, null when the key is absent; a key that is present with an empty
// value gives a non-null pointer. The pointer lasts as long as the entry does.
const std::string* setting(const PgSettings& s, std::string_view key) {
    auto it = s.find(key);
    return it == s.end() ? nullptr : &it->second;
}

// What holds before the environment and the connection string say anything: the first
// socket folder that exists, the login's user, password file and client certificates.
PgSettings default_settings() {
    PgSettings s;
    // Stands only when none of the socket folders below exists. Together with port and
    // target_session_attrs, host is set unconditionally here, and later phases dereference these
    // three without a null check.
    s["host"] = "localhost";
    for (const char* dir : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
        if (path_exists(dir)) {
            s["host"] = dir;
            break;
        }
    }
    s["port"] = "5432";
    std::string login = env_value("USER");
    if (login.empty()) login = env_value("LOGNAME");
    const char* home_env = std::getenv("HOME");
    std::string home = home_env ? home_env : "";
    // Both the login name and the home folder must be known; otherwise neither a user nor any of
    // the file paths gets a default.
    if (!login.empty() && !home.empty()) {
        s["user"] = login;
        s["passfile"] = join_path(home, ".pgpass");
        std::string pgdir = join_path(home, ".postgresql");
        std::string crt = join_path(pgdir, "postgresql.crt"), key = join_path(pgdir, "postgresql.key");
        // The certificate is of use only with its key, so they are taken as a pair or not at all.
        if (path_exists(crt) && path_exists(key)) {
            s["sslcert"] = crt;
            s["sslkey"] = key;
        }
        if (std::string root = join_path(pgdir, "root.crt"); path_exists(root)) s["sslrootcert"] = root;
    }
    s["target_session_attrs"] = "any";
    return s;
}

// The PG* variables that are set (and valid UTF-8) over the defaults.
void apply_environment(PgSettings& s) {
    static constexpr std::pair<const char*, const char*> env_table[] = {
        {"host", "PGHOST"},
        {"port", "PGPORT"},
        {"database", "PGDATABASE"},
        {"user", "PGUSER"},
        {"password", "PGPASSWORD"},
        {"passfile", "PGPASSFILE"},
        {"application_name", "PGAPPNAME"},
        {"connect_timeout", "PGCONNECT_TIMEOUT"},
        {"sslmode", "PGSSLMODE"},
        {"sslkey", "PGSSLKEY"},
        {"sslcert", "PGSSLCERT"},
        {"sslsni", "PGSSLSNI"},
        {"sslrootcert", "PGSSLROOTCERT"},
        {"sslpassword", "PGSSLPASSWORD"},
        {"sslnegotiation", "PGSSLNEGOTIATION"},
        {"target_session_attrs", "PGTARGETSESSIONATTRS"},
        {"service", "PGSERVICE"},
        {"servicefile", "PGSERVICEFILE"},
        {"timezone", "PGTZ"},
        {"options", "PGOPTIONS"},
        {"min_protocol_version", "PGMINPROTOCOLVERSION"},
        {"max_protocol_version", "PGMAXPROTOCOLVERSION"},
    };
    // An empty variable cannot blank out a default: with PGPORT set to "", the port stays 5432.
    for (const auto& [key, var] : env_table)
        if (auto v = env_value(var); !v.empty()) s[key] = std::move(v);
}

// The connection's time limit and the pool's size; a service is refused.
Phase read_limits(const PgSettings& s, PgConfig& cfg) {
    // Refused rather than ignored, since the connection would otherwise be made without the
    // settings the service names. PGSERVICE leads here as well as the connection string.
    if (setting(s, "service")) return refusal("failed to read service", "service files are not supported");
    if (auto t = setting(s, "connect_timeout")) {
        auto v = parse_int_setting(*t, 64);
        if (!v) return refusal("invalid connect_timeout", v.error());
        if (*v < 0) return refusal("invalid connect_timeout", "negative timeout");
        // Zero is accepted and leaves the field absent, which means no limit.
        if (*v > 0) cfg.connect_timeout = std::chrono::seconds(*v);
    }
    if (auto m = setting(s, "pool_max_conns")) {
        auto v = parse_int_setting(*m, 32);
        if (!v) return refusal("cannot parse pool_max_conns", v.error());
        if (*v < 1) return refusal("pool_max_conns too small");
        cfg.pool_max_conns = static_cast<size_t>(*v);
    } else {
        unsigned n = available_parallelism();
        // The fallback has a floor of 4: two processors give 4 connections, sixteen give 16. An
        // explicit pool_max_conns may go below that, down to 1.
        cfg.pool_max_conns = n == 0 ? 4 : std::max(4u, n);
    }
    return {};
}

// The settings the server takes as runtime parameters (every keyword the client does not
// use itself, and the schema as search_path), joined to the startup options after the
// `options` setting's own; application_name goes apart.
void set_startup_options(const PgSettings& s, std::string_view schema, PgConfig& cfg) {
    PgSettings runtime;
    for (const auto& [k, v] : s)
        if (!non_runtime_keywords().contains(k)) runtime[k] = v;
    // Written after the copy, so the schema argument replaces a search_path that came from the
    // settings.
    if (!schema.empty()) runtime["search_path"] = std::string(schema);
    std::string options;
    // The `options` text is already in option syntax, so it is taken over unescaped and removed
    // from the map; left there, it would be sent again as a parameter named "options".
    if (auto it = runtime.find("options"); it != runtime.end()) {
        options = it->second;
        runtime.erase(it);
    }
    if (auto it = runtime.find("application_name"); it != runtime.end()) {
        cfg.application_name = it->second;
        runtime.erase(it);
    }
    // With options "-c geqo=off" and schema "app" the result is "-c geqo=off -c search_path=app".
    for (const auto& [k, v] : runtime) {
        if (!options.empty()) options += ' ';
        options += "-c " + escape_option_value(k) + "=" + escape_option_value(v);
    }
    if (!options.empty()) cfg.options = std::move(options);
}

// Each host of the comma-separated list with its port: the port at the same place in
// the port list, or the list's first.
Phase set_hosts_and_ports(const PgSettings& s, PgConfig& cfg) {
    const auto host_list = split_keep_empty(*setting(s, "host"));
    const auto port_list = split_keep_empty(*setting(s, "port"));
    for (size_t i = 0; i < host_list.size(); ++i) {
        // Hosts "a,b,c" with ports "5433,5434" become a:5433, b:5434 and c:5433. Ports beyond the
        // last host are neither used nor checked.
        std::string_view port_text = i < port_list.size() ? port_list[i] : port_list[0];
        auto cause = [&](std::string_view why) {
            return "strconv.ParseUint: parsing " + core::quote_text(core::lossy_utf8(port_text)) + ": " +
                   std::string(why);
        };
        if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refusal("invalid port", cause("invalid syntax"));
        uint64_t value = 0;
        bool overflow = false;
        for (char c : port_text) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Tested after each digit, so a port text of any length stops before the value can
            // wrap.
            if (value > 65535) {
                overflow = true;
                break;
            }
        }
        if (overflow) return refusal("invalid port", cause("value out of range"));
        if (value == 0) return refusal("invalid port", "outside range");
        // Both vectors grow together, which keeps hosts[i] and ports[i] a pair; PgConn::connect
        // indexes them in step.
        cfg.hosts.emplace_back(host_list[i]);
        cfg.ports.push_back(static_cast<uint16_t>(value));
    }
    return {};
}

// Database, user and password; without a password, the password file's line for the
// first host (a socket folder counts as localhost) and the port list's first port.
void set_login(const PgSettings& s, PgConfig& cfg) {
    if (auto v = setting(s, "database")) cfg.dbname = *v;
    if (auto v = setting(s, "user")) cfg.user = *v;
    // An empty password counts as none and still leads to the password file.
    if (auto v = setting(s, "password"); v && !v->empty()) cfg.password = *v;
    if (cfg.password || cfg.hosts.empty()) return;
    auto passfile = setting(s, "passfile");
    if (!passfile) return;
    std::ifstream f(*passfile, std::ios::binary);
    std::ostringstream content;
    // A missing, unreadable, empty or non-UTF-8 file is no error: the password just stays absent,
    // and it is left to the server whether one is needed.
    if (f && (content << f.rdbuf()) && core::is_valid_utf8(content.str())) {
        std::string host = PgConfig::is_socket_folder(cfg.hosts[0]) ? std::string("localhost") : cfg.hosts[0];
        const auto port_list = split_keep_empty(*setting(s, "port"));
        auto pw = find_pgpass_password(content.str(), host, port_list[0], cfg.dbname.value_or(""),
                                       cfg.user.value_or(""));
        if (pw && !pw->empty()) cfg.password = std::move(*pw);
    }
}

// Which servers a session may settle on, and whether channel binding is asked for.
Phase set_session_rules(const PgSettings& s, PgConfig& cfg) {
    const std::string& tsa = *setting(s, "target_session_attrs");
    if (tsa == "any") cfg.target_session_attrs = TargetSessionAttrs::Any;
    else if (tsa == "read-write") cfg.target_session_attrs = TargetSessionAttrs::ReadWrite;
    else if (tsa == "read-only") cfg.target_session_attrs = TargetSessionAttrs::ReadOnly;
    else return refusal("unknown target_session_attrs value: " + tsa);

    const std::string* cb = setting(s, "channel_binding");
    // Absent and empty both mean "prefer"; any text other than the three known ones is refused, so
    // a misspelt "require" cannot quietly weaken the rule.
    if (!cb || cb->empty() || *cb == "prefer") cfg.channel_binding = ChannelBinding::Prefer;
    else if (*cb == "disable") cfg.channel_binding = ChannelBinding::Disable;
    else if (*cb == "require") cfg.channel_binding = ChannelBinding::Require;
    else return refusal("unknown channel_binding value: " + *cb);
    return {};
}

// TLS from the ssl* settings when any host is reached over the network; over socket
// folders alone, none.
Phase set_tls(const PgSettings& s, PgConfig& cfg) {
    // One network host in a mixed list such as "/tmp,db1" is enough to build the TLS settings;
    // connect_once turns TLS off again for the socket attempts.
    bool any_network = std::any_of(cfg.hosts.begin(), cfg.hosts.end(),
                                   [](const std::string& h) { return !PgConfig::is_socket_folder(h); });
    if (any_network) {
        auto tls = host_tls_config(s);
        if (!tls) return refusal("failed to configure TLS", tls.error());
        cfg.ssl_mode = tls->ssl_mode;
        cfg.tls = std::move(tls->config);
    } else {
        cfg.ssl_mode = SslMode::Disable;
        // The pointer is filled even with TLS disabled, since connect_once dereferences cfg.tls
        // for socket folders too. The ssl* settings are not parsed on this path, so bad ones raise
        // no error.
        cfg.tls = tls_config_without_verification();
    }
    if (auto n = setting(s, "sslnegotiation"); n && *n == "direct") cfg.ssl_negotiation = SslNegotiation::Direct;
    return {};
}

} // namespace

// Merges the sources into one map, then runs the phases in a fixed order, each only if those
// before it succeeded. The first refusal becomes the error and the half-filled config is dropped.
std::expected<PgConfig, PgConfigError> parse_pg_config(std::string_view conn_string, std::string_view schema) {
    // Each source over the one before it.
    PgSettings s = default_settings();
    apply_environment(s);
    auto dsn = parse_dsn(conn_string);
    if (!dsn) return std::unexpected(std::move(dsn.error()));
    // Unlike the environment, an entry of the connection string replaces the earlier value even
    // when it is empty.
    for (auto& [k, v] : *dsn) s[k] = std::move(v);

    PgConfig cfg;
    Phase built = read_limits(s, cfg);
    if (built) {
        set_startup_options(s, schema, cfg);
        built = set_hosts_and_ports(s, cfg);
    }
    if (built) {
        set_login(s, cfg);
        built = set_session_rules(s, cfg);
    }
    if (built) built = set_tls(s, cfg);
    if (!built)
        return std::unexpected(
            PgConfigError(std::string(conn_string), std::move(built.error().message), std::move(built.error().cause)));
    return cfg;
}

} // namespace zerva::store
