/*
 * Turns the JSON text of a storage answer into a list of OpAnswer values, or into one message that
 * says what was wrong and where. It works in two passes: a recursive reader first builds a tree of
 * JValue from the whole text, then the answer functions walk that tree and check its shape. Each
 * value keeps the offset where it ended, so the second pass can still name a place in the text.
 * The first failure in either pass ends the work and is handed up unchanged.
 */
#include "objects/pelm_answer.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "core/json_reader.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"

namespace zerva::objects {

namespace {

// A recursive-descent reader with one cursor, pos_, shared by its methods. Each method leaves the
// cursor just after what it took, or, on failure, at the place to be reported; at() relies on
// that, so the cursor must not be moved between finding an error and building its message.
class JsonReader {
public:
    explicit JsonReader(std::string_view s) : s_(s) {}

    std::expected<JValue, std::string> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        if (pos_ != s_.size()) return std::unexpected(at("trailing characters"));
        return v;
    }

private:
    // Where the reader stands: the character it could not take, or the last one.
    std::string at(std::string_view msg) const {
        // In "[1 2]" the stray 2 sits at offset 3, so 4 is passed on; when the text has run out,
        // its length is passed as it is.
        return std::string(msg) + core::json_position_text(s_, pos_ < s_.size() ? pos_ + 1 : pos_);
    }
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(std::string_view word) {
        // The cursor moves only on a full match, so several words can be tried in turn at the same
        // place. What follows the word is not looked at here: in "nullx" the x is refused by
        // whoever reads next.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    std::expected<JValue, std::string> finish(JValue v) {
        v.end = pos_;
        return v;
    }

    // The elements of an array or the members of an object, after the opening bracket:
    // one `element` call for each, separated by commas, up to `close`.
    template <class Element>
    std::expected<JValue, std::string> elements(JValue v, char close, std::string_view eof, std::string_view expected,
                                                Element element) {
        // The empty form is accepted only here, before the loop. After a comma the loop always
        // asks for another element, so "[1,]" fails on the bracket with "expected value", and an
        // object's trailing comma fails with "key must be a string".
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == close) {
            ++pos_;
            return finish(std::move(v));
        }
        for (;;) {
            skip_ws();
            // The callback appends to v in place; v is moved out only once the closing bracket has
            // been taken.
            if (auto r = element(v); !r) return std::unexpected(r.error());
            skip_ws();
            if (pos_ >= s_.size()) return std::unexpected(at(eof));
            if (s_[pos_] == close) {
                ++pos_;
                return finish(std::move(v));
            }
            if (s_[pos_] != ',') return std::unexpected(at(expected));
            ++pos_;
        }
    }

