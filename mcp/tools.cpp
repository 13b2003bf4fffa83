/*
 * Builds the JSON that describes tools and frames their results. property and props make the parts
 * that input_schema joins into one schema, and tools_list_result writes finished entries as text.
 * For a call, tool_call_result_size gives the room to reserve before append_tool_call_result fills
 * it.
 */
#include "mcp/tools.hpp"

namespace zerva::mcp {

JsonValue property(std::string_view type, std::optional<std::string_view> description) {
    JsonValue::Object p;
    if (description) p.emplace("description", JsonValue{std::string(*description)});
    p.emplace("type", JsonValue{std::string(type)});
    return JsonValue{std::move(p)};
}

JsonValue::Object props(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
    JsonValue::Object o;
    // A name given twice keeps its last schema. The schemas are copied, as the members of an
    // initializer_list are const.
    for (const auto& [name, schema] : members) o.insert_or_assign(std::string(name), schema);
    return o;
}

// The required names keep their order; with none, the schema still carries an empty list.
JsonValue input_schema(JsonValue::Object properties, std::span<const std::string_view> required) {
    JsonValue::List names;
    names.reserve(required.size());
    for (std::string_view r : required) names.push_back(JsonValue{std::string(r)});
    JsonValue::Object schema;
    schema.emplace("type", JsonValue{std::string("object")});
    schema.emplace("properties", JsonValue{std::move(properties)});
    schema.emplace("required", JsonValue{std::move(names)});
    return JsonValue{std::move(schema)};
}

std::string tools_list_result(std::span<const ToolListing> tools) {
    std::string out = "{\"tools\":[";
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"name\":";
        append_answer_string(out, tools[i].name);
        out += ",\"description\":";
        append_answer_string(out, tools[i].description);
        out += ",\"inputSchema\":";
        write_json(out, tools[i].input_schema);
        out.push_back('}');
    }
    out += "]}";
    return out;
}

namespace {

constexpr std::string_view kResultStart = "{\"content\":[{\"text\":";
// Used for its length alone. "false" is one byte longer than "true", so the computed size is exact
// for a success and one byte too large for a failure.
constexpr std::string_view kResultEnd = ",\"type\":\"text\"}],\"isError\":false}";

} // namespace

std::size_t tool_call_result_size(const ToolOutcome& outcome) {
    return kResultStart.size() + answer_string_size(outcome.text) + kResultEnd.size();
}

void append_tool_call_result(std::string& out, const ToolOutcome& outcome) {
    out += kResultStart;
    append_answer_string(out, outcome.text);
    // Repeats kResultEnd up to the flag's value; the two must change together, or the reserved
    // size no longer fits.
    out += ",\"type\":\"text\"}],\"isError\":";
    out += outcome.is_error ? "true" : "false";
    out.push_back('}');
}

} // namespace zerva::mcp
