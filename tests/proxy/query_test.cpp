// The query answers' shared pieces (JSON, the log reader, revision checks, blob headers
// and blob streaming) and the operations' git work, each compared with what git itself
// answers in a real bare repository.

#include <gtest/gtest.h>

#include "proxy/query.hpp"
#include "proxy/query_ops.hpp"
#include "tests/proxy/query_repo.hpp"
#include "tests/support/async.hpp"

namespace zerva::proxy {
namespace {

using testing::parse_json;
using testing::QueryRepo;
using testing::str;
namespace json = boost::json;

// Splits at newlines, keeping empty lines. A final newline adds no extra entry, and a last line
// without one still counts: "a\n\nb" and "a\n\nb\n" both give "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Removes newlines only, so a carriage return before them stays, as it does in the messages the
// log reader returns.
std::string trim_lf(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// ---- JSON

TEST(QueryJson, StringEscapes) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {std::string("\x01\t\"", 3), R"("\u0001\t\"")"},
        {"a/b", R"("a/b")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"<&>", R"("<&>")"},
        {"back\\slash\x7f", "\"back\\\\slash\x7f\""},
        {"\xc3\xa9\r\n\b\f", R"("é\r\n\b\f")"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_string(out, false, c.text);
        EXPECT_EQ(out, c.want);
    }
    std::string html;
    // The flag adds escapes for the three characters that matter inside HTML; with false, the case
    // above leaves them as they are.
    write_json_string(html, true, "<&>");
    EXPECT_EQ(html, R"("\u003c\u0026\u003e")");
}

TEST(QueryJson, CommitObjectFieldsInOrder) {
    // The empty parents list is still written, as [], while the empty message is left out
    // altogether. A reader can therefore count on "parents" but not on "message".
    QueryCommit c{"abc", {}, {"A", "a@x", "2024-01-01T00:00:00Z"}, {"C", "c@x", "2024-01-02T00:00:00Z"}, "subj", ""};
    std::string out;
    write_commit_json(out, false, c);
    // The text is compared as a string because comparing parsed objects would not notice a change
    // in the order of fields.
    EXPECT_EQ(out, R"({"oid":"abc","parents":[],"author":{"name":"A","email":"a@x","date":"2024-01-01T00:00:00Z"},)"
                   R"("committer":{"name":"C","email":"c@x","date":"2024-01-02T00:00:00Z"},"subject":"subj"})");
    c.parents = {"p1", "p2"};
    c.message = "m";
    out.clear();
    write_commit_json(out, false, c);
    EXPECT_NE(out.find(R"("parents":["p1","p2"])"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(R"("subject":"subj","message":"m"})")) << out;

    out.clear();
    core::JsonWriter object(out);
    object.begin_object();
    object.member("n", -42);
    // The helper adds its member to an object that is already open, so the comma before it must
    // come from the same writer.
    write_truncated_field(object, true);
    object.end_object();
    EXPECT_EQ(out, R"({"n":-42,"truncated":true})");
}

// ---- Log reading

std::string record(const std::vector<std::string>& fields) {
    // Ends each field with a NUL, including the last, which is the layout parse_git_log reads. A
    // commit takes ten fields: id, parents, three for the author, three for the committer, subject
    // and message. No record separator is needed, since the count alone tells where the next
    // commit starts.
    std::string out;
    for (const auto& f : fields) {
        out += f;
        out += '\0';
    }
    return out;
}

TEST(QueryLog, ReadsRecordsAndTrimsMessages) {
    const std::string text =
        record({"id1", "p1 p2", "A", "a@x", "d1", "C", "c@x", "d2", "one", "one\n\n"}) +
        record({"id2", "", "A", "a@x", "d1", "C", "c@x", "d2", "two", "two\r\n"}) +
        record({"id3", "", "A", "a@x", "d1", "C", "c@x", "d2", "sep \x1e\x1f", "sep \x1e\x1f\n\nbody \x1f\x1e\n"}) +
        std::string("id4\0p\0A\0", 9); // cut short
    // The fourth record has only four of its ten fields: "id4", "p", "A" and an empty one, ended
    // by the literal's own NUL that the length 9 takes in. It must be dropped rather than returned
    // half filled.
    const auto commits = parse_git_log(text, true);
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(commits[0].message, "one");
    EXPECT_TRUE(commits[1].parents.empty());
    // Only trailing newlines are trimmed from a message, so the carriage return survives.
    EXPECT_EQ(commits[1].message, "two\r");
    EXPECT_EQ(commits[2].subject, "sep \x1e\x1f");
    // The bytes 0x1e and 0x1f are ordinary message text here. A reader that split on them would
    // cut this commit apart.
    EXPECT_EQ(commits[2].message, "sep \x1e\x1f\n\nbody \x1f\x1e");
    EXPECT_EQ(commits[2].author, (QueryPerson{"A", "a@x", "d1"}));
    EXPECT_EQ(commits[2].committer, (QueryPerson{"C", "c@x", "d2"}));
    // With false the tenth field is still consumed, or the next record would start at the wrong
    // place, but it is not kept.
    EXPECT_TRUE(parse_git_log(text, false)[0].message.empty());
}

// ---- Revisions

TEST(QueryRevision, Check) {
    // A revision is at most 256 bytes. Refused are a leading "-", which git could take for an
    // option, ".." which names a range, ":" which names a path inside a commit, and blanks,
    // newlines and bytes outside ASCII.
    struct Case {
        std::string rev;
        bool ok;
    } cases[] = {
        {"main", true},
        {"v1.0", true},
        {"feature/x-y_z", true},
        {"HEAD~3", true},
        {"HEAD^{commit}", true},
        {"@{-1}", true},
        {std::string(40, 'a'), true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"", false},
        {"-n", false},
        {"a..b", false},
        {"a b", false},
        {"HEAD:README.md", false},
        {"main\n", false},
        {"m\xc3\xa4in", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_revision(c.rev), c.ok) << c.rev;
}

// A full id is exactly 40 or 64 hex digits, the lengths of SHA-1 and SHA-256 names, in lower case
// only.
TEST(QueryRevision, FullIds) {
    EXPECT_TRUE(is_full_id(std::string(40, 'f')));
    EXPECT_TRUE(is_full_id(std::string(64, '0')));
    EXPECT_FALSE(is_full_id(std::string(40, 'F')));
    EXPECT_FALSE(is_full_id(std::string(41, 'a')));
    EXPECT_FALSE(is_full_id(std::string(39, 'a') + "g"));
}

TEST(QueryRevision, ResolveMatchesRevParse) {
    QueryRepo repo;
    // Three outcomes are told apart: a revision that resolves, a well-formed one that names
    // nothing, and one refused by its form. Forty times "e" belongs to the second kind: it looks
    // like an id, but no such object exists, so its form alone must not be taken as an answer.
    struct Case {
        std::string rev;
        std::string want; // "" for not found, "bad" for refused
    } cases[] = {
        {"HEAD", repo.rev("HEAD")},
        {"main~1", repo.rev("main~1")},
        {"v1", repo.rev("v1^{commit}")},
        {"feature", repo.rev("feature")},
        {repo.rev("main~2"), repo.rev("main~2")},
        {"nope", ""},
        {std::string(40, 'e'), ""},
        {"main~9", ""},
        {"a..b", "bad"},
        {"-v", "bad"},
        {"HEAD:README.md", "bad"},
    };
    for (const auto& c : cases) {
        auto got = testing::run_query(resolve_commit(repo.query_git(), c.rev));
        if (c.want == "bad") {
            ASSERT_FALSE(got) << c.rev;
            EXPECT_EQ(got.error(), QueryError::bad_request("invalid rev")) << c.rev;
        } else if (c.want.empty()) {
            ASSERT_FALSE(got) << c.rev;
            EXPECT_EQ(got.error().kind(), QueryError::Kind::NotFound) << c.rev;
        } else {
            // value_or turns an unexpected error into a plain mismatch in place of reading a value
            // that isn't there.
            EXPECT_EQ(got.value_or("failed"), c.want) << c.rev;
        }
    }
}

// ---- History

// What git says of one commit, field by field.
json::object git_commit(const QueryRepo& repo, const std::string& id) {
    // Asks git for one field at a time. A single format with separators would have to be split
    // again, and the tricky commit holds just the bytes one would choose for that. It costs a
    // process for each field, which is fine for so small a repository.
    auto field = [&](const char* format) {
        return trim_lf(repo.git({"show", "-s", std::string("--format=") + format, id}));
    };
    json::array parents;
    for (const auto& p : lines_of(trim_lf(repo.git({"rev-list", "--parents", "-n1", id})))) {
        // The line is "<id> <parent> <parent>...". What follows the first blank is the parents; a
        // root commit has no blank, so rest starts at the end of the line and is empty.
        std::string rest = p.substr(p.find(' ') == std::string::npos ? p.size() : p.find(' ') + 1);
        while (!rest.empty()) {
            std::size_t sp = rest.find(' ');
            parents.emplace_back(rest.substr(0, sp));
            rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
        }
    }
    // Objects compare equal whatever the order of their keys, so this checks values only. The
    // order is held by CommitObjectFieldsInOrder.
    return json::object{{"oid", id},
                        {"parents", parents},
                        {"author", {{"name", field("%an")}, {"email", field("%ae")}, {"date", field("%aI")}}},
                        {"committer", {{"name", field("%cn")}, {"email", field("%ce")}, {"date", field("%cI")}}},
                        {"subject", field("%s")}};
}

TEST(QueryHistory, LogMatchesGitLog) {
    QueryRepo repo;
    // An empty path means the whole history. The path "*" must be taken as a file name and not as
    // a pattern: no such file exists, so the right answer is an empty list, the same as for a path
    // that was never touched.
    struct Case {
        std::string rev, path;
        std::int64_t limit, skip;
        bool follow;
    } cases[] = {
        {"main", "", 30, 0, false},
        {"main", "", 1, 1, false},
        {"feature", "", 30, 0, false},
        {"main", "src/b.txt", 30, 0, false},
        {"main", "src/b.txt", 30, 0, true},
        {"main", "odd:name.txt", 30, 0, false},
        {"main", "-dash.txt", 30, 0, false},
        {"main", "dir", 30, 0, false},
        {"main", "*", 30, 0, false},
        {"main", "never/touched", 30, 0, false},
    };
    for (const auto& c : cases) {
        // The query is given a resolved id, not a name, and must give the same id back as "rev".
        const std::string commit = repo.rev(c.rev);
        std::vector<std::string> args{"log", "--format=%H", "-n", std::to_string(c.limit),
                                      "--skip=" + std::to_string(c.skip)};
        if (c.follow) args.emplace_back("--follow");
        args.insert(args.end(), {commit, "--"});
        // The literal prefix turns off git's wildcards, so that git answers the same question as
        // the query. Without it "*" would match all the files and the comparison would fail.
        if (!c.path.empty()) args.push_back(":(literal)" + c.path);
        json::array want;
        for (const auto& id : lines_of(repo.git(args))) want.push_back(git_commit(repo, id));

        auto got = testing::run_query(query_log_json(repo.query_git(), {commit, c.path, c.limit, c.skip, c.follow}));
        ASSERT_TRUE(got) << got.error().text();
        const json::value v = parse_json(*got);
        EXPECT_EQ(v.at("commits"), want) << c.rev << " " << c.path;
        EXPECT_EQ(str(v, "path"), c.path);
        EXPECT_EQ(str(v, "rev"), commit);
    }
    // The rename is followed only when asked.
    auto plain = testing::run_query(query_log_json(repo.query_git(), {repo.rev("main"), "src/b.txt", 30, 0, false}));
    auto followed = testing::run_query(query_log_json(repo.query_git(), {repo.rev("main"), "src/b.txt", 30, 0, true}));
    // On main only the rename commit touches src/b.txt under that name. Following the rename adds
    // the first commit, where the file was src/a.txt, hence 2 below.
    EXPECT_EQ(parse_json(*plain).at("commits").as_array().size(), 1u);
    EXPECT_EQ(parse_json(*followed).at("commits").as_array().size(), 2u);
}

TEST(QueryHistory, CommitCarriesTheWholeMessage) {
    QueryRepo repo;
    for (const std::string rev : {"main", "main~2", "feature"}) {
        const std::string id = repo.rev(rev);
        auto got = testing::run_query(query_commit_json(repo.query_git(), id));
        ASSERT_TRUE(got) << got.error().text();
        json::object want = git_commit(repo, id);
        // %B is the raw message, subject included. Its trailing newlines are trimmed because the
        // query trims them too.
        want["message"] = trim_lf(repo.git({"show", "-s", "--format=%B", id}));
        EXPECT_EQ(parse_json(*got), want) << rev;
    }
    // The message that holds the separators of git's usual log layouts reads whole.
    auto tricky = testing::run_query(query_commit_json(repo.query_git(), repo.rev("main")));
    // The commit was made with two newlines at its end, and those alone are lost; the inner blank
    // lines and control bytes stay.
    EXPECT_EQ(str(parse_json(*tricky), "message"), "tricky \x1f subject \x1e end\n\nbody\x1e line\x1f\n\nlast line");
    EXPECT_EQ(str(parse_json(*tricky).at("author"), "name"), "Zo\xc3\xab Author");
}

// ---- Content

TEST(QueryContent, TreeMatchesLsTree) {
    QueryRepo repo;
    const std::string head = repo.rev("main");
    // The tag v1 is the first commit, from before the rename, so its tree differs from main's and
    // shows that the given revision is the one being listed.
    for (const auto& [rev, path] : std::vector<std::pair<std::string, std::string>>{
             {head, ""}, {head, "src"}, {head, "dir/sub"}, {head, "dir"}, {repo.rev("v1"), ""}}) {
        auto got = testing::run_query(query_tree_json(repo.query_git(), rev, path));
        ASSERT_TRUE(got) << got.error().text();
        json::array want;
        // With -z git leaves names unquoted, so the accented name and the one with quotes can be
        // compared as they are.
        std::string listing = repo.git({"ls-tree", "-l", "-z", path.empty() ? rev : rev + ":" + path});
        // NULs become newlines so that lines_of can split the listing. This works only because no
        // name in the repository holds a newline.
        std::replace(listing.begin(), listing.end(), '\0', '\n');
        for (const auto& line : lines_of(listing)) {
            // "<mode> <type> <oid> <size>\t<name>", the name unquoted.
            const std::size_t tab = line.find('\t');
            std::istringstream words(line.substr(0, tab));
            std::string mode, type, oid, size;
            // git pads the size column with blanks, which >> skips.
            words >> mode >> type >> oid >> size;
            const std::string name = line.substr(tab + 1);
            want.push_back(json::object{{"name", name},
                                        {"path", path.empty() ? name : path + "/" + name},
                                        {"type", type},
                                        {"mode", mode},
                                        {"oid", oid},
                                        {"size", size == "-" ? -1 : std::stoll(size)}});
        }
        const json::value v = parse_json(*got);
        EXPECT_EQ(v.at("entries"), want) << path;
        EXPECT_EQ(str(v, "path"), path);
        EXPECT_EQ(str(v, "rev"), rev);
    }
    auto file = testing::run_query(query_tree_json(repo.query_git(), head, "README.md"));
    // A path that exists but is a file is the caller's mistake, while a path that doesn't exist is
    // NotFound.
    EXPECT_EQ(file.error(), QueryError::bad_request("README.md is not a directory"));
    auto missing = testing::run_query(query_tree_json(repo.query_git(), head, "nope"));
    EXPECT_EQ(missing.error().kind(), QueryError::Kind::NotFound);
}

TEST(QueryContent, BlobHeaders) {
    QueryRepo repo;
    const std::string head = repo.rev("main");
    for (const std::string path :
         {"README.md", "odd:name.txt", "-dash.txt", "bin.dat", "big.bin", "dir/sub/deep.txt"}) {
        auto got = testing::run_query(read_blob_header(repo.query_git(), head, path));
        ASSERT_TRUE(got) << path << ": " << got.error().text();
        // "<commit>:<path>" also holds for "odd:name.txt", as git splits at the first colon only.
        EXPECT_EQ(got->oid, repo.rev(head + ":" + path)) << path;
        EXPECT_EQ(std::to_string(got->size), trim_lf(repo.git({"cat-file", "-s", head + ":" + path}))) << path;
    }
    // These answers must match exactly, text included. src/a.txt is NotFound because main holds it
    // only under its new name.
    struct Case {
        std::string path;
        QueryError want;
    } errors[] = {
        {"", QueryError::bad_request("path required")},
        {"src", QueryError::bad_request("src is not a file")},
        {"sub", QueryError::not_found()}, // a submodule's commit is not in the repository
        {"nope.txt", QueryError::not_found()},
        {"src/a.txt", QueryError::not_found()},
        {"no such", QueryError::not_found()}, // git's "missing" line has three words then
    };
    // The header of a file answer reads the same.
    for (const auto& c : errors) {
        auto got = testing::run_query(read_blob_header(repo.query_git(), head, c.path));
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error(), c.want) << c.path;
        // The same failures must come back when the blob is opened for streaming, before there is
        // a body. A caller can then still choose an error status, which it could not once bytes
        // had been sent.
        auto opened = testing::run_query(stream_blob(repo.query_git(), head, c.path, "h/o/r", nullptr));
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error(), c.want) << c.path;
    }
    auto broken = testing::run_query(read_blob_header(QueryGit{"/nonexistent/repo.git", "git", {}}, head, "README.md"));
    ASSERT_FALSE(broken);
    // A repository that can't be read is Internal and not NotFound, or a broken mirror would look
    // like a missing file.
    EXPECT_EQ(broken.error().kind(), QueryError::Kind::Internal);
}

// Everything a body source gives, and the size of its largest piece.
core::Task<std::pair<core::Result<std::string>, std::size_t>> drain(core::http::BodySource& body) {
    // Reads until a piece comes back empty, which marks the end. An error ends the reading too and
    // is returned in place of the bytes gathered so far. The body is held by reference, so it must
    // outlive this task.
    std::string all;
    std::size_t largest = 0;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) co_return std::pair{core::Result<std::string>(std::unexpected(piece.error())), largest};
        if (piece->empty()) break;
        largest = std::max(largest, piece->size());
        all += *piece;
    }
    co_return std::pair{core::Result<std::string>(std::move(all)), largest};
}

TEST(QueryContent, BlobStreamsInPieces) {
    QueryRepo repo;
    testing::CapturedLog log;
    const std::string head = repo.rev("main");
    for (const std::string path : {"big.bin", "bin.dat", "odd:name.txt", "-dash.txt"}) {
        auto blob = testing::run_query(stream_blob(repo.query_git(), head, path, "h/o/r", log.logger()));
        ASSERT_TRUE(blob) << path << ": " << blob.error().text();
        const std::string want = repo.git({"cat-file", "blob", head + ":" + path});
        EXPECT_EQ(blob->header.oid, repo.rev(head + ":" + path));
        EXPECT_EQ(blob->header.size, static_cast<std::int64_t>(want.size()));
        auto [bytes, largest] = testing::run_query(drain(*blob->body));
        ASSERT_TRUE(bytes) << bytes.error().text();
        EXPECT_EQ(*bytes, want) << path;
        // No piece may exceed 64 KiB, so memory stays bounded however large the file is. big.bin
        // has 200,000 bytes and three full pieces make 196,608, so it takes at least four.
        EXPECT_LE(largest, 65536u);
    }
    // A body read to its end logs nothing. The empty log also rules out failures hidden behind
    // correct bytes.
    EXPECT_EQ(log.text(), "");
}

TEST(QueryContent, BlobFailuresAndDepartures) {
    QueryRepo repo;
    testing::CapturedLog log;
    const std::string head = repo.rev("main");
    // Both of these fail while opening, one for want of the git program and one for want of the
    // repository. The caller gets the error, and the log must stay empty, as checked further down.
    auto no_git = testing::run_query(stream_blob(QueryGit{repo.bare().string(), "/nonexistent/git", {}}, head, "README.md",
                                           "h/o/r", log.logger()));
    EXPECT_EQ(no_git.error().kind(), QueryError::Kind::Internal);
    auto no_repo = testing::run_query(stream_blob(QueryGit{"/nonexistent.git", "git", {}}, head, "README.md", "h/o/r",
                                            log.logger()));
    EXPECT_EQ(no_repo.error().kind(), QueryError::Kind::Internal);
    // An answer that was never sent is dropped quietly.
    auto unsent = testing::run_query(stream_blob(repo.query_git(), head, "big.bin", "h/o/r", log.logger()));
    // Dropped before the first next(), so no reader was cut off and there is nothing to report.
    unsent->body.reset();
    EXPECT_EQ(log.text(), "");

    // A client that leaves after the first piece: git is stopped and the failure logged.
    auto blob = testing::run_query(stream_blob(repo.query_git(), head, "big.bin", "h/o/r", log.logger()));
    ASSERT_TRUE(blob);
    // The body is dropped on the runtime that read it, as a connection drops its answer.
    auto first_then_leave = [](std::unique_ptr<core::http::BodySource> body) -> core::Task<std::size_t> {
        auto piece = co_await body->next();
        const std::size_t n = piece ? piece->size() : 0;
        // Dropping the body early is the whole signal that the client has left; no other call
        // tells the stream to stop.
        body.reset();
        co_return n;
    };
    EXPECT_GT(testing::run_query(first_then_leave(std::move(blob->body))), 0u);
    const auto lines = log.lines();
    // Exactly one line also shows that the earlier parts of this test, which share the log, added
    // none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"file read failed","repo":"h/o/r","err":"context canceled")"),
              std::string::npos)
        << lines[0];
}

