#include "store/tokens.hpp"

namespace zerva::store {

Task<RepoResult<std::optional<std::pair<AgentTokenRecord, std::string>>>> find_token_by_hash(const Store& store,
                                                                                             std::string_view hash) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto row, co_await db_query_opt(conn,
                                           "SELECT id, workspace, name, scope, created_by, created_by_name, created_at, "
                                           "last_used_at, revoked_at, expires_at, token_hash FROM tokens WHERE "
                                           "token_hash = $1",
                                           {Param::bytes(hash)}));
    if (!row) co_return std::nullopt;
    CO_TRY(auto token, agent_token_from_row(*row));
    co_return std::optional<std::pair<AgentTokenRecord, std::string>>(std::move(token));
}

Task<RepoResult<void>> record_token_use(const Store& store, int64_t id) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRYV(co_await db_execute(conn,
                                "UPDATE tokens SET last_used_at = now()\n\t\tWHERE id = $1 AND (last_used_at IS NULL "
                                "OR last_used_at < now() - interval '1 minute')",
                                {id}));
    co_return RepoResult<void>{};
}

} // namespace zerva::store
