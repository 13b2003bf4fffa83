/*
 * Reads values straight from raw JSON text, without building a tree. json_kind classifies a value
 * by one byte, json_value_end finds where it stops, and split_json_object uses that to cut an
 * object into keys and slices. match_field_name ties a key to a field through fold_name, and the
 * decode functions check the kind before they write to their target. No state is kept between
 * calls, but the member slices point into the caller's text, which has to outlive them.
 */
#include "hosted/json/fields.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8.hpp"
#include "hosted/json/fold_table.hpp"
#include "hosted/json/scan.hpp"
#include "hosted/json/text.hpp"

namespace zerva::hosted {

namespace {

void append_folded(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return;
    }
    const fold::Range* const ranges_end = fold::ranges + fold::ranges_size;
    // upper_bound finds the first range that starts after c, so the one before it is the sole
    // candidate. In a range from 0x100 to 0x110 with stride 2, 0x102 folds (2 % 2 is 0), while
    // 0x103 does not (3 % 2 is 1) and goes on to the specials.
    const auto* r = std::upper_bound(fold::ranges, ranges_end, c,
                                     [](char32_t v, const fold::Range& range) { return v < range.lo; });
    if (r != fold::ranges) {
        --r;
        if (c <= r->hi && (c - r->lo) % r->stride == 0) {
            // delta is signed, so the sum is made in signed arithmetic before it becomes a
            // character again.
            core::append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(c) + r->delta));
            return;
        }
    }
    const fold::Special* const specials_end = fold::specials + fold::specials_size;
    const auto* sp = std::lower_bound(fold::specials, specials_end, c,
                                      [](const fold::Special& special, char32_t v) { return special.cp < v; });
    if (sp != specials_end && sp->cp == c) {
        for (char32_t o : sp->out)
            if (o) core::append_utf8(out, o);
        return;
    }
    core::append_utf8(out, c);
}

} // namespace

std::string value_type_error(JsonKind kind, std::string_view type) {
    std::string out = "json: cannot unmarshal ";
    out += json_kind_name(kind);
    out += " into Go value of type ";
    out += type;
    return out;
}

std::string field_type_error(JsonKind kind, std::string_view field, std::string_view type) {
    std::string out = "json: cannot unmarshal ";
    out += json_kind_name(kind);
    out += " into Go struct field .";
    out += field;
    out += " of type ";
    out += type;
    return out;
}

JsonKind json_kind(std::string_view raw) {
    const size_t i = skip_json_space(raw, 0);
    if (i == raw.size()) return JsonKind::Number;
    switch (raw[i]) {
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case 't': case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    case '{': return JsonKind::Object;
    default: return JsonKind::Number;
    }
}

std::string_view json_kind_name(JsonKind kind) {
    switch (kind) {
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Bool: return "bool";
    case JsonKind::Null: return "null";
    case JsonKind::Object: return "object";
    case JsonKind::Number: break;
    }
    return "number";
}

namespace {

// The position after the closing quote of the string whose opening quote is at `open`,
// or the end of the text. A quote is escaped exactly when an odd run of backslashes
// stands before it, so the search can jump from quote to quote.
size_t string_end(std::string_view text, size_t open) {
    const char* const begin = text.data();
    const char* p = begin + open + 1;
    const char* const end = begin + text.size();
    while (p < end) {
        const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!q) return text.size();
        size_t backslashes = 0;
        // The count stops at the opening quote, so backslashes before the string play no part. In
        // "a\"b" the inner quote has one backslash and is passed over; in "a\\" the last quote has
        // two, which escape each other, so it closes.
        for (const char* b = q; b > begin + open + 1 && b[-1] == '\\'; --b) ++backslashes;
        if (backslashes % 2 == 0) return static_cast<size_t>(q - begin) + 1;
        p = q + 1;
    }
    return text.size();
}

} // namespace

