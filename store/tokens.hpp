#pragma once
// The agent-token rows behind the sign-in check: finding a token by the SHA-256 of its
// text, and recording its last use. (Making, listing and revoking tokens belong to the
// hosted API's routes.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

} // namespace zerva::store
