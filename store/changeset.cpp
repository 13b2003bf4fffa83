/*
 * Turns the JSON text of a tree manifest into a list of file entries, in one forward pass with no
 * document built in between. The outer list is read first, and each element goes by its opening
 * byte to the object form or the list form; both fill their fields through the same code, so a
 * field is held to the same type either way. All steps share one position, which moves past what
 * has been consumed and is what an error reports. The first error ends the reading and no partial
 * tree is returned. Entries keep the order of the text; repeated paths are not looked for.
 */
#include "store/changeset.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "core/json_reader.hpp"
#include "core/jsontext.hpp"

namespace zerva::store {

namespace {

// A small reader for exactly what a manifest holds. It reports duplicate keys, which
// general JSON libraries merge silently, and reads sizes as exact 64-bit integers.
class ManifestReader {
public:
    explicit ManifestReader(std::string_view s) : s_(s) {}

    std::expected<Tree, std::string> read() {
        Tree tree;
        ws();
        if (!eat('[')) return fail(std::string("invalid type: ") + kind_here() + ", expected a sequence");
        ws();
        // An empty list is a valid manifest and gives an empty tree. It has to be caught before
        // the loop, which starts by demanding an entry; for the same reason a comma with nothing
        // after it, as in `[{...},]`, is refused.
        if (eat(']')) return end(std::move(tree));
        for (;;) {
            auto e = entry();
            if (!e) return std::unexpected(e.error());
            tree.push_back(std::move(*e));
            ws();
            if (eat(',')) {
                ws();
                continue;
            }
            if (eat(']')) return end(std::move(tree));
            return fail("expected `,` or `]`");
        }
    }

private:
    // Both ways out of the outer list pass through here, so that whitespace after the closing
    // bracket is accepted and anything else, such as a second list, is refused.
    std::expected<Tree, std::string> end(Tree tree) {
        ws();
        if (pos_ != s_.size()) return fail("trailing characters");
        return tree;
    }

    // Reading stopped at the byte at pos_ (or at the end).
    std::unexpected<std::string> fail(std::string msg) const {
        return std::unexpected(msg + core::json_position_text(s_, pos_ + 1));
    }

    void ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Names the kind of value for an error message from its first byte alone, without reading on.
    // A byte that starts no other listed kind comes out as "number".
    const char* kind_here() const {
        if (pos_ >= s_.size()) return "end of input";
        switch (s_[pos_]) {
        case '{': return "map";
        case '[': return "sequence";
        case '"': return "string";
        case 't':
        case 'f': return "boolean";
        case 'n': return "null";
        default: return "number";
        }
    }

    std::expected<TreeEntry, std::string> entry() {
        if (eat('{')) return object_entry();
        if (eat('[')) return array_entry();
        return fail(std::string("invalid type: ") + kind_here() + ", expected struct TreeEntry");
    }

    std::expected<TreeEntry, std::string> object_entry() {
        TreeEntry e;
        bool have[4] = {false, false, false, false};
        static constexpr const char* names[4] = {"path", "blob", "size", "executable"};
        ws();
        if (!eat('}')) {
            for (;;) {
                ws();
                auto key = string();
                if (!key) return std::unexpected(key.error());
                ws();
                if (!eat(':')) return fail("expected `:`");
                ws();
                // Stays -1 for a key that is not in `names`. Such a key is not recorded in `have`,
                // so it may repeat, and field_value passes its value to skip_value.
                int field = -1;
                for (int i = 0; i < 4; ++i)
                    if (*key == names[i]) field = i;
                // Tested before the value is read, so `{"path":"a","path":"b"}` fails at the
                // second key and never replaces "a".
                if (field >= 0 && have[field]) return fail(std::string("duplicate field `") + names[field] + "`");
                if (field >= 0) have[field] = true;
                if (auto r = field_value(e, field); !r) return std::unexpected(r.error());
                ws();
                if (eat(',')) continue;
                if (eat('}')) break;
                return fail("expected `,` or `}`");
            }
        }
        // Only path and blob are required. When size or executable is not given, the entry keeps
        // the value TreeEntry starts with.
        if (!have[0]) return fail("missing field `path`");
        if (!have[1]) return fail("missing field `blob`");
        return e;
    }

    std::expected<TreeEntry, std::string> array_entry() {
        TreeEntry e;
        // Counts the elements read and is also the number of the next field, so the list order has
        // to match the cases of field_value: 0 path, 1 blob, 2 size, 3 executable.
        int n = 0;
        ws();
        if (!eat(']')) {
            for (;;) {
                ws();
                // Refused before the extra value is read: after four elements and a comma, n is 4
                // and the message says length 5, however many more follow.
                if (n >= 4) return fail("invalid length " + std::to_string(n + 1) + ", expected struct TreeEntry with 4 elements");
                if (auto r = field_value(e, n); !r) return std::unexpected(r.error());
                ++n;
                ws();
                if (eat(',')) continue;
                if (eat(']')) break;
                return fail("expected `,` or `]`");
            }
        }
        // Path and blob are needed here too: `["a"]` leaves n at 1 and fails with "invalid length
        // 1", while `["a","b"]` passes with n at 2.
        if (n < 2) return fail("invalid length " + std::to_string(n) + ", expected struct TreeEntry with 4 elements");
        return e;
    }

