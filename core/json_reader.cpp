/*
 * Turns JSON text into a JsonNode tree and reads records out of that tree, wording every failure
 * with a line and column. parse_json drives Boost.JSON's event parser, whose handler keeps the
 * open containers on a stack and hangs each finished value on its parent. The first pass hands
 * over the text whole and tracks no offsets; if it fails, parse_json runs again one byte at a time
 * so that the handler and failure_text know where the fault stands. The read functions then walk
 * the finished tree and return a ReadError holding a message and an offset, which located_error
 * turns into the final text. Offsets in errors point just after the byte concerned.
 */
#include "core/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "core/jsontext.hpp"
#include "core/quote.hpp"

namespace zerva::core {

namespace json = boost::json;
using boost::system::error_code;

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where an open container stands, as the tree builder saw it. What lies between events
// (a comma, a colon) is read back from the text when a failure needs it.
enum class Slot : std::uint8_t { Opened, AfterKey, AfterValue };

// The event handler. stack_ holds the open containers and slots_ runs parallel to it, so both are
// pushed and popped together. A finished value goes through value(), which attaches it to the
// container on top, or makes it the root when nothing is open. Returning true from an event lets
// the parser go on; errors come from the parser itself.
class TreeBuilder {
public:
    // Boost.JSON requires these four limits of a handler; the largest size_t amounts to no limit.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // Where the parser stands while it is fed byte by byte: the offset after the byte
    // being read, and whether the end of the input is being read.
    struct Position {
        // parse_json writes this before it feeds the byte, so an event fired by that byte already
        // sees the offset after it.
        std::size_t offset = 0;
        bool at_end = false;
    };

    // A null position means offsets are not tracked, and here() then gives 0. The text must be the
    // one being parsed, since value() looks for separators in it, and it must outlive the builder.
    TreeBuilder(const Position* position, std::string_view text) : position_(position), text_in_(text) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return open(json::array()); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) { return open(json::object()); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    // The parser may deliver a string in pieces, as it does when fed byte by byte. They gather in
    // text_, which keys and string values share, until on_string or on_key brings the last piece.
    bool on_string_part(json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        JsonNode n;
        n.scalar = json::string(text_);
        text_.clear();
        return value(std::move(n));
    }
    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        // The offset stored with the key is the one after its closing quote, where a duplicate is
        // reported. Clearing text_ afterwards matters because a moved-from string has no specified
        // content.
        stack_.back().keys.emplace_back(std::move(text_), here());
        text_.clear();
        slots_.back() = Slot::AfterKey;
        boundary_ = here();
        return true;
    }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, error_code&) { return number(v); }
    bool on_uint64(std::uint64_t v, json::string_view, error_code&) { return number(v); }
    bool on_double(double v, json::string_view, error_code&) { return number(v); }
    bool on_bool(bool v, error_code&) { return scalar(v); }
    bool on_null(error_code&) { return scalar(nullptr); }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

    JsonNode take() { return std::move(root_); }
    bool empty_stack() const { return stack_.empty(); }
    bool top_is_array() const { return !stack_.empty() && stack_.back().is_array(); }
    // Needs an open container; failure_text asks empty_stack() first.
    Slot top_slot() const { return slots_.back(); }

