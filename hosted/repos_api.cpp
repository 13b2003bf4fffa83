// The repos of a workspace: listing them with their heads, making one, reading one with
// its refs, and deleting one with the objects that no other repo lists any more.
//
// A deletion is decided by its transaction: once that has committed the repo is gone,
// and the removal of orphaned objects afterwards is tidying up. A failure of the tidying
// is logged and never turns the answer into an error, or a client would retry a deletion
// that already happened and be told the repo does not exist.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "hosted/answers.hpp"
#include "hosted/author.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "objects/object_store.hpp"
#include "store/column.hpp"
#include "store/db.hpp"
#include "store/queries.hpp"
#include "store/store.hpp"

namespace zerva::hosted {

namespace {

constexpr int kMaxRepoName = 64;
constexpr std::string_view kUniqueViolation = "23505";

constexpr std::string_view kListRepos = "SELECT r.name, f.target, r.updated_at FROM repos r\n"
                                        "\t\tLEFT JOIN refs f ON f.repo_id = r.id AND f.name = $2\n"
                                        "\t\tWHERE r.workspace = $1 ORDER BY r.name";

constexpr std::string_view kInsertRepo = "INSERT INTO repos (workspace, name, created_by) VALUES ($1, $2, $3)\n"
                                         "\t\tRETURNING id, created_at";

constexpr std::string_view kRepoRefs = "SELECT name, target, version FROM refs WHERE repo_id = $1 ORDER BY name";

constexpr std::string_view kRepoObjects = "SELECT sha256 FROM objects WHERE repo_id = $1";
constexpr std::string_view kDeleteRepo = "DELETE FROM repos WHERE id = $1";
constexpr std::string_view kDeleteBlobRefs =
    "DELETE FROM public.zerva_blob_refs WHERE project_id = $1::text::uuid AND repo = $2";
constexpr std::string_view kOrphans = "SELECT s.sha256 FROM unnest($1::text[]) AS s (sha256)\n"
                                      "\t\tWHERE NOT EXISTS (SELECT 1 FROM objects o WHERE o.sha256 = s.sha256)";

// Removes the objects of `listed` that no repo lists any more and that were last written
// before `cutoff`. Runs after the deletion committed; stops at the first failure.
core::Task<core::RepoResult<void>> remove_orphans(const store::Store& store, std::string_view workspace,
                                                  std::vector<std::string> orphans, objects::WallTime cutoff) {
    const auto& objects = *store.objects();
    for (const auto& id : orphans) {
        auto removed = co_await objects.delete_older_than(workspace, id, cutoff);
        if (!removed)
            co_return std::unexpected(core::RepoError::internal("remove object " + id + ": " + removed.error().text()));
    }
    co_return core::RepoResult<void>{};
}

} // namespace

core::Task<ApiResult> api_list_repos(RequestContext& ctx) {
    const auto& store = *ctx.state().store;
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto rows, co_await store::db_query(conn, kListRepos, {ctx.route.workspace, "main"}));

    std::string list = "[";
    for (auto row : rows) {
        CO_TRY(auto name, store::column<std::string>(row, 0));
        CO_TRY(auto head, store::column<std::optional<std::string>>(row, 1));
        CO_TRY(auto updated, store::column<store::Timestamp>(row, 2));
        if (list.size() > 1) list += ',';
        list += "{\"name\":";
        write_json_string(list, name);
        list += ",\"head\":";
        if (head) write_json_string(list, *head);
        else list += "null";
        list += ",\"updated_at\":";
        write_json_string(list, time_text(store::to_utc(updated)));
        list += '}';
    }
    list += ']';

    AnswerMap map;
    map.insert_raw("repos", std::move(list));
    co_return json_response(200, map);
}

core::Task<ApiResult> api_create_repo(RequestContext& ctx, RepoRequest body) {
    const auto& server = ctx.state();
    const std::string& workspace = ctx.route.workspace;
    store::Author author = request_author(ctx.request.headers, ctx.principal);

    if (!core::is_valid_name(workspace))
        co_return core::refuse(core::ErrorKind::NotFound, "no workspace " + core::quote_text(workspace));
    if (!core::is_valid_name(body.name))
        co_return core::refuse(core::ErrorKind::BadName,
                               "a repo name is lowercase letters and digits joined by single dashes, at most " +
                                   std::to_string(kMaxRepoName) + " characters");

    CO_TRY(auto conn, co_await server.store->client());
    auto inserted = co_await store::pg_query(conn, kInsertRepo, {workspace, body.name, author.id});
    if (!inserted) {
        if (inserted.error().sqlstate == kUniqueViolation)
            co_return core::refuse(core::ErrorKind::Exists, "repo " + body.name + " already exists");
        co_return std::unexpected(store::from_db(inserted.error()));
    }
    if (inserted->size() != 1)
        co_return std::unexpected(core::RepoError::internal("store: the repo insert gave " +
                                                            std::to_string(inserted->size()) + " rows"));
    auto row = (*inserted)[0];

    store::Repo repo;
    CO_TRY(repo.id, store::column<int64_t>(row, 0));
    CO_TRY(auto created_at, store::column<store::Timestamp>(row, 1));
    repo.created_at = store::to_utc(created_at);
    repo.workspace = workspace;
    repo.name = std::move(body.name);
    repo.created_by = author.id;

    if (server.logger)
        server.logger->info("repo created", {{"workspace", repo.workspace}, {"repo", repo.name}, {"by", author.id}});

    AnswerMap map;
    insert_repo_field(map, repo);
    co_return json_response(201, map);
}

