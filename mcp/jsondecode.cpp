/*
 * Parses JSON text into JsonValue trees or into the raw spans of an object's members, reads typed
 * fields, and writes values back as text. Parsing goes through parse_whole with one of two
 * handlers: ValueBuilder makes values, while SyntaxChecker only checks, after which entries_of
 * finds the spans by scanning quotes and brackets. That scan relies on correct syntax, so it must
 * follow a successful parse. decode_json_answer and AnswerObject::decode first mend bad UTF-8 and
 * then lone surrogate escapes, because the parser refuses both; decode_json_value does no mending
 * itself.
 */
#include "mcp/jsondecode.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/jsontext.hpp"
#include "core/utf8.hpp"

namespace zerva::mcp {

namespace json = boost::json;
using boost::system::error_code;

// The view must be set again after the move: a short string keeps its characters inside the
// object, so the old view would still point into `other`. Without a copy the view refers to the
// caller's text and is carried over.
RepairedText::RepairedText(RepairedText&& other) noexcept {
    if (other.copy_) {
        copy_ = std::move(other.copy_);
        view_ = *copy_;
    } else {
        view_ = other.view_;
    }
}

// Moves the repaired copy out when there is one, else copies the viewed text, so the result owns
// its characters either way.
std::string RepairedText::take() && {
    if (copy_) return std::move(*copy_);
    return std::string(view_);
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The negative value that hex4_value gives for bad digits passes none of these three tests, so a
// high surrogate before a malformed escape is not taken for a pair.
bool is_surrogate(int32_t v) { return v >= 0xD800 && v <= 0xDFFF; }
bool is_high_surrogate(int32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(int32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The handler members every Boost.JSON handler must have, for the two below.
struct HandlerLimits {
    // The largest std::size_t lifts the parser's size limits, which leaves the nesting depth from
    // options() as the bound.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

// Builds a JsonValue.
class ValueBuilder : public HandlerLimits {
public:
    // An opening bracket pushes a Frame, and a closing one hands the finished container to the
    // frame below. For {"a":[1]} the stack grows to object and list, 1 goes into the list, the
    // list is stored under "a", and the object becomes the root.
    bool on_array_begin(error_code&) { return open<JsonValue::List>(); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) { return open<JsonValue::Object>(); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    // A string or key may come in parts; the last one ends it.
    bool on_string_part(json::string_view s, std::size_t, error_code&) { return part(s); }
    bool on_string(json::string_view s, std::size_t, error_code&) {
        part(s);
        // std::exchange leaves text_ empty, so the next string or key does not start with this
        // one's characters.
        return value(JsonValue{std::exchange(text_, {})});
    }
    bool on_key_part(json::string_view s, std::size_t, error_code&) { return part(s); }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        part(s);
        stack_.back().key = std::exchange(text_, {});
        return true;
    }
    bool on_number_part(json::string_view s, error_code&) {
        // Only the first part of a split number shows its sign, so the sign is kept until the
        // number ends.
        if (!in_number_ && !s.empty()) {
            in_number_ = true;
            negative_ = s.front() == '-';
        }
        return true;
    }
    bool on_int64(std::int64_t v, json::string_view s, error_code&) {
        // Negative integers are stored as int64 and the others as uint64, so 5 has the same type
        // whichever integer callback delivers it. The sign comes from the text, and from negative_
        // when the number was split, as `s` then holds only the last part.
        const bool negative = in_number_ ? negative_ : (!s.empty() && s.front() == '-');
        in_number_ = false;
        if (negative) return value(JsonValue{v});
        return value(JsonValue{static_cast<std::uint64_t>(v)});
    }
    bool on_uint64(std::uint64_t v, json::string_view, error_code&) {
        in_number_ = false;
        return value(JsonValue{v});
    }
    bool on_double(double v, json::string_view, error_code& ec) {
        in_number_ = false;
        // JSON cannot express infinity, so a number that overflows a double ends the parse with an
        // error.
        if (!std::isfinite(v)) {
            ec = json::error::exponent_overflow;
            return false;
        }
        return value(JsonValue{v});
    }
    bool on_bool(bool v, error_code&) { return value(JsonValue{v}); }
    bool on_null(error_code&) { return value(JsonValue{}); }

    JsonValue take() { return std::move(root_); }

private:
    // A container still being filled. Its key waits here while the member's value is built, so in
    // {"a":{"b":1}} the inner "b" does not overwrite the outer "a".
    struct Frame {
        JsonValue value;
        std::string key;
    };

    bool part(json::string_view s) {
        text_.append(s.data(), s.size());
        return true;
    }

    template <class Container>
    bool open() {
        stack_.emplace_back();
        stack_.back().value.v.template emplace<Container>();
        return true;
    }
    bool close() {
        JsonValue v = std::move(stack_.back().value);
        // Popped before value() runs, so that value() sees the parent on top, or an empty stack
        // when this was the root.
        stack_.pop_back();
        return value(std::move(v));
    }
    bool value(JsonValue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (auto* list = std::get_if<JsonValue::List>(&top.value.v)) {
            list->push_back(std::move(v));
        } else {
            // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
            std::get<JsonValue::Object>(top.value.v).insert_or_assign(std::move(top.key), std::move(v));
            top.key.clear();
        }
        return true;
    }

    std::vector<Frame> stack_;
    JsonValue root_;
    std::string text_;
    bool in_number_ = false;
    bool negative_ = false;
};

// Checks the syntax alone and keeps the keys of the outermost object.
class SyntaxChecker : public HandlerLimits {
public:
    bool on_array_begin(error_code&) { return ++depth_, true; }
    bool on_array_end(std::size_t, error_code&) { return --depth_, true; }
    bool on_object_begin(error_code&) { return ++depth_, true; }
    bool on_object_end(std::size_t, error_code&) { return --depth_, true; }
    bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, error_code&) { return true; }
    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        // Depth 1 is directly inside the outermost container, so {"a":{"b":1},"c":2} keeps "a" and
        // "c". An outer array counts as a level too, and [{"a":1}] keeps no key.
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            keys_.push_back(std::exchange(key_, {}));
        }
        return true;
    }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, error_code&) { return true; }
    bool on_double(double v, json::string_view, error_code& ec) {
        // With the flag off, as in is_one_json_value and decode_object_entries, a number that
        // overflows a double still passes as correct syntax.
        if (finite_only && !std::isfinite(v)) {
            ec = json::error::exponent_overflow;
            return false;
        }
        return true;
    }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }

