#pragma once
// What every sign-in check of the hosted server shares: the caller's credential as a
// request carries it, the Authenticator interface, the Principal a check yields, the
// AuthError a refusal yields, workspace roles, and the agent-token store interface.
//
// The hosted server takes the credential with token_from_headers, hands it with the
// workspace of the request path to its authenticator chain (an AgentTokenAuth whose
// fallback is the shared-token check or the Pelm key checker), and measures the
// Principal against what the route needs.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace zerva::auth {

using core::Task;

// A UTC date-time with nanoseconds, as the checks compare times.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Where a check reads the date; none means the process's clock.
using Clock = std::shared_ptr<const core::Clock>;

UtcTime now_utc(const Clock& clock);

// The caller's role in one workspace, in rising order of rights.
enum class Role : std::uint8_t { None = 0, Member = 1, Admin = 2, Owner = 3 };

// "member", "admin", "owner"; the empty text for none.
std::string_view role_text(Role role);
// A role as the Pelm web service names it: trimmed of white space and lower-cased;
// "member", "admin" and "owner" name those roles, any other text none.
Role parse_role(std::string_view text);

// An agent token reads (acting as a member) or also writes (acting as an admin).
enum class TokenScope : std::uint8_t { Read = 0, Write = 1 };

inline Role scope_role(TokenScope scope) { return scope == TokenScope::Write ? Role::Admin : Role::Member; }
std::string_view scope_text(TokenScope scope);

// The agent token a caller came with.
struct AgentTokenInfo {
    std::string name;
    std::string workspace;
    std::int64_t id = 0;
    TokenScope scope = TokenScope::Read;
    friend bool operator==(const AgentTokenInfo&, const AgentTokenInfo&) = default;
};

// Who a verified credential belongs to, for the workspace that was asked about.
struct Principal {
    std::string id;    // "zerva" for the shared token; the person's id otherwise
    std::string name;  // the display name
    std::string email; // from the Pelm sign-in; empty otherwise
    std::optional<AgentTokenInfo> agent_token;
    bool server_token = false; // the caller presented the server's shared token
    Role role = Role::None;    // none: valid, but grants nothing in this workspace
    friend bool operator==(const Principal&, const Principal&) = default;
};

// A refused credential: what the caller is told.
struct AuthRefusal {
    std::string message;
    std::string code; // "unauthorized", "forbidden", "unavailable"
    std::uint16_t status = 401;
    friend bool operator==(const AuthRefusal&, const AuthRefusal&) = default;
};

// The failure of a check: a refusal, or the check itself could not be made (a store
// that cannot answer), which the caller logs and answers with 503.
class AuthError {
public:
    static AuthError refused(std::uint16_t status, std::string code, std::string message) {
        return AuthError(AuthRefusal{std::move(message), std::move(code), status});
    }
    static AuthError refused(AuthRefusal refusal) { return AuthError(std::move(refusal)); }
    // 401 "unauthorized" with the message.
    static AuthError unauthorized(std::string message) { return refused(401, "unauthorized", std::move(message)); }
    static AuthError internal(core::Error error) { return AuthError(std::move(error)); }

    const AuthRefusal* as_refused() const { return std::get_if<AuthRefusal>(&v_); }
    const core::Error* as_internal() const { return std::get_if<core::Error>(&v_); }
    // The refusal's message, or the internal error's text.
    std::string text() const;

    friend bool operator==(const AuthError&, const AuthError&) = default;

private:
    explicit AuthError(AuthRefusal r) : v_(std::move(r)) {}
    explicit AuthError(core::Error e) : v_(std::move(e)) {}
    std::variant<AuthRefusal, core::Error> v_;
};

template <class T>
using AuthResult = core::Expected<T, AuthError>;

// Checks a credential for one workspace. One object per process, shared by all request
// tasks; checks may run at the same time on several threads. `token` and `workspace` are
// borrowed until the returned task completes.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual Task<AuthResult<Principal>> authenticate(std::string_view token, std::string_view workspace) const = 0;
};

using Sha256Bytes = std::array<std::uint8_t, 32>;

// One stored agent token, as the token store finds it.
struct AgentTokenRow {
    std::int64_t id = 0;
    std::string workspace;
    std::string name;
    TokenScope scope = TokenScope::Read;
    std::string created_by;
    std::string created_by_name;
    std::string token_hash; // the SHA-256 of the token's text: 32 bytes for a usable token
    std::optional<UtcTime> last_used_at;
    std::optional<UtcTime> revoked_at;
    std::optional<UtcTime> expires_at;
};

// Where agent tokens are found and their use recorded. Shared by all request tasks.
class AgentTokenStore {
public:
    virtual ~AgentTokenStore() = default;
    // The row whose token_hash is `hash`, none, or the store's failure.
    virtual Task<core::Result<std::optional<AgentTokenRow>>> find_by_hash(const Sha256Bytes& hash) const = 0;
    // Records that the token was used now.
    virtual Task<core::Result<void>> record_use(std::int64_t id) const = 0;
};

// The credential of a request: the text after "Bearer " (this letter case) in the first
// Authorization header, trimmed of white space; or the password of Basic credentials
// (the scheme word in any letter case; base64; everything after the first colon, not
// trimmed). The empty text when there is none or it cannot be read. Invalid UTF-8 is
// replaced by U+FFFD. Never fails.
std::string token_from_headers(const core::http::Headers& headers);

// Standard base64 (with canonical '=' padding; leftover bits in the last character are
// ignored); none when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

// Compares two byte strings of equal length in a time that depends only on the length.
// Different lengths compare unequal at once (the length is not a secret here).
bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace zerva::auth
