#pragma once
// The hosted server's shared state and its agent-token store.
//
// HostedServer is made once by `serve --hosted` after the store is open and read by
// every request task for the life of the process; it settles how callers sign in (the
// Pelm key checker, or the server's shared token), the key that signs object URLs, and
// the authenticator chain. Only what the sign-in needs lives here; the request entry,
// the routes and the start-up build on it.
//
// HostedTokenStore is the AgentTokenStore over the store's `tokens` table.

#include <memory>
#include <string>
#include <string_view>

#include "auth/agent.hpp"
#include "auth/auth.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::auth {

class HostedTokenStore final : public AgentTokenStore {
public:
    explicit HostedTokenStore(std::shared_ptr<const store::Store> store) : store_(std::move(store)) {}

    // A database or pool failure, or an unreadable row, is the error.
    Task<core::Result<std::optional<AgentTokenRow>>> find_by_hash(const Sha256Bytes& hash) const override;
    Task<core::Result<void>> record_use(std::int64_t id) const override;

private:
    std::shared_ptr<const store::Store> store_;
};

// "write" (exactly) is the write scope; any other text reads.
TokenScope scope_from_text(std::string_view text);
// A stored time as the checks compare it; times beyond what nanoseconds can count
// (before 1678 or after 2261) are held at the nearest end of that range.
UtcTime utc_time_of(store::Timestamp t);
AgentTokenRow agent_token_row(const store::AgentTokenRecord& record, std::string token_hash);

struct HostedServerConfig {
    std::string shared_token; // from the token file, trimmed; unused with a verifier
    std::string url_key;      // the object-URL key file's contents; empty when none is named
    std::string public_url;
    std::shared_ptr<const store::Store> store;
    std::shared_ptr<const Authenticator> verifier; // the Pelm key checker, with --pelm
    core::http::Router git_router;                 // empty when git compatibility is off
    std::shared_ptr<core::Logger> logger;          // none: text at INFO on standard error
};

struct HostedServer {
    std::string token;
    std::string url_key_file;
    std::string public_url;
    std::shared_ptr<const store::Store> store;
    std::shared_ptr<const Authenticator> checker;
    core::http::Router git_router;
    std::string url_key; // signs and checks object URLs
    std::shared_ptr<core::Logger> logger;
    std::shared_ptr<const AgentTokenAuth> auth; // every request's sign-in check

    // Errors: "hosted: the shared token can't start with zerva_, which agent tokens
    // start with"; "hosted: a verifier or a token is required" (no verifier and an empty
    // token); the random source's failure.
    static core::Result<std::shared_ptr<const HostedServer>> create(HostedServerConfig config);
};

// The 18 bytes hashed in front of the shared token to derive the object-URL key, so that
// a restart with the same token verifies the URLs signed before it.
inline constexpr std::string_view kUrlKeyContext = "zerva object urls\n";
static_assert(kUrlKeyContext.size() == 18);

} // namespace zerva::auth