    std::vector<std::string>& keys() { return keys_; }

    // Refuses the numbers a JsonValue cannot hold, as ValueBuilder does.
    bool finite_only = false;

private:
    std::size_t depth_ = 0;
    std::string key_;
    std::vector<std::string> keys_;
};

// Runs the parser over the whole text: exactly one value, white space around it allowed.
template <class Handler>
bool parse_whole(json::basic_parser<Handler>& p, std::string_view text) {
    error_code ec;
    std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    // The parser may stop before the end of the text once the value is complete. What is left must
    // be white space: "1 " passes, while "1 2" stops at the 2 and is refused.
    if (ec || !p.done()) return false;
    while (used < text.size() && is_ws(text[used])) ++used;
    return used == text.size();
}

json::parse_options options(std::size_t max_depth) {
    json::parse_options o;
    // Everything but the depth keeps Boost.JSON's defaults, so comments, trailing commas and
    // invalid UTF-8 are refused.
    o.max_depth = max_depth;
    return o;
}

std::size_t skip_ws(std::string_view s, std::size_t pos) {
    while (pos < s.size() && is_ws(s[pos])) ++pos;
    return pos;
}

// The end of the string whose opening quote is at `pos`, in text the parser accepted.
std::size_t string_end(std::string_view s, std::size_t pos) {
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return s.size();
}

// The end of the value that begins at `pos`, in text the parser accepted: only the
// spans are found here, the syntax was checked before.
std::size_t value_end(std::string_view s, std::size_t pos) {
    const char first = s[pos];
    if (first == '"') return string_end(s, pos);
    if (first == '{' || first == '[') {
        std::size_t depth = 0;
        for (std::size_t i = pos; i < s.size(); ++i) {
            const char c = s[i];
            // Brackets inside strings must not count, so the whole string is jumped. The minus one
            // lands on its closing quote, and the loop's ++i moves past it. In [{"a":"]"}] the
            // depth goes 1, 2, 1, 0 and the bracket in quotes is ignored.
            if (c == '"') i = string_end(s, i) - 1;
            else if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        }
        return s.size();
    }
    // A number, true, false or null has no closing mark and runs up to the next separator or the
    // end.
    std::size_t i = pos;
    while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
}

} // namespace

