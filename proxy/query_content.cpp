// The content operations that read one folder or one file: tree, stat and blame (the
// file's bytes are streamed by stream_blob).

#include "core/jsontext.hpp"
#include "proxy/query_ops.hpp"

namespace zerva::proxy {

// Lists one folder, without descending, as JSON with the entries in git's order. The path and
// commit are echoed as they were passed in.
core::Task<QueryResult<std::string>> query_tree_json(const QueryGit& git, std::string commit, std::string path) {
    // An empty path means the root folder, for which the commit itself is enough; otherwise the
    // name has the form "{commit}:src".
    const std::string object_name = path.empty() ? commit : commit + ":" + path;
    // The listing first: it fails for a name that is no folder, and only then does the
    // type tell why. A folder costs one git run.
    std::vector<std::string> list_args{"ls-tree", "-l", "-z", "--end-of-options", object_name};
    auto listed = co_await run_query_git_whole(git, std::move(list_args));
    if (!listed) {
        std::vector<std::string> type_args{"cat-file", "-t", "--end-of-options", object_name};
        QueryGitOutput type = co_await run_query_git(git, std::move(type_args), 0);
        // The name does not resolve to an object whose type git can tell, so it is reported as not
        // found.
        if (type.kind != QueryGitOutput::Kind::Full) co_return std::unexpected(QueryError::not_found());
        const std::string kind = output_text(type.bytes);
        // For a folder or a commit the type does not explain the failure, so the listing's own
        // error is returned. "commit" also covers the root case, where the name is the commit.
        if (kind != "tree" && kind != "commit")
            co_return std::unexpected(QueryError::bad_request(path + " is not a directory"));
        co_return std::unexpected(std::move(listed).error());
    }
    const std::string& listing = *listed;

    std::string json;
    json.reserve(listing.size() + 64);
    core::JsonWriter object(json);
    object.begin_object();
    // This is the same string as json: the brackets and commas of the array are written by hand,
    // and a short-lived writer appends each entry in between.
    std::string& entries = object.key("entries").out();
    entries += '[';
    bool first = true;
    std::string_view rest = listing;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view record = rest.substr(0, end);
        // A last record without a closing NUL is still taken, and the loop ends after it.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // The first tab ends the mode, type, id and size. A later tab or a blank belongs to the
        // name, which -z leaves unquoted.
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::vector<std::string> words = split_words(core::lossy_utf8(record.substr(0, tab)));
        if (words.size() != 4) continue;
        const std::string name = core::lossy_utf8(record.substr(tab + 1));
        if (!first) entries += ',';
        first = false;
        core::JsonWriter entry(entries);
        entry.begin_object();
        entry.member("name", name);
        entry.member("path", path.empty() ? name : path + "/" + name);
        entry.member("type", words[1]);
        entry.member("mode", words[0]);
        entry.member("oid", words[2]);
        // Git prints "-" as the size of anything but a blob; that does not parse and becomes -1,
        // which keeps a folder distinct from an empty file of size 0.
        entry.member("size", parse_int64(words[3]).value_or(-1));
        entry.end_object();
    }
    entries += ']';
    object.member("path", path);
    object.member("rev", commit);
    object.end_object();
    co_return json;
}

// Runs no git: the caller supplies a header that has already been read.
std::string stat_json(const BlobHeader& blob, std::string_view path, std::string_view commit) {
    std::string json;
    core::JsonWriter object(json);
    object.begin_object();
    object.member("oid", blob.oid);
    object.member("path", path);
    object.member("rev", commit);
    object.member("size", blob.size);
    object.end_object();
    return json;
}

// Undoes the C-style quoting git applies to paths with special bytes. Text not enclosed in double
// quotes is returned as it is, backslashes included.
std::string unquote_git_path(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    std::string out;
    out.reserve(text.size());
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        // A backslash as the last inner byte has nothing to escape and is kept.
        if (c != '\\' || i + 1 == inner.size()) {
            out += c;
            continue;
        }
        const char e = inner[++i];
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        default:
            // A first digit of at most 3 keeps the value within one byte, \377 being 255. \303\251
            // gives 195 and 169, the two UTF-8 bytes of "é"; each escape yields one byte, so the
            // result is text only once all are joined.
            if (e >= '0' && e <= '3' && i + 2 < inner.size() && inner[i + 1] >= '0' && inner[i + 1] <= '7' &&
                inner[i + 2] >= '0' && inner[i + 2] <= '7') {
                out += static_cast<char>((e - '0') << 6 | (inner[i + 1] - '0') << 3 | (inner[i + 2] - '0'));
                i += 2;
            } else {
                out += e; // \" and \\, and what git never writes
            }
        }
    }
    return out;
}

