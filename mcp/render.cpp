#include "mcp/render.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/jsontext.hpp"
#include "core/utf8.hpp"
#include "mcp/jsondecode.hpp"

namespace zerva::mcp {

namespace {

using Object = JsonValue::Object;

// The common frame: the answer read into the record by `read`, or the body as text.
template <class Record, class Read, class Layout>
std::string render(std::string_view body, Read&& read, Layout&& layout) {
    std::optional<JsonValue> v = decode_json_answer(body);
    if (!v || (!v->is_null() && v->object() == nullptr)) return core::lossy_utf8(body);
    Record record{};
    if (const Object* o = v->object(); o != nullptr && !read(*o, record)) return core::lossy_utf8(body);
    return layout(record);
}

struct LogAuthor {
    std::string name, date;
};
struct LogCommit {
    std::string oid;
    LogAuthor author;
    std::string subject;
};
struct LogAnswer {
    std::string rev;
    std::vector<LogCommit> commits;
};

bool read_log(const Object& o, LogAnswer& a) {
    return read_text_field(o, "Rev", a.rev) &&
           read_list_field(o, "Commits", a.commits, [](const Object& c, LogCommit& commit) {
               return read_text_field(c, "Oid", commit.oid) &&
                      read_record_field(c, "Author", commit.author,
                                        [](const Object& au, LogAuthor& author) {
                                            return read_text_field(au, "Name", author.name) &&
                                                   read_text_field(au, "Date", author.date);
                                        }) &&
                      read_text_field(c, "Subject", commit.subject);
           });
}

struct DiffFile {
    std::string status, path, old_path;
};
struct DiffAnswer {
    std::string base, head;
    std::vector<DiffFile> files;
    std::string patch;
    bool truncated = false;
};

bool read_diff(const Object& o, DiffAnswer& a) {
    return read_text_field(o, "Base", a.base) && read_text_field(o, "Head", a.head) &&
           read_list_field(o, "Files", a.files,
                           [](const Object& f, DiffFile& file) {
                               return read_text_field(f, "Status", file.status) && read_text_field(f, "Path", file.path) &&
                                      read_text_field(f, "old_path", file.old_path);
                           }) &&
           read_text_field(o, "Patch", a.patch) && read_bool_field(o, "Truncated", a.truncated);
}

struct GrepMatch {
    std::string path;
    std::int64_t line = 0;
    std::string text;
};
struct GrepAnswer {
    std::vector<GrepMatch> matches;
    bool truncated = false;
};

bool read_grep(const Object& o, GrepAnswer& a) {
    return read_list_field(o, "Matches", a.matches,
                           [](const Object& m, GrepMatch& match) {
                               return read_text_field(m, "Path", match.path) && read_int_field(m, "Line", match.line) &&
                                      read_text_field(m, "Text", match.text);
                           }) &&
           read_bool_field(o, "Truncated", a.truncated);
}

struct TreeEntry {
    std::string name, type;
    std::int64_t size = 0;
};
struct TreeAnswer {
    std::string rev, path;
    std::vector<TreeEntry> entries;
};

bool read_tree(const Object& o, TreeAnswer& a) {
    return read_text_field(o, "Rev", a.rev) && read_text_field(o, "Path", a.path) &&
           read_list_field(o, "Entries", a.entries, [](const Object& e, TreeEntry& entry) {
               return read_text_field(e, "Name", entry.name) && read_text_field(e, "Type", entry.type) &&
                      read_int_field(e, "Size", entry.size);
           });
}

struct BlameLine {
    std::int64_t line = 0;
    std::string oid, author;
    std::int64_t author_time = 0;
    std::string text;
};
struct BlameAnswer {
    std::vector<BlameLine> lines;
};

bool read_blame(const Object& o, BlameAnswer& a) {
    return read_list_field(o, "Lines", a.lines, [](const Object& l, BlameLine& line) {
        return read_int_field(l, "Line", line.line) && read_text_field(l, "Oid", line.oid) &&
               read_text_field(l, "Author", line.author) && read_int_field(l, "author_time", line.author_time) &&
               read_text_field(l, "Text", line.text);
    });
}

// The first 16 characters of the text, padded with blanks to 16.
std::string fit16(std::string_view text) {
    std::size_t pos = 0, chars = 0;
    while (pos < text.size() && chars < 16) {
        core::Utf8Char c = core::decode_utf8(text, pos);
        pos += c.len ? c.len : 1;
        ++chars;
    }
    std::string out(text.substr(0, pos));
    out.append(16 - chars, ' ');
    return out;
}

} // namespace

std::string shorten_id(std::string_view id, std::size_t n) {
    if (id.size() <= n) return std::string(id);
    return core::lossy_utf8(id.substr(0, n));
}

std::string utc_date(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    if (unix_seconds % 86400 < 0) --days;
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    const int year = static_cast<int>(ymd.year());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", year < 0 ? "-" : "", year < 0 ? -year : year,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string render_log_answer(std::string_view body) {
    return render<LogAnswer>(body, read_log, [](const LogAnswer& a) {
        if (a.commits.empty()) return std::string("no commits");
        std::string out;
        for (const LogCommit& c : a.commits)
            out += shorten_id(c.oid, 12) + " " + c.author.date + " " + c.author.name + "  " + c.subject + "\n";
        return out;
    });
}

std::string render_diff_answer(std::string_view body) {
    return render<DiffAnswer>(body, read_diff, [](const DiffAnswer& a) {
        std::string out = shorten_id(a.base, 12) + ".." + shorten_id(a.head, 12) + ", " +
                          std::to_string(a.files.size()) + " files changed\n";
        for (const DiffFile& f : a.files) {
            if (f.old_path.empty()) out += "  " + f.status + " " + f.path + "\n";
            else out += "  " + f.status + " " + f.old_path + " -> " + f.path + "\n";
        }
        if (!a.patch.empty()) out += "\n" + a.patch;
        if (a.truncated) out += "\n[patch truncated; narrow it with path]\n";
        return out;
    });
}

std::string render_grep_answer(std::string_view body) {
    return render<GrepAnswer>(body, read_grep, [](const GrepAnswer& a) {
        if (a.matches.empty()) return std::string("no matches");
        std::string out;
        for (const GrepMatch& m : a.matches) out += m.path + ":" + std::to_string(m.line) + ": " + m.text + "\n";
        if (a.truncated) out += "[more matches not shown; raise max or narrow path]\n";
        return out;
    });
}

std::string render_tree_answer(std::string_view body) {
    return render<TreeAnswer>(body, read_tree, [](const TreeAnswer& a) {
        std::string out = "/" + a.path + " at " + shorten_id(a.rev, 12) + "\n";
        for (const TreeEntry& e : a.entries) {
            if (e.type == "tree") out += "  " + e.name + "/\n";
            else if (e.type == "commit") out += "  " + e.name + " (submodule)\n";
            else out += "  " + e.name + "  " + std::to_string(e.size) + " bytes\n";
        }
        return out;
    });
}

std::string render_blame_answer(std::string_view body) {
    return render<BlameAnswer>(body, read_blame, [](const BlameAnswer& a) {
        std::string out;
        for (const BlameLine& l : a.lines) {
            char number[32];
            std::snprintf(number, sizeof number, "%5lld", static_cast<long long>(l.line));
            out += shorten_id(l.oid, 10) + " " + fit16(l.author) + " " + utc_date(l.author_time) + " " + number + "| " +
                   l.text + "\n";
        }
        return out;
    });
}

} // namespace zerva::mcp
