/*
 * Turns a RepoError into an HTTP answer by trying its forms in turn: a plain refusal, a stale ref,
 * merge conflicts, and last whatever is left. The first match returns, so only that last form
 * reaches the logger. A plain refusal takes its status and code from the two switches on
 * ErrorKind. The stale and conflicts forms write their own 409 and code, equal to what the
 * switches give for those kinds.
 */
#include "hosted/errors.hpp"

#include "core/log.hpp"
#include "hosted/answers.hpp"
#include "hosted/server.hpp"
#include "hosted/state.hpp"

namespace zerva::hosted {

using core::ErrorKind;

std::string_view error_kind_code(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::BadRequest: return "bad_request";
    case ErrorKind::BadName: return "bad_name";
    case ErrorKind::BadPath: return "bad_path";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Exists: return "exists";
    case ErrorKind::UnknownBlob: return "unknown_blob";
    case ErrorKind::Empty: return "empty";
    case ErrorKind::TooLarge: return "too_large";
    case ErrorKind::Stale: return "stale";
    case ErrorKind::Conflicts: return "conflicts";
    }
    // A kind without a case gets "internal" here but 400 from error_kind_status, so a new kind has
    // to be considered in both switches.
    return "internal";
}

unsigned error_kind_status(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Exists:
    case ErrorKind::Stale:
    case ErrorKind::Conflicts: return 409;
    case ErrorKind::TooLarge: return 413;
    // UnknownBlob and Empty land here with the malformed input kinds: a missing blob answers 400,
    // not 404.
    default: return 400;
    }
}

core::http::Response api_error_response(const RequestContext& ctx, const core::RepoError& error) {
    if (const auto* refused = error.as_refused())
        return json_error_body(error_kind_status(refused->code), error_kind_code(refused->code), refused->msg);

    if (const auto* stale = error.as_stale()) {
        AnswerMap map;
        insert_error_field(map, "stale");
        json_object_insert(map, "message", error.text());
        // An empty head becomes a bare JSON null, so the field is present either way.
        if (stale->head.empty()) map.insert_raw("head", "null");
        else json_object_insert(map, "head", stale->head);
        return json_response(409, map);
    }

    if (const auto* conflicts = error.as_conflicts()) {
        AnswerMap map;
        insert_error_field(map, "conflicts");
        json_object_insert(map, "message", error.text());
        std::string list = "[";
        for (const auto& c : conflicts->conflicts) {
            // The opening bracket makes the size 1, so the first record gets no comma; no
            // conflicts gives "[]".
            if (list.size() > 1) list += ',';
            write_conflict_record(c, list);
        }
        list += ']';
        map.insert_raw("conflicts", std::move(list));
        return json_response(409, map);
    }

    const auto* internal = error.as_internal();
    std::string text = error.text();
    const auto& logger = ctx.state().logger;
    // An error of none of the known forms leaves `internal` null and falls through to the 500.
    if (internal && internal->storage_unavailable) {
        if (logger)
            logger->warn("object store unavailable",
                         {{"method", ctx.request.method}, {"path", ctx.path}, {"err", text}});
        return error_response(false, 503, "unavailable",
                              "Zerva can't reach the workspace's storage right now; try again in a moment");
    }
    if (logger) logger->warn("request failed", {{"method", ctx.request.method}, {"path", ctx.path}, {"err", text}});
    return json_error_body(500, "internal", "internal error");
}

} // namespace zerva::hosted