private:
    std::size_t here() const { return position_ ? position_->offset : 0; }

    template <class V>
    bool scalar(V v) {
        JsonNode n;
        n.scalar = v;
        return value(std::move(n));
    }
    // A number is known complete only at the byte after it (or the end).
    template <class V>
    bool number(V v) {
        // The byte that ends a number is not part of it, so the end is moved back by one. In
        // "[12,3]" the 12 is reported while the comma at offset 3 is read, giving end 4, corrected
        // to 3. At the end of the input no such byte exists and the end stands. The number is
        // already attached by then, so it is the last item of the open container, or the root.
        bool ok = scalar(v);
        if (position_ && !position_->at_end) {
            auto& last = stack_.empty() ? root_ : stack_.back().items.back();
            --last.end;
            boundary_ = last.end;
        }
        return ok;
    }
    bool open(json::value kind) {
        JsonNode n;
        n.scalar = std::move(kind);
        // The bracket is the byte just read, so the container begins one before the current
        // offset.
        n.begin = here() > 0 ? here() - 1 : 0;
        boundary_ = here();
        stack_.push_back(std::move(n));
        slots_.push_back(Slot::Opened);
        return true;
    }
    // The container comes off the stack before value() runs; otherwise it would be attached to
    // itself instead of its parent.
    bool close() {
        JsonNode n = std::move(stack_.back());
        stack_.pop_back();
        slots_.pop_back();
        return value(std::move(n));
    }
    // Completes a value and attaches it. For a scalar the start is searched from boundary_, the
    // end of the previous event: in {"a": 5} the key ends at offset 4, the colon and the space are
    // skipped, and the 5 begins at 6. A container keeps the begin that open() gave it.
    bool value(JsonNode n) {
        n.end = here();
        if (position_ && !n.is_array() && !n.is_object()) {
            // A scalar starts after the separators that follow the last event.
            std::size_t b = boundary_;
            while (b < text_in_.size() && (is_ws(text_in_[b]) || text_in_[b] == ':' || text_in_[b] == ',')) ++b;
            n.begin = b;
        }
        boundary_ = n.end;
        if (stack_.empty()) {
            root_ = std::move(n);
            return true;
        }
        // In an object the item at index i belongs to the key at index i, because on_key appends
        // to keys and the value that follows appends here. read_record relies on that pairing.
        stack_.back().items.push_back(std::move(n));
        slots_.back() = Slot::AfterValue;
        return true;
    }

    const Position* position_;
    std::string_view text_in_;
    std::size_t boundary_ = 0;
    std::vector<JsonNode> stack_;
    std::vector<Slot> slots_;
    JsonNode root_;
    std::string text_;
};

using Parser = json::basic_parser<TreeBuilder>;

json::parse_options options() {
    json::parse_options o;
    // Nesting of 128 levels, the outermost object counted, is refused.
    o.max_depth = 127;
    return o;
}

// The last byte before `pos` that is not JSON white space, or 0.
char previous_byte(std::string_view text, std::size_t pos) {
    // The byte at the starting position itself is not looked at.
    while (pos > 0) {
        char c = text[--pos];
        if (!is_ws(c)) return c;
    }
    return 0;
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// Whether `pos` lies inside a string of text that was well formed up to it.
bool inside_string(std::string_view text, std::size_t pos) {
    bool in = false;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (!in) in = text[i] == '"';
        else if (text[i] == '\\') ++i;
        else if (text[i] == '"') in = false;
    }
    return in;
}

// The reader's text for a failure at `pos` (the offending byte, or the end).
std::string failure_text(const TreeBuilder& b, std::string_view text, std::size_t pos, const error_code& ec) {
    const bool at_end = pos >= text.size();
    const char prev = previous_byte(text, pos);
    // Parser codes with one clear meaning are translated first. The remaining ones are told apart
    // by where the failure stands: in a string, in a literal or number, then between the tokens of
    // a container.
    if (ec == json::error::too_deep) return "recursion limit exceeded";
    if (ec == json::error::extra_data) return "trailing characters";
    if (ec == json::error::exponent_overflow) return "number out of range";
    if (ec == json::error::illegal_leading_surrogate) return "lone leading surrogate in hex escape";
    if (ec == json::error::illegal_trailing_surrogate) return "invalid unicode code point";
    if (ec == json::error::expected_utf16_escape) return "unexpected end of hex escape";
    if (ec == json::error::expected_hex_digit) return at_end ? "EOF while parsing a string" : "invalid escape";
    if (inside_string(text, pos)) {
        if (at_end) return "EOF while parsing a string";
        auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
        if (c >= 0x80) return "invalid unicode code point";
        return "invalid escape";
    }
    // Inside a literal (true, false, null) or a number cut short.
    if (pos > 0 && !is_ws(text[pos - 1])) {
        // Walks back over the letters before the failure to find where a literal began. "tru" at
        // the end of the text gives "EOF while parsing a value"; the x in "trx" gives "expected
        // ident".
        std::size_t start = pos;
        while (start > 0 && is_lower_letter(text[start - 1])) --start;
        if (start < pos && (text[start] == 't' || text[start] == 'f' || text[start] == 'n'))
            return at_end ? "EOF while parsing a value" : "expected ident";
        // A number cannot stop on one of these bytes, so "1.]" is an invalid number rather than a
        // missing comma.
        const char last = text[pos - 1];
        if (last == '-' || last == '.' || last == 'e' || last == 'E' || last == '+')
            return at_end ? "EOF while parsing a value" : "invalid number";
    }
    // With nothing open there is no slot to look at, so this must come before top_slot().
    if (b.empty_stack()) return at_end ? "EOF while parsing a value" : "expected value";
    const bool array = b.top_is_array();
    const Slot slot = b.top_slot();
    const char c = at_end ? 0 : text[pos];
    // After a key, the last byte that is not white space tells whether the colon was seen. {"a" 1
    // lacks it and gives "expected `:`"; {"a":] has it and gives "expected value".
    if (slot == Slot::AfterKey) {
        if (prev == ':') return at_end ? "EOF while parsing a value" : "expected value";
        return at_end ? "EOF while parsing an object" : "expected `:`";
    }
    // A value was read and no comma followed, as at the 2 in "[1 2]".
    if (slot == Slot::AfterValue && prev != ',') {
        if (at_end) return array ? "EOF while parsing a list" : "EOF while parsing an object";
        return array ? "expected `,` or `]`" : "expected `,` or `}`";
    }
    // After the opening bracket or a comma: a value (a key in an object) comes next.
    if (at_end) {
        if (prev == ',') return array ? "EOF while parsing a value" : "EOF while parsing an object";
        return array ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    // Covers [1,] and {"a":1,}, where the comma promised another member. An empty container does
    // not come here, since its previous byte is the opening bracket.
    if (prev == ',' && (c == ']' || c == '}')) return "trailing comma";
    return array ? "expected value" : "key must be a string";
}

} // namespace

