#pragma once
// JSON-RPC request lines and tool-call parameters as the MCP server reads them, the one
// reader of tool arguments, and the compact form in which a request's id goes back.
// Every decoder reports failure without a message; the loop words the answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mcp/jsondecode.hpp"

namespace zerva::mcp {

// One request line that needs an answer.
class RpcRequest {
public:
    std::string method; // empty when the line has none

    // The id's JSON text exactly as written (every request has one, null included).
    std::string_view id() const { return slice(id_); }
    // The params' JSON text exactly as written, or nullopt when absent.
    std::optional<std::string_view> params() const {
        if (!params_) return std::nullopt;
        return slice(*params_);
    }

private:
    friend struct RequestDecoder;
    using Span = std::pair<std::size_t, std::size_t>;
    std::string_view slice(Span s) const { return std::string_view(text_).substr(s.first, s.second); }

    std::string text_; // the line as decoding prepared it, which the spans point into
    Span id_{};
    std::optional<Span> params_;
};

struct RpcNotification {};
struct RpcUnreadable {};
using RpcLine = std::variant<RpcRequest, RpcNotification, RpcUnreadable>;

// A trimmed, valid UTF-8 request line: a request, a notification (null, or an object
// without `id`), or unreadable.
RpcLine decode_rpc_request(std::string line);

// The decoded params of tools/call.
struct ToolCall {
    std::string name;
    std::optional<JsonValue::Object> arguments;
};

// The params text of a request (nullopt when absent) as a tool call, or none.
std::optional<ToolCall> decode_tool_call(std::optional<std::string_view> params);

// The protocol version that the answer to an initialize request with these params names:
// the one the client asks for when this server speaks it, else the newest it speaks (which
// a client that knows several may still take).
std::string_view answered_protocol_version(std::optional<std::string_view> params);

// One argument as text: a string trimmed of white space, a number as the decimal text of
// its integer part, a boolean as 1 or 0, anything else (or nothing) as the empty text.
std::string string_argument(const std::optional<JsonValue::Object>& arguments, std::string_view name);

// A JSON text in compact form with <, >, &, U+2028 and U+2029 escaped inside strings;
// none when the result is not exactly one JSON value.
std::optional<std::string> write_json_text(std::string_view raw);

// Whether the text is "owner/name": each part not empty, not starting with a dot, and
// made of ASCII letters, digits, dots, underscores and hyphens.
bool is_owner_name(std::string_view text);

} // namespace zerva::mcp