namespace {

// What has been gathered for the source line being read; it is written out when the line's text
// arrives.
struct BlameLine {
    std::int64_t line = 0;
    std::string oid;
    std::string author;
    std::string author_mail;
    std::int64_t author_time = 0;
    std::string summary;
    std::string orig_path;
};

// Counted without the line ending. A line of exactly this length passes; one byte more fails the
// whole answer.
constexpr std::size_t kMaxBlameLine = 16777215;

} // namespace

core::Task<QueryResult<std::string>> query_blame_json(const QueryGit& git, const BlameQuery& query) {
    std::vector<std::string> args{"blame", "--line-porcelain"};
    // A start of 5 with an end of 9 gives "5,9"; without an end it gives "5,", which runs to the
    // end of the file. An end without a start is ignored.
    if (query.start > 0) {
        args.emplace_back("-L");
        args.push_back(std::to_string(query.start) + "," + (query.end > 0 ? std::to_string(query.end) : ""));
    }
    args.push_back(query.commit);
    args.emplace_back("--");
    args.push_back(query.path);
    CO_TRY(std::string output, co_await run_query_git_whole(git, std::move(args)));

    std::string json;
    json.reserve(output.size() / 2 + 64);
    core::JsonWriter object(json);
    object.begin_object();
    std::string& lines = object.key("lines").out();
    lines += '[';
    bool first = true;
    // Set when the next line must open a record. Each record runs from an id line through its
    // keyed lines to one line beginning with a tab.
    bool header = true;
    BlameLine current;
    std::string_view rest = output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Files with CRLF line ends thus give their text without the carriage return.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxBlameLine) co_return std::unexpected(QueryError::internal("blame output line too long"));
        if (header) {
            const std::vector<std::string> words = split_words(core::lossy_utf8(line));
            // Starts afresh so that no field carries over; --line-porcelain repeats the full
            // commit details for every line. In "{oid} 3 7 2" the third word, 7, is the line's
            // number in the blamed file.
            current = BlameLine{};
            if (!words.empty()) current.oid = words[0];
            if (words.size() > 2) current.line = parse_int64(words[2]).value_or(0);
            header = false;
            continue;
        }
        // The tab is what tells source text from keyed lines, so a source line reading "author x"
        // is not taken for a key. Only this one tab is removed, and the text's own indentation
        // stays.
        if (!line.empty() && line.front() == '\t') {
            if (!first) lines += ',';
            first = false;
            core::JsonWriter entry(lines);
            entry.begin_object();
            entry.member("line", current.line);
            entry.member("oid", current.oid);
            entry.member("author", current.author);
            entry.member("author_mail", current.author_mail);
            entry.member("author_time", current.author_time);
            entry.member("summary", current.summary);
            if (!current.orig_path.empty()) entry.member("orig_path", current.orig_path);
            entry.member("text", core::lossy_utf8(line.substr(1)));
            entry.end_object();
            header = true;
            continue;
        }
        // A key without a value, such as "boundary", has no blank: the whole line is the key and
        // the value is empty. Keys not handled below are passed over.
        const std::size_t blank = line.find(' ');
        const std::string_view key = line.substr(0, blank);
        const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (key == "author") {
            current.author = core::lossy_utf8(value);
        } else if (key == "author-mail") {
            std::string_view mail = value;
            while (!mail.empty() && (mail.front() == '<' || mail.front() == '>')) mail.remove_prefix(1);
            while (!mail.empty() && (mail.back() == '<' || mail.back() == '>')) mail.remove_suffix(1);
            current.author_mail = core::lossy_utf8(mail);
        } else if (key == "author-time") {
            current.author_time = parse_int64(value).value_or(0);
        } else if (key == "summary") {
            current.summary = core::lossy_utf8(value);
        } else if (key == "filename") {
            std::string name = core::lossy_utf8(unquote_git_path(value));
            // Unquoted first, since the query's path is plain text. An empty orig_path means the
            // line came from a file of the same name, and the member is then left out.
            current.orig_path = name == query.path ? std::string() : std::move(name);
        }
    }
    lines += ']';
    object.member("path", query.path);
    object.member("rev", query.commit);
    object.end_object();
    co_return json;
}

} // namespace zerva::proxy
