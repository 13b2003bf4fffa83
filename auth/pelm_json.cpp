// A small reader for exactly the records the sign-in needs. General JSON libraries merge
// repeated keys silently and read the whole text; this one refuses a repeated field,
// stops after the first value, and bounds its nesting so that a hostile body cannot
// exhaust the stack.

#include "auth/pelm_json.hpp"

#include <cstdint>
#include <functional>
#include <span>

#include "core/json_reader.hpp"
#include "core/jsontext.hpp"
#include "core/utf8.hpp"

namespace zerva::auth {

namespace {

using Status = std::expected<void, std::string>;

// skip_value recurses once per level and refuses a depth above this. Field values start at depth
// 1, so 128 nested arrays pass and the 129th is an error.
constexpr int kMaxDepth = 128;

// A cursor over text it does not own, which must outlive it. The reading methods leave pos_ just
// after what they accepted, and the first error ends the whole read. peek() and string() do not
// test for the end, so callers ask at_end() first.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    void ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    std::size_t pos() const { return pos_; }
    std::string_view slice(std::size_t from, std::size_t to) const { return s_.substr(from, to - from); }

    // Reading stopped at the byte at `at` (or at the end).
    std::unexpected<std::string> error(std::string message, std::size_t at) const {
        return std::unexpected(message + core::json_position_text(s_, at + 1));
    }
    std::unexpected<std::string> error(std::string message) const { return error(std::move(message), pos_); }
    // Unlike error(), this carries no position.
    static std::unexpected<std::string> eof() { return std::unexpected(std::string("unexpected EOF")); }

    // How a value that does not fit is named: string "x", number `5`, boolean `true`,
    // null, map, sequence. Long texts are cut, so that a log line stays a line.
    std::expected<std::string, std::string> describe_here() {
        std::size_t start = pos_;
        char c = peek();
        if (c == '"') {
            auto text = string();
            if (!text) return std::unexpected(text.error());
            // The cursor goes back to the value's start, so describing a value consumes nothing.
            pos_ = start;
            return "string \"" + shortened(*text) + "\"";
        }
        if (c == '{') return std::string("map");
        if (c == '[') return std::string("sequence");
        if (c == 'n') return std::string("null");
        // Strings, containers and null have returned by now, so this steps over a scalar and does
        // not recurse.
        auto skipped = skip_value(0);
        if (!skipped) return std::unexpected(skipped.error());
        std::string token = shortened(slice(start, pos_));
        pos_ = start;
        if (c == 't' || c == 'f') return "boolean `" + token + "`";
        return "number `" + token + "`";
    }

    static std::string shortened(std::string_view text) {
        constexpr std::size_t kShown = 64;
        if (text.size() <= kShown) return std::string(text);
        // If a two-byte character sits at offsets 63 and 64, text[64] is a continuation byte, so
        // the cut moves to 63 and the whole character is left out.
        std::size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut; // not inside a character
        return std::string(text.substr(0, cut)) + "...";
    }

    std::unexpected<std::string> type_error(std::string_view expected) {
        std::size_t at = pos_;
        auto found = describe_here();
        // A value that is itself malformed reports its syntax error instead of the wrong type.
        if (!found) return std::unexpected(found.error());
        return error("invalid type: " + *found + ", expected " + std::string(expected), at);
    }

