#pragma once
// The two checks of the hosted server's own credentials: the shared server token (a
// server run without Pelm sign-in) and agent tokens, which owners and admins make for
// agents. Every credential is first looked at as an agent token; anything else goes to
// the AgentTokenAuth's fallback (the shared-token check or the Pelm key checker).
//
// An agent token is "zerva_" and 52 lower-case base32 characters of 32 random bytes; only
// its SHA-256 is stored. Both checks compare secrets in a time that does not depend on
// where they differ.

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "core/log.hpp"

namespace zerva::auth {

// The first characters of every agent token; a shared token may not begin with them.
inline constexpr std::string_view kAgentTokenPrefix = "zerva_";

// The server's one shared token: owner of the workspace "local", nothing elsewhere.
class SharedTokenAuth final : public Authenticator {
public:
    // "auth: the token is empty" for an empty token; the token is taken as given.
    static core::Result<std::shared_ptr<SharedTokenAuth>> create(std::string_view token);

    Task<AuthResult<Principal>> authenticate(std::string_view token, std::string_view workspace) const override;

private:
    explicit SharedTokenAuth(Sha256Bytes digest) : digest_(digest) {}
    // Only the token's digest is kept: the comparison is of two digests of equal
    // length, so neither the token's length nor where it differs shows in the time taken.
    Sha256Bytes digest_;
};

// Agent tokens, with every other credential handed to the fallback.
class AgentTokenAuth final : public Authenticator {
public:
    // Without a logger the check makes a text logger at INFO on standard error when it
    // first needs one; without a clock it reads the system clock.
    AgentTokenAuth(std::shared_ptr<const AgentTokenStore> store, std::shared_ptr<const Authenticator> fallback,
                   std::shared_ptr<core::Logger> logger = nullptr, Clock clock = {});

    Task<AuthResult<Principal>> authenticate(std::string_view token, std::string_view workspace) const override;

private:
    std::shared_ptr<const AgentTokenStore> store_;
    std::shared_ptr<const Authenticator> fallback_;
    std::shared_ptr<core::Logger> logger_;
    Clock clock_;
};

struct NewAgentToken {
    std::string text; // shown once to the person who made it
    Sha256Bytes hash; // what is stored
};

// A new agent token from the operating system's random source, and its hash.
core::Result<NewAgentToken> new_agent_token();

// 32 bytes from the operating system's random source (getrandom), interrupted and
// short reads continued.
core::Result<std::string> random_bytes(std::size_t count);

// RFC 4648 base32 in lower case, without '=' fill.
std::string base32_lower(std::string_view bytes);

// The texts of the refusals, which clients and tests compare.
inline constexpr std::string_view kSharedTokenRefusal = "send the server's token as Authorization: Bearer <token>";
inline constexpr std::string_view kUnknownAgentToken =
    "Zerva does not know this agent token; an owner or admin of the workspace makes one";
inline constexpr std::string_view kRevokedAgentToken =
    "this agent token was revoked; an owner or admin of the workspace can make a new one";
inline constexpr std::string_view kExpiredAgentToken =
    "this agent token has expired; an owner or admin of the workspace can make a new one";

} // namespace zerva::auth
