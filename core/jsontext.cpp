#include "core/jsontext.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <vector>

#include "core/utf8.hpp"

namespace zerva::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that may need an escape: 1 always, 2 only in HTML-safe mode, 3 for 0xE2 (the
// lead byte of U+2028 and U+2029).
constexpr std::array<uint8_t, 256> make_class_table() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t['<'] = 2;
    t['>'] = 2;
    t['&'] = 2;
    t[0xE2] = 3;
    return t;
}
constexpr auto kClass = make_class_table();

void append_u_escape(std::string& out, unsigned c) {
    char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
    out.append(buf, 6);
}

void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

} // namespace

void append_json_escaped(std::string& out, std::string_view text, bool html) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t run = 0; // start of the pending run of plain bytes
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        const uint8_t cls = kClass[b];
        if (cls == 0) continue;
        if (cls == 2 && !html) continue;
        if (cls == 3) {
            if (!(i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))) continue;
            out.append(text.data() + run, i - run);
            out.reserve(out.size() + 6 + (n - i));
            append_u_escape(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
            i += 2;
            run = i + 1;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (b) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case 0x08: out.append("\\b", 2); break;
        case 0x09: out.append("\\t", 2); break;
        case 0x0A: out.append("\\n", 2); break;
        case 0x0C: out.append("\\f", 2); break;
        case 0x0D: out.append("\\r", 2); break;
        default: append_u_escape(out, b); break; // other controls, and < > & in HTML-safe mode
        }
        run = i + 1;
    }
    out.append(text.data() + run, n - run);
}

void append_json_string(std::string& out, std::string_view text, bool html) {
    out += '"';
    append_json_escaped(out, text, html);
    out += '"';
}

EncodedTree encode_tree_json(std::span<const TreeEntry> entries) {
    std::vector<const TreeEntry*> order;
    order.reserve(entries.size());
    for (const auto& e : entries) order.push_back(&e);
    if (!std::is_sorted(order.begin(), order.end(), [](auto* a, auto* b) { return entry_path_less(*a, *b); }))
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return entry_path_less(*a, *b); });

    EncodedTree out;
    std::string& json = out.json;
    json.reserve(entries.size() * 140 + 2);
    json += '[';
    bool first = true;
    for (const TreeEntry* e : order) {
        if (!first) json += ',';
        first = false;
        json.append(R"({"path":")");
        append_json_escaped(json, e->path, false);
        json.append(R"(","blob":")");
        append_json_escaped(json, e->blob, false);
        json.append(R"(","size":)");
        append_int(json, e->size);
        json.append(e->executable ? R"(,"executable":true})" : R"(,"executable":false})");
    }
    json += ']';
    out.id = sha256_hex(json);
    return out;
}

std::string encode_changeset_json(std::span<const std::string> parents, std::string_view tree_id,
                                  std::string_view author_id, std::string_view message, const DateTime& at) {
    std::string json;
    json.reserve(message.size() + 67 * parents.size() + 160);
    json.append(R"({"at":")");
    append_utc_micros(json, at);
    json.append(R"(","author":)");
    append_json_string(json, author_id);
    json.append(R"(,"message":)");
    append_json_string(json, message);
    json.append(R"(,"parents":[)");
    for (size_t i = 0; i < parents.size(); ++i) {
        if (i) json += ',';
        append_json_string(json, parents[i]);
    }
    json.append(R"(],"tree":)");
    append_json_string(json, tree_id);
    json += '}';
    return json;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t ok = valid_utf8_prefix(bytes);
        out.append(bytes.data(), ok);
        if (ok == bytes.size()) break;
        out.append("\xEF\xBF\xBD", 3);
        bytes.remove_prefix(ok + 1);
    }
    return out;
}

std::string short_id(std::string_view id) {
    if (id.size() > 12) return lossy_utf8(id.substr(0, 12));
    return std::string(id);
}

} // namespace zerva::core
