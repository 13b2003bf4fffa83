// The repos of a workspace: listing them with their heads, making one, reading one with
// its refs, and deleting one with the objects that no other repo lists any more.
//
// A deletion is decided by its transaction: once that has committed the repo is gone,
// and the removal of orphaned objects afterwards is tidying up. A failure of the tidying
// is logged and never turns the answer into an error, or a client would retry a deletion
// that already happened and be told the repo does not exist.

#include <string>
#include <utility>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "hosted/answers.hpp"
#include "hosted/author.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "store/repos.hpp"

namespace zerva::hosted {

namespace {

constexpr int kMaxRepoName = 64;

} // namespace

core::Task<ApiResult> api_list_repos(RequestContext& ctx) {
    CO_TRY(auto repos, co_await store::list_repos(*ctx.state().store, ctx.route.workspace));

    // Written straight into the answer's body: the list is the whole answer.
    const AnswerMap none;
    InPlaceMemberAnswer answer(none, "repos", 2 + repos.size() * 160);
    std::string& list = answer.body();
    list += '[';
    for (std::size_t i = 0; i < repos.size(); ++i) {
        const auto& r = repos[i];
        if (i) list += ',';
        list += "{\"name\":";
        write_json_string(list, r.name);
        list += ",\"head\":";
        if (r.head) write_json_string(list, *r.head);
        else list += "null";
        list += ",\"updated_at\":";
        write_json_string(list, time_text(r.updated_at));
        list += '}';
    }
    list += ']';
    co_return std::move(answer).finish(200);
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

    CO_TRY(auto repo, co_await store::create_repo(*server.store, workspace, body.name, author.id));

    if (server.logger)
        server.logger->info("repo created", {{"workspace", repo.workspace}, {"repo", repo.name}, {"by", author.id}});

    AnswerMap map;
    insert_repo_field(map, repo);
    co_return json_response(201, map);
}

core::Task<ApiResult> api_get_repo(RequestContext& ctx, const store::Repo& repo) {
    CO_TRY(auto list, co_await store::list_refs(*ctx.state().store, repo));

    std::string refs = "[";
    for (const auto& r : list) {
        if (refs.size() > 1) refs += ',';
        refs += "{\"name\":";
        write_json_string(refs, r.ref.name);
        refs += ",\"target\":";
        write_json_string(refs, r.ref.target);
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
    CO_TRY(auto deletion, co_await store::delete_repo(*server.store, repo));
    if (server.repo_deleted) server.repo_deleted(repo.workspace, repo.name);
    if (deletion.cleanup_failure && server.logger)
        server.logger->warn("repo objects not removed", {{"workspace", repo.workspace},
                                                         {"repo", repo.name},
                                                         {"err", deletion.cleanup_failure->text()}});

    store::Author author = request_author(ctx.request.headers, ctx.principal);
    if (server.logger)
        server.logger->info("repo deleted", {{"workspace", repo.workspace}, {"repo", repo.name}, {"by", author.id}});

    AnswerMap map;
    json_object_insert(map, "deleted", repo.name);
    co_return json_response(200, map);
}

} // namespace zerva::hosted
