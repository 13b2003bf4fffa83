// The merge route: brings one changeset (theirs) into a ref the caller saw at another
// (ours). The store decides whether that is nothing, a fast-forward or a new two-parent
// changeset, and refuses a stale view of the ref or paths that do not merge.

#include <string>
#include <utility>

#include "core/log.hpp"
#include "hosted/answers.hpp"
#include "hosted/author.hpp"
#include "hosted/handlers.hpp"
#include "hosted/json/text.hpp"
#include "hosted/state.hpp"
#include "store/merge.hpp"

namespace zerva::hosted {

core::Task<ApiResult> api_merge(RequestContext& ctx, const store::Repo& repo, MergeRequest body) {
    const auto& server = ctx.state();
    // The database cannot keep U+0000: a merge changeset written with one would not be
    // the one its id names. (A ref or an `ours` with one is refused by the store's rules.)
    if (body.theirs.find('\0') != std::string::npos) co_return std::unexpected(nul_in_text_error("theirs"));
    if (body.message.find('\0') != std::string::npos) co_return std::unexpected(nul_in_text_error("message"));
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