RepairedText replace_lone_surrogates(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return RepairedText(text);
    std::string out;
    std::size_t copied = 0; // text before this has been dealt with in `out`
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        if (i + 1 >= text.size()) break;
        if (text[i + 1] != 'u') {
            ++i;
            continue;
        }
        const int32_t v = core::hex4_value(text, i + 2);
        if (v < 0) {
            ++i; // the parse that follows refuses the text
            continue;
        }
        if (!is_surrogate(v)) {
            // `i` is at the backslash, so five more is the last hex digit and the loop's ++i
            // leaves the escape. A pair takes twelve characters, hence the 11 below.
            i += 5;
            continue;
        }
        if (is_high_surrogate(v) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
            is_low_surrogate(core::hex4_value(text, i + 8))) {
            i += 11;
            continue;
        }
        // Copies the untouched text since the last replacement, then the replacement escape, which
        // is as long as the one it stands for.
        out.append(text.substr(copied, i - copied));
        out.append("\\ufffd");
        copied = i + 6;
        i += 5;
    }
    // Each replacement adds six characters, so an empty `out` means nothing was changed and the
    // view will do.
    if (out.empty()) return RepairedText(text);
    out.append(text.substr(copied));
    return RepairedText(std::move(out));
}

std::optional<JsonValue> decode_json_value(std::string_view text) {
    // Gives nothing for bad syntax, text after the value, too deep nesting or a number that
    // overflows a double.
    json::basic_parser<ValueBuilder> p(options(kMaxJsonDepth));
    if (!parse_whole(p, text)) return std::nullopt;
    return p.handler().take();
}

bool is_one_json_value(std::string_view text) {
    // Uses the raw depth limit and builds no value, so passing here does not promise that
    // decode_json_value accepts the text.
    json::basic_parser<SyntaxChecker> p(options(kMaxRawJsonDepth));
    return parse_whole(p, text);
}

namespace {

// The members of the object the text holds, for a text the parser `p` accepted.
ObjectEntries entries_of(json::basic_parser<SyntaxChecker>& p, std::string_view text) {
    std::size_t i = skip_ws(text, 0);
    // The text has already parsed, so its first character alone tells the kind: a brace is an
    // object and 'n' can only be null.
    if (i == text.size() || (text[i] != '{' && text[i] != 'n')) return ObjectEntries{EntriesNotObject{}};
    if (text[i] == 'n') return ObjectEntries{EntriesNull{}};
    std::vector<std::string>& keys = p.handler().keys();
    std::vector<ObjectEntry> entries;
    entries.reserve(keys.size());
    i = skip_ws(text, i + 1);
    // Keys come decoded from the parser, in text order, while values are cut out raw: {"a": [1,
    // 2], "b":3} gives a with [1, 2] and b with 3. Each turn starts with `i` on a key's opening
    // quote. Repeated keys give repeated entries.
    for (std::string& key : keys) {
        // The syntax was checked: a key, a colon, the value, then a comma or the brace.
        i = skip_ws(text, string_end(text, i));
        i = skip_ws(text, i + 1);
        const std::size_t end = value_end(text, i);
        entries.push_back(ObjectEntry{std::move(key), text.substr(i, end - i)});
        i = skip_ws(text, end);
        if (text[i] == ',') i = skip_ws(text, i + 1);
    }
    return ObjectEntries{std::move(entries)};
}

} // namespace

std::optional<ObjectEntries> decode_object_entries(std::string_view text) {
    json::basic_parser<SyntaxChecker> p(options(kMaxRawJsonDepth));
    if (!parse_whole(p, text)) return std::nullopt;
    return entries_of(p, text);
}

std::optional<std::optional<std::string>> decode_json_string(std::string_view raw) {
    RepairedText repaired = replace_lone_surrogates(raw);
    std::optional<JsonValue> v = decode_json_value(repaired.view());
    if (!v) return std::nullopt;
    // Null gives an engaged outer optional with an empty inner one, so callers can tell it from
    // the plain nullopt of bad JSON or another type.
    if (v->is_null()) return std::optional<std::string>{};
    if (std::string* s = std::get_if<std::string>(&v->v)) return std::optional<std::string>{std::move(*s)};
    return std::nullopt;
}

std::optional<JsonValue> decode_json_answer(std::string_view bytes) {
    std::string lossy;
    if (!core::is_valid_utf8(bytes)) {
        // `bytes` now views `lossy`, which is why that string is declared outside the block: it
        // must last until the decode ends.
        lossy = core::lossy_utf8(bytes);
        bytes = lossy;
    }
    RepairedText repaired = replace_lone_surrogates(bytes);
    return decode_json_value(repaired.view());
}

