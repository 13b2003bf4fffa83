/*
 * Prints auth values in test failures and supplies the coroutine bodies of two test doubles. The
 * store answers from rows in memory or fails on demand; the authenticator records what it was
 * asked and refuses.
 */
#include "tests/auth/helpers.hpp"

namespace zerva::auth {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const Principal& p, std::ostream* os) {
    *os << "Principal{id=" << p.id << " name=" << p.name << " email=" << p.email << " role=" << role_text(p.role)
        << (p.server_token ? " server-token" : "");
    if (p.agent_token)
        *os << " agent-token{" << p.agent_token->name << " " << p.agent_token->workspace << " " << p.agent_token->id
            << " " << scope_text(p.agent_token->scope) << "}";
    *os << "}";
}

void PrintTo(const AuthRefusal& r, std::ostream* os) {
    *os << "AuthRefusal{" << r.status << " " << r.code << " " << r.message << "}";
}

} // namespace zerva::auth

namespace zerva::auth::testing {

core::Task<core::Result<std::optional<AgentTokenRow>>> MemoryTokenStore::find_by_hash(const Sha256Bytes& hash) const {
    // Counted before the failure switch, so failed lookups count too.
    ++lookups_;
    if (fail_lookups_) co_return core::fail("store: connection refused");
    std::lock_guard lock(mu_);
    // The key is the raw digest; the explicit length keeps zero bytes from cutting it short.
    auto it = rows_.find(std::string(reinterpret_cast<const char*>(hash.data()), hash.size()));
    // An unknown hash is a success holding nothing, distinct from a failed lookup.
    if (it == rows_.end()) co_return std::optional<AgentTokenRow>();
    co_return it->second;
}

core::Task<core::Result<void>> MemoryTokenStore::record_use(std::int64_t id) const {
    if (fail_writes_) co_return core::fail("store: the database is read-only");
    std::lock_guard lock(mu_);
    uses_.push_back(id);
    co_return core::Result<void>{};
}

core::Task<AuthResult<Principal>> RecordingAuth::authenticate(std::string_view token,
                                                             std::string_view workspace) const {
    std::lock_guard lock(mu_);
    seen_.emplace_back(token, workspace);
    co_return std::unexpected(AuthError::refused(418, "fallback", "the fallback saw it"));
}

} // namespace zerva::auth::testing