    std::expected<std::string, std::string> string() {
        // at the opening quote
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) return eof();
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                // The helper puts the decoded character into `out` itself and reports where the
                // escape ended. A lone surrogate is replaced instead of failing the read. The
                // `continue` below belongs to the for loop, not to the switch.
                const core::JsonEscape e = core::read_json_escape(s_, pos_, core::LoneSurrogate::Replace, out);
                switch (e.status) {
                case core::EscapeStatus::Ok: pos_ = e.end; continue;
                case core::EscapeStatus::Truncated:
                    // A bad digit among those that are there counts before the end.
                    for (std::size_t at = e.end; at < s_.size(); ++at)
                        if (core::hex_digit_value(static_cast<unsigned char>(s_[at])) < 0)
                            return error("invalid escape", at);
                    return eof();
                default: return error("invalid escape", e.end);
                }
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            auto ch = core::decode_utf8(s_, pos_);
            if (ch.len == 0) {
                // A byte that is not valid UTF-8 stays visible as U+FFFD.
                core::append_utf8(out, 0xfffd);
                // Advancing by a single byte keeps the loop moving and gives each undecodable byte
                // a replacement of its own.
                ++pos_;
            } else {
                out.append(s_.substr(pos_, ch.len));
                pos_ += ch.len;
            }
        }
    }

    // Checks the syntax of one value and steps over it.
    Status skip_value(int depth) {
        if (depth > kMaxDepth) return error("recursion limit exceeded");
        if (at_end()) return eof();
        char c = peek();
        switch (c) {
        case '"': {
            // The text is decoded and thrown away, so a skipped string obeys the same rules as one
            // that is kept.
            auto s = string();
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case '{': {
            ++pos_;
            ws();
            if (at_end()) return eof();
            // The empty object needs its own exit, because the loop insists on a key. That also
            // refuses a trailing comma: in {"a":1,} the '}' meets "key must be a string".
            if (peek() == '}') {
                ++pos_;
                return {};
            }
            for (;;) {
                ws();
                if (at_end()) return eof();
                if (peek() != '"') return error("key must be a string");
                // Keys are not compared here, so a repeated key inside a skipped object passes;
                // only a record's own fields are tested for that.
                auto k = string();
                if (!k) return std::unexpected(k.error());
                ws();
                if (at_end()) return eof();
                if (peek() != ':') return error("expected `:`");
                ++pos_;
                ws();
                if (auto r = skip_value(depth + 1); !r) return r;
                ws();
                if (at_end()) return eof();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == '}') {
                    ++pos_;
                    return {};
                }
                return error("expected `,` or `}`");
            }
        }
        case '[': {
            ++pos_;
            ws();
            if (at_end()) return eof();
            if (peek() == ']') {
                ++pos_;
                return {};
            }
            for (;;) {
                ws();
                // After a trailing comma, as in [1,], this call meets ']' and number() answers
                // "expected value".
                if (auto r = skip_value(depth + 1); !r) return r;
                ws();
                if (at_end()) return eof();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == ']') {
                    ++pos_;
                    return {};
                }
                return error("expected `,` or `]`");
            }
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // Takes any other byte, including those that cannot start a value; number() reports them.
        default: return number();
        }
    }

    // For a byte that peek() has just shown; there is no bounds test.
    void skip_char() { ++pos_; }

private:
    // Does not look past the word: for "truex" it succeeds, and the caller then finds 'x' where it
    // expects a comma or a closing bracket.
    Status literal(std::string_view word) {
        for (char w : word) {
            if (at_end()) return eof();
            if (s_[pos_] != w) return error("expected value");
            ++pos_;
        }
        return {};
    }

    // Walks the JSON grammar (sign, integer, fraction, exponent) without converting, so the size
    // of the number does not matter.
    Status number() {
        auto digit = [&] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
        std::size_t start = pos_;
        if (!at_end() && s_[pos_] == '-') ++pos_;
        if (at_end()) return eof();
        // The cursor has moved only if a '-' was read: "-x" is an invalid number, while "x" is no
        // value at all.
        if (!digit()) return pos_ > start ? error("invalid number") : error("expected value");
        // A leading zero stands alone. In "012" reading stops after the 0, and the caller rejects
        // the 1 that follows.
        if (s_[pos_] == '0') ++pos_;
        else
            while (digit()) ++pos_;
        if (!at_end() && s_[pos_] == '.') {
            ++pos_;
            if (at_end()) return eof();
            if (!digit()) return error("invalid number");
            while (digit()) ++pos_;
        }
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (at_end()) return eof();
            if (!digit()) return error("invalid number");
            while (digit()) ++pos_;
        }
        return {};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Reads one record, as an object or as an array of all its fields in order; `field`
