#pragma once
// The MCP server's entry point as the dispatcher calls it: `zerva mcp`.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace zerva::app {

// Parses its own flags, builds a single-threaded runtime and serves MCP on standard
// input and output.
core::Result<> run_mcp_command(const std::vector<std::string>& args);

} // namespace zerva::app