    // Reads one value into the field of that number; the numbers are shared with `names` in
    // object_entry and the count in array_entry. The caller must already have skipped whitespace,
    // since apart from skip_value the cases look straight at pos_.
    std::expected<void, std::string> field_value(TreeEntry& e, int field) {
        switch (field) {
        case 0:
        case 1: {
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail(std::string("invalid type: ") + kind_here() + ", expected a string");
            auto v = string();
            if (!v) return std::unexpected(v.error());
            (field == 0 ? e.path : e.blob) = std::move(*v);
            return {};
        }
        case 2: {
            auto v = integer();
            if (!v) return std::unexpected(v.error());
            e.size = *v;
            return {};
        }
        case 3: {
            // At the end of the input substr gives an empty view, so both tests fail and the error
            // below is reached. Only the word itself is consumed: with `truex` the caller then
            // meets the `x` and refuses it.
            if (s_.substr(pos_).starts_with("true")) {
                pos_ += 4;
                e.executable = true;
                return {};
            }
            if (s_.substr(pos_).starts_with("false")) {
                pos_ += 5;
                e.executable = false;
                return {};
            }
            return fail(std::string("invalid type: ") + kind_here() + ", expected a boolean");
        }
        default: return skip_value(0);
        }
    }

    std::expected<int64_t, std::string> integer() {
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
            // Goes back over a minus sign that has no digit after it, so that the error points at
            // the start of the value.
            pos_ = start;
            return fail(std::string("invalid type: ") + kind_here() + ", expected i64");
        }
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        // A fraction or exponent is refused even when the value is whole, as in `1.0` or `1e3`.
        // The rest of the number is still consumed first, so that the message can quote all of it.
        bool fraction = false;
        if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
            fraction = true;
            while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                         s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
        }
        std::string_view num = s_.substr(start, pos_ - start);
        if (fraction) return fail("invalid type: floating point `" + std::string(num) + "`, expected i64");
        int64_t v = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        // Catches values outside 64 bits: 9223372036854775807 is read, while 9223372036854775808
        // is one too many and is refused rather than wrapped or rounded.
        if (ec != std::errc() || p != num.data() + num.size())
            return fail("invalid value: integer `" + std::string(num) + "`, expected i64");
        return v;
    }

    std::expected<std::string, std::string> string() {
        if (!eat('"')) return fail(std::string("invalid type: ") + kind_here() + ", expected a string");
        std::string out;
        while (pos_ < s_.size()) {
            // Has to be unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would be
            // negative and fall under the control character test below.
            unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return out;
            if (c < 0x20) {
                --pos_; // at the byte
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const core::JsonEscape e = core::read_json_escape(s_, pos_ - 1, core::LoneSurrogate::Refuse, out);
            // Set before the status is looked at, so that a failed escape is reported where the
            // escape reader stopped. The reader was given the position of the backslash, which is
            // one behind pos_ by then.
            pos_ = e.end;
            if (e.status != core::EscapeStatus::Ok) return fail(std::string(core::json_escape_failure(e.status)));
        }
        return fail("EOF while parsing a string");
    }

    // Skips one value of any kind (keys the manifest does not use).
    std::expected<void, std::string> skip_value(int depth) {
        // Bounds the recursion, and with it the stack that deeply nested input can use. The
        // outermost skipped value has depth 0, so depth 128 is still read and 129 fails.
        if (depth > 128) return fail("recursion limit exceeded");
        ws();
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        char c = s_[pos_];
        if (c == '"') {
            // Skipped strings go through the full string reader, so a bad escape or a raw control
            // character is an error even under a key the manifest does not use.
            auto r = string();
            if (!r) return std::unexpected(r.error());
            return {};
        }
        if (c == '{' || c == '[') {
            // Objects and lists share the loop below; they differ in the closing byte and in the
            // key and colon that an object has before each value.
            char close = c == '{' ? '}' : ']';
            ++pos_;
            ws();
            if (eat(close)) return {};
            for (;;) {
                if (c == '{') {
                    ws();
                    auto k = string();
                    if (!k) return std::unexpected(k.error());
                    ws();
                    if (!eat(':')) return fail("expected `:`");
                }
                if (auto r = skip_value(depth + 1); !r) return r;
                ws();
                if (eat(',')) continue;
                if (eat(close)) return {};
                return fail("expected `,` or `" + std::string(1, close) + "`");
            }
        }
        if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            // Compared byte by byte to tell a word cut off by the end of the input, such as `nul`,
            // from a misspelt one, where pos_ is left at the first wrong letter.
            for (char w : word) {
                if (pos_ >= s_.size()) return fail("EOF while parsing a value");
                if (s_[pos_] != w) return fail("expected ident");
                ++pos_;
            }
            return {};
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                         s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            return {};
        }
        return fail("expected value");
    }

    // A view, not a copy: the manifest text must outlive the reader.
    std::string_view s_;
    // The next unread byte. It is never set back to the start, so a reader serves for one call of
    // read.
    size_t pos_ = 0;
};

} // namespace

std::expected<Tree, std::string> parse_tree_manifest(std::string_view json) { return ManifestReader(json).read(); }

} // namespace zerva::store
