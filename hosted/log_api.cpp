// The log route: one page of a repo's history, newest first, with each changeset's
// counts of added, modified and deleted files and the cursor of the next page.

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "hosted/answers.hpp"
#include "hosted/dispatch.hpp"
#include "hosted/errors.hpp"
#include "hosted/handlers.hpp"
#include "hosted/path.hpp"
#include "hosted/state.hpp"
#include "store/history.hpp"
#include "store/queries.hpp"
#include "store/refs.hpp"
#include "store/resolve.hpp"

namespace zerva::hosted {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

std::string limit_is_a_number() { return "limit is a number, 1 to " + std::to_string(kMaxLimit); }

void write_entry(std::string& out, const store::HistoryEntry& entry) {
    const store::FileCounts& n = entry.changes;
    write_changeset_record(entry.changeset, out);
    out.pop_back(); // the record's closing brace: the counts follow inside it
    out += ",\"changes\":{\"added\":";
    out += std::to_string(n.added);
    out += ",\"modified\":";
    out += std::to_string(n.modified);
    out += ",\"deleted\":";
    out += std::to_string(n.deleted);
    out += "}}";
}

core::http::Response empty_page() {
    AnswerMap map;
    map.insert_raw("changesets", "[]");
    map.insert_raw("next", "null");
    return json_response(200, map);
}

// The page's answer: the entries written straight into the body, before "next".
core::http::Response page_answer(const store::HistoryPage& page) {
    AnswerMap map;
    if (page.next) json_object_insert(map, "next", *page.next);
    else map.insert_raw("next", "null");
    InPlaceMemberAnswer answer(map, "changesets", 2 + page.entries.size() * 512);
    std::string& changesets = answer.body();
    changesets += '[';
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
        if (i) changesets += ',';
        write_entry(changesets, page.entries[i]);
    }
    changesets += ']';
    return std::move(answer).finish(200);
}

// The newest page of a ref with valid names and options, read by one statement: the
// common request. None when the request asks for more (a changeset, a bound), holds
// something to refuse, or the statement finds no repo or no target; the lookups one by
// one then give the answer, refusals in their order.
core::Task<core::RepoResult<std::optional<store::HistoryPage>>> newest_page(
    const RequestContext& ctx, const store::Store& store, std::optional<store::PooledConnection>& held) {
    using None = std::optional<store::HistoryPage>;
    const Route& route = ctx.route;
    if (!core::is_valid_name(route.workspace) || !core::is_valid_name(route.repo)) co_return None();
    if (!query_value(ctx.raw_query, "at").empty() || !query_value(ctx.raw_query, "before").empty()) co_return None();
    int64_t limit = kDefaultLimit;
    if (std::string text = query_value(ctx.raw_query, "limit"); !text.empty()) {
        auto parsed = parse_signed_decimal(text);
        if (!parsed || *parsed < 1 || *parsed > kMaxLimit) co_return None();
        limit = *parsed;
    }
    std::string ref = query_value(ctx.raw_query, "ref");
    if (ref.empty()) ref = "main";
    if (!store::is_ref_name(ref)) co_return None();
    std::string path = query_value(ctx.raw_query, "path");
    if (!path.empty() && !core::check_path(path)) co_return None();
    CO_TRY(auto found, co_await store::ref_history_page(store, route.workspace, route.repo, ref, path, limit, held));
    if (!found) co_return None();
    co_return std::move(found->page);
}

// The page through the lookups one by one: the repo, the start, then the walk. None for
// the empty history of a repo that has no main yet.
core::Task<core::RepoResult<std::optional<store::HistoryPage>>> page_by_lookups(RequestContext& ctx,
                                                                               store::Client& conn) {
    using Empty = std::optional<store::HistoryPage>;
    CO_TRY(auto repo, co_await look_up_repo(ctx, conn));

    std::string limit_text = query_value(ctx.raw_query, "limit");
    std::optional<int64_t> parsed;
    if (!limit_text.empty()) {
        parsed = parse_signed_decimal(limit_text);
        if (!parsed) co_return core::refuse(core::ErrorKind::BadRequest, limit_is_a_number());
    }

    std::string ref = query_value(ctx.raw_query, "ref");
    std::string at = query_value(ctx.raw_query, "at");
    auto start = co_await store::resolve_ref_or_id(conn, repo, ref, at);
    if (!start) {
        // A repo that has no main yet has an empty history, not a missing one.
        if (start.error().refused_kind() == core::ErrorKind::NotFound && at.empty() &&
            (ref.empty() || ref == "main")) {
            auto main_target = co_await store::ref_target(conn, repo, "main");
            if (main_target && main_target->empty()) co_return Empty();
        }
        co_return std::unexpected(std::move(start).error());
    }

    std::string path = query_value(ctx.raw_query, "path");
    std::string before = query_value(ctx.raw_query, "before");

    int64_t limit = kDefaultLimit;
    if (parsed) {
        if (*parsed < 1 || *parsed > kMaxLimit)
            co_return core::refuse(core::ErrorKind::BadRequest, "limit is 1 to " + std::to_string(kMaxLimit));
        limit = *parsed;
    }
    if (!path.empty()) {
        CO_TRYV(core::check_path(path));
    }

    const store::HistoryQuery query{*start, before, path, limit};
    CO_TRY(auto page, co_await store::history_page(conn, repo, query));
    co_return std::move(page);
}

core::Task<core::RepoResult<core::http::Response>> log_page(RequestContext& ctx) {
    const store::Store& store = *ctx.state().store;
    std::optional<store::HistoryPage> page;
    {
        // One connection for the page's statements, in order, back to the pool once the
        // last has answered: another request waits for it meanwhile, not for three turns.
        // The first statement's, when it ran alone; else (it went in its thread's
        // pipeline, or did not run) one taken now.
        std::optional<store::PooledConnection> conn;
        CO_TRY(page, co_await newest_page(ctx, store, conn));
        if (!page) {
            if (!conn) {
                CO_TRY(auto taken, co_await store.client());
                conn.emplace(std::move(taken));
            }
            CO_TRY(page, co_await page_by_lookups(ctx, *conn));
            if (!page) co_return empty_page();
        }
    }
    co_return page_answer(*page);
}

} // namespace

core::Task<core::http::Response> handle_log(RequestContext& ctx) {
    auto page = co_await log_page(ctx);
    if (!page) co_return api_error_response(ctx, page.error());
    co_return std::move(*page);
}

} // namespace zerva::hosted
