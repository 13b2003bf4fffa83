#include "gitbridge/hook_protocol.hpp"

#include <algorithm>

#include "core/json_reader.hpp"
#include "core/jsontext.hpp"
#include "core/utf8.hpp"

namespace zerva::gitbridge {

namespace {

void append_string(std::string& out, std::string_view text) {
    out += '"';
    core::append_json_minimal_escaped(out, text);
    out += '"';
}

// Values of one JSON type only: anything else, null included, makes the record unreadable.
core::ReadResult<> read_strict_bool(const core::JsonNode& n, bool& out) {
    if (!n.scalar.is_bool()) return std::unexpected(core::type_error(n, "a boolean"));
    out = n.scalar.get_bool();
    return {};
}
core::ReadResult<> read_strict_text(const core::JsonNode& n, std::string& out) {
    if (!n.scalar.is_string()) return std::unexpected(core::type_error(n, "a string"));
    out = std::string(n.scalar.get_string());
    return {};
}

core::ReadResult<> read_ref_update(const core::JsonNode& n, RefUpdate& u) {
    return core::read_record(n, "struct RefUpdate", core::RecordForm::ObjectOrArray, /*null_is_empty=*/false,
                             {{"old", [&](const core::JsonNode& v) { return read_strict_text(v, u.old_id); }},
                              {"new", [&](const core::JsonNode& v) { return read_strict_text(v, u.new_id); }},
                              {"ref", [&](const core::JsonNode& v) { return read_strict_text(v, u.ref); }}});
}

core::ReadResult<> read_updates(const core::JsonNode& n, std::optional<std::vector<RefUpdate>>& out) {
    if (n.is_null()) {
        out.reset();
        return {};
    }
    if (!n.is_array()) return std::unexpected(core::type_error(n, "a sequence"));
    std::vector<RefUpdate> updates(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i)
        if (auto r = read_ref_update(n.items[i], updates[i]); !r) return r;
    out = std::move(updates);
    return {};
}

core::ReadResult<> read_env(const core::JsonNode& n, std::vector<std::pair<std::string, std::string>>& out) {
    if (!n.is_object()) return std::unexpected(core::type_error(n, "a map"));
    out.clear();
    for (std::size_t i = 0; i < n.items.size(); ++i) {
        std::string value;
        if (auto r = read_strict_text(n.items[i], value); !r) return r;
        out.emplace_back(n.keys[i].first, std::move(value));
    }
    return {};
}

} // namespace

std::optional<HookRequest> parse_hook_request(std::string_view line) {
    auto tree = core::parse_json(line);
    if (!tree) return std::nullopt;
    HookRequest request;
    auto read = core::read_record(
        *tree, "struct HookRequest", core::RecordForm::ObjectOrArray, /*null_is_empty=*/false,
        {{"updates", [&](const core::JsonNode& n) { return read_updates(n, request.updates); }},
         {"env", [&](const core::JsonNode& n) { return read_env(n, request.env); }}});
    if (!read) return std::nullopt;
    return request;
}

std::optional<HookReply> parse_hook_reply(std::string_view line) {
    auto tree = core::parse_json(line);
    if (!tree) return std::nullopt;
    HookReply reply;
    auto read = core::read_record(
        *tree, "struct HookReply", core::RecordForm::ObjectOrArray, /*null_is_empty=*/false,
        {{"ok", [&](const core::JsonNode& n) { return read_strict_bool(n, reply.ok); }},
         {"message", [&](const core::JsonNode& n) { return read_strict_text(n, reply.message); }}});
    if (!read) return std::nullopt;
    return reply;
}

std::string encode_hook_request(const HookRequest& request) {
    std::string out = "{\"updates\":";
    if (!request.updates) {
        out += "null";
    } else {
        out += '[';
        bool first = true;
        for (const RefUpdate& u : *request.updates) {
            if (!first) out += ',';
            first = false;
            out += "{\"old\":";
            append_string(out, u.old_id);
            out += ",\"new\":";
            append_string(out, u.new_id);
            out += ",\"ref\":";
            append_string(out, u.ref);
            out += '}';
        }
        out += ']';
    }
    auto env = request.env;
    std::sort(env.begin(), env.end());
    out += ",\"env\":{";
    for (std::size_t i = 0; i < env.size(); ++i) {
        if (i > 0) out += ',';
        append_string(out, env[i].first);
        out += ':';
        append_string(out, env[i].second);
    }
    out += "}}\n";
    return out;
}

std::string encode_hook_reply(const HookReply& reply) {
    std::string out = reply.ok ? "{\"ok\":true,\"message\":" : "{\"ok\":false,\"message\":";
    append_string(out, reply.message);
    out += "}\n";
    return out;
}

std::optional<RefUpdate> parse_ref_line(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        const std::size_t at = i;
        const core::Utf8Char c = core::decode_utf8(line, i);
        i += c.len == 0 ? 1 : c.len;
        if (c.len != 0 && core::is_white_space(c.value)) {
            if (start != std::string_view::npos) fields.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) fields.push_back(line.substr(start));
    if (fields.size() != 3) return std::nullopt;
    return RefUpdate{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
}

} // namespace zerva::gitbridge
