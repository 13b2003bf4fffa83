// The log route: one page of a repo's history, newest first, with each changeset's
// counts of added, modified and deleted files and the cursor of the next page. Three
// statements at most after the start is found (the cursor's position, the page, the
// page's counts), all on one pooled connection.

#include <array>
#include <charconv>
#include <unordered_map>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "hosted/answers.hpp"
#include "hosted/errors.hpp"
#include "hosted/handlers.hpp"
#include "hosted/path.hpp"
#include "hosted/state.hpp"
#include "store/column.hpp"
#include "store/queries.hpp"
#include "store/resolve.hpp"

namespace zerva::hosted {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

constexpr std::string_view kSeqOfBefore = "SELECT seq FROM changesets WHERE repo_id = $1 AND id = $2";

constexpr std::string_view kHistory =
    "WITH RECURSIVE anc (id) AS (\n"
    "\t\tSELECT $2::text\n"
    "\tUNION\n"
    "\t\tSELECT unnest(c.parents) FROM changesets c JOIN anc ON c.repo_id = $1 AND c.id = anc.id\n"
    "\t)\n"
    "\t\tSELECT c.id, c.parents, c.tree, c.author_id, c.author_name, c.message, c.at\n"
    "\t\tFROM changesets c JOIN anc ON c.repo_id = $1 AND c.id = anc.id\n"
    "\t\tWHERE ($3::bigint = 0 OR c.seq < $3)\n"
    "\t\t  AND ($4::text = '' OR EXISTS (SELECT 1 FROM file_changes f\n"
    "\t\t      WHERE f.repo_id = $1 AND f.changeset = c.id AND (f.path = $4 OR starts_with(f.path, $4 || '/'))))\n"
    "\t\tORDER BY c.seq DESC\n"
    "\t\tLIMIT $5";

constexpr std::string_view kCounts = "SELECT changeset, status, count(*) FROM file_changes\n"
                                     "\t\tWHERE repo_id = $1 AND changeset = ANY($2) GROUP BY changeset, status";

std::string limit_is_a_number() { return "limit is a number, 1 to " + std::to_string(kMaxLimit); }

struct Counts {
    int64_t added = 0;
    int64_t modified = 0;
    int64_t deleted = 0;
};

void write_entry(std::string& out, const store::Changeset& cs, const Counts& n) {
    write_changeset_record(cs, out);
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

core::Task<core::RepoResult<core::http::Response>> log_page(RequestContext& ctx, const store::Repo& repo) {
    const store::Store& store = *ctx.state().store;

    std::string limit_text = query_value(ctx.raw_query, "limit");
    std::optional<int64_t> parsed;
    if (!limit_text.empty()) {
        parsed = parse_signed_decimal(limit_text);
        if (!parsed) co_return core::refuse(core::ErrorKind::BadRequest, limit_is_a_number());
    }

    std::string ref = query_value(ctx.raw_query, "ref");
    std::string at = query_value(ctx.raw_query, "at");
    auto start = co_await store::resolve_ref_or_id(store, repo, ref, at);
    if (!start) {
        // A repo that has no main yet has an empty history, not a missing one.
        if (start.error().refused_kind() == core::ErrorKind::NotFound && at.empty() && (ref.empty() || ref == "main")) {
            auto main_target = co_await store::ref_target(store, repo, "main");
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

    CO_TRY(auto conn, co_await store.client());

    int64_t bound = 0;
    if (!before.empty()) {
        CO_TRY(auto row, co_await store::db_query_opt(conn, kSeqOfBefore, {repo.id, before}));
        if (!row)
            co_return core::refuse(core::ErrorKind::NotFound,
                                   "no changeset " + core::short_id(before) + " in " + repo.name);
        CO_TRY(auto seq, store::column<int64_t>(*row, 0));
        bound = seq;
    }

    CO_TRY(auto rows, co_await store::db_query(conn, kHistory, {repo.id, *start, bound, path, limit + 1}));
    std::vector<store::Changeset> page;
    std::size_t keep = std::min(rows.size(), static_cast<std::size_t>(limit));
    page.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        CO_TRY(auto cs, store::changeset_from_row(rows[i], 0, repo.name));
        page.push_back(std::move(cs));
    }
    bool more = rows.size() > keep;

    std::vector<Counts> counts(page.size());
    if (!page.empty()) {
        std::vector<std::string> ids;
        ids.reserve(page.size());
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(page.size());
        for (std::size_t i = 0; i < page.size(); ++i) {
            ids.push_back(page[i].id);
            index.emplace(page[i].id, i);
        }
        CO_TRY(auto count_rows, co_await store::db_query(conn, kCounts, {repo.id, store::Param::text_array(ids)}));
        for (store::Row row : count_rows) {
            CO_TRY(auto id, store::column<std::string>(row, 0));
            CO_TRY(auto status, store::column<std::string>(row, 1));
            CO_TRY(auto n, store::column<int64_t>(row, 2));
            auto it = index.find(id);
            if (it == index.end()) continue;
            Counts& c = counts[it->second];
            if (status == "added") c.added = n;
            else if (status == "modified") c.modified = n;
            else if (status == "deleted") c.deleted = n;
        }
    }

    std::string changesets = "[";
    changesets.reserve(2 + page.size() * 512);
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (i) changesets += ',';
        write_entry(changesets, page[i], counts[i]);
    }
    changesets += ']';

    AnswerMap map;
    map.insert_raw("changesets", std::move(changesets));
    if (more) json_object_insert(map, "next", page.back().id);
    else map.insert_raw("next", "null");
    co_return json_response(200, map);
}

} // namespace

core::Task<core::http::Response> handle_log(RequestContext& ctx, const store::Repo& repo) {
    auto page = co_await log_page(ctx, repo);
    if (!page) co_return api_error_response(ctx, page.error());
    co_return std::move(*page);
}

} // namespace zerva::hosted
