#pragma once
// PostgreSQL connection settings: the connection string (URL or keyword/value form),
// the standard PG* environment variables, the password file and the TLS settings,
// turned into one PgConfig. Errors are PgConfigError values, whose text shows the
// connection string with every password hidden.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg/tls.hpp"

namespace zerva::core {
class Clock;
class Resolver;
} // namespace zerva::core

namespace zerva::store {

class PgConfigError {
public:
    PgConfigError(std::string conn_string, std::string message, std::optional<std::string> cause = std::nullopt)
        : conn_string_(std::move(conn_string)), message_(std::move(message)), cause_(std::move(cause)) {}

    const std::string& conn_string() const { return conn_string_; }
    const std::string& message() const { return message_; }
    const std::optional<std::string>& cause() const { return cause_; }

    // "cannot parse `<redacted string>`: <message>" and " (<cause>)" when there is a cause.
    // Nothing of a password is shown, also where a malformed string would let a cause
    // quote part of it.
    std::string text() const;

private:
    std::string conn_string_;
    std::string message_;
    std::optional<std::string> cause_;
};

// The connection string's own settings (`dbname` stored as `database`).
std::expected<PgSettings, PgConfigError> parse_dsn(std::string_view conn_string);
// Percent-decoding of URL parts; '+' becomes a blank with plus_is_space.
std::expected<std::string, std::string> unescape_dsn_part(std::string_view s, bool plus_is_space);
// The connection string as error texts show it, passwords replaced by x.
std::string redact_conn_string(std::string_view conn_string);

enum class TargetSessionAttrs { Any, ReadWrite, ReadOnly };
enum class ChannelBinding { Disable, Prefer, Require };
enum class SslNegotiation { Postgres, Direct };

struct PgConfig {
    // Network hosts and socket folders (texts beginning with '/'), tried in order, each
    // with its port.
    std::vector<std::string> hosts;
    std::vector<uint16_t> ports;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> dbname;
    std::optional<std::string> options; // startup options ("-c search_path=x -c ...")
    std::optional<std::string> application_name;
    std::optional<std::chrono::seconds> connect_timeout; // per attempt; absent means no limit
    TargetSessionAttrs target_session_attrs = TargetSessionAttrs::Any;
    ChannelBinding channel_binding = ChannelBinding::Prefer;
    SslMode ssl_mode = SslMode::Prefer;
    SslNegotiation ssl_negotiation = SslNegotiation::Postgres;
    std::shared_ptr<const TlsClientConfig> tls;
    size_t pool_max_conns = 4;
    // Looks up the network hosts' names (libpq is handed the addresses); none: the
    // system resolver.
    std::shared_ptr<const core::Resolver> resolver;
    // The time of connect_timeout; none: the steady clock.
    std::shared_ptr<core::Clock> clock;

    static bool is_socket_folder(std::string_view host) { return !host.empty() && host[0] == '/'; }
};

// Defaults, then the environment, then the connection string; `schema` (already checked)
// becomes the search_path runtime parameter when not empty.
std::expected<PgConfig, PgConfigError> parse_pg_config(std::string_view conn_string, std::string_view schema);

std::optional<std::string> find_pgpass_password(std::string_view content, std::string_view host,
                                                std::string_view port, std::string_view database,
                                                std::string_view user);
// A runtime parameter name or value escaped for the startup options.
std::string escape_option_value(std::string_view s);
// "strconv.ParseInt: parsing <quoted>: invalid syntax" / "value out of range".
std::expected<int64_t, std::string> parse_int_setting(std::string_view s, int bits);

// The processors this process may use (affinity and CPU quota respected); 0 when unknown.
unsigned available_parallelism();

} // namespace zerva::store
