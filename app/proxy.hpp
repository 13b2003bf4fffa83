#pragma once
// The caching git proxy's entry point as the dispatcher calls it: `zerva serve`.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace zerva::app {

// Parses the proxy's flags (its set exits on a flag error), builds a multi-threaded
// runtime and serves until a shutdown signal.
core::Result<> serve_proxy_command(const std::vector<std::string>& args);

} // namespace zerva::app
