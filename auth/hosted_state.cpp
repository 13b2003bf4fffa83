/*
 * Assembles the hosted server's sign-in state and adapts the database's token records to the form
 * the checks use. Creation settles the fallback check and the URL key together, since both depend
 * on whether a verifier was configured, then wraps the fallback in the agent-token check. At
 * request time that check calls the store adapter here, which converts rows, times and errors.
 */
#include "auth/hosted_state.hpp"

#include <limits>

#include "core/sha256.hpp"
#include "store/tokens.hpp"

namespace zerva::auth {

// Unknown text falls to the lesser right, so an unexpected value in the table can't grant writing.
TokenScope scope_from_text(std::string_view text) { return text == "write" ? TokenScope::Write : TokenScope::Read; }

UtcTime utc_time_of(store::Timestamp t) {
    // The largest microsecond count that can be multiplied by 1000 without overflowing 64 bits.
    // Within it, 1,500,000 becomes 1,500,000,000 nanoseconds.
    constexpr auto limit = std::numeric_limits<std::int64_t>::max() / 1000;
    auto us = t.time_since_epoch().count();
    // An expiry beyond the range is held at the far end and so stays in the future, where an
    // overflow could have turned it into a past date.
    if (us > limit) return UtcTime::max();
    if (us < -limit) return UtcTime::min();
    return UtcTime(std::chrono::nanoseconds(us * 1000));
}

AgentTokenRow agent_token_row(const store::AgentTokenRecord& r, std::string token_hash) {
    AgentTokenRow row;
    row.id = r.id;
    row.workspace = r.workspace;
    row.name = r.name;
    row.scope = scope_from_text(r.scope);
    row.created_by = r.created_by;
    row.created_by_name = r.created_by_name;
    row.token_hash = std::move(token_hash);
    // Absent times stay absent; the checks read that as never used, not revoked or without expiry.
    if (r.last_used_at) row.last_used_at = utc_time_of(*r.last_used_at);
    if (r.revoked_at) row.revoked_at = utc_time_of(*r.revoked_at);
    if (r.expires_at) row.expires_at = utc_time_of(*r.expires_at);
    return row;
}

Task<core::Result<std::optional<AgentTokenRow>>> HostedTokenStore::find_by_hash(const Sha256Bytes& hash) const {
    // Borrows the caller's array, which must outlive the awaited lookup.
    std::string_view bytes(reinterpret_cast<const char*>(hash.data()), hash.size());
    auto found = co_await store::find_token_by_hash(*store_, bytes);
    if (!found) co_return std::unexpected(found.error().to_general());
    // No matching row is a success holding nothing, so the caller can tell an unknown token from a
    // failed store.
    if (!*found) co_return std::optional<AgentTokenRow>();
    // Bound by reference, so the stored hash can be moved out of the result instead of copied.
    auto& [record, stored] = **found;
    co_return std::optional<AgentTokenRow>(agent_token_row(record, std::move(stored)));
}

Task<core::Result<void>> HostedTokenStore::record_use(std::int64_t id) const {
    auto done = co_await store::record_token_use(*store_, id);
    if (!done) co_return std::unexpected(done.error().to_general());
    co_return core::Result<void>{};
}

core::Result<std::shared_ptr<const HostedServer>> HostedServer::create(HostedServerConfig config) {
    // Filled in while still mutable and handed out as const at the end. The config's strings and
    // pointers are moved from, so later steps read the server's fields instead.
    auto server = std::make_shared<HostedServer>();
    server->token = std::move(config.shared_token);
    server->url_key_file = std::move(config.url_key);
    server->public_url = std::move(config.public_url);
    server->store = std::move(config.store);
    server->checker = std::move(config.verifier);
    server->git_router = std::move(config.git_router);
    server->logger = config.logger ? std::move(config.logger)
                                   : core::Logger::create(core::LogFormat::Text, core::Level::Info, core::stderr_writer());

    std::shared_ptr<const Authenticator> fallback;
    // With a verifier the shared token is neither checked nor required.
    if (server->checker) {
        if (!server->url_key_file.empty()) {
            server->url_key = server->url_key_file;
        } else {
            // Lives only as long as the process: URLs signed before a restart stop verifying.
            auto key = random_bytes(32);
            if (!key) return std::unexpected(std::move(key.error()));
            server->url_key = std::move(*key);
        }
        fallback = server->checker;
    } else {
        // Such a token would be taken for an agent token and looked up in the store, so it would
        // never reach the shared-token check.
        if (server->token.starts_with(kAgentTokenPrefix))
            return core::fail("hosted: the shared token can't start with " + std::string(kAgentTokenPrefix) +
                              ", which agent tokens start with");
        auto shared = SharedTokenAuth::create(server->token);
        // Creation fails only for an empty token, so the message names what the configuration
        // lacks.
        if (!shared) return core::fail("hosted: a verifier or a token is required");
        if (!server->url_key_file.empty()) {
            server->url_key = server->url_key_file;
        } else {
            // The key is the SHA-256 of the context followed by the token. The context makes it
            // differ from the plain digest of the token that the shared-token check keeps.
            core::Sha256 h;
            h.update(kUrlKeyContext);
            h.update(server->token);
            auto d = h.digest();
            server->url_key.assign(reinterpret_cast<const char*>(d.data()), d.size());
        }
        fallback = std::move(*shared);
    }
    // Built last, because it takes over the fallback chosen above and shares the server's store
    // and logger.
    server->auth = std::make_shared<const AgentTokenAuth>(std::make_shared<const HostedTokenStore>(server->store),
                                                          std::move(fallback), server->logger);
    return std::shared_ptr<const HostedServer>(std::move(server));
}

} // namespace zerva::auth
