/*
 * Takes JSON-RPC lines and tool calls apart and rewrites raw JSON text. A line is repaired once
 * and kept whole; its id and params are recorded as spans of that text, while the method is
 * decoded at once. Params text can then be read by decode_tool_call, whose arguments
 * string_argument turns into text, or by answered_protocol_version. The request and tool call
 * decoders walk members in text order and let one member of the wrong kind fail the whole record.
 */
#include "mcp/rpc.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/utf8.hpp"

namespace zerva::mcp {

namespace {

// Whether a key names the field: exactly, or else without regard to letter case.
bool names(std::string_view key, std::string_view field) { return key == field || equal_fold_key(key, field); }

// A JSON value decoded after its lone surrogates are repaired.
std::optional<JsonValue> decode_repaired(std::string_view raw) {
    RepairedText repaired = replace_lone_surrogates(raw);
    return decode_json_value(repaired.view());
}

// Drops the fraction toward zero and clamps to the signed 64-bit range: -3.9 gives -3 and 1e300
// gives 9223372036854775807.
std::string integer_text(double d) {
    d = std::trunc(d);
    constexpr double kTop = 9223372036854775808.0; // 2^63
    // This test needs >= because 2^63 is itself a double but does not fit, while -2^63 does fit.
    // The cast below would be undefined outside the range.
    if (d >= kTop) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (d < -kTop) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(d));
}

// How one argument reads as text.
struct ArgumentText {
    std::string operator()(const std::string& s) const { return std::string(core::trim_white_space(s)); }
    // Whole numbers pass through double as fractions do, so beyond 2^53 they are rounded:
    // 9007199254740993 reads as 9007199254740992.
    std::string operator()(std::uint64_t u) const { return integer_text(static_cast<double>(u)); }
    std::string operator()(std::int64_t i) const { return integer_text(static_cast<double>(i)); }
    std::string operator()(double d) const { return integer_text(d); }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    template <class Other>
    std::string operator()(const Other&) const { return {}; }
};

// Refusing a leading dot rules out "." and ".." as parts; bytes outside ASCII fail the range
// tests.
bool owner_name_part(std::string_view part) {
    if (part.empty() || part.front() == '.') return false;
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

} // namespace

struct RequestDecoder {
    static RpcLine decode(std::string line) {
        RpcRequest request;
        RepairedText repaired = replace_lone_surrogates(line);
        // When nothing was replaced, repaired is only a view of line, so line is moved from only
        // after that view is no longer needed.
        request.text_ = repaired.copied() ? std::move(repaired).take() : std::move(line);
        const std::string_view text = request.text_;
        auto split = decode_object_entries(text);
        if (!split || std::holds_alternative<EntriesNotObject>(*split)) return RpcUnreadable{};
        if (std::holds_alternative<EntriesNull>(*split)) return RpcNotification{};
        bool failed = false;
        bool has_id = false;
        // Positions are kept as offsets because moving the request can move the bytes of a short
        // string, which would leave views dangling.
        const auto span_of = [&](std::string_view raw) {
            return RpcRequest::Span{static_cast<std::size_t>(raw.data() - text.data()), raw.size()};
        };
        for (const ObjectEntry& entry : std::get<std::vector<ObjectEntry>>(*split)) {
            if (names(entry.key, "jsonrpc")) {
                // Only the kind is checked: any string or null passes, whatever version it names.
                if (!decode_json_string(entry.raw)) failed = true;
            } else if (names(entry.key, "id")) {
                // Any value counts as an id, so {"id":null} is a request and not a notification. A
                // repeated id replaces the earlier one.
                request.id_ = span_of(entry.raw);
                has_id = true;
            } else if (names(entry.key, "method")) {
                auto method = decode_json_string(entry.raw);
                if (!method) failed = true;
                else if (*method) request.method = std::move(**method);
            } else if (names(entry.key, "params")) {
                request.params_ = span_of(entry.raw);
            }
        }
        // Failure is tested before the id, so a line with a numeric method and no id is
        // unreadable, not a notification.
        if (failed) return RpcUnreadable{};
        if (!has_id) return RpcNotification{};
        return request;
    }
};

RpcLine decode_rpc_request(std::string line) { return RequestDecoder::decode(std::move(line)); }

namespace {

// A `_meta` member may hold any value: clients put their own structured data there. The
// progress token, which a client sends when its caller asks for progress, is a string, a
// number or null.
bool meta_value_allowed(std::string_view key, const JsonValue& value) {
    // The key is compared exactly, so "progresstoken" may hold anything; under the exact key,
    // true, a list or an object is refused.
    if (key != "progressToken" || value.is_null() || value.text() != nullptr) return true;
    return std::holds_alternative<std::uint64_t>(value.v) || std::holds_alternative<std::int64_t>(value.v) ||
           std::holds_alternative<double>(value.v);
}

constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
constexpr std::string_view kLatestProtocolVersion = "2025-06-18";

} // namespace

std::optional<ToolCall> decode_tool_call(std::optional<std::string_view> params) {
    if (!params) return std::nullopt;
    auto split = decode_object_entries(*params);
    if (!split || std::holds_alternative<EntriesNotObject>(*split)) return std::nullopt;
    ToolCall call;
    // Null params give a call with nothing filled in, while missing params give none.
    if (std::holds_alternative<EntriesNull>(*split)) return call;
    bool failed = false;
    for (const ObjectEntry& entry : std::get<std::vector<ObjectEntry>>(*split)) {
        if (names(entry.key, "name")) {
            auto name = decode_json_string(entry.raw);
            if (!name) failed = true;
            else if (*name) call.name = std::move(**name);
        } else if (names(entry.key, "arguments")) {
            // Arguments are decoded in full, so the limit of kMaxJsonDepth applies here, although
            // the params text was only held to the larger raw limit.
            std::optional<JsonValue> v = decode_repaired(entry.raw);
            if (!v) {
                failed = true;
            } else if (v->is_null()) {
                call.arguments.reset();
            } else if (auto* object = std::get_if<JsonValue::Object>(&v->v)) {
                // Repeated arguments objects are merged: {"a":1,"b":2} followed by {"b":3} gives a
                // 1 and b 3. A null between them would drop what came before.
                if (!call.arguments) call.arguments.emplace();
                for (auto& [key, value] : *object) call.arguments->insert_or_assign(key, std::move(value));
            } else {
                failed = true;
            }
        } else if (names(entry.key, "_meta")) {
            std::optional<JsonValue> v = decode_repaired(entry.raw);
            if (!v) {
                failed = true;
            } else if (const JsonValue::Object* object = v->object()) {
                for (const auto& [key, value] : *object)
                    if (!meta_value_allowed(key, value)) failed = true;
            } else if (!v->is_null()) {
                failed = true;
            }
        }
    }
    if (failed) return std::nullopt;
    return call;
}

std::string_view answered_protocol_version(std::optional<std::string_view> params) {
    std::string asked;
    // Nothing here fails: missing or unreadable params leave asked empty, which matches no listed
    // version. A later null clears an earlier text, a value of another kind does not.
    auto split = params ? decode_object_entries(*params) : std::nullopt;
    if (split)
        if (const auto* entries = std::get_if<std::vector<ObjectEntry>>(&*split))
            for (const ObjectEntry& entry : *entries)
                if (names(entry.key, "protocolVersion"))
                    if (auto text = decode_json_string(entry.raw)) asked = text->value_or(std::string());
    for (std::string_view known : kProtocolVersions)
        if (asked == known) return known;
    return kLatestProtocolVersion;
}

std::string string_argument(const std::optional<JsonValue::Object>& arguments, std::string_view name) {
    if (!arguments) return {};
    // Argument keys are matched exactly, unlike the member names of the surrounding records.
    auto it = arguments->find(name);
    if (it == arguments->end()) return {};
    return std::visit(ArgumentText{}, it->second.v);
}

std::optional<std::string> write_json_text(std::string_view raw) {
    enum class At { Outside, Inside, AfterBackslash };
    At at = At::Outside;
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        switch (at) {
        case At::Outside:
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            if (c == '"') at = At::Inside;
            out.push_back(c);
            break;
        case At::Inside:
            if (c == '"') at = At::Outside;
            else if (c == '\\') at = At::AfterBackslash;
            if (c == '&') out += "\\u0026";
            else if (c == '<') out += "\\u003c";
            else if (c == '>') out += "\\u003e";
            else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
                out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out.push_back(c);
            }
            break;
        case At::AfterBackslash:
            // The character after a backslash is copied without a look, so an escaped quote does
            // not end the string.
            out.push_back(c);
            at = At::Inside;
            break;
        }
    }
    // The scan itself reports no errors; an unclosed string, for example, is caught here.
    if (!is_one_json_value(out)) return std::nullopt;
    return out;
}

bool is_owner_name(std::string_view text) {
    // The split is at the first slash; a second one lands in the right-hand part and is refused
    // there, so "a/b/c" fails.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    return owner_name_part(text.substr(0, slash)) && owner_name_part(text.substr(slash + 1));
}

} // namespace zerva::mcp