// reads the value of field i at the reader's position.
class RecordReader {
public:
    // Holds a reference and views, so the reader and both name tables must outlive it. Aliases
    // pair with names by index, and a shorter or empty alias table means the remaining fields have
    // none.
    RecordReader(Reader& r, std::string_view struct_name, std::span<const std::string_view> names,
                 std::span<const std::string_view> aliases)
        : r_(r), name_(struct_name), names_(names), aliases_(aliases) {}

    // `field` must consume exactly one value and leave the cursor right after it. For an object it
    // is called in the order of the text, not of the names, and not at all for fields that are
    // missing.
    Status read(const std::function<Status(std::size_t)>& field) {
        if (r_.at_end()) return Reader::eof();
        if (r_.peek() == '{') return object(field);
        if (r_.peek() == '[') return array(field);
        return r_.type_error("struct " + std::string(name_));
    }

private:
    Status object(const std::function<Status(std::size_t)>& field) {
        std::vector<bool> seen(names_.size(), false);
        r_.skip_char();
        r_.ws();
        if (r_.at_end()) return Reader::eof();
        if (r_.peek() != '}') {
            for (;;) {
                r_.ws();
                if (r_.at_end()) return Reader::eof();
                if (r_.peek() != '"') return r_.error("key must be a string");
                std::size_t key_at = r_.pos();
                auto key = r_.string();
                if (!key) return std::unexpected(key.error());
                r_.ws();
                if (r_.at_end()) return Reader::eof();
                if (r_.peek() != ':') return r_.error("expected `:`");
                r_.skip_char();
                r_.ws();
                // The size of the table stands for "no such field"; such a value is checked for
                // syntax and skipped.
                std::size_t index = names_.size();
                for (std::size_t i = 0; i < names_.size(); ++i)
                    if (*key == names_[i] || (i < aliases_.size() && !aliases_[i].empty() && *key == aliases_[i]))
                        index = i;
                if (index < names_.size()) {
                    // A name and its alias share one index, so an object with both "code" and
                    // "Code" counts as a duplicate. The error points at the second key.
                    if (seen[index]) return r_.error("duplicate field `" + std::string(names_[index]) + "`", key_at);
                    seen[index] = true;
                    if (r_.at_end()) return Reader::eof();
                    if (auto f = field(index); !f) return f;
                } else if (auto s = r_.skip_value(1); !s) {
                    return s;
                }
                r_.ws();
                if (r_.at_end()) return Reader::eof();
                if (r_.peek() == ',') {
                    r_.skip_char();
                    continue;
                }
                if (r_.peek() == '}') break;
                return r_.error("expected `,` or `}`");
            }
        }
        // The empty object and the loop's break both arrive with the cursor on the '}'.
        r_.skip_char();
        return {};
    }

