#pragma once
// What the two tool tables share: one tools/list entry, the property schemas they are
// made of, and the frame of a tools/call result.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/jsondecode.hpp"

namespace zerva::mcp {

// One entry of the tools/list answer.
struct ToolListing {
    std::string_view name;
    std::string_view description;
    JsonValue input_schema;
};

// A property schema: {"description":..,"type":..}, without a description when it has none.
JsonValue property(std::string_view type, std::optional<std::string_view> description);

// The "properties" object of an input schema, from (name, property schema) pairs.
JsonValue::Object props(std::initializer_list<std::pair<std::string_view, JsonValue>> members);

// {"properties":..,"required":[..],"type":"object"}.
JsonValue input_schema(JsonValue::Object properties, std::span<const std::string_view> required);

// The tools/list result: each entry written name, description, inputSchema.
std::string tools_list_result(std::span<const ToolListing> tools);

// The row of a tool table whose name equals `name` exactly, or null.
template <class Row>
const Row* find_tool(std::span<const Row> table, std::string_view name) {
    for (const Row& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

// What a tools/call produced: its text, and whether it is a failure of the tool.
struct ToolOutcome {
    std::string text;
    bool is_error = false;
};

inline ToolOutcome tool_failure(std::string text) { return {std::move(text), true}; }

// Appends {"content":[{"text":..,"type":"text"}],"isError":..}, at most
// tool_call_result_size bytes: a large text is escaped once, straight into its place in
// the answer line.
void append_tool_call_result(std::string& out, const ToolOutcome& outcome);
std::size_t tool_call_result_size(const ToolOutcome& outcome);

} // namespace zerva::mcp
