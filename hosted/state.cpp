/*
 * Builds the one server object that requests share, from a config it takes over. The settings move
 * in first, then the branch on the verifier fixes both the URL-signing key and the fallback
 * authenticator, and last come the object lookups and the token authenticator, which need the
 * store, fallback and logger settled before them. A failed step returns its error early, so the
 * caller never receives a half-built server.
 */
#include "hosted/state.hpp"

#include "core/sha256.hpp"
#include "hosted/object_lookups.hpp"
#include "hosted/tokens.hpp"

namespace zerva::hosted {

using auth::SharedTokenAuth;
using auth::kAgentTokenPrefix;


core::Result<std::shared_ptr<const HostedServer>> HostedServer::create(HostedServerConfig config) {
    auto server = std::make_shared<HostedServer>();
    // The moves leave config's strings and pointers spent, so later steps read the server's fields
    // instead.
    server->token = std::move(config.shared_token);
    server->url_key_file = std::move(config.url_key);
    server->public_url = std::move(config.public_url);
    server->store = std::move(config.store);
    server->checker = std::move(config.verifier);
    server->git_router = std::move(config.git_router);
    server->repo_deleted = std::move(config.repo_deleted);
    server->write_deadline = config.write_deadline;
    server->clock = config.clock ? std::move(config.clock) : core::steady_clock();
    server->logger = config.logger ? std::move(config.logger)
                                   : core::Logger::create(core::LogFormat::Text, core::Level::Info, core::stderr_writer());

    std::shared_ptr<const Authenticator> fallback;
    if (server->checker) {
        if (!server->url_key_file.empty()) {
            server->url_key = server->url_key_file;
        } else {
            // Lives only as long as the process: URLs signed before a restart stop verifying.
            auto key = auth::random_bytes(32);
            if (!key) return std::unexpected(std::move(key.error()));
            server->url_key = std::move(*key);
        }
        fallback = server->checker;
    } else {
        // Checked only without a verifier, because the shared token plays no part in sign-in when
        // there is one.
        if (server->token.starts_with(kAgentTokenPrefix))
            return core::fail("hosted: the shared token can't start with " + std::string(kAgentTokenPrefix) +
                              ", which agent tokens start with");
        auto shared = SharedTokenAuth::create(server->token);
        if (!shared) return core::fail("hosted: a verifier or a token is required");
        if (!server->url_key_file.empty()) {
            server->url_key = server->url_key_file;
        } else {
            // Hashing the context and then the token gives 32 raw bytes, not hex text, and a zero
            // may be among them, hence the assign with a length. A different shared token yields a
            // different key, so URLs signed under the old one stop verifying.
            core::Sha256 h;
            h.update(kUrlKeyContext);
            h.update(server->token);
            auto d = h.digest();
            server->url_key.assign(reinterpret_cast<const char*>(d.data()), d.size());
        }
        fallback = std::move(*shared);
    }
    server->object_lookups = std::make_shared<ObjectLookups>(server->store);
    server->auth = std::make_shared<const AgentTokenAuth>(std::make_shared<const HostedTokenStore>(server->store),
                                                          std::move(fallback), server->logger);
    return std::shared_ptr<const HostedServer>(std::move(server));
}

} // namespace zerva::hosted