core::Task<ApiResult> api_get_repo(RequestContext& ctx, const store::Repo& repo) {
    const auto& store = *ctx.state().store;
    CO_TRY(auto conn, co_await store.client());
    CO_TRY(auto rows, co_await store::db_query(conn, kRepoRefs, {repo.id}));

    std::string refs = "[";
    for (auto row : rows) {
        CO_TRY(auto name, store::column<std::string>(row, 0));
        CO_TRY(auto target, store::column<std::string>(row, 1));
        CO_TRYV(store::column<int64_t>(row, 2));
        if (refs.size() > 1) refs += ',';
        refs += "{\"name\":";
        write_json_string(refs, name);
        refs += ",\"target\":";
        write_json_string(refs, target);
        refs += '}';
    }
    refs += ']';

    AnswerMap map;
    map.insert_raw("refs", std::move(refs));
    insert_repo_field(map, repo);
    co_return json_response(200, map);
}

core::Task<ApiResult> api_delete_repo(RequestContext& ctx, const store::Repo& repo) {
    const auto& server = ctx.state();
    const auto& store = *server.store;
    // The grace is counted from before any database work: an object put while this
    // request waited for the repo's lock is younger than the cutoff and stays.
    const auto start = std::chrono::system_clock::now();

    core::RepoResult<store::Rows> orphan_rows = store::Rows{};
    bool keeps = false;
    {
        CO_TRY(auto conn, co_await store.client());
        keeps = store.objects()->keeps_blob_keys();

        std::vector<std::string> listed;
        {
            CO_TRY(auto tx, co_await store::begin(conn));
            CO_TRYV(co_await store::lock_repo(tx, repo.id));
            CO_TRY(auto rows, co_await store::db_query(tx, kRepoObjects, {repo.id}));
            listed.reserve(rows.size());
            for (auto row : rows) {
                CO_TRY(auto id, store::column<std::string>(row, 0));
                listed.push_back(std::move(id));
            }
            CO_TRYV(co_await store::db_execute(tx, kDeleteRepo, {repo.id}));
            if (keeps) {
                CO_TRYV(co_await store::lock_blob_refs(tx, repo.workspace));
                CO_TRYV(co_await store::db_execute(tx, kDeleteBlobRefs, {repo.workspace, repo.name}));
            }
            CO_TRYV(co_await tx.commit());
        }

        // From here on the repo is deleted, whatever happens to its objects.
        if (!keeps) {
            store::Params params{store::Param::text_array(listed)};
            orphan_rows = co_await store::db_query(conn, kOrphans, std::move(params));
        }
    } // the connection goes back to the pool before the object store is asked

    if (!keeps) {
        core::RepoResult<void> cleaned{};
        if (!orphan_rows) {
            cleaned = std::unexpected(std::move(orphan_rows).error());
        } else {
            std::vector<std::string> orphans;
            orphans.reserve(orphan_rows->size());
            for (auto row : *orphan_rows) {
                auto id = store::column<std::string>(row, 0);
                if (!id) {
                    cleaned = std::unexpected(std::move(id).error());
                    break;
                }
                orphans.push_back(std::move(*id));
            }
            if (cleaned) {
                const auto cutoff = start - store::Store::orphan_grace();
                cleaned = co_await remove_orphans(store, repo.workspace, std::move(orphans), cutoff);
            }
        }
        if (!cleaned && server.logger)
            server.logger->warn("repo objects not removed",
                                {{"workspace", repo.workspace}, {"repo", repo.name}, {"err", cleaned.error().text()}});
    }

    store::Author author = request_author(ctx.request.headers, ctx.principal);
    if (server.logger)
        server.logger->info("repo deleted", {{"workspace", repo.workspace}, {"repo", repo.name}, {"by", author.id}});

    AnswerMap map;
    json_object_insert(map, "deleted", repo.name);
    co_return json_response(200, map);
}

} // namespace zerva::hosted