std::string unexpected_text(const json::value& found) {
    switch (found.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return found.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(found.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(found.get_uint64()) + "`";
    case json::kind::double_: {
        std::string d = core::shortest_decimal(found.get_double());
        // shortest_decimal writes 2.0 as "2"; the suffix keeps it from reading like an integer in
        // the message.
        if (d.find('.') == std::string::npos) d += ".0";
        return "floating point `" + d + "`";
    }
    case json::kind::string: {
        std::string out = "string ";
        append_debug_string(out, std::string_view(found.get_string()));
        return out;
    }
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
    }
    return "value";
}

core::Error invalid_type_error(const json::value& found, std::string_view expecting) {
    std::string msg = "invalid type: ";
    msg += unexpected_text(found);
    msg += ", expected ";
    msg += expecting;
    return core::Error(std::move(msg));
}


// In {"a":[1]} the bracket is at offset 5, so an array refused there is reported at 6, which is
// column 6. For a tree built without offsets the position means nothing, and read_json reads a
// tracked tree before it reports.
ReadError type_error(const JsonNode& found, std::string_view expecting) {
    // An array or an object is refused at its opening bracket, a scalar once read.
    const bool container = found.is_array() || found.is_object();
    return {invalid_type_error(found.scalar, expecting).message(), container ? found.begin + 1 : found.end};
}

std::string json_position_text(std::string_view text, std::size_t past) {
    // For "a\nbc" and offset 4, the second line starts at 2 and the column is 2. An offset beyond
    // the text counts as its end.
    const std::size_t pos = std::min(past, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < pos; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

core::Error located_error(std::string_view text, const ReadError& e) {
    return core::Error(e.message + json_position_text(text, e.at));
}

// The untracked call repeats itself at most once, because the second call has tracking on and does
// not take that branch.
core::Result<JsonNode> parse_json(std::string_view text, bool track_offsets) {
    TreeBuilder::Position position;
    Parser p(options(), track_offsets ? &position : nullptr, text);
    error_code ec;
    std::size_t used = 0;
    if (!track_offsets) {
        // The first argument says that no more input follows, so a number at the end is completed
        // and a cut text fails here.
        used = p.write_some(false, text.data(), text.size(), ec);
        // A failure is read again byte by byte, which tells exactly where it stands.
        if (ec) return parse_json(text, true);
    } else {
        while (!ec && used < text.size() && !p.done()) {
            position.offset = used + 1;
            used += p.write_some(true, text.data() + used, 1, ec);
        }
        // An empty last write tells the parser that the input is over. It completes a number still
        // pending, such as a bare 12, or reports the text as incomplete. at_end must be set first,
        // or number() would take a byte off the end.
        if (!ec && !p.done()) {
            position.offset = used;
            position.at_end = true;
            p.write_some(false, nullptr, 0, ec);
        }
    }
    // Reached with an error only on the tracked pass, where the bytes consumed so far give the
    // index of the offending byte. The reported offset is one more, except at the end of the text,
    // which has no such byte.
    if (ec) {
        const bool at_end = used >= text.size() || ec == json::error::incomplete;
        const std::size_t pos = at_end ? text.size() : used;
        std::string msg = failure_text(p.handler(), text, pos, ec);
        return std::unexpected(located_error(text, {std::move(msg), at_end ? pos : pos + 1}));
    }
    while (used < text.size() && is_ws(text[used])) ++used;
    // What follows the value may only be white space: in "{} x" the x at index 3 is reported as
    // column 4.
    if (used < text.size()) return std::unexpected(located_error(text, {"trailing characters", used + 1}));
    return p.handler().take();
}

// On a type error `out` keeps what it held; the same goes for read_int64 and read_bool.
ReadResult<> read_text(const JsonNode& n, std::string& out) {
    if (n.scalar.is_string()) {
        out = std::string(n.scalar.get_string());
        return {};
    }
    if (n.is_null()) {
        out.clear();
        return {};
    }
    return std::unexpected(type_error(n, "a string"));
}

ReadResult<> read_int64(const JsonNode& n, std::int64_t& out) {
    switch (n.scalar.kind()) {
    case json::kind::int64: out = n.scalar.get_int64(); return {};
    case json::kind::null: out = 0; return {};
    // Boost.JSON uses the unsigned kind for integers above the int64 range, so 9223372036854775808
    // is a value out of range and not a wrong type. A 5.0 is a double and falls to the type error.
    case json::kind::uint64:
        return std::unexpected(
            ReadError{"invalid value: integer `" + std::to_string(n.scalar.get_uint64()) + "`, expected i64", n.end});
    default: return std::unexpected(type_error(n, "i64"));
    }
}

ReadResult<> read_bool(const JsonNode& n, bool& out) {
    if (n.scalar.is_bool()) {
        out = n.scalar.get_bool();
        return {};
    }
    if (n.is_null()) {
        out = false;
        return {};
    }
    return std::unexpected(type_error(n, "a boolean"));
}

ReadResult<> read_text_list(const JsonNode& n, std::vector<std::string>& out) {
    return read_list(n, out, [](const JsonNode& item, std::string& v) -> ReadResult<> {
        // Stricter than read_text: a null element is refused, though a null in place of the whole
        // list is accepted by read_list.
        if (!item.scalar.is_string()) return std::unexpected(type_error(item, "a string"));
        v = std::string(item.scalar.get_string());
        return {};
    });
}

// Fields that the JSON leaves out are no error: their readers are not called, so their targets
// keep what the caller put there. Reading stops at the first failure, and fields read before it
// stay written.
ReadResult<> read_record(const JsonNode& n, std::string_view expecting, RecordForm form, bool null_is_empty,
                         std::initializer_list<FieldSpec> fields) {
    if (n.is_null() && null_is_empty) return {};
    if (n.is_array() && form == RecordForm::ObjectOrArray) {
        // The surplus is checked before any field is read, and the error points at the first
        // element too many. A shorter array fills the leading fields.
        if (n.items.size() > fields.size())
            return std::unexpected(ReadError{"trailing characters", n.items[fields.size()].begin + 1});
        auto field = fields.begin();
        for (const auto& item : n.items) {
            if (auto r = field->read(item); !r) return r;
            ++field;
        }
        return {};
    }
    if (!n.is_object()) return std::unexpected(type_error(n, expecting));
    // At most a handful of fields: a bit per field marks the ones already read.
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
        const auto& [key, key_end] = n.keys[i];
        std::size_t f = 0;
        for (const auto& field : fields) {
            if (field.name == key) break;
            ++f;
        }
        // An unknown key is skipped with its value unread, whatever its kind, and may be repeated.
        if (f == fields.size()) continue;
        // The repeat is refused before its value is read. In {"a":1,"a":2} the second key ends at
        // offset 10, so the error is at column 10.
        if (seen & (std::uint64_t{1} << f)) return std::unexpected(ReadError{"duplicate field `" + key + "`", key_end});
        seen |= std::uint64_t{1} << f;
        if (auto r = (fields.begin() + f)->read(n.items[i]); !r) return r;
    }
    return {};
}

} // namespace zerva::core
