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
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "hosted/answers.hpp"
#include "hosted/path.hpp"
#include "hosted/author.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "store/records.hpp"
#include "store/tokens.hpp"

namespace zerva::hosted {

namespace {

constexpr std::size_t kMaxTokenName = 64;
constexpr long kAuthorLimit = 256;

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

} // namespace

core::Task<ApiResult> api_create_token(RequestContext& ctx, TokenRequest body) {
    const auto& server = ctx.state();

    store::NewAgentToken t;
    t.name = std::string(core::trim_white_space(body.name));
    if (!is_token_name(t.name))
        co_return core::refuse(core::ErrorKind::BadRequest,
                               "name is one line of at most " + std::to_string(kMaxTokenName) +
                                   " characters, such as the agent or computer the token is for");
    if (!store::is_token_scope(body.scope))
        co_return core::refuse(core::ErrorKind::BadRequest, store::token_scope_message());
    t.scope = std::move(body.scope);
    if (body.expires_at) {
        // Compared as it will be stored, so a stored expiry is always in the future.
        auto at = to_timestamp(*body.expires_at);
        const core::Clock& clock = server.clock ? *server.clock : *core::steady_clock();
        if (at <= std::chrono::time_point_cast<std::chrono::microseconds>(clock.wall_now()))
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

    CO_TRY(auto record, co_await store::insert_agent_token(*server.store, ctx.route.workspace, t));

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
    CO_TRY(auto tokens, co_await store::list_agent_tokens(*ctx.state().store, ctx.route.workspace));

    std::string list = "[";
    for (const auto& token : tokens) {
        if (list.size() > 1) list += ',';
        write_agent_token_record(token, list);
    }
    list += ']';

    AnswerMap map;
    map.insert_raw("tokens", std::move(list));
    co_return json_response(200, map);
}

core::Task<ApiResult> api_revoke_token(RequestContext& ctx) {
    const auto& server = ctx.state();
    auto id = parse_signed_decimal(ctx.route.id);
    if (!id || *id < 1)
        co_return core::refuse(core::ErrorKind::NotFound, "no agent token " + core::quote_text(ctx.route.id));

    CO_TRY(auto record, co_await store::revoke_agent_token(*server.store, ctx.route.workspace, *id));
    if (!record) co_return core::refuse(core::ErrorKind::NotFound, "no agent token " + std::to_string(*id));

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
