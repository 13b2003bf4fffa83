#include "hosted/dispatch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/check.hpp"
#include "core/clock.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "hosted/access.hpp"
#include "hosted/answers.hpp"
#include "hosted/body.hpp"
#include "hosted/errors.hpp"
#include "hosted/handlers.hpp"
#include "hosted/object_lookups.hpp"
#include "hosted/route.hpp"
#include "hosted/signed_url.hpp"
#include "hosted/state.hpp"
#include "store/records.hpp"
#include "store/repos.hpp"

namespace zerva::hosted {

namespace asio = boost::asio;
using core::ErrorKind;
using core::http::Response;

namespace {

// Reads the one JSON value of a body route and decodes it as the route's record.
template <class Record, class Decode>
core::Task<core::RepoResult<Record>> read_body(RequestContext& ctx, Decode decode) {
    auto raw = co_await decode_request_body(ctx.request.body, kJsonBodyLimit);
    if (!raw) co_return std::unexpected(route_body_error(raw.error()));
    auto record = decode(*raw);
    if (!record) co_return std::unexpected(route_body_error(record.error()));
    co_return std::move(*record);
}

// The route's repo by `find` (a store lookup by the route's names that gives an optional
// record), refused as missing when a name is malformed or nothing is found.
template <class Found, class Find>
core::Task<core::RepoResult<Found>> look_up(const RequestContext& ctx, Find find) {
    const Route& route = ctx.route;
    if (!core::is_valid_name(route.workspace) || !core::is_valid_name(route.repo))
        co_return core::refuse(ErrorKind::NotFound, "no repo " + core::quote_text(route.repo));
    CO_TRY(auto found, co_await find(*ctx.state().store, route));
    if (!found) co_return core::refuse(ErrorKind::NotFound, "no repo " + route.repo);
    co_return std::move(*found);
}

core::Task<core::RepoResult<store::Repo>> look_up_repo(const RequestContext& ctx) {
    return look_up<store::Repo>(
        ctx, [](const store::Store& s, const Route& r) { return store::find_repo(s, r.workspace, r.repo); });
}

// A download: the repo and its object's listed size in one statement, shared with the
// other downloads this thread looks up at the same time.
core::Task<ApiResult> get_object(RequestContext& ctx) {
    ObjectLookups* lookups = ctx.state().object_lookups.get();
    auto found = co_await look_up<store::RepoObject>(ctx, [lookups](const store::Store& s, const Route& r) {
        // An id that is no sha256 is refused once the repo is found; until then it goes
        // to the database as nothing rather than as bytes it may refuse.
        const std::string_view sha = core::is_sha256_hex(r.sha) ? std::string_view(r.sha) : std::string_view();
        if (lookups) return lookups->find(r.workspace, r.repo, sha);
        return store::find_repo_object(s, r.workspace, r.repo, sha);
    });
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return co_await api_get_object(ctx, found->repo, found->size);
}

// Runs a write route under the server's deadline. When the deadline passes first the
// operation is dropped where it stands: an open transaction ends without commit.
core::Task<ApiResult> under_deadline(const HostedServer& server, core::Task<ApiResult> work) {
    using namespace asio::experimental::awaitable_operators;
    const core::Clock& clock = server.clock ? *server.clock : *core::steady_clock();
    const auto until = core::saturating_add(clock.now(), server.write_deadline);
    auto outcome = co_await (std::move(work) || core::sleep_until(server.clock, until));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::unexpected(core::RepoError::internal(std::string(core::kDeadlineText)));
}

core::Task<ApiResult> run_workspace_route(RequestContext& ctx) {
    switch (ctx.route.kind) {
    case RouteKind::ListRepos: co_return co_await api_list_repos(ctx);
    case RouteKind::ListTokens: co_return co_await api_list_tokens(ctx);
    case RouteKind::RevokeToken: co_return co_await api_revoke_token(ctx);
    case RouteKind::CreateRepo: {
        CO_TRY(auto body, co_await read_body<RepoRequest>(ctx, decode_repo_request));
        co_return co_await api_create_repo(ctx, std::move(body));
    }
    case RouteKind::CreateToken: {
        CO_TRY(auto body, co_await read_body<TokenRequest>(ctx, decode_token_request));
        co_return co_await api_create_token(ctx, std::move(body));
    }
    default: co_return core::refuse(ErrorKind::NotFound, "no such route");
    }
}

core::Task<ApiResult> run_repo_route(RequestContext& ctx, const store::Repo& repo) {
    const HostedServer& server = ctx.state();
    switch (ctx.route.kind) {
    case RouteKind::MissingBlobs: {
        CO_TRY(auto body, co_await read_body<MissingBlobsRequest>(ctx, decode_missing_blobs_request));
        co_return co_await api_find_missing_blobs(ctx, repo, std::move(body));
    }
    case RouteKind::Commit: co_return co_await under_deadline(server, handle_commit(ctx, repo));
    case RouteKind::Merge: {
        auto merge = [](RequestContext& request, const store::Repo& target) -> core::Task<ApiResult> {
            CO_TRY(auto body, co_await read_body<MergeRequest>(request, decode_merge_request));
            co_return co_await api_merge(request, target, std::move(body));
        };
        co_return co_await under_deadline(server, merge(ctx, repo));
    }
    case RouteKind::Changeset: co_return co_await api_get_changeset(ctx, repo);
    case RouteKind::Tree: co_return co_await api_get_tree(ctx, repo);
    case RouteKind::File: co_return co_await api_get_file(ctx, repo);
    case RouteKind::Diff: co_return co_await api_get_diff(ctx, repo);
    case RouteKind::Manifest: co_return co_await api_get_manifest(ctx, repo);
    case RouteKind::GetRepo: co_return co_await api_get_repo(ctx, repo);
    case RouteKind::DeleteRepo: co_return co_await api_delete_repo(ctx, repo);
    default: co_return core::refuse(ErrorKind::NotFound, "no such route");
    }
}

} // namespace

core::Task<core::RepoResult<store::Repo>> look_up_repo(const RequestContext& ctx, store::Client& conn) {
    return look_up<store::Repo>(
        ctx, [&conn](const store::Store&, const Route& r) { return store::find_repo(conn, r.workspace, r.repo); });
}

core::Task<Response> handle_api_request(RequestContext& ctx) {
    const RouteRow* row = route_row(ctx.route.kind);
    if (!row) co_return no_route_response(ctx.request.method, ctx.path);

    const HostedServer& server = ctx.state();
    const bool signed_url = row->level == AccessLevel::Read && verify_object_url(server, ctx);
    if (!signed_url) {
        const std::string_view repo = row->names_repo() ? std::string_view(ctx.route.repo) : "";
        auto verdict = co_await authorize(ctx.path, ctx.route.workspace, repo, server, ctx.request, row->level, false);
        if (!verdict) co_return std::move(verdict.error());
        ctx.principal = std::move(*verdict);
    }

    if (!row->names_repo()) {
        auto answer = co_await run_workspace_route(ctx);
        if (!answer) co_return api_error_response(ctx, answer.error());
        co_return std::move(*answer);
    }

    if (ctx.route.kind == RouteKind::Object) {
        auto answer = co_await get_object(ctx);
        if (!answer) co_return api_error_response(ctx, answer.error());
        co_return std::move(*answer);
    }
    // The log page looks its repo up itself, on the connection of its other statements.
    if (ctx.route.kind == RouteKind::Log) co_return co_await handle_log(ctx);
    auto repo = co_await look_up_repo(ctx);
    if (!repo) co_return api_error_response(ctx, repo.error());
    auto answer = co_await run_repo_route(ctx, *repo);
    if (!answer) co_return api_error_response(ctx, answer.error());
    co_return std::move(*answer);
}

} // namespace zerva::hosted
