#pragma once
// The MCP server's JSON reading: request lines, tool arguments and the caching proxy's
// answers all go through these rules, so the server behaves the same whoever wrote the
// text. Damaged text is repaired (invalid UTF-8 and escapes of lone UTF-16 surrogates
// become U+FFFD), a member is found by its exact key first and then by a key that differs
// only in letter case, null or a missing member leaves a field as it was, and a member of
// the wrong kind fails the whole record.
//
// Failures carry no text: each caller words its own answer.
//
// Boost.JSON's parser is the tokenizer (as for the client's reader); this file only adds
// what these rules need on top of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerva::mcp {

// One decoded JSON value. Objects keep their members in ascending byte order of the key;
// a key given twice keeps its last value.
struct JsonValue {
    using List = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    // An integer literal without a minus sign that fits is unsigned, one with a minus
    // sign that fits is signed; any other number is a double.
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, List, Object> v = nullptr;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    const List* list() const { return std::get_if<List>(&v); }
};

// Lists and objects nested inside one another that decoding into a JsonValue allows.
inline constexpr std::size_t kMaxJsonDepth = 127;

// The same for text that is only checked for its syntax: a request line, with the raw
// values it holds (an id is echoed as it was sent). The parser recurses once per level,
// so a line of a few hundred thousand brackets would overflow the stack; at this bound it
// takes some 3 MB even with the sanitizer's larger frames, and a deeper text is unreadable.
inline constexpr std::size_t kMaxRawJsonDepth = 10000;

// A text that was either left alone (no copy made) or repaired into a copy of its own.
class RepairedText {
public:
    explicit RepairedText(std::string_view original) : view_(original) {}
    explicit RepairedText(std::string copy) : copy_(std::move(copy)), view_(*copy_) {}
    RepairedText(RepairedText&& other) noexcept;
    RepairedText& operator=(RepairedText&&) = delete;
    RepairedText(const RepairedText&) = delete;

    std::string_view view() const { return view_; }
    bool copied() const { return copy_.has_value(); }
    // The text as an owned string (moved out of the copy when there is one).
    std::string take() &&;

private:
    std::optional<std::string> copy_;
    std::string_view view_;
};

// Each \u escape of a lone surrogate inside a string written as \ufffd; a text with
// nothing to replace comes back as it is, without a copy.
RepairedText replace_lone_surrogates(std::string_view text);

// Exactly one JSON value (white space around it allowed), at most kMaxJsonDepth levels,
// numbers within the range of a double.
std::optional<JsonValue> decode_json_value(std::string_view text);

// Whether the text is exactly one JSON value, at most kMaxRawJsonDepth levels, whatever
// the size of its numbers.
bool is_one_json_value(std::string_view text);

// One member of an object as it stands in the text.
struct ObjectEntry {
    std::string key;     // decoded
    std::string_view raw; // the value's text, without the white space around it
};

struct EntriesNull {};
struct EntriesNotObject {};
using ObjectEntries = std::variant<std::vector<ObjectEntry>, EntriesNull, EntriesNotObject>;

// The members of the object the text holds, in the order of the text, repeated keys
// all listed; null and not-an-object for the other values; none when the text is not
// exactly one JSON value of at most kMaxRawJsonDepth levels (the object counted). The raw
// values are only checked for syntax.
std::optional<ObjectEntries> decode_object_entries(std::string_view text);

// A string's text, or nullopt inside for null; none for any other value or bad text.
std::optional<std::optional<std::string>> decode_json_string(std::string_view raw);

// An HTTP answer body: invalid UTF-8 and lone surrogates repaired, then decoded.
std::optional<JsonValue> decode_json_answer(std::string_view bytes);

// Whether a member key matches a field name without regard to letter case (simple case
// folding for the names the program asks for: ASCII, and U+017F for s, U+212A for k).
bool equal_fold_key(std::string_view key, std::string_view name);

// The member the field name selects: the exact key, else the first key in byte order
// that equal_fold_key matches.
const JsonValue* find_field(const JsonValue::Object& object, std::string_view name);

// ---- Reading records field by field: false when the member has the wrong kind. A
// null or missing member leaves the field as it is.

