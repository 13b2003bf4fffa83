/*
 * Answers the sign-in check's questions about agent tokens from the store. A lookup hands the hash
 * to the store and turns the record it finds into an AgentTokenRow, converting the scope text and
 * the times on the way, while recording a use only forwards the id. Both turn a store error into
 * the general error type.
 */
#include "hosted/tokens.hpp"

#include <limits>

#include "store/tokens.hpp"

namespace zerva::hosted {

using auth::Task;
using auth::TokenScope;
using auth::UtcTime;

TokenScope scope_from_text(std::string_view text) { return text == "write" ? TokenScope::Write : TokenScope::Read; }

UtcTime utc_time_of(store::Timestamp t) {
    // The largest microsecond count that survives multiplying by 1000: 9223372036854775 becomes
    // 9223372036854775000, while one more would overflow 64 bits and so gives UtcTime::max().
    constexpr auto limit = std::numeric_limits<std::int64_t>::max() / 1000;
    auto us = t.time_since_epoch().count();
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
    if (r.last_used_at) row.last_used_at = utc_time_of(*r.last_used_at);
    if (r.revoked_at) row.revoked_at = utc_time_of(*r.revoked_at);
    if (r.expires_at) row.expires_at = utc_time_of(*r.expires_at);
    return row;
}

Task<core::Result<std::optional<AgentTokenRow>>> HostedTokenStore::find_by_hash(const Sha256Bytes& hash) const {
    // A view of the caller's hash, not a copy, so the array must outlive the wait below.
    std::string_view bytes(reinterpret_cast<const char*>(hash.data()), hash.size());
    auto found = co_await store::find_token_by_hash(*store_, bytes);
    if (!found) co_return std::unexpected(found.error().to_general());
    // No matching token is a success holding an empty optional; only a failed lookup is an error.
    if (!*found) co_return std::optional<AgentTokenRow>();
    auto& [record, stored] = **found;
    co_return std::optional<AgentTokenRow>(agent_token_row(record, std::move(stored)));
}

Task<core::Result<void>> HostedTokenStore::record_use(std::int64_t id) const {
    auto done = co_await store::record_token_use(*store_, id);
    if (!done) co_return std::unexpected(done.error().to_general());
    co_return core::Result<void>{};
}

} // namespace zerva::hosted
