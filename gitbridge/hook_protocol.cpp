#include "gitbridge/hook_protocol.hpp"

#include <algorithm>

#include "core/jsontext.hpp"
#include "core/utf8.hpp"

namespace zerva::gitbridge {

namespace {

void append_string(std::string& out, std::string_view text) {
    out += '"';
    core::append_json_minimal_escaped(out, text);
    out += '"';
}

} // namespace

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
