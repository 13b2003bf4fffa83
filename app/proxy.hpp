#pragma once
// The caching git proxy's entry points as the dispatcher calls them: `zerva serve`, and
// `zerva client-config`, which points git at a proxy.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zerva::app {

// Parses the proxy's flags (its set exits on a flag error), builds a multi-threaded
// runtime and serves until a shutdown signal.
core::Result<> serve_proxy_command(const std::vector<std::string>& args);

// The disk budget in bytes for a --max-cache-gb value: truncated toward zero, saturated
// at the 64-bit limits, 0 for NaN.
std::int64_t proxy_budget_bytes(double gigabytes);

// `zerva client-config --proxy URL [--apply] [--system]`: git fetches of the GitHub host
// go through the caching proxy, pushes still go to GitHub, and the proxy's requests get
// their credentials from `zerva credential`. Prints the three git config commands as
// shell lines, or runs them with --apply.
core::Result<> run_client_config(const std::vector<std::string>& args);

} // namespace zerva::app