    std::expected<JValue, std::string> value(int depth) {
        // Bounds the call stack, since each nested array or object recurses. The outermost value
        // has depth 0, so a number inside 128 arrays is at depth 128 and passes, and one inside
        // 129 arrays is refused.
        if (depth > 128) return std::unexpected(at("recursion limit exceeded"));
        if (pos_ >= s_.size()) return std::unexpected(at("EOF while parsing a value"));
        JValue v;
        char c = s_[pos_];
        if (c == 'n' || c == 't' || c == 'f') {
            if (literal("null")) return finish(std::move(v));
            v.kind = JValue::Kind::Bool;
            if (literal("true")) v.boolean = true;
            else if (!literal("false")) return std::unexpected(at("expected value"));
            return finish(std::move(v));
        }
        if (c == '"') {
            v.kind = JValue::Kind::String;
            auto s = string();
            if (!s) return std::unexpected(s.error());
            v.text = std::move(*s);
            return finish(std::move(v));
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // The number is checked for form but kept as written, so no digits are lost and the
            // later pass can tell 1 from 1.0. For "-1.5e3" the steps take the sign, 1, the point,
            // 5, the e and 3.
            size_t start = pos_;
            if (s_[pos_] == '-') ++pos_;
            auto digits = [&] {
                size_t from = pos_;
                while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
                // False when no digit was found, which is what refuses "-", "1." and "1e".
                return pos_ > from;
            };
            if (!digits()) return std::unexpected(at("invalid number"));
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                if (!digits()) return std::unexpected(at("invalid number"));
            }
            if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
                ++pos_;
                if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
                if (!digits()) return std::unexpected(at("invalid number"));
            }
            v.kind = JValue::Kind::Number;
            v.text = std::string(s_.substr(start, pos_ - start));
            return finish(std::move(v));
        }
        if (c == '[') {
            v.kind = JValue::Kind::Array;
            return elements(std::move(v), ']', "EOF while parsing a list", "expected `,` or `]`", [&](JValue& list) {
                auto item = value(depth + 1);
                if (!item) return std::expected<void, std::string>(std::unexpected(item.error()));
                list.items.push_back(std::move(*item));
                return std::expected<void, std::string>();
            });
        }
        if (c == '{') {
            v.kind = JValue::Kind::Object;
            return elements(std::move(v), '}', "EOF while parsing an object", "expected `,` or `}`", [&](JValue& object) {
                using R = std::expected<void, std::string>;
                if (pos_ >= s_.size()) return R(std::unexpected(at("EOF while parsing an object")));
                if (s_[pos_] != '"') return R(std::unexpected(at("key must be a string")));
                auto key = string();
                if (!key) return R(std::unexpected(key.error()));
                skip_ws();
                if (pos_ >= s_.size() || s_[pos_] != ':') return R(std::unexpected(at("expected `:`")));
                ++pos_;
                skip_ws();
                auto item = value(depth + 1);
                if (!item) return R(std::unexpected(item.error()));
                // Members are appended without looking for an equal name, leaving the treatment of
                // duplicates to the code that knows the expected shape.
                object.members.emplace_back(std::move(*key), std::move(*item));
                return R();
            });
        }
        return std::unexpected(at("expected value"));
    }

    std::expected<std::string, std::string> string() {
        ++pos_; // the opening quote
        std::string out;
        for (;;) {
            // Plain characters are copied a run at a time. The cast to unsigned matters: where
            // char is signed, the bytes of non-ASCII UTF-8 text are negative and would be taken
            // for control characters.
            size_t run = pos_;
            while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                   static_cast<unsigned char>(s_[pos_]) >= 0x20)
                ++pos_;
            out.append(s_.substr(run, pos_ - run));
            if (pos_ >= s_.size()) return std::unexpected(at("EOF while parsing a string"));
            char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c != '\\') return std::unexpected(at("control character (\\u0000-\\u001F) found while parsing a string"));
            // Called with the cursor on the backslash; the decoded character is appended to out
            // after the run before it.
            auto esc = core::read_json_escape(s_, pos_, core::LoneSurrogate::Replace, out);
            if (esc.status != core::EscapeStatus::Ok) {
                // Moved before the message is built, so that the place named is where the escape
                // broke off and not its backslash.
                pos_ = esc.end;
                return std::unexpected(at(esc.status == core::EscapeStatus::Truncated ? "EOF while parsing a string"
                                                                                       : "invalid escape"));
            }
            pos_ = esc.end;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

} // namespace

std::expected<JValue, std::string> read_json_document(std::string_view text) { return JsonReader(text).document(); }

namespace {

// The answer being read, for the places in its messages.
struct Doc {
    // Must be the same text the values were read from, because their end offsets count from its
    // start.
    std::string_view text;
    std::string where(const JValue& v) const { return core::json_position_text(text, v.end); }
};

// How a wrong value is named in a type error.
std::string unexpected_text(const JValue& v) {
    switch (v.kind) {
    case JValue::Kind::Null: return "null";
    case JValue::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JValue::Kind::Number:
        // Goes by the spelling and not the value: 1e2 is called floating point although it is
        // whole, in line with whole_number, which refuses it too.
        return (v.text.find_first_of(".eE") == std::string::npos ? "integer `" : "floating point `") + v.text + "`";
    case JValue::Kind::String: return "string " + core::quote_text(v.text);
    case JValue::Kind::Array: return "sequence";
    case JValue::Kind::Object: return "map";
    }
    return "value";
}

std::unexpected<std::string> type_error(const Doc& d, const JValue& v, std::string_view expected) {
    return std::unexpected("invalid type: " + unexpected_text(v) + ", expected " + std::string(expected) + d.where(v));
}

// The members of an OpAnswer, in the order of its array form.
constexpr std::string_view kOpFields[] = {"op", "sha256", "key", "exists", "size", "url", "expires_at"};

// Stores one value in the member whose position in kOpFields is `field`. The case numbers repeat
// that table's order, so a change to the table needs the same change here. Null is a type error
// for op, sha256, key and exists; for size, url and expires_at it leaves the member as it was.
std::expected<void, std::string> read_op_field(const Doc& d, OpAnswer& a, size_t field, const JValue& v) {
    auto text = [&](std::string& out) -> std::expected<void, std::string> {
        if (v.kind != JValue::Kind::String) return type_error(d, v, "a string");
        out = v.text;
        return {};
    };
    auto optional_text = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
        if (v.kind == JValue::Kind::Null) return {};
        if (v.kind != JValue::Kind::String) return type_error(d, v, "a string");
        out = v.text;
        return {};
    };
    switch (field) {
    case 0: return text(a.op);
    case 1: return text(a.sha256);
    case 2: return text(a.key);
    case 3:
        if (v.kind != JValue::Kind::Bool) return type_error(d, v, "a boolean");
        a.exists = v.boolean;
        return {};
    case 4:
        if (v.kind == JValue::Kind::Null) return {};
        // Refuses 1.0, -1 and numbers too large for 64 bits alike, each reported as a type error
        // that quotes the number as written.
        if (auto n = whole_number<uint64_t>(v)) {
            a.size = *n;
            return {};
        }
        return type_error(d, v, "u64");
    case 5: return optional_text(a.url);
    // Stands for index 6; both callers keep the index within the table.
    default: return optional_text(a.expires_at);
    }
}

