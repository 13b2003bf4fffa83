#pragma once
// The access check: may the caller of this request act on this workspace at this level?
// It signs the caller in through the server's authenticator chain and measures the role
// it holds in the workspace against the level. A refusal comes back as the finished
// answer, written for git clients (plain text, Basic challenge) or API clients (JSON,
// Bearer challenge) as the git flag says.

#include <expected>
#include <string_view>

#include "auth/auth.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "hosted/context.hpp"

namespace zerva::hosted {

using AccessResult = core::Expected<auth::Principal, core::http::Response>;

// `path` is the decoded request path (for the log line only); `repo` is empty when the
// route names none. Borrowed arguments must outlive the task.
core::Task<AccessResult> authorize(std::string_view path, std::string_view workspace, std::string_view repo,
                                   const HostedServer& server, const core::http::Request& request,
                                   AccessLevel level, bool git);

} // namespace zerva::hosted
