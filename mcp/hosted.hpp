#pragma once
// The Zerva repo tools of `zerva mcp --hosted`: four folder tools that run the working
// folder's own operations on the folder found from `dir`, and four repo tools that read
// a repo's history and files by its `name` through the hosted API client.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/errors.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "mcp/jsondecode.hpp"
#include "mcp/tools.hpp"
#include "workdir/format.hpp"

namespace zerva::client {
class ApiClient;
}

namespace zerva::mcp {

struct HostedTool {
    std::string_view name;
    std::string_view description;
    JsonValue::Object (*schema)();
    std::vector<std::string_view> required;
};

// The table, in the order of the tools/list answer.
std::span<const HostedTool> hosted_tools();
const HostedTool* find_hosted_tool(std::string_view name);
std::vector<ToolListing> list_hosted_tools();

JsonValue dir_property();
JsonValue name_property();
JsonValue at_property();
JsonValue ref_property();

// Why a hosted tool failed: a folder operation's error, an API call's failure (with the
// server's refusal when it was one), or any other error.
using HostedError = std::variant<workdir::FolderError, client::Failure, core::Error>;

// Runs one tool of the table (its required arguments already checked).
core::Task<core::Expected<std::string, HostedError>> call_hosted_tool(std::shared_ptr<const client::ApiClient> api,
                                                                      std::string name,
                                                                      const std::optional<JsonValue::Object>& arguments);

// The text the model is shown for a failed call.
std::string hosted_tool_error_text(const HostedError& error);

} // namespace zerva::mcp
