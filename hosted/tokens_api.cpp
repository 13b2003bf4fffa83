// The agent tokens of a workspace: making one (its secret is shown in that answer and
// nowhere else; the table keeps only the SHA-256), listing them newest first, and
// revoking one. Rows are never deleted: a revoked or expired token stays listed.

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/agent.hpp"
#include "auth/auth.hpp"
#include "core/check.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "hosted/answers.hpp"
#include "hosted/path.hpp"
#include "hosted/author.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "store/column.hpp"
#include "store/db.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zerva::hosted {

namespace {

constexpr std::size_t kMaxTokenName = 64;
constexpr long kAuthorLimit = 256;

constexpr std::string_view kListTokens =
    "SELECT id, workspace, name, scope, created_by, created_by_name, created_at, last_used_at, revoked_at, "
    "expires_at, token_hash FROM tokens WHERE workspace = $1 ORDER BY id DESC";

constexpr std::string_view kInsertToken =
    "INSERT INTO tokens (workspace, name, scope, token_hash, created_by, created_by_name, expires_at)\n"
    "\t\tVALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id, workspace, name, scope, created_by, created_by_name, "
    "created_at, last_used_at, revoked_at, expires_at, token_hash";

constexpr std::string_view kRevokeToken =
    "UPDATE tokens SET revoked_at = coalesce(revoked_at, now())\n"
    "\t\tWHERE workspace = $1 AND id = $2 RETURNING id, workspace, name, scope, created_by, created_by_name, "
    "created_at, last_used_at, revoked_at, expires_at, token_hash";

bool is_scope(std::string_view scope) { return scope == "read" || scope == "write"; }

std::string scope_message() { return "scope is " + core::quote_text("read") + " or " + core::quote_text("write"); }

// One line of at most 64 characters (not bytes): no C0 or C1 control, DEL included.
bool is_token_name(std::string_view name) {
    if (name.empty()) return false;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < name.size();) {
        auto ch = core::decode_utf8(name, pos);
        if (ch.len == 0) {
            ++pos; // a stray byte counts as one character, as U+FFFD would
        } else {
            if (ch.value < 0x20 || (ch.value >= 0x7f && ch.value <= 0x9f)) return false;
            pos += ch.len;
        }
        if (++chars > kMaxTokenName) return false;
    }
    return true;
}

// The request's time as the table keeps it: UTC, whole microseconds.
store::Timestamp to_timestamp(const core::DateTime& t) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_seconds(t.seconds)) +
           std::chrono::microseconds(t.nanosecond / 1000);
}

void append_tokens(std::string& out, const store::Rows& rows, core::RepoResult<void>& status) {
    out += '[';
    bool first = true;
    for (auto row : rows) {
        auto token = store::agent_token_from_row(row);
        if (!token) {
            status = std::unexpected(std::move(token).error());
            return;
        }
        if (!first) out += ',';
        first = false;
        write_agent_token_record(token->first, out);
    }
    out += ']';
}

struct NewToken {
    std::string name;
    std::string scope;
    std::string hash; // 32 bytes
    std::string created_by;
    std::string created_by_name;
    std::optional<store::Timestamp> expires_at;
};

// Stores a new token row; gives its record.
core::Task<core::RepoResult<store::AgentTokenRecord>> insert_agent_token(const store::Store& store,
                                                                         const std::string& workspace,
                                                                         const NewToken& t) {
    if (!core::is_valid_name(workspace))
        co_return core::refuse(core::ErrorKind::NotFound, "no workspace " + core::quote_text(workspace));
    if (!is_scope(t.scope)) co_return core::refuse(core::ErrorKind::BadRequest, scope_message());
    if (t.hash.size() != 32) co_return std::unexpected(core::RepoError::internal("store: a token hash is 32 bytes"));

    CO_TRY(auto conn, co_await store.client());
    store::Params params{workspace,    t.name,          t.scope,     store::Param::bytes(t.hash),
                         t.created_by, t.created_by_name, t.expires_at};
    CO_TRY(auto row, co_await store::db_query_one(conn, kInsertToken, std::move(params)));
    CO_TRY(auto token, store::agent_token_from_row(row));
    co_return std::move(token.first);
}

} // namespace