size_t json_value_end(std::string_view text, size_t start) {
    if (start >= text.size()) return text.size();
    const char c = text[start];
    if (c == '"') return string_end(text, start);
    // One counter serves both bracket kinds, because the scan has already made sure they pair up.
    // In [1,{"a":"]"}],2 the depth goes 1, 2, 1, 0; the ] inside the string is jumped over, and
    // the result is 13, just past the outer bracket.
    if (c == '[' || c == '{') {
        size_t depth = 0;
        size_t i = start;
        while (i < text.size()) {
            const char b = text[i];
            if (b == '"') {
                i = string_end(text, i);
                continue;
            }
            if (b == '[' || b == '{') {
                ++depth;
            } else if (b == ']' || b == '}') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return text.size();
    }
    // Starting one past `start` puts the result beyond it in every case, so callers that loop over
    // elements move forward even on a stray comma.
    for (size_t i = start + 1; i < text.size(); ++i) {
        const char b = text[i];
        if (is_json_space(static_cast<unsigned char>(b)) || b == ',' || b == ']' || b == '}') return i;
    }
    return text.size();
}

// Members come out in the order of the text with repeated keys kept. A text that is no object, or
// an empty object, gives no members, and a break in the syntax ends the walk with what was read so
// far.
std::vector<JsonMember> split_json_object(std::string_view raw) {
    std::vector<JsonMember> members;
    size_t i = skip_json_space(raw, 0);
    if (i >= raw.size() || raw[i] != '{') return members;
    i = skip_json_space(raw, i + 1);
    while (i < raw.size() && raw[i] == '"') {
        const size_t key_end = string_end(raw, i);
        std::string key = unquote_json_string(raw.substr(i, key_end - i));
        i = skip_json_space(raw, key_end);
        if (i >= raw.size() || raw[i] != ':') break;
        i = skip_json_space(raw, i + 1);
        const size_t value_end = json_value_end(raw, i);
        members.push_back({std::move(key), raw.substr(i, value_end - i)});
        i = value_end;
        if (i >= raw.size()) break;
        i = skip_json_space(raw, i);
        if (i >= raw.size() || raw[i] != ',') break;
        i = skip_json_space(raw, i + 1);
    }
    return members;
}

std::string fold_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
            ++i;
            continue;
        }
        const core::Utf8Char ch = core::decode_utf8(name, i);
        if (ch.len == 0) { // not UTF-8: kept as it is
            out += name[i];
            ++i;
            continue;
        }
        append_folded(out, ch.value);
        i += ch.len;
    }
    return out;
}

// Two passes, so an exact name wins over an earlier field that matches just by folding. "Scope"
// against name, scope, expires_at equals none of them, folds to SCOPE and gives index 1.
std::optional<size_t> match_field_name(std::string_view key, std::span<const std::string_view> fields) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == key) return i;
    const std::string folded = fold_name(key);
    for (size_t i = 0; i < fields.size(); ++i)
        if (fold_name(fields[i]) == folded) return i;
    return std::nullopt;
}

std::string unquote_json_string(std::string_view raw) {
    // The size test keeps a lone quote from being taken as both ends. Quotes are stripped when
    // they are the very first and last bytes, so callers must cut surrounding white space first.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    TextDecoder text;
    text.reserve(raw.size());
    text.feed(raw);
    return std::move(text).finish().text;
}

DecodeResult<> decode_string_field(std::string_view raw, std::string_view name, std::string& field) {
    const JsonKind kind = json_kind(raw);
    if (kind == JsonKind::Null) return {};
    if (kind != JsonKind::String) return type_mismatch(field_type_error(kind, name, "string"));
    field = unquote_json_string(raw.substr(skip_json_space(raw, 0)));
    return {};
}

DecodeResult<> decode_string_list_field(std::string_view raw, std::string_view name,
                                        std::optional<std::vector<std::string>>& field) {
    const JsonKind kind = json_kind(raw);
    if (kind == JsonKind::Null) {
        field.reset();
        return {};
    }
    if (kind != JsonKind::Array) return type_mismatch(field_type_error(kind, name, "[]string"));
    std::vector<std::string> list;
    // The inner skip finds the opening bracket, the + 1 steps over it, and the outer skip reaches
    // the first element or the closing bracket.
    size_t i = skip_json_space(raw, skip_json_space(raw, 0) + 1);
    while (i < raw.size() && raw[i] != ']') {
        const size_t end = json_value_end(raw, i);
        const std::string_view element = raw.substr(i, end - i);
        const JsonKind element_kind = json_kind(element);
        if (element_kind == JsonKind::String) list.push_back(unquote_json_string(element));
        else if (element_kind == JsonKind::Null) list.emplace_back();
        else return type_mismatch(field_type_error(element_kind, name, "string"));
        i = skip_json_space(raw, end);
        if (i >= raw.size() || raw[i] != ',') break;
        i = skip_json_space(raw, i + 1);
    }
    // Assigned after the whole array has been read, so a bad element leaves the old list whole. []
    // gives a present but empty list, unlike null; ["a", null] gives "a" and an empty text.
    field = std::move(list);
    return {};
}

DecodeResult<> string_value_kind(JsonKind kind) {
    if (kind == JsonKind::Null || kind == JsonKind::String) return {};
    return type_mismatch(value_type_error(kind, "string"));
}

DecodeResult<> decode_string_value(std::string_view raw, std::string& dest) {
    const JsonKind kind = json_kind(raw);
    // The kind is checked before dest is touched; null passes the check and then writes nothing.
    if (auto ok = string_value_kind(kind); !ok) return ok;
    if (kind == JsonKind::String) dest = unquote_json_string(raw.substr(skip_json_space(raw, 0)));
    return {};
}

} // namespace zerva::hosted
