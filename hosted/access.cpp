/*
 * Decides whether a request may act on a workspace at the level its route needs, and yields either
 * the signed-in caller or a finished error response. The checks run in a fixed order: name syntax,
 * sign-in, role, then level. The first one that fails ends the coroutine. The repo is never looked
 * up here; its name only serves the wording of a 404.
 */
#include "hosted/access.hpp"

#include <string>

#include "core/check.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "hosted/server.hpp"
#include "hosted/state.hpp"

namespace zerva::hosted {

namespace {

constexpr std::string_view kCannotCheck = "Zerva can't check keys right now; try again in a moment";
constexpr std::string_view kAgentCannotManage =
    "an agent token can't delete repos or manage agent tokens; an owner or admin of the workspace does that with "
    "their Pelm key";
// Ends in a space because with_role appends the caller's role text directly.
constexpr std::string_view kMemberCannotManage =
    "only an owner or admin of the workspace can delete repos or manage agent tokens; you are a ";
constexpr std::string_view kAgentOnlyReads =
    "this agent token only reads; an owner or admin of the workspace can make one that writes";
constexpr std::string_view kMemberCannotWrite = "only an owner or admin of the workspace can change its repos; you are a ";

std::string with_role(std::string_view text, auth::Role role) {
    std::string out(text);
    out += auth::role_text(role);
    return out;
}

std::string named(std::string_view what, std::string_view name) {
    std::string out(what);
    out += name;
    return out;
}

} // namespace

core::Task<AccessResult> authorize(std::string_view path, std::string_view workspace, std::string_view repo,
                                   const HostedServer& server, const core::http::Request& request, AccessLevel level,
                                   bool git) {
    auto refuse = [git](unsigned status, std::string_view code, std::string_view message) {
        return std::unexpected(error_response(git, status, code, message));
    };

    // Checked before any credential, so a malformed name costs no sign-in.
    if (!core::is_valid_name(workspace))
        co_return refuse(404, "not_found", named("no workspace ", core::quote_text(workspace)));

    // A local of the coroutine, so the text stays alive while authenticate is suspended.
    const std::string credential = auth::token_from_headers(request.headers);
    auto verdict = co_await server.auth->authenticate(credential, workspace);
    if (!verdict) {
        // A refusal brings its own status, code and message and is passed on unchanged. Any other
        // error means the check itself failed, so the caller gets a 503 with a fixed text and the
        // cause goes to the log.
        if (const auto* refusal = verdict.error().as_refused())
            co_return refuse(refusal->status, refusal->code, refusal->message);
        const std::string err = verdict.error().text();
        if (server.logger) server.logger->warn("sign-in failed", {{"path", path}, {"err", err}});
        co_return refuse(503, "unavailable", kCannotCheck);
    }
    // Refers into verdict, so it must not be used after the move at the end.
    const auth::Principal& caller = *verdict;

    // A caller without a role learns nothing about what the workspace holds.
    if (caller.role == auth::Role::None)
        co_return refuse(404, "not_found", repo.empty() ? named("no workspace ", workspace) : named("no repo ", repo));

    // Roles other than None and Member pass every level, except that Manage turns away agent
    // tokens whatever their role.
    switch (level) {
    case AccessLevel::Manage:
        // Tested before the role, so an agent token with the Member role gets the message about
        // agent tokens.
        if (caller.agent_token) co_return refuse(403, "forbidden", kAgentCannotManage);
        if (caller.role == auth::Role::Member)
            co_return refuse(403, "forbidden", with_role(kMemberCannotManage, caller.role));
        break;
    case AccessLevel::Write:
        if (caller.role == auth::Role::Member) {
            if (caller.agent_token) co_return refuse(403, "forbidden", kAgentOnlyReads);
            co_return refuse(403, "forbidden", with_role(kMemberCannotWrite, caller.role));
        }
        break;
    case AccessLevel::Read: break;
    }
    co_return std::move(*verdict);
}

} // namespace zerva::hosted
