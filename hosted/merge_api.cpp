// The merge route: brings one changeset (theirs) into a ref the caller saw at another
// (ours). The store decides whether that is nothing, a fast-forward or a new two-parent
// changeset, and refuses a stale view of the ref or paths that do not merge.

#include <string>
#include <utility>

#include "core/log.hpp"
#include "hosted/answers.hpp"
#include "hosted/author.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "store/merge.hpp"

namespace zerva::hosted {

core::Task<ApiResult> api_merge(RequestContext& ctx, const store::Repo& repo, MergeRequest body) {
    const auto& server = ctx.state();
    store::Author author = request_author(ctx.request.headers, ctx.principal);

    CO_TRY(auto merged, co_await store::merge_changesets(*server.store, repo, body.ref, body.base, body.ours,
                                                         body.theirs, author, body.message));

    std::string_view result = store::merge_outcome_text(merged.outcome);
    if (server.logger)
        server.logger->info("merge", {{"workspace", repo.workspace},
                                      {"repo", repo.name},
                                      {"result", result},
                                      {"changeset", merged.changeset.id},
                                      {"author", author.id}});

    AnswerMap map;
    insert_changeset_field(map, merged.changeset);
    json_object_insert(map, "result", result);
    co_return json_response(merged.outcome == store::MergeOutcome::UpToDate ? 200 : 201, map);
}

} // namespace zerva::hosted
