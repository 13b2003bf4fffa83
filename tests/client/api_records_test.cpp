// The records read from the hosted API's answers: their forgiving shapes, their strict
// types and the texts of what they refuse, read the way request_json reads an answer.

#include <gtest/gtest.h>

#include "client/api.hpp"
#include "client/api_records.hpp"
#include "tests/support/deep_json.hpp"

namespace zerva::client {
namespace {

template <class T>
ApiResult<T> decode(std::string_view json, ReadResult<T> (*read)(const JsonNode&)) {
    return ApiClient::decode_answer<T>(json, read);
}

template <class T>
std::string error_of(const ApiResult<T>& r) {
    return r ? "ok" : r.error().text();
}

const std::string kUnreadable = "the Zerva server sent an answer this client can't read: ";

TEST(ApiRecords, BlankAndTrailingBodies) {
    auto blank = decode<LogPage>("   \n", parse_log_page);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->changesets.empty());
    EXPECT_EQ(blank->next, "");
    EXPECT_TRUE(decode<RepoAnswer>("\f\t\r", parse_repo_answer));
    EXPECT_EQ(error_of(decode<LogPage>("{}x", parse_log_page)), kUnreadable + "trailing characters at line 1 column 3");
    auto no_refs = decode<RepoAnswer>(R"({"repo":{"name":"a"}})", parse_repo_answer);
    ASSERT_TRUE(no_refs);
    EXPECT_TRUE(no_refs->refs.empty());
}

TEST(ApiRecords, ChangesetShapes) {
    auto empty = decode<CommitAnswer>(R"({"changeset":{}})", parse_commit_answer);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->changeset.id, "");
    EXPECT_TRUE(empty->changeset.parents.empty());
    EXPECT_FALSE(empty->changeset.at);
    auto null = decode<CommitAnswer>(R"({"changeset":null})", parse_commit_answer);
    ASSERT_TRUE(null);
    EXPECT_EQ(null->changeset.author.name, "");

    auto as_array = decode<CommitAnswer>(R"({"changeset":["i","r",["p"],"t",["a","A"],"m","2024-01-02T03:04:05+01:00"]})",
                                         parse_commit_answer);
    ASSERT_TRUE(as_array) << as_array.error().text();
    EXPECT_EQ(as_array->changeset.parents, std::vector<std::string>{"p"});
    EXPECT_EQ(as_array->changeset.author.name, "A");
    ASSERT_TRUE(as_array->changeset.at);
    EXPECT_EQ(core::format_rfc3339_nano(*as_array->changeset.at), "2024-01-02T02:04:05Z");
}

