/*
 * Lays out JSON answer bodies as short plain text. Each public renderer passes a layout lambda to
 * render, which decodes the body into an AnswerObject, lets the lambda read top-level members and
 * append to one string, and returns the body itself as text when the lambda reports false. List
 * elements pass through a small record struct and its reader function and are formatted at once. A
 * layout may therefore write before it knows whether the rest is readable, because a false result
 * discards what it wrote.
 */
#include "mcp/render.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/jsontext.hpp"
#include "core/utf8.hpp"
#include "mcp/jsondecode.hpp"

namespace zerva::mcp {

namespace {

using Object = JsonValue::Object;

// The common frame: the text `layout` writes while it reads the answer, or the body as
// text when the answer is not JSON, neither an object nor null, or has a member of the
// wrong kind. A list is laid out one element at a time as it is read, so the only large
// things held are the body and the text.
template <class Layout>
std::string render(std::string_view body, Layout&& layout) {
    // The members are views into body or into the answer's own repaired text, so both must outlive
    // the layout call.
    std::unique_ptr<AnswerObject> answer = AnswerObject::decode(body);
    // A null answer goes on to the layout, which then finds no members: a log answer of null reads
    // as "no commits".
    if (!answer || answer->kind() == AnswerObject::Kind::Other) return core::lossy_utf8(body);
    std::string out;
    if (!layout(*answer, out)) return core::lossy_utf8(body);
    return out;
}

// The decoded value belongs to this function, so a string is moved out rather than copied, which
// matters for a large patch. Null and the wrong kinds are left to read_text_value: null keeps out
// as it was, a number gives false.
bool read_text_member(const AnswerObject& a, std::string_view name, std::string& out) {
    std::optional<JsonValue> v = decode_member(a, name);
    if (!v) return false;
    if (std::string* text = std::get_if<std::string>(&v->v)) {
        out = std::move(*text);
        return true;
    }
    return read_text_value(&*v, out);
}

bool read_bool_member(const AnswerObject& a, std::string_view name, bool& out) {
    std::optional<JsonValue> v = decode_member(a, name);
    return v && read_bool_value(&*v, out);
}

struct LogAuthor {
    std::string name, date;
};
struct LogCommit {
    std::string oid;
    LogAuthor author;
    std::string subject;
};

// Reading stops at the first member of the wrong kind and leaves the record half filled, so a
// caller must drop it on false, as read_list_member does.
bool read_commit(const Object& c, LogCommit& commit) {
    return read_text_field(c, "Oid", commit.oid) &&
           read_record_field(c, "Author", commit.author,
                             [](const Object& au, LogAuthor& author) {
                                 return read_text_field(au, "Name", author.name) && read_text_field(au, "Date", author.date);
                             }) &&
           read_text_field(c, "Subject", commit.subject);
}

struct DiffFile {
    std::string status, path, old_path;
};

// Letter case is ignored but the underscore counts: "OLD_PATH" is found for old_path, "OldPath" is
// not.
bool read_file(const Object& f, DiffFile& file) {
    return read_text_field(f, "Status", file.status) && read_text_field(f, "Path", file.path) &&
           read_text_field(f, "old_path", file.old_path);
}

struct GrepMatch {
    std::string path;
    std::int64_t line = 0;
    std::string text;
};

bool read_match(const Object& m, GrepMatch& match) {
    return read_text_field(m, "Path", match.path) && read_int_field(m, "Line", match.line) &&
           read_text_field(m, "Text", match.text);
}

struct TreeEntry {
    std::string name, type;
    std::int64_t size = 0;
};

bool read_entry(const Object& e, TreeEntry& entry) {
    return read_text_field(e, "Name", entry.name) && read_text_field(e, "Type", entry.type) &&
           read_int_field(e, "Size", entry.size);
}

struct BlameLine {
    std::int64_t line = 0;
    std::string oid, author;
    std::int64_t author_time = 0;
    std::string text;
};

bool read_blame_line(const Object& l, BlameLine& line) {
    return read_int_field(l, "Line", line.line) && read_text_field(l, "Oid", line.oid) &&
           read_text_field(l, "Author", line.author) && read_int_field(l, "author_time", line.author_time) &&
           read_text_field(l, "Text", line.text);
}

// The first 16 characters of the text, padded with blanks to 16.
std::string fit16(std::string_view text) {
    // pos counts bytes and chars counts decoded characters, so the padding also fits names outside
    // ASCII: "José" has 5 bytes but 4 characters and gets 12 blanks.
    std::size_t pos = 0, chars = 0;
    while (pos < text.size() && chars < 16) {
        core::Utf8Char c = core::decode_utf8(text, pos);
        // Without the step of one for a length of 0, the same byte would be counted again until
        // chars reached 16.
        pos += c.len ? c.len : 1;
        ++chars;
    }
    std::string out(text.substr(0, pos));
    out.append(16 - chars, ' ');
    return out;
}

} // namespace

// n counts bytes, and a cut result can be longer than n: 11 ASCII letters and a two-byte
// character, cut at 12, end in U+FFFD, which takes three bytes, giving 14.
std::string shorten_id(std::string_view id, std::size_t n) {
    if (id.size() <= n) return std::string(id);
    return core::lossy_utf8(id.substr(0, n));
}

std::string utc_date(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    // Division rounds toward zero, so a time before 1970 that is not a midnight needs one day
    // less: -1 gives day 0 with remainder -1, hence day -1, which is 1969-12-31.
    if (unix_seconds % 86400 < 0) --days;
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    const int year = static_cast<int>(ymd.year());
    char buf[32];
    // The sign is written apart from the digits because %04d would count it in the width: year -5
    // becomes -0005, not -005.
    std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", year < 0 ? "-" : "", year < 0 ? -year : year,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string render_log_answer(std::string_view body) {
    return render(body, [](const AnswerObject& a, std::string& out) {
        std::string rev;
        std::size_t commits = 0;
        // Rev is not shown, but it is still read so that a wrong kind sends the whole answer back
        // as it came.
        if (!read_text_member(a, "Rev", rev)) return false;
        const bool read = read_list_member<LogCommit>(a, "Commits", read_commit, [&](LogCommit&& c) {
            ++commits;
            out += shorten_id(c.oid, 12);
            out += ' ';
            out += c.author.date;
            out += ' ';
            out += c.author.name;
            out += "  ";
            out += c.subject;
            out += '\n';
        });
        if (!read) return false;
        // A null element counts as a commit with empty fields, so only an empty, null or missing
        // list gets this text.
        if (commits == 0) out = "no commits";
        return true;
    });
}

std::string render_diff_answer(std::string_view body) {
    return render(body, [](const AnswerObject& a, std::string& out) {
        // File lines are gathered apart because the heading holds their count, which is known only
        // once the list has been read.
        std::string base, head, files, patch;
        std::size_t count = 0;
        bool truncated = false;
        const bool read = read_text_member(a, "Base", base) && read_text_member(a, "Head", head) &&
                          read_list_member<DiffFile>(a, "Files", read_file,
                                                     [&](DiffFile&& f) {
                                                         ++count;
                                                         files += "  ";
                                                         files += f.status;
                                                         files += ' ';
                                                         if (!f.old_path.empty()) {
                                                             files += f.old_path;
                                                             files += " -> ";
                                                         }
                                                         files += f.path;
                                                         files += '\n';
                                                     }) &&
                          read_text_member(a, "Patch", patch) && read_bool_member(a, "Truncated", truncated);
        if (!read) return false;
        constexpr std::string_view kTruncated = "\n[patch truncated; narrow it with path]\n";
        out = shorten_id(base, 12) + ".." + shorten_id(head, 12) + ", " + std::to_string(count) + " files changed\n";
        // Room for everything still to come, the 1 being the newline before the patch, so that out
        // need not grow and copy itself while a large patch is appended.
        out.reserve(out.size() + files.size() + 1 + patch.size() + kTruncated.size());
        out += files;
        if (!patch.empty()) {
            out += '\n';
            out += patch;
        }
        if (truncated) out += kTruncated;
        return true;
    });
}

std::string render_grep_answer(std::string_view body) {
    return render(body, [](const AnswerObject& a, std::string& out) {
        std::size_t matches = 0;
        bool truncated = false;
        const bool read = read_list_member<GrepMatch>(a, "Matches", read_match,
                                                      [&](GrepMatch&& m) {
                                                          ++matches;
                                                          out += m.path;
                                                          out += ':';
                                                          out += std::to_string(m.line);
                                                          out += ": ";
                                                          out += m.text;
                                                          out += '\n';
                                                      }) &&
                          read_bool_member(a, "Truncated", truncated);
        if (!read) return false;
        // The truncation note needs at least one match: an answer flagged as truncated but without
        // matches still reads as "no matches".
        if (matches == 0) out = "no matches";
        else if (truncated) out += "[more matches not shown; raise max or narrow path]\n";
        return true;
    });
}

std::string render_tree_answer(std::string_view body) {
    return render(body, [](const AnswerObject& a, std::string& out) {
        std::string rev, path;
        if (!read_text_member(a, "Rev", rev) || !read_text_member(a, "Path", path)) return false;
        out = "/" + path + " at " + shorten_id(rev, 12) + "\n";
        return read_list_member<TreeEntry>(a, "Entries", read_entry, [&](TreeEntry&& e) {
            out += "  ";
            out += e.name;
            // Any type other than these two, an empty one included, is laid out with its size, so
            // a null element shows as 0 bytes.
            if (e.type == "tree") {
                out += "/\n";
            } else if (e.type == "commit") {
                out += " (submodule)\n";
            } else {
                out += "  ";
                out += std::to_string(e.size);
                out += " bytes\n";
            }
        });
    });
}

std::string render_blame_answer(std::string_view body) {
    return render(body, [](const AnswerObject& a, std::string& out) {
        return read_list_member<BlameLine>(a, "Lines", read_blame_line, [&](BlameLine&& l) {
            char number[32];
            // Pads to at least five places: 42 becomes "   42", and a longer number widens the
            // column rather than being cut.
            std::snprintf(number, sizeof number, "%5lld", static_cast<long long>(l.line));
            out += shorten_id(l.oid, 10);
            out += ' ';
            out += fit16(l.author);
            out += ' ';
            out += utc_date(l.author_time);
            out += ' ';
            out += number;
            out += "| ";
            out += l.text;
            out += '\n';
        });
    });
}

} // namespace zerva::mcp