    // Elements fill the fields by position: ["w1","u1","admin"] read as a Workspace sets id,
    // user_id and role. Unlike an object, an array may not leave fields out.
    Status array(const std::function<Status(std::size_t)>& field) {
        std::size_t n = names_.size();
        std::string expected = "struct " + std::string(name_) + " with " + std::to_string(n) + " element" +
                               (n == 1 ? "" : "s");
        std::size_t start = r_.pos();
        r_.skip_char();
        r_.ws();
        if (r_.at_end()) return Reader::eof();
        std::size_t count = 0;
        if (r_.peek() != ']') {
            for (;;) {
                r_.ws();
                if (r_.at_end()) return Reader::eof();
                // Four elements for three fields: count is 3 when the fourth begins, the inner
                // loop skips it and finds the bracket, and the error says "invalid length 4".
                if (count >= n) {
                    // Count what is there to name the length, then refuse.
                    std::size_t total = count;
                    for (;;) {
                        if (auto s = r_.skip_value(1); !s) return s;
                        ++total;
                        r_.ws();
                        if (r_.at_end()) return Reader::eof();
                        if (r_.peek() == ',') {
                            r_.skip_char();
                            r_.ws();
                            continue;
                        }
                        if (r_.peek() == ']') break;
                        return r_.error("expected `,` or `]`");
                    }
                    return r_.error("invalid length " + std::to_string(total) + ", expected " + expected, start);
                }
                if (auto f = field(count); !f) return f;
                ++count;
                r_.ws();
                if (r_.at_end()) return Reader::eof();
                if (r_.peek() == ',') {
                    r_.skip_char();
                    continue;
                }
                if (r_.peek() == ']') break;
                return r_.error("expected `,` or `]`");
            }
        }
        r_.skip_char();
        // A short array fails at its opening bracket: two elements for a Workspace give "invalid
        // length 2, expected struct Workspace with 3 elements".
        if (count < n) return r_.error("invalid length " + std::to_string(count) + ", expected " + expected, start);
        return {};
    }

    Reader& r_;
    std::string_view name_;
    std::span<const std::string_view> names_;
    std::span<const std::string_view> aliases_;
};

