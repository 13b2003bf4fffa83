#include "app/mcp_entry.hpp"

namespace zerva::app {

// The MCP server is not part of this build yet.
core::Result<> run_mcp_command(const std::vector<std::string>&) {
    return core::fail("mcp is not available in this build yet");
}

} // namespace zerva::app
