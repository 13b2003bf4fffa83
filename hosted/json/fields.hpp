#pragma once
// The field decoders: they turn the raw text of one value that the syntax scan accepted
// (hosted/json/scan.hpp) into text, lists and flags, with the type errors clients read
// ("json: cannot unmarshal number into Go struct field .name of type string"). They rely
// on the scan: on text it did not accept they stay memory safe but their results mean
// nothing.
//
// White space is exactly space, tab, line feed and carriage return, everywhere here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/jsontext.hpp"
#include "hosted/json/errors.hpp"

namespace zerva::hosted {

// The kind of a raw value, from its first byte after white space. Null is named in no
// text; every other byte (or none) counts as a number.
enum class JsonKind : uint8_t { String, Array, Bool, Null, Object, Number };
JsonKind json_kind(std::string_view raw);
// The kind of a value from its first byte.
inline JsonKind json_kind_of(unsigned char first) {
    const char c = static_cast<char>(first);
    return json_kind(std::string_view(&c, 1));
}
// "string", "array", "bool", "object", "number" ("null" for null).
std::string_view json_kind_name(JsonKind kind);

// The type errors: "json: cannot unmarshal {kind} into Go value of type {type}" for a
// value outside any record, "json: cannot unmarshal {kind} into Go struct field .{field}
// of type {type}" for a member.
std::string value_type_error(JsonKind kind, std::string_view type);
std::string field_type_error(JsonKind kind, std::string_view field, std::string_view type);

// The position just after the value that begins at `start`: past the closing quote of a
// string, past the bracket that closes a container (strings inside skipped), or, for
// anything else, at the first white space, comma, ] or } (or the end of the text).
size_t json_value_end(std::string_view text, size_t start);

// One member of an object: the key unquoted, the value's raw text (a slice of the body).
struct JsonMember {
    std::string key;
    std::string_view value;
};
std::vector<JsonMember> split_json_object(std::string_view raw);

// The case-folding key of a name: each character mapped to its lower case and that to
// its upper case, with the full Unicode mappings (so "Name", "NAME" and "name" fold
// alike, the Kelvin sign like "k", the long s like "s", and the sharp s to "SS").
std::string fold_name(std::string_view name);

// The index of the field that a key names: the first byte-equal field name, else the
// first whose fold_name equals the key's; nothing when no field matches.
std::optional<size_t> match_field_name(std::string_view key, std::span<const std::string_view> fields);

// A JSON string's value from its raw text (with the quotes): escapes resolved, \u
// surrogate pairs joined, a lone surrogate as U+FFFD; invalid UTF-8 in the result
// replaced byte by byte with U+FFFD.
std::string unquote_json_string(std::string_view raw);

// The number written by the four hexadecimal digits at `pos`, or -1 when there are not
// four there.
using core::hex4_value;

// A text member: a string replaces the field, null leaves it, any other kind fails with
// "json: cannot unmarshal {kind} into Go struct field .{name} of type string".
DecodeResult<> decode_string_field(std::string_view raw, std::string_view name, std::string& field);

// An optional list of texts: null makes it absent; an array replaces it (a null element
// is the empty text; another kind fails with the element's kind and type "string", and
// the field is left as it was); any other kind fails with type "[]string".
DecodeResult<> decode_string_list_field(std::string_view raw, std::string_view name,
                                        std::optional<std::vector<std::string>>& field);

// A text outside any record: a string replaces `dest`, null leaves it, any other kind
// fails with "json: cannot unmarshal {kind} into Go value of type string".
DecodeResult<> decode_string_value(std::string_view raw, std::string& dest);
// What decode_string_value says of a value by its kind alone: nothing for a string or
// null, else the type error.
DecodeResult<> string_value_kind(JsonKind kind);

} // namespace zerva::hosted
