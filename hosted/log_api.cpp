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

core::Task<core::RepoResult<core::http::Response>> log_page(RequestContext& ctx) {
    const store::Store& store = *ctx.state().store;
    store::HistoryPage page;
    {
        // One connection for the page's statements, in order, back to the pool once the
        // last has answered: another request waits for it meanwhile, not for three turns.
        CO_TRY(auto conn, co_await store.client());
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
                if (main_target && main_target->empty()) co_return empty_page();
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
        CO_TRY(page, co_await store::history_page(conn, repo, query));
    }

    // The entries are written straight into the answer's body, before "next".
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
    co_return std::move(answer).finish(200);
}

} // namespace

core::Task<core::http::Response> handle_log(RequestContext& ctx) {
    auto page = co_await log_page(ctx);
    if (!page) co_return api_error_response(ctx, page.error());
    co_return std::move(*page);
}

} // namespace zerva::hosted
