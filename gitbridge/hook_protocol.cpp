/*
 * Turns the hook's requests and replies into single JSON lines and back, and splits git's ref
 * lines into the updates a request carries. Parsing takes two steps: the text becomes a JSON tree,
 * then each named member goes to a strict reader that fills a local record. The first failure ends
 * the parse with nullopt and drops the error detail, so a caller gets a complete record or none.
 * The functions share no state, but the member names in each encoder must match those in its
 * parser.
 */
#include "gitbridge/hook_protocol.hpp"

#include <algorithm>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/utf8.hpp"

namespace zerva::gitbridge {

namespace {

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

// Keeps null apart from an empty array: null clears `out`, while [] sets it to a vector of no
// updates.
core::ReadResult<> read_updates(const core::JsonNode& n, std::optional<std::vector<RefUpdate>>& out) {
    if (n.is_null()) {
        out.reset();
        return {};
    }
    if (!n.is_array()) return std::unexpected(core::type_error(n, "a sequence"));
    // Filled aside and moved into `out` only after the last element was read, so a bad element
    // leaves `out` as it was.
    std::vector<RefUpdate> updates(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i)
        if (auto r = read_ref_update(n.items[i], updates[i]); !r) return r;
    out = std::move(updates);
    return {};
}

core::ReadResult<> read_env(const core::JsonNode& n, std::vector<std::pair<std::string, std::string>>& out) {
    if (!n.is_object()) return std::unexpected(core::type_error(n, "a map"));
    out.clear();
    // keys[i] names the value in items[i]; the pairs keep the order the object has in the line.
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
    // The reader may have set `ok` before a later member fails: {"ok":true,"message":5} must give
    // no reply, not an accepting one with its message lost.
    if (!read) return std::nullopt;
    return reply;
}

std::string encode_hook_request(const HookRequest& request) {
    std::string out;
    core::JsonWriter w(out, core::JsonEscapes::Minimal);
    w.begin_object().key("updates");
    // A missing list is written as null and not as [], so that read_updates gives back the same
    // state.
    if (!request.updates) {
        w.null();
    } else {
        w.begin_array();
        for (const RefUpdate& u : *request.updates) {
            w.begin_object();
            w.member("old", u.old_id);
            w.member("new", u.new_id);
            w.member("ref", u.ref);
            w.end_object();
        }
        w.end_array();
    }
    // Sorted in a copy because the request is const; pairs with equal names are ordered by value.
    auto env = request.env;
    std::sort(env.begin(), env.end());
    w.key("env").begin_object();
    for (const auto& [name, value] : env) w.member(name, value);
    w.end_object().end_object();
    // answer_hook reads up to this newline, so without it the request would not count as complete.
    out += '\n';
    return out;
}

std::string encode_hook_reply(const HookReply& reply) {
    std::string out;
    core::JsonWriter w(out, core::JsonEscapes::Minimal);
    w.begin_object().key("ok").boolean(reply.ok).member("message", reply.message).end_object();
    out += '\n';
    return out;
}

// `start` is the first byte of the open field, or npos between fields. For "a  b c", the space at
// 1 closes "a", the one at 2 finds no open field and adds nothing, and "c" is still open when the
// loop ends.
std::optional<RefUpdate> parse_ref_line(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        const std::size_t at = i;
        const core::Utf8Char c = core::decode_utf8(line, i);
        // A decoded length of 0 still advances one byte, or the loop would never end; such a byte
        // counts as part of a field, not as a separator.
        i += c.len == 0 ? 1 : c.len;
        if (c.len != 0 && core::is_white_space(c.value)) {
            if (start != std::string_view::npos) fields.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // Closes a field that runs to the end of the line, with no white space after it.
    if (start != std::string_view::npos) fields.push_back(line.substr(start));
    if (fields.size() != 3) return std::nullopt;
    return RefUpdate{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
}

} // namespace zerva::gitbridge