core::Task<ApiResult> api_create_token(RequestContext& ctx, TokenRequest body) {
    const auto& server = ctx.state();

    NewToken t;
    t.name = std::string(auth::trim_white_space(body.name));
    if (!is_token_name(t.name))
        co_return core::refuse(core::ErrorKind::BadRequest,
                               "name is one line of at most " + std::to_string(kMaxTokenName) +
                                   " characters, such as the agent or computer the token is for");
    if (!is_scope(body.scope)) co_return core::refuse(core::ErrorKind::BadRequest, scope_message());
    t.scope = std::move(body.scope);
    if (body.expires_at) {
        // Compared as it will be stored, so a stored expiry is always in the future.
        auto at = to_timestamp(*body.expires_at);
        if (at <= std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()))
            co_return core::refuse(core::ErrorKind::BadRequest, "expires_at is in the past");
        t.expires_at = at;
    }

    // A person signed in with their own key is the creator, whatever the header says.
    store::Author author = request_author(ctx.request.headers, ctx.principal);
    if (ctx.principal && !ctx.principal->server_token && !ctx.principal->id.empty()) {
        author.id = ctx.principal->id;
        author.name = clean_author_text(ctx.principal->name, kAuthorLimit);
    }
    t.created_by = std::move(author.id);
    t.created_by_name = std::move(author.name);

    auto secret = auth::new_agent_token();
    if (!secret) co_return std::unexpected(core::RepoError::internal(std::move(secret).error()));
    t.hash.assign(reinterpret_cast<const char*>(secret->hash.data()), secret->hash.size());

    CO_TRY(auto record, co_await insert_agent_token(*server.store, ctx.route.workspace, t));

    if (server.logger)
        server.logger->info("agent token made", {{"workspace", record.workspace},
                                                 {"token", record.id},
                                                 {"name", record.name},
                                                 {"scope", record.scope},
                                                 {"by", record.created_by}});

    AnswerMap map;
    json_object_insert(map, "secret", secret->text);
    insert_token_field(map, record);
    co_return json_response(201, map);
}

core::Task<ApiResult> api_list_tokens(RequestContext& ctx) {
    const auto& store = *ctx.state().store;
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto rows, co_await store::db_query(conn, kListTokens, {ctx.route.workspace}));

    std::string list;
    core::RepoResult<void> read{};
    append_tokens(list, rows, read);
    if (!read) co_return std::unexpected(std::move(read).error());

    AnswerMap map;
    map.insert_raw("tokens", std::move(list));
    co_return json_response(200, map);
}

core::Task<ApiResult> api_revoke_token(RequestContext& ctx) {
    const auto& server = ctx.state();
    auto id = parse_signed_decimal(ctx.route.id);
    if (!id || *id < 1)
        co_return core::refuse(core::ErrorKind::NotFound, "no agent token " + core::quote_text(ctx.route.id));

    std::optional<store::AgentTokenRecord> record;
    {
        CO_TRY(auto conn, co_await server.store->client());
        CO_TRY(auto row, co_await store::db_query_opt(conn, kRevokeToken, {ctx.route.workspace, *id}));
        if (!row) co_return core::refuse(core::ErrorKind::NotFound, "no agent token " + std::to_string(*id));
        CO_TRY(auto token, store::agent_token_from_row(*row));
        record = std::move(token.first);
    }

    store::Author author = request_author(ctx.request.headers, ctx.principal);
    if (server.logger)
        server.logger->info("agent token revoked", {{"workspace", record->workspace},
                                                    {"token", record->id},
                                                    {"name", record->name},
                                                    {"by", author.id}});

    AnswerMap map;
    insert_token_field(map, *record);
    co_return json_response(200, map);
}

} // namespace zerva::hosted
