// The ten operations of the query API: each reads its parameters, resolves its revisions
// (refreshing the mirror as far as they need) and answers from the git work of
// proxy/query_ops.hpp.

#include "proxy/api.hpp"
#include "proxy/query.hpp"
#include "proxy/query_ops.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

using core::http::Response;

namespace {

// The success answer of a JSON body, or the error answer with an empty name.
Response answer(const QueryContext& context, QueryResult<std::string> json) {
    // The empty name leaves out the prefix: a missing object is answered "not found", not "path:
    // not found".
    if (!json) return query_error_to_response("", json.error());
    return json_response(context.immutable, std::move(*json));
}

// Only the exact text "1" sets a flag; "true", "yes" and an absent parameter leave it off.
bool flag(const QueryContext& context, std::string_view name) { return query_param(context.params, name) == "1"; }

} // namespace

// Each operation resolves its revisions first and reads its path after: a bad revision
// is reported before a bad path.
#define QUERY_REV(var, name, fallback)                                                     \
    CO_TRY_ANSWER(std::string var, co_await refresh_mirror_for_query(context, name, fallback))
// These macros return from the function around them and use its variable `context`, so they fit
// only inside a coroutine that has one. Each expands to several statements and must not be the
// sole body of an if without braces.
#define QUERY_PATH(var) CO_TRY_ANSWER(std::string var, query_path_param(context))
// Like CO_TRY, for results whose error is the answer itself.
#define CO_TRY_ANSWER_IMPL(tmp, decl, ...)                                                 \
    auto tmp = (__VA_ARGS__);                                                              \
    if (!tmp) co_return std::move(tmp).error();                                            \
    decl = std::move(tmp).value()
// The counter gives each use its own temporary, so one function can hold several. The variadic
// part lets the expression contain commas, as the calls with three arguments do.
#define CO_TRY_ANSWER(decl, ...) CO_TRY_ANSWER_IMPL(ZERVA_CAT(zerva_answer_, __COUNTER__), decl, __VA_ARGS__)

core::Task<Response> query_log(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    QUERY_PATH(path);
    // An absent limit gives 30, "0" gives 1 and "9999" gives 500; skip starts at 0 and stops at a
    // million.
    LogQuery query{std::move(commit), std::move(path), int_query_param(context.params, "limit", 30, 1, 500),
                   int_query_param(context.params, "skip", 0, 0, 1000000), flag(context, "follow")};
    co_return answer(context, co_await query_log_json(context.git, query));
}

core::Task<Response> query_commit(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    co_return answer(context, co_await query_commit_json(context.git, std::move(commit)));
}

core::Task<Response> query_resolve(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    // Passes false whatever context.immutable holds, so this answer is not marked as lasting even
    // when rev was a full id.
    co_return oid_response(false, commit);
}

core::Task<Response> query_merge_base_op(QueryContext& context) {
    // "a" has no default revision, while an absent "b" stands for HEAD.
    QUERY_REV(first, "a", "");
    QUERY_REV(second, "b", "HEAD");
    // Without a common ancestor there is no base, which is answered as a plain 404.
    std::optional<std::string> base = co_await query_merge_base(context.git, std::move(first), std::move(second));
    if (!base) co_return query_error_to_response("", QueryError::not_found());
    // context.immutable was worked out from rev, head and base, which say nothing about this
    // operation. Here both a and b must be full ids, so leaving out b, and with it using HEAD,
    // gives false.
    const bool immutable = is_full_id(query_param(context.params, "a")) && is_full_id(query_param(context.params, "b"));
    co_return oid_response(immutable, *base);
}

core::Task<Response> query_tree(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    QUERY_PATH(path);
    // An absent path arrives here as the empty string and is passed on, not refused as in
    // query_blame.
    co_return answer(context, co_await query_tree_json(context.git, std::move(commit), std::move(path)));
}

core::Task<Response> query_stat(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    QUERY_PATH(path);
    // commit and path are not moved, since the answer is built from them too.
    auto blob = co_await read_blob_header(context.git, commit, path);
    if (!blob) co_return query_error_to_response("", blob.error());
    co_return json_response(context.immutable, stat_json(*blob, path, commit));
}

