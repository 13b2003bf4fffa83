// The file and diff routes on a real store: what comes inline and what by signed URL,
// the refusals, and diffs whose patches the real `git apply` turns from the old tree
// into the new one, under the per-side and per-answer bounds.

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "linediff/linediff.hpp"
#include "store/apply.hpp"
#include "tests/hosted/api_fixture.hpp"
#include "tests/support/process.hpp"

namespace zerva::hosted::testing {
namespace {

namespace json = boost::json;

// Serves both as the largest text per side that is shown inline or diffed, and as the unit of the
// 8 MiB cap on all patches of one answer.
constexpr size_t kMiB = 1048576;

using File = FileSpec;

// Calls the file and diff handlers directly with a request context and a repo row. A test must
// create its repos through repo() first, since get() and repo_row() find them by name in repos_.
class RouteTest : public ApiTest {
protected:
    // One changeset whose tree is exactly `files`, with `parents`, moving `ref` from
    // `ref_base` (empty: a new ref).
    store::Changeset write(const store::Repo& repo, const std::map<std::string, File>& files,
                           std::vector<std::string> parents = {}, const std::string& ref = "main",
                           const std::string& ref_base = "") {
        return write_changeset(repo, files, std::move(parents), ref, ref_base);
    }

    // Puts the query into the target as it is, so callers percent-encode special characters
    // themselves. Any kind other than File goes to the diff handler. The call object stays alive
    // until the answer has been taken, because the handler works on its context.
    Answer get(RouteKind kind, const std::string& repo, const std::string& query) {
        std::string name = kind == RouteKind::File ? "file" : "diff";
        auto c = call("GET", "/api/v1/w/local/repos/" + repo + "/" + name + (query.empty() ? "" : "?" + query),
                      route(kind, repo));
        store::Repo r = repo_row(repo);
        return kind == RouteKind::File ? answer(api_get_file(*c->ctx, r), *c->ctx)
                                       : answer(api_get_diff(*c->ctx, r), *c->ctx);
    }

    // An unknown name marks the test as failed but does not stop it: the caller goes on with a
    // default row, so later failures may only follow from this one.
    store::Repo repo_row(const std::string& name) {
        for (const auto& r : repos_)
            if (r.name == name) return r;
        ADD_FAILURE() << "no repo " << name;
        return {};
    }
    store::Repo repo(const std::string& name) {
        repos_.push_back(make_repo(name));
        return repos_.back();
    }

    // Deletes through the age-based call with a cutoff one hour ahead, so that an object written a
    // moment ago already counts as old enough. The assertion leaves only this helper, not the test
    // that called it.
    void remove_object(const std::string& id) {
        auto r = run(disk_->delete_older_than("local", id, std::chrono::system_clock::now() + std::chrono::hours(1)));
        ASSERT_TRUE(r) << r.error().text();
    }

    std::vector<store::Repo> repos_;
};

std::string json_text(std::string_view text) {
    std::string out;
    core::append_json_string(out, text);
    return out;
}

// The newline after the closing brace is part of the expected body, because tests compare whole
// bodies byte for byte.
std::string error_body(std::string_view code, std::string_view message) {
    return "{\"error\":" + json_text(code) + ",\"message\":" + json_text(message) + "}\n";
}

// A text of `size` bytes in lines of `line` bytes.
std::string text_of(size_t size, char fill = 'x', size_t line = 64) {
    std::string s(size, fill);
    // Overwrites the last byte of each full line, so the size stays exact. With 64-byte lines the
    // newlines fall at 63, 127 and so on: a 1 MiB text ends in a newline, and one byte more leaves
    // a final line without one.
    for (size_t i = line - 1; i < size; i += line) s[i] = '\n';
    return s;
}

// ---------------------------------------------------------------------------------------
// File route

using FileApi = RouteTest;

// Without at or ref the file is read from the head of main, and the answer names that changeset.
// The size counts bytes, so the newline is included: hello plus newline is 6.
TEST_F(FileApi, TextComesInline) {
    repo("r");
    auto cs = write(repo_row("r"), {{"a.txt", {"hello\n"}}, {"bin/run", {"#!/bin/sh\n", true}}, {"empty", {""}}});
    std::string blob = core::sha256_hex("hello\n");

    Answer a = get(RouteKind::File, "r", "path=a.txt");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("content-type"), "application/json");
    EXPECT_EQ(a.body, "{\"at\":\"" + cs.id + "\",\"blob\":\"" + blob +
                          "\",\"content\":\"hello\\n\",\"executable\":false,\"path\":\"a.txt\",\"size\":6}\n");

