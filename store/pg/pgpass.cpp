// The password file's lines: the first whose host, port, database and user match (or are
// "*") gives the password.

#include "store/pg/config.hpp"

namespace zerva::store {

namespace {

// Trims white space, the Unicode space characters included.
std::string_view trim_unicode_space(std::string_view s) {
    // Gives the byte length of the space character at the front, or 0 when there is none, which
    // ends the trimming loop below.
    auto space_len_front = [](std::string_view t) -> size_t {
        if (t.empty()) return 0;
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        static constexpr std::string_view multi[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                     "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        for (auto m : multi)
            if (t.starts_with(m)) return m.size();
        // Takes in eleven three-byte sequences that differ only in the last byte; the casts keep
        // the range test right where char is signed.
        if (t.size() >= 3 && t[0] == '\xE2' && t[1] == '\x80' && static_cast<unsigned char>(t[2]) >= 0x80 &&
            static_cast<unsigned char>(t[2]) <= 0x8A)
            return 3;
        return 0;
    };
    auto space_len_back = [](std::string_view t) -> size_t {
        // Tries the last one, two and three bytes in turn. For "a\xC2\xA0" the single byte 0xA0
        // does not match but the two-byte tail does, so 2 is returned. The sequences have to stay
        // the same as those tested at the front.
        for (size_t n : {size_t(1), size_t(2), size_t(3)}) {
            if (t.size() < n) break;
            std::string_view tail = t.substr(t.size() - n);
            unsigned char c = static_cast<unsigned char>(tail[0]);
            if (n == 1 && (c == ' ' || (c >= '\t' && c <= '\r'))) return 1;
            if (n > 1) {
                static constexpr std::string_view multi[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                             "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                             "\xE3\x80\x80"};
                for (auto m : multi)
                    if (tail == m) return n;
                if (n == 3 && tail[0] == '\xE2' && tail[1] == '\x80' && static_cast<unsigned char>(tail[2]) >= 0x80 &&
                    static_cast<unsigned char>(tail[2]) <= 0x8A)
                    return 3;
            }
        }
        return 0;
    };
    while (size_t n = space_len_front(s)) s.remove_prefix(n);
    while (size_t n = space_len_back(s)) s.remove_suffix(n);
    return s;
}

} // namespace

std::optional<std::string> find_pgpass_password(std::string_view content, std::string_view host,
                                                std::string_view port, std::string_view database,
                                                std::string_view user) {
    size_t start = 0;
    // A start one past the size ends the loop. Text that ends in a newline gives one more, empty
    // line, which is skipped: for "a\n", of size 2, start goes 0, 2, 3.
    while (start <= content.size()) {
        size_t lf = content.find('\n', start);
        std::string_view line = content.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        start = lf == std::string_view::npos ? content.size() + 1 : lf + 1;
        if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields(1);
        for (size_t i = 0; i < line.size(); ++i) {
            // A backslash escapes only a colon or another backslash and is otherwise kept, so
            // h:5432:db:u:a\:b gives the password a:b.
            if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == ':')) {
                fields.back() += line[i + 1];
                ++i;
            } else if (line[i] == ':') {
                fields.emplace_back();
            } else {
                fields.back() += line[i];
            }
        }
        // An unescaped colon in the password makes six fields, and the whole line is passed over.
        if (fields.size() != 5) continue;
        const std::string_view want[4] = {host, port, database, user};
        bool match = true;
        // The order of want has to follow the fields. Values are compared as text, so port 05432
        // does not match 5432, and * counts only as a whole field.
        for (int f = 0; f < 4 && match; ++f) match = fields[f] == "*" || fields[f] == want[f];
        // The password may be an empty string, which differs from the nullopt of no match.
        if (match) return fields[4];
    }
    return std::nullopt;
}

} // namespace zerva::store