bool equal_fold_key(std::string_view key, std::string_view name) {
    std::size_t k = 0, n = 0;
    for (;;) {
        // Equal only when both texts run out together, so a key that is a mere prefix of the name
        // does not match.
        if (n >= name.size()) return k >= key.size();
        if (k >= key.size()) return false;
        core::Utf8Char kc = core::decode_utf8(key, k);
        core::Utf8Char nc = core::decode_utf8(name, n);
        // Bytes that are not UTF-8 stand for themselves.
        char32_t kv = kc.len ? kc.value : static_cast<unsigned char>(key[k]);
        char32_t nv = nc.len ? nc.value : static_cast<unsigned char>(name[n]);
        k += kc.len ? kc.len : 1;
        n += nc.len ? nc.len : 1;
        if (kv >= 'A' && kv <= 'Z') kv += 'a' - 'A';
        // Below 'A' there are no letters to fold, so digits and most punctuation must match
        // exactly.
        if (nv < 'A') {
            if (nv != kv) return false;
            continue;
        }
        if (nv >= 'A' && nv <= 'Z') nv += 'a' - 'A';
        if (nv == kv) continue;
        // Two characters outside ASCII fold to ASCII letters: the long s to s and the Kelvin sign
        // to k. They are accepted in the key only, not in `name`.
        if (nv == 's' && kv == U'\u017F') continue;
        if (nv == 'k' && kv == U'\u212A') continue;
        return false;
    }
}

const JsonValue* find_field(const JsonValue::Object& object, std::string_view name) {
    // An exact match wins over one that differs in case: with both "ID" and "id" present, asking
    // for "id" gets the second. Otherwise the first folded match in the object's order is used.
    if (auto it = object.find(name); it != object.end()) return &it->second;
    for (const auto& [key, value] : object)
        if (equal_fold_key(key, name)) return &value;
    return nullptr;
}

bool read_text_value(const JsonValue* v, std::string& out) {
    // An absent or null value counts as success and leaves `out` alone, so callers set their
    // default before the call. False means a value of the wrong type. The int and bool readers
    // keep the same rule.
    if (v == nullptr || v->is_null()) return true;
    const std::string* s = v->text();
    if (s == nullptr) return false;
    out = *s;
    return true;
}

bool read_int_value(const JsonValue* v, std::int64_t& out) {
    if (v == nullptr || v->is_null()) return true;
    if (const auto* i = std::get_if<std::int64_t>(&v->v)) {
        out = *i;
        return true;
    }
    // ValueBuilder stores non-negative integers as uint64, so ordinary counts arrive here. One
    // above the int64 maximum is refused, not wrapped, and a double such as 5.0 is refused too.
    if (const auto* u = std::get_if<std::uint64_t>(&v->v);
        u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(*u);
        return true;
    }
    return false;
}

bool read_bool_value(const JsonValue* v, bool& out) {
    if (v == nullptr || v->is_null()) return true;
    const bool* b = std::get_if<bool>(&v->v);
    if (b == nullptr) return false;
    out = *b;
    return true;
}

bool read_text_field(const JsonValue::Object& object, std::string_view name, std::string& out) {
    return read_text_value(find_field(object, name), out);
}

bool read_int_field(const JsonValue::Object& object, std::string_view name, std::int64_t& out) {
    return read_int_value(find_field(object, name), out);
}

bool read_bool_field(const JsonValue::Object& object, std::string_view name, bool& out) {
    return read_bool_value(find_field(object, name), out);
}

