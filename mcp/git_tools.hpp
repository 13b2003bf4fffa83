#pragma once
// The git-mirror tools: eight read-only tools over GitHub repositories, each one GET of
// the caching git proxy's query API, and the table that describes them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "mcp/jsondecode.hpp"
#include "mcp/tools.hpp"

namespace zerva::mcp {

struct McpServer;

using Renderer = std::string (*)(std::string_view body);

// One argument sent as one query key when its text is not empty.
struct QueryKey {
    std::string_view argument;
    std::string_view key;
};

struct GitTool {
    std::string_view name;
    std::string_view description;
    JsonValue::Object (*schema)();
    std::vector<std::string_view> required; // besides repo, which every tool requires
    std::string_view action;
    std::vector<QueryKey> query_keys;
    Renderer renderer = nullptr;
};

// The table, in the order of the tools/list answer.
std::span<const GitTool> git_tools();
const GitTool* find_git_tool(std::string_view name);

JsonValue rev_property();
JsonValue path_property();

// The tools/list entry: the row's properties with repo added, repo required first.
ToolListing list_git_tool(const GitTool& tool);

// Runs one git-mirror tools/call; every failure is an outcome flagged as an error.
core::Task<ToolOutcome> git_tool_call(const McpServer& server, std::string name,
                                      const std::optional<JsonValue::Object>& arguments);

} // namespace zerva::mcp
