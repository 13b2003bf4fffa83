#pragma once
// Bringing a mirror up to date with its upstream: every branch and tag fetched (forced,
// vanished ones pruned), HEAD pointed at the upstream's default branch, and the ready
// marker written by the first success.
//
// The client's own Authorization header goes to git through its environment
// (http.extraHeader as GIT_CONFIG_* pairs), never on a command line, and is cut from
// every error text. Git runs with an empty credential.helper, so no helper of the machine
// is ever asked.
//
// Lock order: a permit of the sync semaphore, then the mirror's lock. A sync that waited
// for the lock while another sync of the mirror began and succeeded returns at once.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "proxy/exec.hpp"
#include "proxy/mirror.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

// The GIT_CONFIG_* pairs that make git send "Authorization: <value>" upstream; none for
// an empty value.
EnvPairs auth_config_env(std::string_view authorization);

// Git's output as text for an error message, with everything from the first
// "Authorization:" (in any letter case) on replaced by "Authorization: [redacted]", and
// the user part of every URL in it replaced by "[redacted]".
std::string redact_authorization(std::string_view output);

// Syncs the mirror (which the caller holds a use of, and keeps with `state` and `repo`
// until the await ends) from the upstream of `repo` with the client's authorization
// (empty: anonymous). The error is one text.
core::Task<core::Expected<void, std::string>> sync_mirror_from_upstream(ProxyState& state, Mirror& mirror,
                                                                        const RepoPath& repo,
                                                                        std::string authorization);

} // namespace zerva::proxy
