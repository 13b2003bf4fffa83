#pragma once
// The strict JSON record reader: the client's config.json, the server's error bodies and
// every answer record, and the git hook's request line. Boost.JSON tokenizes; this file turns its failures into the reader's fixed
// texts ("EOF while parsing an object at line 1 column 9") and gives the record readers
// a tree in which an object keeps every key in order, repeated ones too, so that a
// record can refuse a field given twice and skip keys it does not know.
//
//   auto cfg = read_json<Config>(bytes, [](const JsonNode& n) { return read_config(n); });
//   // error text: "invalid type: integer `5`, expected a string at line 1 column 9"
//
// Positions cost nothing on the way that succeeds: the tree is built without them, and
// only a record that fails is read once more, byte by byte, to learn where it stopped.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zerva::core {

// One JSON value. `scalar` holds a null, boolean, number or string as Boost.JSON reads
// it; for an array or an object it is an empty one of that kind (so that a type error
// names "sequence" or "map"), and the members are in `items` (and `keys`).
struct JsonNode {
    boost::json::value scalar;
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, std::size_t>> keys; // objects: each key and the offset after it
    std::size_t begin = 0; // offset of the value's first byte (0 when not tracked)
    std::size_t end = 0;   // offset after the value (0 when not tracked)

    bool is_array() const { return scalar.is_array(); }
    bool is_object() const { return scalar.is_object(); }
    bool is_null() const { return scalar.is_null(); }
};

// A record reader's failure: the message and the offset where reading stopped.
struct ReadError {
    std::string message;
    std::size_t at = 0;
};
template <class T = void>
using ReadResult = std::expected<T, ReadError>;

// How the reader names a value it did not expect: null, boolean `true`, integer `5`,
// floating point `2.5`, string "abc", sequence, map.
std::string unexpected_text(const boost::json::value& found);

// "invalid type: {found}, expected {expecting}".
core::Error invalid_type_error(const boost::json::value& found, std::string_view expecting);

ReadError type_error(const JsonNode& found, std::string_view expecting);

// Where a reader of JSON text stopped, as every reader of the system words it:
// " at line {L} column {C}". `past` is the offset just after the byte at which reading
// stopped, or the text's size when it stopped at the end. Lines count from 1, after each
// line feed; the column is that byte's place in its line counted in bytes from 1, so at
// the end it is the number of bytes on the last line, and the empty text is line 1
// column 0. Readers point at: the offending byte of a syntax fault; a value of the wrong
// kind at its last byte (a scalar) or its opening bracket (an array or object); a key
// given twice at its closing quote.
std::string json_position_text(std::string_view text, std::size_t past);

// "{message} at line {} column {}" for an offset into `text`.
core::Error located_error(std::string_view text, const ReadError& e);

// Parses one JSON value followed by nothing but JSON white space. The error is the
// reader's text with " at line {} column {}".
core::Result<JsonNode> parse_json(std::string_view text, bool track_offsets = false);

// Parses and reads: `read` turns the tree into the record. Its failure is reported with
// the line and column where it stopped.
template <class T, class Read>
core::Result<T> read_json(std::string_view text, Read&& read) {
    auto tree = parse_json(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    ReadResult<T> r = read(static_cast<const JsonNode&>(*tree));
    if (r) return std::move(*r);
    auto tracked = parse_json(text, true);
    if (tracked) {
        ReadResult<T> again = read(static_cast<const JsonNode&>(*tracked));
        if (!again) r = std::move(again);
    }
    return std::unexpected(located_error(text, r.error()));
}

// ---- Value readers: null reads as the empty value.

ReadResult<> read_text(const JsonNode& n, std::string& out);
ReadResult<> read_int64(const JsonNode& n, std::int64_t& out);
ReadResult<> read_bool(const JsonNode& n, bool& out);
ReadResult<> read_text_list(const JsonNode& n, std::vector<std::string>& out);

// A list of records: null is the empty list; each element is read by `read`.
template <class T, class Read>
ReadResult<> read_list(const JsonNode& n, std::vector<T>& out, Read&& read) {
    if (n.is_null()) return {};
    if (!n.is_array()) return std::unexpected(type_error(n, "a sequence"));
    out.clear();
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
        T v{};
        if (auto r = read(item, v); !r) return r;
        out.push_back(std::move(v));
    }
    return {};
}

// One field of a record: its JSON name and how its value is read.
struct FieldSpec {
    std::string_view name;
    std::function<ReadResult<>(const JsonNode&)> read;
};

// How a record may stand in the JSON.
enum class RecordForm : std::uint8_t {
    ObjectOrArray, // an object, or an array of the field values in declaration order
    ObjectOnly,
};

// Reads a record: an object whose known keys are read once each (a repeated one fails
// with "duplicate field `{}`") and whose other keys are skipped, or an array of the
// values in field order ("trailing characters" when it has too many). `null` is the
// empty record when `null_is_empty` (nested records), a type error naming `expecting`
// otherwise.
ReadResult<> read_record(const JsonNode& n, std::string_view expecting, RecordForm form, bool null_is_empty,
                         std::initializer_list<FieldSpec> fields);

} // namespace zerva::core