TEST(ApiRecords, Refusals) {
    struct Case {
        std::string json, want;
    };
    using Read = ApiResult<ChangesetDetail>;
    const std::vector<Case> cases = {
        {R"({"changeset":{"author":{"id":"a","id":"b"}}})", "duplicate field `id` at line 1 column 37"},
        {R"({"changeset":{"author":{"id":"a","ID":"b"}}})", "ok"},
        {R"({"changeset":{"at":"yesterday"}})", "parsing time \"yesterday\": the 'year' component could not be parsed at line 1 column 30"},
        {R"({"changeset":{"at":true}})", "invalid type: boolean `true`, expected an RFC 3339 time or a Unix time in milliseconds at line 1 column 23"},
        {R"({"changeset":{"parents":[null]}})", "invalid type: null, expected a string at line 1 column 29"},
        {R"({"changeset":"x"})", "invalid type: string \"x\", expected struct Changeset at line 1 column 16"},
        {R"({"changes":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
        {R"({"changes":[null]})", "invalid type: null, expected struct FileChange at line 1 column 16"},
        {R"(["x"])", "invalid type: string \"x\", expected struct Changeset at line 1 column 4"},
    };
    for (const auto& c : cases) {
        Read r = decode<ChangesetDetail>(c.json, parse_changeset_detail);
        EXPECT_EQ(error_of(r), c.want == "ok" ? "ok" : kUnreadable + c.want) << c.json;
    }
}

TEST(ApiRecords, FieldKinds) {
    auto log = decode<LogPage>(
        R"({"changesets":[{"id":"a","changes":{"added":3,"modified":["a.txt","b.txt"],"deleted":null},"at":0}],"next":null})",
        parse_log_page);
    ASSERT_TRUE(log) << log.error().text();
    const auto& ch = log->changesets.at(0).changes;
    EXPECT_EQ(ch.added.count, 3u);
    EXPECT_TRUE(ch.added.paths.empty());
    EXPECT_EQ(ch.modified.count, 2u);
    EXPECT_EQ(ch.modified.paths, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(ch.deleted.count, 0u);
    // An empty time is no time, and a null path in a count list an empty path.
    auto lenient = decode<LogPage>(R"({"changesets":[{"at":"","changes":{"deleted":[null,"c.txt"]}}]})", parse_log_page);
    ASSERT_TRUE(lenient) << lenient.error().text();
    EXPECT_FALSE(lenient->changesets.at(0).at);
    EXPECT_EQ(lenient->changesets.at(0).changes.deleted.paths, (std::vector<std::string>{"", "c.txt"}));
    EXPECT_EQ(lenient->changesets.at(0).changes.deleted.count, 2u);
    EXPECT_EQ(error_of(decode<LogPage>(R"({"changesets":[{"changes":{"added":2.5}}]})", parse_log_page)),
              kUnreadable + "invalid type: floating point `2.5`, expected a number of files or a list of paths at line 1 column 38");

    auto repo = decode<RepoAnswer>(R"({"repo":{"id":42,"created_at":1714979289},"refs":[["main","0a1b"],["x"]]})",
                                   parse_repo_answer);
    ASSERT_TRUE(repo) << repo.error().text();
    EXPECT_EQ(repo->repo.id, "42");
    ASSERT_TRUE(repo->repo.created_at);
    EXPECT_EQ(core::format_rfc3339_nano(*repo->repo.created_at), "2024-05-06T07:08:09Z");
    ASSERT_EQ(repo->refs.size(), 2u);
    EXPECT_EQ(repo->refs[0].target, "0a1b");
    EXPECT_EQ(repo->refs[1].target, "");
    EXPECT_EQ(error_of(decode<RepoAnswer>(R"({"refs":[["a","b","c"]]})", parse_repo_answer)),
              kUnreadable + "trailing characters at line 1 column 19");
    EXPECT_EQ(error_of(decode<RepoAnswer>(R"({"refs":[null]})", parse_repo_answer)),
              kUnreadable + "invalid type: null, expected struct Ref at line 1 column 13");
    EXPECT_EQ(error_of(decode<RepoAnswer>(R"({"repo":{"id":true}})", parse_repo_answer)),
              kUnreadable + "invalid type: boolean `true`, expected a repo id, a string or a number at line 1 column 18");

    EXPECT_EQ(error_of(decode<Manifest>(R"({"files":[["p"]]})", parse_manifest)),
              kUnreadable + "invalid type: sequence, expected struct ManifestFile at line 1 column 11");
    EXPECT_EQ(error_of(decode<Manifest>(R"({"files":[{"path":"a","url":"u","path":"b"}]})", parse_manifest)),
              kUnreadable + "duplicate field `path` at line 1 column 38");
    EXPECT_EQ(error_of(decode<Tree>(R"({"files":[{"size":1.0}]})", parse_tree)),
              kUnreadable + "invalid type: floating point `1.0`, expected i64 at line 1 column 21");
    EXPECT_EQ(error_of(decode<Tree>(R"({"files":[{"executable":1}]})", parse_tree)),
              kUnreadable + "invalid type: integer `1`, expected a boolean at line 1 column 25");
    auto tree = decode<Tree>(R"({"at":"c","files":[{"path":"a","executable":null,"size":7}]})", parse_tree);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->files.at(0).executable);
    EXPECT_EQ(tree->files.at(0).size, 7);
    auto file = decode<File>(R"({"path":"a","at":"x","executable":true,"content":"hi"})", parse_file);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->content, "hi");
    auto missing = decode<MissingAnswer>(R"({"missing":["a","b"]})", parse_missing_answer);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->missing.size(), 2u);
    auto diff = decode<DiffAnswer>(R"({"files":[{"path":"a","status":"added","patch":"p","extra":1}]})", parse_diff_answer);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->files.at(0).patch, "p");
}

TEST(ApiRecords, ErrorBodies) {
    auto e = check_answer(409, R"({"error":"conflicts","message":"conflicts in a","conflicts":[{"path":"a","base":"1","ours":"2","theirs":"3"}]})");
    EXPECT_EQ(e.status, 409);
    ASSERT_EQ(e.conflicts.size(), 1u);
    EXPECT_EQ(e.conflicts[0], (Conflict{"a", "1", "2", "3"}));
    EXPECT_EQ(e.debug(),
              "Error { status: 409, code: \"conflicts\", message: \"conflicts in a\", head: \"\", conflicts: [Conflict { "
              "path: \"a\", base: \"1\", ours: \"2\", theirs: \"3\" }] }");
    EXPECT_EQ(check_answer(500, "null").text(), "the Zerva server answered HTTP 500");
    // A body that is not the error record (a key given twice) is shown as its text.
    EXPECT_EQ(check_answer(400, R"({"message":"a","message":"b"})").text(), R"({"message":"a","message":"b"})");
}

// An answer nested a million levels deep is refused at its 128th level, whichever record
// reads it, and an error body that deep is shown as its text.
TEST(ApiRecords, AMillionLevelsAreUnreadable) {
    const zerva::testing::DeepJson deep;
    struct Case {
        std::string json, at;
    };
    const Case cases[] = {
        {deep.brackets, "line 1 column 128"},
        {deep.closed_brackets, "line 1 column 128"},
        {deep.braces, "line 1 column 636"},
        {deep.closed_braces, "line 1 column 636"},
        {R"({"repo":)" + deep.braces, "line 1 column 639"},
    };
    for (const Case& c : cases) {
        const std::string want = kUnreadable + "recursion limit exceeded at " + c.at;
        const std::string what = c.json.substr(0, 12);
        EXPECT_EQ(error_of(decode<RepoAnswer>(c.json, parse_repo_answer)), want) << what;
        EXPECT_EQ(error_of(decode<LogPage>(c.json, parse_log_page)), want) << what;
        EXPECT_EQ(check_answer(500, c.json).text(), c.json.substr(0, 300)) << what;
    }
}

} // namespace
} // namespace zerva::client