bool read_text_field(const JsonValue::Object& object, std::string_view name, std::string& out);
bool read_int_field(const JsonValue::Object& object, std::string_view name, std::int64_t& out);
bool read_bool_field(const JsonValue::Object& object, std::string_view name, bool& out);

// A nested record: an object read by `read` (a function of the object and the record),
// null or missing leaving the record empty.
template <class T, class Read>
bool read_record_field(const JsonValue::Object& object, std::string_view name, T& out, Read&& read) {
    const JsonValue* v = find_field(object, name);
    if (v == nullptr || v->is_null()) return true;
    const JsonValue::Object* o = v->object();
    return o != nullptr && read(*o, out);
}

// A list of records: each element an object read by `read`, or null for an empty record.
template <class T, class Read>
bool read_list_field(const JsonValue::Object& object, std::string_view name, std::vector<T>& out, Read&& read) {
    const JsonValue* v = find_field(object, name);
    if (v == nullptr || v->is_null()) return true;
    const JsonValue::List* list = v->list();
    if (list == nullptr) return false;
    out.clear();
    out.reserve(list->size());
    for (const JsonValue& item : *list) {
        T record{};
        if (const JsonValue::Object* o = item.object()) {
            if (!read(*o, record)) return false;
        } else if (!item.is_null()) {
            return false;
        }
        out.push_back(std::move(record));
    }
    return true;
}

// The same rules applied to one member's value (the member find_field selected, or
// null for none).
bool read_text_value(const JsonValue* v, std::string& out);
bool read_int_value(const JsonValue* v, std::int64_t& out);
bool read_bool_value(const JsonValue* v, bool& out);

// ---- Reading a large answer a piece at a time

// An HTTP answer body checked whole as decode_json_answer checks it, with the members of
// its top-level object kept as their text: a member is decoded only when it is read, and
// a list one element at a time, so that no decoded copy of the whole answer is held.
class AnswerObject {
public:
    enum class Kind { Null, Object, Other };
    AnswerObject() = default;
    // Its members point into its own repaired text.
    AnswerObject(const AnswerObject&) = delete;
    AnswerObject& operator=(const AnswerObject&) = delete;
    // None when decode_json_answer would give none. The answer keeps pointing into the
    // bytes unless they needed a repair.
    static std::unique_ptr<AnswerObject> decode(std::string_view bytes);

    Kind kind() const { return kind_; }
    // The text of the member that find_field would select, or none.
    std::optional<std::string_view> field(std::string_view name) const;

private:
    std::string repaired_; // the bytes, when invalid UTF-8 or lone surrogates were repaired
    Kind kind_ = Kind::Other;
    // A key given twice keeps its last value, as in JsonValue::Object.
    std::map<std::string, std::string_view, std::less<>> members_;
};

// A member's value decoded; null for a missing member.
std::optional<JsonValue> decode_member(const AnswerObject& answer, std::string_view name);

// Each element of a list's text, in order, as read_list_field takes them: an object is
// given decoded, null as a null pointer; false (after the elements before it) for an
// element of another kind, or when the text is neither a list nor null.
bool for_each_list_element(std::string_view list, const std::function<bool(const JsonValue::Object*)>& each);

// A list member read as read_list_field reads it, each record handed to `each` as soon as
// it is read instead of kept.
template <class T, class Read, class Each>
bool read_list_member(const AnswerObject& answer, std::string_view name, Read&& read, Each&& each) {
    std::optional<std::string_view> list = answer.field(name);
    if (!list) return true;
    return for_each_list_element(*list, [&](const JsonValue::Object* o) {
        T record{};
        if (o != nullptr && !read(*o, record)) return false;
        each(std::move(record));
        return true;
    });
}

// ---- Writing

// How many bytes append_answer_string appends for the text.
std::size_t answer_string_size(std::string_view s);

// A whole JSON string with the standard escapes; U+2028 and U+2029, which the program's
// other writers always escape, stay as their UTF-8 bytes in the MCP answers.
void append_answer_string(std::string& out, std::string_view s);

// Compact JSON text: objects in their key order, the standard string escapes (not
// HTML-safe), doubles in their shortest form.
void write_json(std::string& out, const JsonValue& value);
std::string to_json(const JsonValue& value);

} // namespace zerva::mcp