    a = get(RouteKind::File, "r", "path=bin/run");
    EXPECT_EQ(a.body, "{\"at\":\"" + cs.id + "\",\"blob\":\"" + core::sha256_hex("#!/bin/sh\n") +
                          "\",\"content\":\"#!/bin/sh\\n\",\"executable\":true,\"path\":\"bin/run\",\"size\":10}\n");

    // An empty file still has a content field, holding an empty string, and is not treated as a
    // file without text.
    a = get(RouteKind::File, "r", "path=empty");
    EXPECT_EQ(json::parse(a.body).at("content"), "");
}

TEST_F(FileApi, ReadsTheChangesetTheQueryNames) {
    repo("r");
    auto first = write(repo_row("r"), {{"a.txt", {"one\n"}}});
    auto second = write(repo_row("r"), {{"a.txt", {"two\n"}}}, {first.id}, "main", first.id);
    // Starts a second branch from the first changeset: the ref base is left empty because side
    // does not exist yet. Main stays on the second changeset.
    write(repo_row("r"), {{"a.txt", {"side\n"}}}, {first.id}, "side");

    struct Case {
        std::string query, at, content;
    };
    // The last case shows that at takes precedence over ref: the malformed ref name is not even
    // refused once a changeset id is given. The diff route differs, as ChoosesHeadBaseAndPath
    // shows.
    const std::vector<Case> cases = {
        {"path=a.txt", second.id, "two\n"},
        {"path=a.txt&at=" + first.id, first.id, "one\n"},
        {"path=a.txt&ref=side", "", "side\n"},
        {"path=a.txt&ref=bad..name&at=" + first.id, first.id, "one\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Answer a = get(RouteKind::File, "r", c.query);
        ASSERT_EQ(a.status, 200u) << a.body;
        auto v = json::parse(a.body).as_object();
        // The side case leaves the expected id empty, since the id of that changeset was not kept;
        // its content alone tells the branches apart.
        if (!c.at.empty()) {
            EXPECT_EQ(v.at("at"), c.at.c_str());
        }
        EXPECT_EQ(v.at("content"), c.content.c_str());
    }
}

// Up to 1 MiB of text comes inline; anything larger, or not text, as a signed URL.
TEST_F(FileApi, LargeOrBinaryComesAsSignedUrl) {
    repo("r");
    // The two sizes sit on either side of the limit: 1048576 bytes must come inline, 1048577 must
    // not.
    std::string exact = text_of(kMiB), over = text_of(kMiB + 1);
    // The explicit length keeps the zero byte and what follows it, which a plain C string would
    // cut off. In the other text, 0xc3 opens a two-byte UTF-8 sequence that the newline cannot
    // complete, so the text is not valid UTF-8.
    std::string nul = std::string("a\0b\n", 4), bad = "caf\xc3\n";
    auto cs = write(repo_row("r"), {{"exact", {exact}}, {"over", {over}}, {"nul", {nul}}, {"bad", {bad}}});

    Answer a = get(RouteKind::File, "r", "path=exact");
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(json::parse(a.body).at("content").as_string().size(), kMiB);

    struct Case {
        std::string path, bytes;
    };
    for (const Case& c : std::vector<Case>{{"over", over}, {"nul", nul}, {"bad", bad}}) {
        SCOPED_TRACE(c.path);
        a = get(RouteKind::File, "r", "path=" + c.path);
        ASSERT_EQ(a.status, 200u) << a.body;
        auto v = json::parse(a.body).as_object();
        ASSERT_FALSE(v.contains("content"));
        ASSERT_TRUE(v.contains("url"));
        std::string url(v.at("url").as_string());
        std::string blob = core::sha256_hex(c.bytes);
        // Only the start of the URL is known in advance: the object address with the blob's hash,
        // then an expiry that changes from run to run.
        EXPECT_TRUE(url.starts_with("http://zerva.test/api/v1/w/local/repos/r/objects/" + blob + "?expires="))
            << url;
        // Puts the URL taken from the answer back into the expected body, so every other byte is
        // still pinned down, including the order of the keys and the absence of content.
        EXPECT_EQ(a.body, "{\"at\":\"" + cs.id + "\",\"blob\":\"" + blob + "\",\"executable\":false,\"path\":" +
                              json_text(c.path) + ",\"size\":" + std::to_string(c.bytes.size()) +
                              ",\"url\":" + json_text(url) + "}\n");
    }
}

TEST_F(FileApi, Refusals) {
    repo("r");
    repo("fresh");
    auto cs = write(repo_row("r"), {{"src/main.c", {"int main;\n"}}, {"README.md", {"hi\n"}}});
    (void)cs;

    struct Case {
        std::string repo, query;
        unsigned status;
        std::string body;
    };
    // A path must name a whole file: src is only a folder, and README is merely the start of
    // README.md. A trailing slash is refused here, while the diff route accepts one. Where the
    // path check itself refuses, the expected message is taken from core::check_path, so the test
    // follows its wording. Changeset ids are cut to 12 characters in messages.
    const std::vector<Case> cases = {
        {"r", "", 400, error_body("bad_path", "a path is required")},
        {"r", "path=", 400, error_body("bad_path", "a path is required")},
        {"r", "path=src/", 400, error_body("bad_path", core::check_path("src/").error().text())},
        {"r", "path=../x", 400, error_body("bad_path", core::check_path("../x").error().text())},
        {"r", "path=src", 404, error_body("not_found", "src: no such file")},
        {"r", "path=README", 404, error_body("not_found", "README: no such file")},
        {"r", "path=nope%3C%26", 404, error_body("not_found", "nope<&: no such file")},
        {"r", "path=README.md&at=" + std::string(64, 'f'), 404,
         error_body("not_found", "no changeset ffffffffffff in r")},
        {"r", "path=README.md&ref=dev", 404, error_body("not_found", "r has no ref dev")},
        {"fresh", "path=README.md", 404, error_body("not_found", "fresh has no changesets yet")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + "?" + c.query);
        Answer a = get(RouteKind::File, c.repo, c.query);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(FileApi, MissingObjectIsTheServersFailure) {
    repo("r");
    write(repo_row("r"), {{"a.txt", {"gone\n"}}});
    // The tree still lists the file, only its bytes are gone. The answer must therefore be an
    // internal error and not the 404 of a path that does not exist.
    remove_object(core::sha256_hex("gone\n"));
    // Drops whatever was logged during setup, so the count of one line below covers the request
    // alone.
    log_.clear();
    Answer a = get(RouteKind::File, "r", "path=a.txt");
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.body, error_body("internal", "internal error"));
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_NE(log_.lines()[0].find("\"msg\":\"request failed\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Diff route

using DiffApi = RouteTest;

// The files of a diff answer by path.
std::map<std::string, json::object> files_of(const json::object& diff) {
    std::map<std::string, json::object> out;
    // Two entries with the same path would collapse into one here, so callers that care also
    // compare the number of files.
    for (const auto& f : diff.at("files").as_array()) out[std::string(f.at("path").as_string())] = f.as_object();
    return out;
}

// Applies every patch of the answer with `git apply` to a folder holding `old_files`,
// and gives the folder's files afterwards.
std::map<std::string, std::string> git_apply(const std::map<std::string, std::string>& old_files,
                                             const json::object& diff) {
    zerva::testing::TempDir dir("zerva-diff");
    // The patch file lies beside the work folder, not in it, so it does not turn up among the
    // files collected at the end.
    std::filesystem::path work = dir / "work";
    std::filesystem::create_directories(work);
    for (const auto& [path, content] : old_files) zerva::testing::write_file(work / path, content);
    std::string patches;
    for (const auto& f : diff.at("files").as_array()) {
        // A file without a patch fails the test and is skipped, so the remaining patches are still
        // tried. Callers use this only with diffs where every file should have one.
        const auto& patch = f.at("patch");
        EXPECT_TRUE(patch.is_string()) << f.at("path");
        if (patch.is_string()) patches += patch.as_string();
    }
    zerva::testing::write_file(dir / "all.patch", patches);
    zerva::testing::ProcessOptions opts;
    opts.cwd = work;
    // Keeps git from searching above the temporary folder for a repository. If it found one, it
    // would take the patch paths relative to that repository and could skip the files in the work
    // folder.
    opts.env["GIT_CEILING_DIRECTORIES"] = dir.path().string();
    auto r = zerva::testing::run_process({"git", "apply", "--verbose", (dir / "all.patch").string()}, opts);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << patches;
    std::map<std::string, std::string> out;
    // Folders are left out because trees hold files only, and the relative paths use forward
    // slashes so that they compare equal to tree paths.
    for (const auto& e : std::filesystem::recursive_directory_iterator(work))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), work).generic_string()] = zerva::testing::read_file(e.path());
    return out;
}

std::map<std::string, std::string> contents(const std::map<std::string, File>& files) {
    std::map<std::string, std::string> out;
    // Drops the executable flag, so the comparison after git apply covers paths and bytes but not
    // modes.
    for (const auto& [p, f] : files) out[p] = f.content;
    return out;
}

TEST_F(DiffApi, GitApplyTurnsTheOldTreeIntoTheNew) {
    repo("r");
    std::string long_old, long_new;
    for (int i = 0; i < 200; ++i) {
        long_old += "line " + std::to_string(i) + "\n";
        long_new += (i % 37 == 5 ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    long_new += "appended\n";
    // The two trees cover the ways a final newline can behave: missing on both sides, gained and
    // lost. They also hold a deleted file, a new one, one that becomes empty but stays in the
    // tree, text beyond ASCII, and an unchanged file that must not be listed.
    const std::map<std::string, File> old_files = {
        {"long.txt", {long_old}},
        {"no-eol.txt", {"a\nb\nc"}},
        {"gets-eol.txt", {"x\ny"}},
        {"loses-eol.txt", {"p\nq\n"}},
        {"gone.txt", {"bye\nnow\n"}},
        {"docs/keep.md", {"same\n"}},
        {"emptied.txt", {"something\n"}},
        {"unicode.txt", {"caf\xc3\xa9\n\xe2\x82\xac\n"}},
    };
    const std::map<std::string, File> new_files = {
        {"long.txt", {long_new}},
        {"no-eol.txt", {"a\nB\nc"}},
        {"gets-eol.txt", {"x\ny\n"}},
        {"loses-eol.txt", {"p\nq"}},
        {"docs/keep.md", {"same\n"}},
        {"docs/new.md", {"fresh\nfile\n"}},
        {"emptied.txt", {""}},
        {"unicode.txt", {"caf\xc3\xa9!\n\xe2\x82\xac\n"}},
    };
    auto base = write(repo_row("r"), old_files);
    auto head = write(repo_row("r"), new_files, {base.id}, "main", base.id);

    // Only the head is named, so the base has to come from its parent.
    Answer a = get(RouteKind::Diff, "r", "head=" + head.id);
    ASSERT_EQ(a.status, 200u) << a.body;
    auto diff = json::parse(a.body).as_object();
    EXPECT_EQ(diff.at("base"), base.id.c_str());
    EXPECT_EQ(diff.at("head"), head.id.c_str());
    EXPECT_EQ(diff.at("truncated"), false);
    std::vector<std::string> paths;
    // Collects the paths in the order of the answer, so this checks the sorting as well as the
    // set; docs/keep.md is absent because it did not change.
    for (const auto& f : diff.at("files").as_array()) paths.emplace_back(f.at("path").as_string());
    EXPECT_EQ(paths, (std::vector<std::string>{"docs/new.md", "emptied.txt", "gets-eol.txt", "gone.txt", "long.txt",
                                               "loses-eol.txt", "no-eol.txt", "unicode.txt"}));

    EXPECT_EQ(git_apply(contents(old_files), diff), contents(new_files));
}

// What each kind of change looks like, and which get no patch.
TEST_F(DiffApi, EntriesByKindOfChange) {
    repo("r");
    // Both sides are exactly at the limit and differ in every line, so the patch is larger than
    // either text and must still be given in full.
    std::string big_old = text_of(kMiB), big_new = text_of(kMiB, 'y');
    std::string huge = text_of(kMiB + 1);
    auto base = write(repo_row("r"), {{"deleted.txt", {"old\n"}},
                                      {"modified.txt", {"1\n2\n"}},
                                      {"mode.sh", {"echo\n"}},
                                      {"mode.bin", {std::string("\0\1", 2)}},
                                      {"binary.bin", {std::string("\0a", 2)}},
                                      {"exact.txt", {big_old}},
                                      {"grown.txt", {"small\n"}},
                                      {"same.txt", {"same\n"}}});
    auto head = write(repo_row("r"),
                      {{"added.txt", {"new\n"}},
                       {"modified.txt", {"1\n3\n"}},
                       {"mode.sh", {"echo\n", true}},
                       {"mode.bin", {std::string("\0\1", 2), true}},
                       {"binary.bin", {std::string("\0b", 2)}},
                       {"exact.txt", {big_new}},
                       {"grown.txt", {huge}},
                       {"same.txt", {"same\n"}}},
                      {base.id}, "main", base.id);

    Answer a = get(RouteKind::Diff, "r", "");
    ASSERT_EQ(a.status, 200u) << a.body;
    auto diff = json::parse(a.body).as_object();
    EXPECT_EQ(diff.at("head"), head.id.c_str());
    EXPECT_EQ(diff.at("base"), base.id.c_str());
    auto files = files_of(diff);

    // Gives the hash as a JSON value, so that the same table column can hold either a blob id or
    // null for a side that does not exist.
    auto sha = [](std::string_view s) { return json::value(core::sha256_hex(s).c_str()); };
    struct Case {
        std::string path, status;
        json::value blob, previous_blob, patch;
    };
    // An empty patch and a null one mean different things. For mode.sh only the executable flag
    // changed, so its text patch is empty. For mode.bin the flag changed too, but binary content
    // gets no patch at all. One side over the limit is enough for null, as grown.txt shows with
    // its six-byte old side.
    const std::vector<Case> cases = {
        {"added.txt", "added", sha("new\n"), nullptr, "--- /dev/null\n+++ b/added.txt\n@@ -0,0 +1 @@\n+new\n"},
        {"deleted.txt", "deleted", nullptr, sha("old\n"), "--- a/deleted.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-old\n"},
        {"modified.txt", "modified", sha("1\n3\n"), sha("1\n2\n"),
         "--- a/modified.txt\n+++ b/modified.txt\n@@ -1,2 +1,2 @@\n 1\n-2\n+3\n"},
        {"mode.sh", "modified", sha("echo\n"), sha("echo\n"), ""},
        {"mode.bin", "modified", sha(std::string("\0\1", 2)), sha(std::string("\0\1", 2)), nullptr},
        {"binary.bin", "modified", sha(std::string("\0b", 2)), sha(std::string("\0a", 2)), nullptr},
        {"exact.txt", "modified", sha(big_new), sha(big_old),
         json::value(linediff::unified_diff("a/exact.txt", "b/exact.txt", big_old, big_new, 3).c_str())},
        {"grown.txt", "modified", sha(huge), sha("small\n"), nullptr},
    };
    // Together with the lookups below, the equal count rules out entries that the table does not
    // expect.
    EXPECT_EQ(files.size(), cases.size());
    EXPECT_FALSE(files.contains("same.txt"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(files.contains(c.path));
        const auto& f = files[c.path];
        EXPECT_EQ(f.at("status"), c.status.c_str());
        EXPECT_EQ(f.at("blob"), c.blob);
        EXPECT_EQ(f.at("previous_blob"), c.previous_blob);
        EXPECT_EQ(f.at("patch"), c.patch);
    }
    EXPECT_EQ(diff.at("truncated"), false);
}

TEST_F(DiffApi, RootChangesetAnswerByteForByte) {
    repo("r");
    // A changeset without parents is compared with nothing: the base is null, each file counts as
    // added, and the old side of each patch is /dev/null.
    auto root = write(repo_row("r"), {{"a.txt", {"one\n"}}, {"b.txt", {"x\ny\n"}}});
    Answer a = get(RouteKind::Diff, "r", "");
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("cache-control"), "no-store");
    EXPECT_EQ(a.body, "{\"base\":null,\"files\":[{\"path\":\"a.txt\",\"status\":\"added\",\"blob\":\"" +
                          core::sha256_hex("one\n") +
                          "\",\"previous_blob\":null,\"patch\":\"--- /dev/null\\n+++ b/a.txt\\n@@ -0,0 +1 @@\\n+one\\n\"},"
                          "{\"path\":\"b.txt\",\"status\":\"added\",\"blob\":\"" +
                          core::sha256_hex("x\ny\n") +
                          "\",\"previous_blob\":null,\"patch\":\"--- /dev/null\\n+++ b/b.txt\\n@@ -0,0 +1,2 "
                          "@@\\n+x\\n+y\\n\"}],\"head\":\"" +
                          root.id + "\",\"truncated\":false}\n");
}

// Which two changesets are compared, and which paths are kept.
TEST_F(DiffApi, ChoosesHeadBaseAndPath) {
    repo("r");
    // Here docs is a file, while the next changeset has a folder of that name. The diff between
    // them must list docs itself as well as the files below it.
    auto c0 = write(repo_row("r"), {{"docs", {"file named docs\n"}}, {"top.txt", {"0\n"}}});
    auto c1 = write(repo_row("r"),
                    {{"docs/a.md", {"a\n"}}, {"docs/sub/b.md", {"b\n"}}, {"docs2/x", {"x\n"}}, {"top.txt", {"1\n"}}},
                    {c0.id}, "main", c0.id);
    auto c2 = write(repo_row("r"),
                    {{"docs/a.md", {"A\n"}}, {"docs/sub/b.md", {"b\n"}}, {"docs2/x", {"X\n"}}, {"top.txt", {"1\n"}}},
                    {c1.id}, "main", c1.id);
    auto side = write(repo_row("r"), {{"top.txt", {"side\n"}}}, {c0.id}, "side");

    struct Case {
        std::string query, base, head;
        std::vector<std::string> paths;
    };
    // The base defaults to the parent of the head but may be any changeset, even one on another
    // branch. This route ignores at when choosing the head. A path filter keeps the path itself
    // and what lies below it, so docs does not match docs2/x. One trailing slash is dropped, which
    // turns a lone slash into no filter, and a filter that matches nothing gives an empty list,
    // not a 404.
    const std::vector<Case> cases = {
        {"", c1.id, c2.id, {"docs/a.md", "docs2/x"}},
        {"head=" + c1.id, c0.id, c1.id, {"docs", "docs/a.md", "docs/sub/b.md", "docs2/x", "top.txt"}},
        {"ref=side", c0.id, side.id, {"docs", "top.txt"}},
        {"ref=side&at=" + c2.id, c0.id, side.id, {"docs", "top.txt"}},
        {"head=" + c2.id + "&base=" + side.id, side.id, c2.id,
         {"docs/a.md", "docs/sub/b.md", "docs2/x", "top.txt"}},
        {"head=" + c1.id + "&path=docs/", c0.id, c1.id, {"docs", "docs/a.md", "docs/sub/b.md"}},
        {"head=" + c1.id + "&path=docs", c0.id, c1.id, {"docs", "docs/a.md", "docs/sub/b.md"}},
        {"head=" + c1.id + "&path=docs/sub", c0.id, c1.id, {"docs/sub/b.md"}},
        {"head=" + c1.id + "&path=/", c0.id, c1.id, {"docs", "docs/a.md", "docs/sub/b.md", "docs2/x", "top.txt"}},
        {"path=nothing", c1.id, c2.id, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Answer a = get(RouteKind::Diff, "r", c.query);
        ASSERT_EQ(a.status, 200u) << a.body;
        auto diff = json::parse(a.body).as_object();
        EXPECT_EQ(diff.at("base"), c.base.c_str());
        EXPECT_EQ(diff.at("head"), c.head.c_str());
        std::vector<std::string> paths;
        for (const auto& f : diff.at("files").as_array()) paths.emplace_back(f.at("path").as_string());
        EXPECT_EQ(paths, c.paths);
    }
}

TEST_F(DiffApi, Refusals) {
    repo("r");
    repo("fresh");
    write(repo_row("r"), {{"a.txt", {"a\n"}}});
    std::string none(64, 'e');
    struct Case {
        std::string repo, query;
        unsigned status;
        std::string body;
    };
    // The base is looked up as strictly as the head. A malformed ref name is a 400, a well-formed
    // but absent one a 404. Only one trailing slash is removed from the path, so src// is checked
    // as src/ and refused with the message for that text.
    const std::vector<Case> cases = {
        {"r", "head=" + none, 404, error_body("not_found", "no changeset eeeeeeeeeeee in r")},
        {"r", "base=" + none, 404, error_body("not_found", "no changeset eeeeeeeeeeee in r")},
        {"r", "ref=nope", 404, error_body("not_found", "r has no ref nope")},
        {"r", "ref=-x", 400, error_body("bad_request", "\"-x\" is not a ref name")},
        {"fresh", "", 404, error_body("not_found", "fresh has no changesets yet")},
        {"r", "path=a//b", 400, error_body("bad_path", core::check_path("a//b").error().text())},
        {"r", "path=src//", 400, error_body("bad_path", core::check_path("src/").error().text())},
        {"r", "path=.git/config", 400, error_body("bad_path", core::check_path(".git/config").error().text())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + "?" + c.query);
        Answer a = get(RouteKind::Diff, c.repo, c.query);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(DiffApi, MissingObjectIsTheServersFailure) {
    repo("r");
    auto c0 = write(repo_row("r"), {{"a.txt", {"before\n"}}});
    write(repo_row("r"), {{"a.txt", {"after\n"}}}, {c0.id}, "main", c0.id);
    // Removes only the old side; the new content is still stored. One unreadable side must fail
    // the whole answer instead of leaving out a patch.
    remove_object(core::sha256_hex("before\n"));
    Answer a = get(RouteKind::Diff, "r", "");
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.body, error_body("internal", "internal error"));
}

// An added text whose patch is exactly `patch_size` bytes long.
std::string text_with_patch_size(const std::string& path, size_t patch_size) {
    // Starts 8 KiB below the limit with 1016 lines of 1024 bytes. Each line costs one more byte in
    // the patch for its plus sign, and the long lines keep that cost small, so the patch can reach
    // 1 MiB while the text stays under it.
    std::string text = text_of(kMiB - 8192, 'x', 1024);
    size_t have = linediff::unified_diff("/dev/null", "b/" + path, "", text, 3).size();
    // Must hold before the subtraction below, which is unsigned and would wrap to a huge count.
    EXPECT_LE(have, patch_size);
    // Lengthens the first line only, so the number of lines and the hunk header stay the same and
    // each inserted byte adds exactly one to the patch.
    text.insert(0, patch_size - have, 'z');
    EXPECT_EQ(linediff::unified_diff("/dev/null", "b/" + path, "", text, 3).size(), patch_size);
    // A text over the per-side limit would lose its patch for that reason, and the test of the
    // total would no longer prove anything.
    EXPECT_LE(text.size(), kMiB);
    return text;
}

// 8 MiB of patches fit; the first patch past that and every later one are left out, and
// their files are still listed.
TEST_F(DiffApi, PatchTotalIsCapped) {
    struct Case {
        std::string repo;
        std::vector<size_t> patch_sizes; // of f1, f2, ... in order
        std::vector<bool> has_patch;
        bool truncated;
    };
    // In the first case eight patches of 1 MiB fill the cap exactly and all stay. In the second,
    // f8 would take the total one byte past 8 MiB. The small f9 would still fit after the first
    // seven, but it is left out too, because nothing is added once a patch has been dropped.
    const std::vector<Case> cases = {
        {"exact", std::vector<size_t>(8, kMiB), std::vector<bool>(8, true), false},
        {"over",
         {kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB + 1, 100},
         {true, true, true, true, true, true, true, false, false},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        repo(c.repo);
        std::map<std::string, File> files;
        for (size_t i = 0; i < c.patch_sizes.size(); ++i) {
            // The answer lists files by path while the table goes by index. The two agree as long
            // as the numbers have one digit; f10 would sort before f2.
            std::string path = "f" + std::to_string(i + 1);
            // A size up to 1000 only marks a small file: its real patch length is not matched to
            // the number, which works because that file is expected to have no patch.
            if (c.patch_sizes[i] > 1000) files[path] = {text_with_patch_size(path, c.patch_sizes[i])};
            else files[path] = {"small\n"};
        }
        write(repo_row(c.repo), files);
        Answer a = get(RouteKind::Diff, c.repo, "");
        ASSERT_EQ(a.status, 200u);
        auto diff = json::parse(a.body).as_object();
        EXPECT_EQ(diff.at("truncated"), c.truncated);
        const auto& list = diff.at("files").as_array();
        // Stops the test on a wrong count, since the loop uses the same index for the expected
        // values.
        ASSERT_EQ(list.size(), c.patch_sizes.size());
        size_t total = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& patch = list[i].at("patch");
            EXPECT_EQ(patch.is_string(), c.has_patch[i]);
            if (patch.is_string()) {
                EXPECT_EQ(patch.as_string().size(), c.patch_sizes[i]);
                total += patch.as_string().size();
            }
            EXPECT_EQ(list[i].at("status"), "added");
        }
        EXPECT_LE(total, 8 * kMiB);
    }
}

} // namespace
} // namespace zerva::hosted::testing