TEST(QueryContent, BlameMatchesGitBlame) {
    QueryRepo repo;
    const std::string head = repo.rev("main");
    // A start of 0 means the whole file, and an end of 0 means up to the last line. src/b.txt has
    // 21 lines, so 19 to 21 covers its last three and 20 with no end its last two.
    struct Case {
        std::string path;
        std::int64_t start, end;
    } cases[] = {{"README.md", 0, 0}, {"src/b.txt", 0, 0}, {"src/b.txt", 19, 21}, {"src/b.txt", 20, 0},
                 {"odd:name.txt", 0, 0}, {"-dash.txt", 0, 0}, {"caf\xc3\xa9 \"q\".txt", 0, 0}};
    for (const auto& c : cases) {
        std::vector<std::string> args{"blame", "--porcelain"};
        if (c.start > 0)
            args.insert(args.end(), {"-L", std::to_string(c.start) + "," + (c.end ? std::to_string(c.end) : "")});
        args.insert(args.end(), {head, "--", c.path});
        // From git's porcelain: each line's commit, final line number and text; the
        // commit's author details appear only at its first line there.
        std::vector<std::tuple<std::string, std::int64_t, std::string>> want;
        std::string oid;
        std::int64_t line = 0;
        for (const auto& l : lines_of(repo.git(args))) {
            // A tab starts the text line, which closes a group. The id and line number read before
            // it belong to this text.
            if (l.starts_with("\t")) {
                want.emplace_back(oid, line, l.substr(1));
            } else if (l.size() > 41 && l[40] == ' ' && is_full_id(l.substr(0, 40))) {
                // A group's header is "<id> <original line> <final line>", sometimes with a count
                // after it. The length, the blank at position 40 and the check of the id keep
                // lines such as "author ..." from being taken for one.
                oid = l.substr(0, 40);
                std::istringstream words(l.substr(41));
                std::int64_t orig;
                // orig is read only to get past it; the query reports the line number in the
                // requested revision.
                words >> orig >> line;
            }
        }
        auto got = testing::run_query(query_blame_json(repo.query_git(), {head, c.path, c.start, c.end}));
        ASSERT_TRUE(got) << got.error().text();
        const json::value v = parse_json(*got);
        const auto& lines = v.at("lines").as_array();
        ASSERT_EQ(lines.size(), want.size()) << c.path;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto& [w_oid, w_line, w_text] = want[i];
            EXPECT_EQ(str(lines[i], "oid"), w_oid);
            EXPECT_EQ(lines[i].at("line").as_int64(), w_line);
            EXPECT_EQ(str(lines[i], "text"), w_text);
            // Porcelain output puts the address in angle brackets, and the answer must come
            // without them.
            EXPECT_EQ(str(lines[i], "author_mail"), "ann@example.com");
            // git gives a commit's details once, yet each line of the answer must carry them. This
            // fails if they aren't kept for the later lines of the same commit.
            EXPECT_EQ(str(lines[i], "summary"), trim_lf(repo.git({"show", "-s", "--format=%s", w_oid})));
            EXPECT_EQ(lines[i].at("author_time").as_int64(),
                      std::stoll(repo.git({"show", "-s", "--format=%at", w_oid})));
        }
        EXPECT_EQ(str(v, "path"), c.path);
    }
    // Lines from before the rename carry the old name; the rest none.
    auto renamed = testing::run_query(query_blame_json(repo.query_git(), {head, "src/b.txt", 0, 0}));
    const auto lines = parse_json(*renamed).at("lines").as_array();
    // The first line comes from the first commit, where the file was src/a.txt. The last, "one
    // more line", was added together with the rename and so has no older name.
    EXPECT_EQ(str(lines.front(), "orig_path"), "src/a.txt");
    EXPECT_EQ(str(lines.back(), "orig_path"), "<absent>");
    // git quotes this name in its output; it is still the requested path.
    auto quoted = testing::run_query(query_blame_json(repo.query_git(), {head, "caf\xc3\xa9 \"q\".txt", 0, 0}));
    EXPECT_EQ(str(parse_json(*quoted).at("lines").as_array().front(), "orig_path"), "<absent>") << *quoted;

    auto missing = testing::run_query(query_blame_json(repo.query_git(), {head, "nope", 0, 0}));
    // Unlike the tree and blob queries, blame answers a missing path with Internal.
    EXPECT_EQ(missing.error().kind(), QueryError::Kind::Internal);
}