// A text field; null leaves it absent.
Status text_field(Reader& r, std::optional<std::string>& out) {
    if (r.at_end()) return Reader::eof();
    // No other JSON value begins with 'n'; skip_value still checks the rest of the word, so "nul"
    // is an error and not an absent field.
    if (r.peek() == 'n') {
        if (auto s = r.skip_value(1); !s) return s;
        out.reset();
        return {};
    }
    if (r.peek() != '"') return r.type_error("a string");
    auto v = r.string();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

// The order matters twice: the switch below goes by these indexes, and a record written as an
// array is read in this order.
constexpr std::string_view kWorkspaceFields[] = {"id", "user_id", "role"};

Status workspace_record(Reader& r, PelmWorkspace& w) {
    RecordReader record(r, "Workspace", kWorkspaceFields, {});
    return record.read([&](std::size_t i) -> Status {
        switch (i) {
        case 0: return text_field(r, w.id);
        case 1: return text_field(r, w.user_id);
        default: return text_field(r, w.role);
        }
    });
}

// A list of workspace records, null elements skipped; null itself leaves it absent.
Status workspace_list(Reader& r, std::optional<std::vector<PelmWorkspace>>& out) {
    if (r.at_end()) return Reader::eof();
    if (r.peek() == 'n') {
        if (auto s = r.skip_value(1); !s) return s;
        out.reset();
        return {};
    }
    if (r.peek() != '[') return r.type_error("a sequence");
    // Filled locally and moved out at the end, so a failed read leaves `out` as it was.
    std::vector<PelmWorkspace> list;
    r.skip_char();
    r.ws();
    if (r.at_end()) return Reader::eof();
    if (r.peek() != ']') {
        for (;;) {
            r.ws();
            if (r.at_end()) return Reader::eof();
            if (r.peek() == 'n') {
                if (auto s = r.skip_value(1); !s) return s;
            } else if (r.peek() == '{' || r.peek() == '[') {
                PelmWorkspace w;
                if (auto s = workspace_record(r, w); !s) return s;
                list.push_back(std::move(w));
            } else {
                return r.type_error("struct Workspace");
            }
            r.ws();
            if (r.at_end()) return Reader::eof();
            if (r.peek() == ',') {
                r.skip_char();
                continue;
            }
            if (r.peek() == ']') break;
            return r.error("expected `,` or `]`");
        }
    }
    r.skip_char();
    // An empty array yields a present, empty list, different from the absent one that null gives;
    // sign_in turns to projects only for the absent one.
    out = std::move(list);
    return {};
}

// Any value, kept as its raw text; null leaves it absent.
Status raw_field(Reader& r, std::optional<std::string>& out) {
    if (r.at_end()) return Reader::eof();
    if (r.peek() == 'n') {
        if (auto s = r.skip_value(1); !s) return s;
        out.reset();
        return {};
    }
    std::size_t start = r.pos();
    // Only the syntax is checked, so a projects value of an unexpected type does not fail the
    // whole answer. Its meaning is examined later, if at all, by read_pelm_workspace_array.
    if (auto s = r.skip_value(1); !s) return s;
    out = std::string(r.slice(start, r.pos()));
    return {};
}

// Reads the first value and does not look at what follows it. Blank text gives "EOF", and a partly
// filled record is discarded on error. The body need not outlive the call, because the records
// keep their own strings.
template <class T, class F>
std::expected<T, std::string> read_top(std::string_view body, F&& read) {
    Reader r(body);
    r.ws();
    if (r.at_end()) return std::unexpected(std::string("EOF"));
    T out;
    if (auto s = read(r, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

// The lambdas in the readers below switch on these positions, so a reordered name needs its case
// moved with it.
constexpr std::string_view kProfileFields[] = {"id", "email", "full_name", "display_name"};
constexpr std::string_view kListFields[] = {"workspaces", "projects"};
constexpr std::string_view kWhyFields[] = {"code"};
// Matched to kWhyFields by index: a "Code" key is read into the same field as "code".
constexpr std::string_view kWhyAliases[] = {"Code"};

} // namespace

// In an object any field may be missing, the id included; sign_in tests for the id itself. Unknown
// fields are skipped.
std::expected<PelmProfile, std::string> read_pelm_profile(std::string_view body) {
    return read_top<PelmProfile>(body, [](Reader& r, PelmProfile& p) {
        RecordReader record(r, "Profile", kProfileFields, {});
        return record.read([&](std::size_t i) -> Status {
            switch (i) {
            case 0: return text_field(r, p.id);
            case 1: return text_field(r, p.email);
            case 2: return text_field(r, p.full_name);
            default: return text_field(r, p.display_name);
            }
        });
    });
}

// The two fields are treated differently: a malformed workspaces list fails the whole answer at
// once, while projects is only stored as text.
std::expected<PelmWorkspaceList, std::string> read_pelm_workspace_list(std::string_view body) {
    return read_top<PelmWorkspaceList>(body, [](Reader& r, PelmWorkspaceList& l) {
        RecordReader record(r, "WorkspaceList", kListFields, {});
        return record.read([&](std::size_t i) -> Status {
            if (i == 0) return workspace_list(r, l.workspaces);
            return raw_field(r, l.projects);
        });
    });
}

// With a single field the index carries no information and is ignored. A body that is not such a
// record gives an error, which fetch treats as a refusal without a stated reason.
std::expected<PelmWhy, std::string> read_pelm_why(std::string_view body) {
    return read_top<PelmWhy>(body, [](Reader& r, PelmWhy& w) {
        RecordReader record(r, "Why", kWhyFields, kWhyAliases);
        return record.read([&](std::size_t) -> Status { return text_field(r, w.code); });
    });
}

std::expected<std::vector<PelmWorkspace>, std::string> read_pelm_workspace_array(std::string_view text) {
    Reader r(text);
    r.ws();
    if (r.at_end()) return std::unexpected(std::string("EOF"));
    // Null is refused here although workspace_list would accept it. A successful call below has
    // therefore set the list, and the dereference at the end relies on that.
    if (r.peek() != '[') {
        auto e = r.type_error("a sequence");
        return std::unexpected(std::move(e.error()));
    }
    std::optional<std::vector<PelmWorkspace>> list;
    if (auto s = workspace_list(r, list); !s) return std::unexpected(std::move(s.error()));
    r.ws();
    // Unlike read_top, this insists that the text holds nothing but the one array.
    if (!r.at_end()) return std::unexpected(r.error("trailing characters").error());
    return std::move(*list);
}

} // namespace zerva::auth
