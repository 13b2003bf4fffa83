#pragma once
// The agent-token rows: making, listing and revoking them, and, behind the sign-in
// check, finding a token by the SHA-256 of its text and recording its last use. Each
// operation is one statement on a pooled connection of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::store {

// The token row whose token_hash equals `hash` (32 bytes), with that stored hash, or
// none. One pooled connection, one statement.
Task<RepoResult<std::optional<std::pair<AgentTokenRecord, std::string>>>> find_token_by_hash(const Store& store,
                                                                                             std::string_view hash);

// Sets last_used_at to the database's now() when it is unset or more than a minute
// old, so that requests of the same minute leave the first time standing.
Task<RepoResult<void>> record_token_use(const Store& store, int64_t id);

// A token to store: the secret's SHA-256 and who made it.
struct NewAgentToken {
    std::string name;  // already trimmed and checked
    std::string scope; // "read" or "write"
    std::string hash;  // 32 bytes
    std::string created_by;
    std::string created_by_name;
    std::optional<Timestamp> expires_at; // none: never expires
};

// Stores the token in `workspace` and gives its record. A workspace that is no valid
// name is Refused(NotFound) "no workspace {quoted}", a scope other than "read" or
// "write" Refused(BadRequest) "scope is "read" or "write"", a hash that is not 32
// bytes Internal "store: a token hash is 32 bytes"; each is told before any connection
// is taken. Database failures are Internal.
Task<RepoResult<AgentTokenRecord>> insert_agent_token(const Store& store, std::string_view workspace,
                                                      const NewAgentToken& token);

// The workspace's tokens, newest (highest id) first, revoked and expired ones included.
// Fails only with Internal; one unreadable row fails the whole list.
Task<RepoResult<std::vector<AgentTokenRecord>>> list_agent_tokens(const Store& store, std::string_view workspace);

// Revokes the token `id` of `workspace` and gives its record; a token revoked before
// keeps its first revocation time. None when the workspace has no such token. Fails
// only with Internal.
Task<RepoResult<std::optional<AgentTokenRecord>>> revoke_agent_token(const Store& store, std::string_view workspace,
                                                                     int64_t id);

// Whether `scope` is one a token may have.
bool is_token_scope(std::string_view scope);
// The refusal of any other scope: scope is "read" or "write".
std::string token_scope_message();

} // namespace zerva::store