core::Task<Response> query_file(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    QUERY_PATH(path);
    // The body is sent after this request's context, and the use it holds, are gone. The stream
    // therefore gets a use of its own, which keeps the mirror in use until the stream is done with
    // it.
    auto keep = std::make_shared<MirrorUse>(touch_mirror(context.use));
    auto blob =
        co_await stream_blob(context.git, commit, path, context.repo.key, context.state->logger, std::move(keep));
    // Unlike the other operations, this one names the parameter: "path: not found".
    if (!blob) co_return query_error_to_response("path", blob.error());
    const auto limit = static_cast<std::int64_t>(context.state->config.max_file_bytes);
    // A file of exactly the limit is still served. With a limit of 10, a file of 11 bytes gets 413
    // and its opened stream is dropped unread.
    if (blob->header.size > limit) {
        co_return query_error_response(
            413, "file is " + std::to_string(blob->header.size) + " bytes; limit " + std::to_string(limit));
    }
    Response response(200);
    response.headers.add("Content-Type", "application/octet-stream");
    // The length comes from the blob's header, before any of the body is read, so the stream has
    // to deliver exactly that many bytes.
    response.headers.add("Content-Length", std::to_string(blob->header.size));
    response.headers.add("x-zerva-commit", commit);
    response.headers.add("x-zerva-blob", blob->header.oid);
    response.headers.add("Cache-Control", std::string(cache_control(context.immutable)));
    response.stream = std::move(blob->body);
    co_return response;
}

core::Task<Response> query_blame(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    QUERY_PATH(path);
    // For start and end, an absent, unreadable or negative value all become 0, so query_blame_json
    // cannot tell these apart.
    BlameQuery query{std::move(commit), std::move(path), int_query_param(context.params, "start", 0, 0, 10000000),
                     int_query_param(context.params, "end", 0, 0, 10000000)};
    // Tests the cleaned path, so "/" and "a/.." are refused like an absent one. The local `path`
    // has been moved from by now.
    if (query.path.empty()) co_return query_error_response(400, "path required");
    co_return answer(context, co_await query_blame_json(context.git, query));
}

core::Task<Response> query_grep(QueryContext& context) {
    QUERY_REV(commit, "rev", "HEAD");
    QUERY_PATH(path);
    GrepQuery query{std::move(commit),
                    std::move(path),
                    std::string(query_param(context.params, "q")),
                    flag(context, "regex"),
                    flag(context, "icase"),
                    int_query_param(context.params, "max", 100, 1, 1000)};
    // The length is counted in bytes, and 1024 is still accepted. An absent q arrives as an empty
    // pattern and is refused here.
    if (query.pattern.empty() || query.pattern.size() > 1024 || query.pattern.find('\0') != std::string::npos)
        co_return query_error_response(400, "invalid pattern");
    co_return answer(context, co_await query_grep_json(context.git, query));
}

core::Task<Response> query_diff(QueryContext& context) {
    // Checked before any revision is resolved, so a request without a base gets this message and
    // causes no refresh.
    if (query_param(context.params, "base").empty()) co_return query_error_response(400, "base is required");
    QUERY_REV(base, "base", "");
    QUERY_REV(head, "head", "HEAD");
    // Replaces base by the common ancestor, so that the diff shows only what head changed since
    // the two parted, not what base gained meanwhile. Both ids are needed again afterwards and are
    // not moved into the call.
    if (flag(context, "merge_base")) {
        std::optional<std::string> merged = co_await query_merge_base(context.git, base, head);
        if (!merged) co_return query_error_to_response("base", QueryError::not_found());
        base = std::move(*merged);
    }
    QUERY_PATH(path);
    // The patch is on by default and only "0" turns it off, the reverse of flag(). The context
    // lines default to 3 and stop at 100.
    DiffQuery query{std::move(base),
                    std::move(head),
                    std::move(path),
                    int_query_param(context.params, "context", 3, 0, 100),
                    query_param(context.params, "patch") != "0",
                    static_cast<std::int64_t>(context.state->config.max_patch_bytes)};
    co_return answer(context, co_await query_diff_json(context.git, query));
}

} // namespace zerva::proxy
