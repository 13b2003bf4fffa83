/*
 * Runs each token operation as a single SQL statement on a connection borrowed from the store's
 * pool, and turns returned rows into records through agent_token_from_row. CO_TRY ends the
 * coroutine with the error at the first step that fails. The four statements that give rows name
 * the same eleven columns in the same order and feed that one function, so their column lists have
 * to change together.
 */
#include "store/tokens.hpp"

#include "core/check.hpp"
#include "core/quote.hpp"

namespace zerva::store {

namespace {

constexpr std::string_view kListTokens =
    "SELECT id, workspace, name, scope, created_by, created_by_name, created_at, last_used_at, revoked_at, "
    "expires_at, token_hash FROM tokens WHERE workspace = $1 ORDER BY id DESC";

constexpr std::string_view kInsertToken =
    "INSERT INTO tokens (workspace, name, scope, token_hash, created_by, created_by_name, expires_at)\n"
    "\t\tVALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id, workspace, name, scope, created_by, created_by_name, "
    "created_at, last_used_at, revoked_at, expires_at, token_hash";

// The coalesce still updates and returns a row revoked earlier, so a repeated revocation gives the
// record, not none.
constexpr std::string_view kRevokeToken =
    "UPDATE tokens SET revoked_at = coalesce(revoked_at, now())\n"
    "\t\tWHERE workspace = $1 AND id = $2 RETURNING id, workspace, name, scope, created_by, created_by_name, "
    "created_at, last_used_at, revoked_at, expires_at, token_hash";

} // namespace

bool is_token_scope(std::string_view scope) { return scope == "read" || scope == "write"; }

std::string token_scope_message() { return "scope is " + core::quote_text("read") + " or " + core::quote_text("write"); }

Task<RepoResult<std::optional<std::pair<AgentTokenRecord, std::string>>>> find_token_by_hash(const Store& store,
                                                                                             std::string_view hash) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto row, co_await db_query_opt(conn,
                                           "SELECT id, workspace, name, scope, created_by, created_by_name, created_at, "
                                           "last_used_at, revoked_at, expires_at, token_hash FROM tokens WHERE "
                                           "token_hash = $1",
                                           {Param::bytes(hash)}));
    // An unknown hash is a successful answer with nothing in it; the error side is left to
    // failures.
    if (!row) co_return std::nullopt;
    CO_TRY(auto token, agent_token_from_row(*row));
    co_return std::optional<std::pair<AgentTokenRecord, std::string>>(std::move(token));
}

Task<RepoResult<void>> record_token_use(const Store& store, int64_t id) {
    CO_TRY(auto conn, co_await store.client());
    // With a use recorded at 12:00:00, one at 12:00:40 matches no row and writes nothing, while
    // one at 12:01:05 does. Keeping the condition inside the UPDATE spares a separate read.
    CO_TRYV(co_await db_execute(conn,
                                "UPDATE tokens SET last_used_at = now()\n\t\tWHERE id = $1 AND (last_used_at IS NULL "
                                "OR last_used_at < now() - interval '1 minute')",
                                {id}));
    co_return RepoResult<void>{};
}

Task<RepoResult<AgentTokenRecord>> insert_agent_token(const Store& store, std::string_view workspace,
                                                      const NewAgentToken& t) {
    // This tests the form of the name only; nothing here looks up whether such a workspace exists.
    if (!core::is_valid_name(workspace))
        co_return core::refuse(core::ErrorKind::NotFound, "no workspace " + core::quote_text(workspace));
    if (!is_token_scope(t.scope)) co_return core::refuse(core::ErrorKind::BadRequest, token_scope_message());
    if (t.hash.size() != 32) co_return std::unexpected(RepoError::internal("store: a token hash is 32 bytes"));

    CO_TRY(auto conn, co_await store.client());
    // The order must follow $1 to $7 in kInsertToken. The hash goes as bytes because it is raw
    // binary, not text.
    Params params{workspace, t.name, t.scope, Param::bytes(t.hash), t.created_by, t.created_by_name, t.expires_at};
    CO_TRY(auto row, co_await db_query_one(conn, kInsertToken, std::move(params)));
    CO_TRY(auto token, agent_token_from_row(row));
    // Only the record is handed on; the stored hash, the pair's second half, stays behind.
    co_return std::move(token.first);
}

Task<RepoResult<std::vector<AgentTokenRecord>>> list_agent_tokens(const Store& store, std::string_view workspace) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto rows, co_await db_query(conn, kListTokens, {workspace}));
    std::vector<AgentTokenRecord> out;
    out.reserve(rows.size());
    for (auto row : rows) {
        CO_TRY(auto token, agent_token_from_row(row));
        out.push_back(std::move(token.first));
    }
    co_return out;
}

Task<RepoResult<std::optional<AgentTokenRecord>>> revoke_agent_token(const Store& store, std::string_view workspace,
                                                                     int64_t id) {
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto row, co_await db_query_opt(conn, kRevokeToken, {workspace, id}));
    // An id belonging to another workspace ends here too, since the statement matches on both, and
    // looks the same to the caller as an id that does not exist.
    if (!row) co_return std::nullopt;
    CO_TRY(auto token, agent_token_from_row(*row));
    co_return std::optional<AgentTokenRecord>(std::move(token.first));
}

} // namespace zerva::store