std::unique_ptr<AnswerObject> AnswerObject::decode(std::string_view bytes) {
    auto answer = std::make_unique<AnswerObject>();
    if (!core::is_valid_utf8(bytes)) {
        // The spans taken below are cut from `bytes`, so mended text is kept in the answer itself
        // and outlives this function.
        answer->repaired_ = core::lossy_utf8(bytes);
        bytes = answer->repaired_;
    }
    // Assigned only when a new copy was made; otherwise the view still refers to `bytes`, which
    // may be repaired_ itself.
    if (RepairedText repaired = replace_lone_surrogates(bytes); repaired.copied()) {
        answer->repaired_ = std::move(repaired).take();
        bytes = answer->repaired_;
    }
    json::basic_parser<SyntaxChecker> p(options(kMaxJsonDepth));
    // Set before the parse, so that an overflowing number anywhere refuses the answer now and not
    // later, when a single member is decoded.
    p.handler().finite_only = true;
    if (!parse_whole(p, bytes)) return nullptr;
    ObjectEntries entries = entries_of(p, bytes);
    if (std::holds_alternative<EntriesNull>(entries)) {
        answer->kind_ = Kind::Null;
    } else if (auto* members = std::get_if<std::vector<ObjectEntry>>(&entries)) {
        answer->kind_ = Kind::Object;
        // Entries come in text order, so the last of several equal keys wins, as in ValueBuilder.
        // Any other kind of value leaves kind_ as it was constructed.
        for (ObjectEntry& member : *members) answer->members_.insert_or_assign(std::move(member.key), member.raw);
    }
    return answer;
}

std::optional<std::string_view> AnswerObject::field(std::string_view name) const {
    if (auto it = members_.find(name); it != members_.end()) return it->second;
    for (const auto& [key, value] : members_)
        if (equal_fold_key(key, name)) return value;
    return std::nullopt;
}

std::optional<JsonValue> decode_member(const AnswerObject& answer, std::string_view name) {
    std::optional<std::string_view> raw = answer.field(name);
    // A missing member reads as null, which the read functions treat as absent; nullopt is left
    // for a member that fails to decode.
    if (!raw) return JsonValue{};
    return decode_json_value(*raw);
}

bool for_each_list_element(std::string_view list, const std::function<bool(const JsonValue::Object*)>& each) {
    std::size_t i = skip_ws(list, 0);
    // A null list counts as empty: it succeeds without calling `each`.
    if (i < list.size() && list[i] == 'n') return true;
    if (i >= list.size() || list[i] != '[') return false;
    // The text passed the whole answer's check: only the spans are found here.
    json::basic_parser<ValueBuilder> p(options(kMaxJsonDepth));
    i = skip_ws(list, i + 1);
    while (i < list.size() && list[i] != ']') {
        const std::size_t end = value_end(list, i);
        // A null element is passed on as a null pointer, so `each` must accept one.
        if (list[i] == 'n') {
            if (!each(nullptr)) return false;
        } else if (list[i] != '{') {
            return false;
        } else {
            // One parser serves all elements and must be reset before each. Building them singly
            // means that only one element's tree exists at a time.
            p.reset();
            if (!parse_whole(p, list.substr(i, end - i))) return false;
            JsonValue element = p.handler().take();
            // The pointer is good only during the call, since `element` ends with this turn. A
            // false return stops the walk, but elements already handed over are not undone.
            if (!each(element.object())) return false;
        }
        i = skip_ws(list, end);
        if (i < list.size() && list[i] == ',') i = skip_ws(list, i + 1);
    }
    return true;
}

std::size_t answer_string_size(std::string_view s) {
    std::size_t size = 2 + s.size();
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) size += 1;
        else if (c < 0x20) size += 5;
    }
    return size;
}

void append_answer_string(std::string& out, std::string_view s) {
    out.push_back('"');
    core::append_json_minimal_escaped(out, s);
    out.push_back('"');
}

void write_json(std::string& out, const JsonValue& value) {
    // One overload for each type a JsonValue can hold, chosen by std::visit. Lists and objects
    // call write_json again for their members, so the call depth follows the nesting.
    struct Writer {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::uint64_t u) const { out += std::to_string(u); }
        void operator()(std::int64_t i) const { out += std::to_string(i); }
        void operator()(double d) const { out += core::shortest_decimal(d); }
        void operator()(const std::string& s) const { append_answer_string(out, s); }
        void operator()(const JsonValue::List& list) const {
            out.push_back('[');
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out.push_back(',');
                write_json(out, list[i]);
            }
            out.push_back(']');
        }
        void operator()(const JsonValue::Object& object) const {
            out.push_back('{');
            bool first = true;
            // Members come out in the container's own order, without added white space, and keys
            // are escaped like any other string.
            for (const auto& [key, member] : object) {
                if (!first) out.push_back(',');
                first = false;
                append_answer_string(out, key);
                out.push_back(':');
                write_json(out, member);
            }
            out.push_back('}');
        }
    };
    std::visit(Writer{out}, value.v);
}

std::string to_json(const JsonValue& value) {
    std::string out;
    write_json(out, value);
    return out;
}

} // namespace zerva::mcp