TEST(QueryContent, UnquotesGitPaths) {
    EXPECT_EQ(unquote_git_path("plain name"), "plain name");
    // git writes bytes outside ASCII as three octal digits: \303\274 is 0xc3 0xbc, the two bytes
    // of one UTF-8 letter. Escaped quotes and backslashes lose their backslash.
    EXPECT_EQ(unquote_git_path(R"("\303\274 b\"q\\.txt")"), "\xc3\xbc b\"q\\.txt");
    EXPECT_EQ(unquote_git_path(R"("tab\there\n")"), "tab\there\n");
    // A single quote mark has no closing partner, so it is returned as it came. Stripping both
    // ends of it would take away more than there is.
    EXPECT_EQ(unquote_git_path("\""), "\"");
}

// ---- Grep and diff

TEST(QuerySearch, GrepMatchesGitGrep) {
    QueryRepo repo;
    const std::string head = repo.rev("main");
    // "ne+dle t" matches "needle two" as an expression, while "ne+dle" taken literally matches
    // nothing. "--flag" must be searched for and not read as an option, and the path "*" again
    // names no file.
    struct Case {
        std::string pattern, path;
        bool regex, icase;
    } cases[] = {
        {"needle", "", false, false},  {"NEEDLE", "", false, true}, {"needle", "dir", false, false},
        {"ne+dle t", "", true, false}, {"ne+dle", "", false, false}, {"--flag", "", false, false},
        {"needle", "odd:name.txt", false, false}, {"absent text", "", false, false}, {"needle", "*", false, false},
    };
    for (const auto& c : cases) {
        // -I skips binary files, so the "needle" in bin.dat must not be reported.
        std::vector<std::string> args{"grep", "-n", "-I", "--no-color", "--full-name", c.regex ? "-E" : "-F"};
        if (c.icase) args.emplace_back("-i");
        // -e marks the next argument as the pattern even when it starts with a dash.
        args.insert(args.end(), {"-e", c.pattern, head, "--"});
        if (!c.path.empty()) args.push_back(":(literal)" + c.path);
        // git is run directly here because grep exits with status 1 when nothing matches, and
        // QueryRepo::git would count that as a failed test.
        std::vector<std::string> argv{"git", "--git-dir", repo.bare().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ProcessOptions options;
        options.env = QueryRepo::git_env();
        const auto out = testing::run_process(argv, options);
        json::array want;
        for (const auto& l : lines_of(out.out)) {
            // "<commit>:<path>:<line>:<text>"; the names with ":" in them are told apart
            // here by the files the repository holds.
            std::string rest = l.substr(head.size() + 1);
            std::string path = rest.starts_with("odd:name.txt:") ? "odd:name.txt" : rest.substr(0, rest.find(':'));
            rest = rest.substr(path.size() + 1);
            const std::size_t colon = rest.find(':');
            // The answer cuts a line's text at 2,000 characters. The line in long.txt has 3,013
            // and its match stands at the very end, so the match is reported although the text
            // returned doesn't show it.
            std::string text = rest.substr(colon + 1).substr(0, 2000);
            want.push_back(json::object{{"path", path}, {"line", std::stoll(rest.substr(0, colon))}, {"text", text}});
        }
        auto got = testing::run_query(query_grep_json(repo.query_git(), {head, c.path, c.pattern, c.regex, c.icase, 100}));
        ASSERT_TRUE(got) << got.error().text();
        const json::value v = parse_json(*got);
        EXPECT_EQ(v.at("matches"), want) << c.pattern << " in " << c.path;
        EXPECT_EQ(v.at("truncated"), false);
        EXPECT_EQ(str(v, "rev"), head);
    }
    auto found = testing::run_query(query_grep_json(repo.query_git(), {head, "", "needle", false, false, 100}));
    const auto matches = parse_json(*found).at("matches").as_array();
    EXPECT_TRUE(std::any_of(matches.begin(), matches.end(), [](const json::value& m) {
        return str(m, "path") == "odd:name.txt" && m.at("line") == 3 && str(m, "text") == "needle two";
    })) << *found;
    EXPECT_TRUE(std::any_of(matches.begin(), matches.end(), [](const json::value& m) {
        return str(m, "path") == "long.txt" && str(m, "text").size() == 2000;
    }));
}

TEST(QuerySearch, GrepStopsAtMax) {
    QueryRepo repo;
    const std::string head = repo.rev("main");
    struct Case {
        std::int64_t max;
        std::size_t count;
        bool truncated;
    } cases[] = {{1, 1, true}, {2, 2, true}, {5, 5, false}, {100, 5, false}};
    // main holds five matches: two in odd:name.txt and one each in -dash.txt, deep.txt and
    // long.txt. A maximum of 5 is therefore reached without truncation; the flag is set only when
    // a further match was left out.
    for (const auto& c : cases) {
        auto got = testing::run_query(query_grep_json(repo.query_git(), {head, "", "needle", false, false, c.max}));
        ASSERT_TRUE(got) << got.error().text();
        const json::value v = parse_json(*got);
        EXPECT_EQ(v.at("matches").as_array().size(), c.count) << c.max;
        EXPECT_EQ(v.at("truncated"), c.truncated) << c.max;
    }
    // An unclosed bracket is an error only as an expression. Taken literally it is a valid search
    // that finds nothing, which still counts as success.
    auto bad = testing::run_query(query_grep_json(repo.query_git(), {head, "", "a[", true, false, 100}));
    EXPECT_EQ(bad.error(), QueryError::bad_request("invalid pattern"));
    auto fixed = testing::run_query(query_grep_json(repo.query_git(), {head, "", "a[", false, false, 100}));
    EXPECT_TRUE(fixed);
}

TEST(QuerySearch, DiffMatchesGitDiff) {
    QueryRepo repo;
    // A diff of main with itself and one limited to "*" are both empty, which tests the answer
    // without a patch. Limited to "src" the rename must still be found, since both of its names
    // lie in that directory.
    struct Case {
        std::string base, head, path;
        std::int64_t context;
    } cases[] = {
        {"main~2", "main", "", 3},       {"main~2", "main~1", "", 0},  {"main~1", "feature", "", 3},
        {"main~2", "main", "src", 3},    {"main~2", "main", "odd:name.txt", 3},
        {"main", "main", "", 3},         {"main~2", "main", "*", 3},
    };
    for (const auto& c : cases) {
        const std::string base = repo.rev(c.base), head = repo.rev(c.head);
        std::vector<std::string> tail{base, head, "--"};
        if (!c.path.empty()) tail.push_back(":(literal)" + c.path);
        std::vector<std::string> names{"diff", "--name-status", "-M"};
        names.insert(names.end(), tail.begin(), tail.end());
        json::array want;
        for (const auto& l : lines_of(repo.git(names))) {
            // "<status>\t[<old>\t]<path>"; the names here need no quoting but one,
            // whose quotes are undone.
            std::vector<std::string> parts;
            std::size_t pos = 0;
            while (true) {
                // On the last part tab is npos, and the length tab - pos is then still large
                // enough for substr to run to the end of the line.
                std::size_t tab = l.find('\t', pos);
                parts.push_back(unquote_git_path(l.substr(pos, tab - pos)));
                if (tab == std::string::npos) break;
                pos = tab + 1;
            }
            // git adds a similarity score to a rename, as in "R095"; only the letter is kept.
            json::object file{{"status", parts[0].substr(0, 1)}, {"path", parts.back()}};
            // Three parts mean a status, an old name and a new one. The key is left out for other
            // changes, so the comparison also fails if the query adds an empty old_path.
            if (parts.size() == 3) file["old_path"] = parts[1];
            want.push_back(file);
        }
        std::vector<std::string> patch_args{"diff", "-M", "--no-color", "--unified=" + std::to_string(c.context)};
        patch_args.insert(patch_args.end(), tail.begin(), tail.end());
        const std::string patch = repo.git(patch_args);

        // The patch is asked for with a cap of 2,097,152 bytes, far above any diff of this
        // repository, so truncation must stay false here.
        DiffQuery q{base, head, c.path, c.context, true, 2097152};
        auto got = testing::run_query(query_diff_json(repo.query_git(), q));
        ASSERT_TRUE(got) << got.error().text();
        const json::value v = parse_json(*got);
        EXPECT_EQ(v.at("files"), want) << c.base << ".." << c.head << " " << c.path;
        // An empty patch is left out of the answer and not sent as an empty string.
        EXPECT_EQ(str(v, "patch"), patch.empty() ? "<absent>" : patch);
        EXPECT_EQ(v.at("truncated"), false);
        EXPECT_EQ(str(v, "base"), base);
        EXPECT_EQ(str(v, "head"), head);
    }
    // The rename: once, as R, with both names.
    auto renamed =
        testing::run_query(query_diff_json(repo.query_git(), {repo.rev("main~2"), repo.rev("main~1"), "", 3, false, 0}));
    const json::value v = parse_json(*renamed);
    // With the patch not asked for, the key is absent, and the cap of 0 doesn't matter.
    EXPECT_EQ(str(v, "patch"), "<absent>");
    bool seen = false;
    for (const auto& f : v.at("files").as_array())
        if (str(f, "status") == "R") {
            seen = true;
            EXPECT_EQ(str(f, "path"), "src/b.txt");
            EXPECT_EQ(str(f, "old_path"), "src/a.txt");
        } else {
            EXPECT_EQ(str(f, "old_path"), "<absent>");
        }
    // Without this the loop would pass even if no rename were listed.
    EXPECT_TRUE(seen);
}

TEST(QuerySearch, DiffPatchCap) {
    QueryRepo repo;
    const std::string base = repo.rev("main~2"), head = repo.rev("main");
    const std::string patch = repo.git({"diff", "-M", "--no-color", "--unified=3", base, head, "--"});
    const auto size = static_cast<std::int64_t>(patch.size());
    struct Case {
        std::int64_t cap;
        bool truncated;
    } cases[] = {{size, false}, {size - 1, true}, {10, true}};
    // The cap is inclusive: a patch of exactly that size is whole, and one byte less truncates it.
    for (const auto& c : cases) {
        auto got = testing::run_query(query_diff_json(repo.query_git(), {base, head, "", 3, true, c.cap}));
        ASSERT_TRUE(got) << got.error().text();
        const json::value v = parse_json(*got);
        EXPECT_EQ(v.at("truncated"), c.truncated) << c.cap;
        // A cut patch must be the exact first bytes of git's own, with no marker added and no
        // rounding to a whole line. With a cap of 10 that leaves the first ten characters.
        EXPECT_EQ(str(v, "patch"), patch.substr(0, static_cast<std::size_t>(c.cap))) << c.cap;
    }
}

} // namespace
} // namespace zerva::proxy