std::expected<OpAnswer, std::string> read_op_answer(const Doc& d, const JValue& v) {
    OpAnswer a;
    if (v.kind == JValue::Kind::Array) {
        // A shorter array is accepted and fills the leading members: two elements set op and
        // sha256 and leave the rest at their defaults. A longer one has to be stopped here,
        // because an eighth value would reach the default case and overwrite expires_at.
        if (v.items.size() > std::size(kOpFields))
            return std::unexpected("invalid length " + std::to_string(v.items.size()) +
                                   ", expected struct OpAnswer with 7 elements" + d.where(v));
        for (size_t i = 0; i < v.items.size(); ++i)
            if (auto r = read_op_field(d, a, i, v.items[i]); !r) return std::unexpected(r.error());
        return a;
    }
    if (v.kind != JValue::Kind::Object) return type_error(d, v, "struct OpAnswer");
    bool seen[std::size(kOpFields)] = {};
    for (const auto& [name, member] : v.members) {
        auto it = std::find(std::begin(kOpFields), std::end(kOpFields), name);
        // Unknown names are passed over whatever their value, even when repeated, so an answer may
        // carry additional members.
        if (it == std::end(kOpFields)) continue;
        size_t field = static_cast<size_t>(it - std::begin(kOpFields));
        // A repeated known name is an error even when both values agree, so a later value cannot
        // silently replace an earlier one.
        if (seen[field]) return std::unexpected("duplicate field `" + name + "`" + d.where(member));
        seen[field] = true;
        if (auto r = read_op_field(d, a, field, member); !r) return std::unexpected(r.error());
    }
    return a;
}

} // namespace

std::expected<std::vector<OpAnswer>, std::string> read_storage_answer(std::string_view body) {
    auto doc = JsonReader(body).document();
    if (!doc) return std::unexpected(doc.error());
    const Doc d{body};
    // Points into doc, which therefore has to stay unchanged until the answers have been built.
    const JValue* list = nullptr;
    if (doc->kind == JValue::Kind::Object) {
        for (const auto& [name, member] : doc->members) {
            if (name != "objects") continue;
            // The loop runs on after a match so that a second `objects` is noticed; other names
            // are ignored.
            if (list) return std::unexpected("duplicate field `objects`" + d.where(member));
            list = &member;
        }
        if (!list) return std::unexpected("missing field `objects`" + d.where(*doc));
    } else if (doc->kind == JValue::Kind::Array) {
        // The array form wraps the list in an outer array of exactly one element. In [[a, b]] the
        // inner array is the list; [a] with an object for a passes this test but fails below, as
        // its one element is not a sequence.
        if (doc->items.size() != 1)
            return std::unexpected("invalid length " + std::to_string(doc->items.size()) +
                                   ", expected struct StorageAnswer with 1 element" + d.where(*doc));
        list = &doc->items[0];
    } else {
        return type_error(d, *doc, "struct StorageAnswer");
    }
    if (list->kind != JValue::Kind::Array) return type_error(d, *list, "a sequence");
    std::vector<OpAnswer> answers;
    answers.reserve(list->items.size());
    for (const JValue& item : list->items) {
        auto a = read_op_answer(d, item);
        // One bad entry fails the whole answer; entries already read are dropped with it, so a
        // caller does not get a partial list.
        if (!a) return std::unexpected(a.error());
        answers.push_back(std::move(*a));
    }
    return answers;
}

} // namespace zerva::objects
