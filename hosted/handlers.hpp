#pragma once
// The operations of the API routes. The dispatcher runs each after the access check (the
// caller is in ctx.principal, except for a request let through by a signed object URL)
// and, for repo routes, after looking the repo up. Success is the route's answer; a
// failure is a RepoError, which the dispatcher turns into the error answer
// (api_error_response). The body routes get their request record already decoded from a
// body of at most 1 MiB; the commit route reads its own body from ctx.request.body.

#include "core/http.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "hosted/context.hpp"
#include "hosted/json/records.hpp"
#include "store/records.hpp"

namespace zerva::hosted {

using ApiResult = core::RepoResult<core::http::Response>;

// Repos.
core::Task<ApiResult> api_list_repos(RequestContext& ctx);
core::Task<ApiResult> api_create_repo(RequestContext& ctx, RepoRequest body);
core::Task<ApiResult> api_get_repo(RequestContext& ctx, const store::Repo& repo);
core::Task<ApiResult> api_delete_repo(RequestContext& ctx, const store::Repo& repo);

// Agent tokens of the workspace.
core::Task<ApiResult> api_create_token(RequestContext& ctx, TokenRequest body);
core::Task<ApiResult> api_list_tokens(RequestContext& ctx);
core::Task<ApiResult> api_revoke_token(RequestContext& ctx);

// Blobs and objects.
core::Task<ApiResult> api_find_missing_blobs(RequestContext& ctx, const store::Repo& repo, MissingBlobsRequest body);
core::Task<ApiResult> api_get_object(RequestContext& ctx, const store::Repo& repo);
// The same with the size the repo's `objects` row lists already looked up (none: no row).
core::Task<ApiResult> api_get_object(RequestContext& ctx, const store::Repo& repo, std::optional<int64_t> listed);

// Writes.
core::Task<ApiResult> handle_commit(RequestContext& ctx, const store::Repo& repo);
core::Task<ApiResult> api_merge(RequestContext& ctx, const store::Repo& repo, MergeRequest body);

// Reads.
core::Task<ApiResult> api_get_changeset(RequestContext& ctx, const store::Repo& repo);
core::Task<ApiResult> api_get_tree(RequestContext& ctx, const store::Repo& repo);
core::Task<ApiResult> api_get_manifest(RequestContext& ctx, const store::Repo& repo);
core::Task<ApiResult> api_get_file(RequestContext& ctx, const store::Repo& repo);
core::Task<ApiResult> api_get_diff(RequestContext& ctx, const store::Repo& repo);
// The log route answers its failures itself, and looks its repo up itself: the lookup
// and the page's statements run on one connection, taken once.
core::Task<core::http::Response> handle_log(RequestContext& ctx);

} // namespace zerva::hosted
