#pragma once
// The hosted server's shared state.
//
// HostedServer is made once by `serve --hosted` after the store is open and read by
// every request task for the life of the process; it settles how callers sign in (the
// Pelm key checker, or the server's shared token), the key that signs object URLs, and
// the authenticator chain.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/agent.hpp"
#include "auth/auth.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "store/store.hpp"

namespace zerva::hosted {

class ObjectLookups;

using auth::Authenticator;
using auth::AgentTokenAuth;

// How long a commit or a merge may run before it is dropped unfinished.
inline constexpr std::chrono::seconds kWriteRouteDeadline{600};

struct HostedServerConfig {
    std::string shared_token; // from the token file, trimmed; unused with a verifier
    std::string url_key;      // the object-URL key file's contents; empty when none is named
    std::string public_url;
    std::shared_ptr<const store::Store> store;
    std::shared_ptr<const Authenticator> verifier; // the Pelm key checker, with --pelm
    core::http::Router git_router;                 // empty when git compatibility is off
    // Told the workspace and name of each deleted repo (the git bridge drops its state).
    std::function<void(std::string_view, std::string_view)> repo_deleted;
    std::shared_ptr<core::Logger> logger;          // none: text at INFO on standard error
    std::chrono::steady_clock::duration write_deadline = kWriteRouteDeadline; // tests shorten it
    std::shared_ptr<core::Clock> clock;                                       // none: the process's clock
};

struct HostedServer {
    std::string token;
    std::string url_key_file;
    std::string public_url;
    std::shared_ptr<const store::Store> store;
    std::shared_ptr<const Authenticator> checker;
    core::http::Router git_router;
    std::function<void(std::string_view, std::string_view)> repo_deleted; // may be empty
    std::string url_key; // signs and checks object URLs
    std::shared_ptr<core::Logger> logger;
    std::shared_ptr<const AgentTokenAuth> auth; // every request's sign-in check
    std::chrono::steady_clock::duration write_deadline = kWriteRouteDeadline;
    std::shared_ptr<core::Clock> clock; // the write routes' deadline runs on it
    // The downloads' lookups, gathered per thread (none: each download its own statement).
    std::shared_ptr<ObjectLookups> object_lookups;

    // Errors: "hosted: the shared token can't start with zerva_, which agent tokens
    // start with"; "hosted: a verifier or a token is required" (no verifier and an empty
    // token); the random source's failure.
    static core::Result<std::shared_ptr<const HostedServer>> create(HostedServerConfig config);
};

// The 18 bytes hashed in front of the shared token to derive the object-URL key, so that
// a restart with the same token verifies the URLs signed before it.
inline constexpr std::string_view kUrlKeyContext = "zerva object urls\n";
static_assert(kUrlKeyContext.size() == 18);

} // namespace zerva::hosted
