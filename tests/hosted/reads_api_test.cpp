// The changeset, tree and manifest reads on a real store: which changeset `ref` and `at`
// choose, which entries a path selects, and the answers byte for byte.

#include <regex>

#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "hosted/answers.hpp"
#include "hosted/reads.hpp"
#include "hosted/signed_url.hpp"
#include "tests/hosted/api_fixture.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::hosted::testing {
namespace {

// Commits small file sets to a real store, calls the changeset, tree and manifest handlers
// directly, and compares status and body with JSON built here. The fixture's helpers pair each
// target with the route a router would have produced, so the handlers get their query and id
// without any routing. Later tests check the two parts the manifest is built from, the rendered
// record texts and the cache that keeps them, without a server. Expected blob ids are the SHA-256
// of the file contents.
std::string sha(const std::string& content) { return core::sha256_hex(content); }

// The `changeset` record as the answers write it.
std::string changeset_json(const store::Changeset& cs) {
    // The first parent opens with a quote and later ones with a comma and a quote, so no parents
    // leaves the array empty.
    std::string parents;
    for (const auto& p : cs.parents) parents += (parents.empty() ? "\"" : ",\"") + p + "\"";
    // Author and message are fixed to what the fixture's commits carry. Nothing is escaped here,
    // so the helper only suits texts that need no escapes.
    return "{\"id\":\"" + cs.id + "\",\"repo\":\"" + cs.repo + "\",\"parents\":[" + parents + "],\"tree\":\"" +
           cs.tree + "\",\"author\":{\"id\":\"u1\",\"name\":\"Ada\"},\"message\":\"change\",\"at\":\"" +
           time_text(cs.at) + "\"}";
}

std::string error_json(const std::string& code, const std::string& message) {
    // The message is inserted as it stands, so a caller whose message holds quotes must pass them
    // already escaped.
    return "{\"error\":\"" + code + "\",\"message\":\"" + message + "\"}\n";
}

// The paths of a tree or manifest answer's `files`, in answer order.
std::vector<std::string> file_paths(const std::string& body) {
    std::vector<std::string> out;
    // The match ends at the first quote, so a path with an escaped quote would be cut short. The
    // records of a changeset's changes open the same way, which lets the helper read those too.
    static const std::regex path(R"re(\{"path":"([^"]*)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), path), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// The three short helpers differ only in route kind and in the last part of the target; get does
// the work and returns refusals as answers too.
class ReadsApi : public ApiTest {
protected:
    // The query travels in the target, while the repo name and the changeset id are handed over in
    // the route.
    Answer get(RouteKind kind, const std::string& what, const store::Repo& repo, const std::string& query = "",
               const std::string& id = "") {
        std::string target = "/api/v1/w/local/repos/" + repo.name + "/" + what + (query.empty() ? "" : "?" + query);
        auto c = call("GET", target, route(kind, repo.name, id));
        // The kind picks the handler, and any kind other than Changeset and Tree falls to the
        // manifest, so a new kind needs its own case here.
        switch (kind) {
        case RouteKind::Changeset: return answer(api_get_changeset(*c->ctx, repo), *c->ctx);
        case RouteKind::Tree: return answer(api_get_tree(*c->ctx, repo), *c->ctx);
        default: return answer(api_get_manifest(*c->ctx, repo), *c->ctx);
        }
    }
    Answer tree(const store::Repo& repo, const std::string& query = "") {
        return get(RouteKind::Tree, "tree", repo, query);
    }
    Answer changeset(const store::Repo& repo, const std::string& id) {
        return get(RouteKind::Changeset, "changesets/" + id, repo, "", id);
    }
    Answer manifest(const store::Repo& repo, const std::string& query = "") {
        return get(RouteKind::Manifest, "manifest", repo, query);
    }
};

TEST_F(ReadsApi, ChangesetListsItsFileChangesByPath) {
    auto repo = make_repo("r");
    auto first = commit_files(repo, {{"z.txt", "gone\n"}, {"a.txt", "one\n"}, {"b/keep.txt", "same\n"}});
    // The files given are the whole new tree, not a difference: leaving out z.txt deletes it, and
    // b/keep.txt with the same content must not be listed as a change.
    auto second = commit_files(repo, {{"a.txt", "two\n"}, {"b/keep.txt", "same\n"}, {"m.txt", "new\n"}}, first.id);

    auto a = changeset(repo, second.id);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("content-type"), "application/json");
    EXPECT_EQ(a.headers.get("cache-control"), "no-store");
    // A side without a blob is null: previous_blob for an added file, blob for a deleted one. The
    // changes come before the changeset record.
    EXPECT_EQ(a.body, "{\"changes\":["
                      "{\"path\":\"a.txt\",\"status\":\"modified\",\"blob\":\"" + sha("two\n") +
                          "\",\"previous_blob\":\"" + sha("one\n") + "\"},"
                          "{\"path\":\"m.txt\",\"status\":\"added\",\"blob\":\"" + sha("new\n") +
                          "\",\"previous_blob\":null},"
                          "{\"path\":\"z.txt\",\"status\":\"deleted\",\"blob\":null,\"previous_blob\":\"" +
                          sha("gone\n") + "\"}],"
                          "\"changeset\":" + changeset_json(second) + "}\n");

    // The first changeset adds its three files.
    auto b = changeset(repo, first.id);
    EXPECT_EQ(b.status, 200u);
    EXPECT_EQ(file_paths(b.body), (std::vector<std::string>{"a.txt", "b/keep.txt", "z.txt"}));
}

TEST_F(ReadsApi, ChangesetWithoutFileChangesAndUnknownChangesets) {
    auto repo = make_repo("r");
    auto other = make_repo("other");
    auto empty = commit_files(repo, {});
    // This id exists in the store but belongs to another repo, so looking it up through r must
    // still fail.
    auto elsewhere = commit_files(other, {{"a", "x"}});

    auto a = changeset(repo, empty.id);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "{\"changes\":[],\"changeset\":" + changeset_json(empty) + "}\n");

    // The message shows at most the first twelve characters of the id: 0123456789abcdef becomes
    // 0123456789ab, while short is shown whole.
    struct Case {
        std::string id;
        std::string message;
    } cases[] = {
        {"0123456789abcdef", "no changeset 0123456789ab in r"},
        {"short", "no changeset short in r"},
        {elsewhere.id, "no changeset " + elsewhere.id.substr(0, 12) + " in r"}, // another repo's
    };
    for (const auto& c : cases) {
        auto got = changeset(repo, c.id);
        EXPECT_EQ(got.status, 404u) << c.id;
        EXPECT_EQ(got.body, error_json("not_found", c.message)) << c.id;
    }
}

// Which changeset `ref` and `at` choose, and the refusals of the choice.
TEST_F(ReadsApi, RefAndAtChooseTheChangeset) {
    auto repo = make_repo("r");
    auto first = commit_files(repo, {{"old.txt", "1"}});
    auto second = commit_files(repo, {{"new.txt", "2"}}, first.id);
    // Committed last and without a parent, on another ref: the default choice must remain main's
    // head and not the newest changeset.
    auto side = commit_files(repo, {{"side.txt", "3"}}, "", "feature/x");

    // An empty ref or at counts as absent, so both fall back to main, and an escaped slash in a
    // ref name is decoded before the lookup.
    struct Case {
        std::string query;
        std::string at; // the chosen changeset, when the read succeeds
        std::vector<std::string> files;
    } cases[] = {
        {"", second.id, {"new.txt"}},
        {"ref=", second.id, {"new.txt"}},
        {"at=", second.id, {"new.txt"}},
        {"ref=main", second.id, {"new.txt"}},
        {"ref=feature%2Fx", side.id, {"side.txt"}},
        {"at=" + first.id, first.id, {"old.txt"}},
        // `at` decides alone: a ref that is no ref name is not even looked at.
        {"at=" + first.id + "&ref=..bad", first.id, {"old.txt"}},
        {"ref=feature/x&at=" + first.id, first.id, {"old.txt"}},
    };
    for (const auto& c : cases) {
        auto got = tree(repo, c.query);
        EXPECT_EQ(got.status, 200u) << c.query << ": " << got.body;
        // The chosen id is checked apart from the files, so a right file list under a wrong
        // changeset id would still fail.
        EXPECT_TRUE(got.body.starts_with("{\"at\":\"" + c.at + "\",\"files\":[")) << c.query << ": " << got.body;
        EXPECT_EQ(file_paths(got.body), c.files) << c.query;
    }

    // A malformed ref name is a 400, and a well-formed one that does not exist is a 404. The
    // bodies carry backslashes because error_json does not escape the quotes in its message.
    struct Refusal {
        std::string query;
        unsigned status;
        std::string body;
    } refusals[] = {
        {"ref=nope", 404, error_json("not_found", "r has no ref nope")},
        {"ref=..bad", 400, error_json("bad_request", "\\\"..bad\\\" is not a ref name")},
        {"ref=a%20b", 400, error_json("bad_request", "\\\"a b\\\" is not a ref name")},
        {"at=0123456789abcdef0123", 404, error_json("not_found", "no changeset 0123456789ab in r")},
        {"at=nope&ref=main", 404, error_json("not_found", "no changeset nope in r")},
    };
    for (const auto& c : refusals) {
        // Both reads must refuse alike, in status and in text, since they choose their changeset
        // by the same rule.
        for (auto kind : {RouteKind::Tree, RouteKind::Manifest}) {
            auto got = kind == RouteKind::Tree ? tree(repo, c.query) : manifest(repo, c.query);
            EXPECT_EQ(got.status, c.status) << c.query;
            EXPECT_EQ(got.body, c.body) << c.query;
        }
    }

    auto fresh = make_repo("fresh");
    // In a repo without history, naming main outright gets the same message as naming nothing, and
    // not the one for an unknown ref.
    for (auto q : {"", "ref=main", "ref="}) {
        auto got = tree(fresh, q);
        EXPECT_EQ(got.status, 404u) << q;
        EXPECT_EQ(got.body, error_json("not_found", "fresh has no changesets yet")) << q;
    }
}

TEST_F(ReadsApi, TreePathSelectsAFileOrAFolder) {
    auto repo = make_repo("r");
    // The names sit close to each other on purpose: src-x and srcx share the letters of src
    // without being inside it. A hyphen sorts before a slash in byte order, so tools-old/g comes
    // ahead of the files in tools.
    auto cs = commit_files(repo, {{"README.md", "read me\n"},
                                  {"src", "not a folder in another tree\n"},
                                  {"src-x/a", "x"},
                                  {"srcx/a", "x"},
                                  {"tools/run.sh", "#!/bin/sh\n"},
                                  {"tools/deep/er/f", "f"},
                                  {"tools-old/g", "g"}});
    // One trailing slash is dropped before matching, so tools/ selects what tools does, and a lone
    // slash selects the whole tree as an empty path does.
    struct Case {
        std::string path; // the query's value, escaped
        std::vector<std::string> files;
    } cases[] = {
        {"", {"README.md", "src", "src-x/a", "srcx/a", "tools-old/g", "tools/deep/er/f", "tools/run.sh"}},
        {"%2F", {"README.md", "src", "src-x/a", "srcx/a", "tools-old/g", "tools/deep/er/f", "tools/run.sh"}},
        {"tools", {"tools/deep/er/f", "tools/run.sh"}},
        {"tools%2F", {"tools/deep/er/f", "tools/run.sh"}},
        {"tools/deep", {"tools/deep/er/f"}},
        {"src", {"src"}},
        {"README.md", {"README.md"}},
    };
    for (const auto& c : cases) {
        auto got = tree(repo, "path=" + c.path);
        EXPECT_EQ(got.status, 200u) << c.path << ": " << got.body;
        EXPECT_EQ(file_paths(got.body), c.files) << c.path;
    }

    // One file, byte for byte.
    auto one = tree(repo, "path=README.md");
    EXPECT_EQ(one.body, "{\"at\":\"" + cs.id + "\",\"files\":[{\"path\":\"README.md\",\"blob\":\"" +
                            sha("read me\n") + "\",\"size\":8,\"executable\":false}]}\n");

    // Part of a name is no match, and neither is a path below a file. Only one trailing slash is
    // dropped: nothing/ is reported as nothing, but src// leaves src/, whose last segment is
    // empty, and that is a 400.
    struct Refusal {
        std::string path;
        unsigned status;
        std::string body;
    } refusals[] = {
        {"READ", 404, error_json("not_found", "READ: no such file or folder")},
        {"tools/run", 404, error_json("not_found", "tools/run: no such file or folder")},
        {"tools/run.sh/x", 404, error_json("not_found", "tools/run.sh/x: no such file or folder")},
        {"nothing%2F", 404, error_json("not_found", "nothing: no such file or folder")},
        {"src%2F%2F", 400, error_json("bad_path", "src/: empty, . and .. segments are not allowed")},
        {"%2Fetc", 400, error_json("bad_path", "/etc: paths are relative to the repo")},
        {"a/../b", 400, error_json("bad_path", "a/../b: empty, . and .. segments are not allowed")},
        {".git/config", 400, error_json("bad_path", ".git/config: .git folders are not allowed")},
    };
    for (const auto& c : refusals) {
        auto got = tree(repo, "path=" + c.path);
        EXPECT_EQ(got.status, c.status) << c.path;
        EXPECT_EQ(got.body, c.body) << c.path;
    }

    // The path rule is applied before the store is asked: a bad path in a repo without
    // history is still a bad path.
    auto fresh = make_repo("fresh");
    EXPECT_EQ(tree(fresh, "path=a//b").body, error_json("bad_path", "a//b: empty, . and .. segments are not allowed"));
}

TEST(ReadsApiFilter, KeepsTreeOrderAndReferences) {
    // The entries are in byte order, which puts a-b/c and a.x between the file a and the contents
    // of folder a. The matches for a are therefore not one contiguous run. The blobs are mere
    // labels that identify the entries.
    store::Tree t = {{"a", "1", 1, false},    {"a-b/c", "2", 1, false}, {"a.x", "3", 1, false},
                     {"a/b", "4", 1, false},  {"a/c/d", "5", 1, true},  {"ab/c", "6", 1, false},
                     {"b", "7", 1, false}};
    // The path must equal an entry or be followed by a slash in it. Given a/, the filter would
    // look for a//, so it finds nothing; trimming the slash is the caller's job.
    struct Case {
        std::string path;
        std::vector<std::string> blobs;
    } cases[] = {
        {"", {"1", "2", "3", "4", "5", "6", "7"}},
        {"a", {"1", "4", "5"}}, // the file a and the folder a, not a-b, a.x or ab
        {"a/c", {"5"}},
        {"ab", {"6"}},
        {"a/", {}}, // the filter adds the slash itself
        {"c", {}},
    };
    for (const auto& c : cases) {
        auto got = filter_tree_by_path(t, c.path);
        std::vector<std::string> blobs;
        for (const store::TreeEntry& e : got) {
            blobs.push_back(e.blob);
            // An address inside the vector's storage shows that the filter returned the tree's own
            // entries and not copies, so a result must not outlive its tree.
            EXPECT_GE(&e, t.data()) << "not a reference into the tree";
            EXPECT_LT(&e, t.data() + t.size()) << "not a reference into the tree";
        }
        EXPECT_EQ(blobs, c.blobs) << c.path;
    }
}

TEST_F(ReadsApi, EmptyTreeAnswersNoFiles) {
    auto repo = make_repo("r");
    auto cs = commit_files(repo, {});
    // No files is a good answer when no path was asked for; only a path that selects nothing is a
    // 404.
    EXPECT_EQ(tree(repo).body, "{\"at\":\"" + cs.id + "\",\"files\":[]}\n");
    EXPECT_EQ(manifest(repo).body, "{\"at\":\"" + cs.id + "\",\"files\":[]}\n");
    auto got = tree(repo, "path=a");
    EXPECT_EQ(got.status, 404u);
    EXPECT_EQ(got.body, error_json("not_found", "a: no such file or folder"));
}

TEST_F(ReadsApi, ManifestSignsOneUrlPerFile) {
    auto repo = make_repo("r");
    auto first = commit_files(repo, {{"a.txt", "a\n"}});
    auto cs = commit_files(repo, {{"a.txt", "a\n"}, {"bin/tool", "tool & <more>\n"}, {"c", "c"}}, first.id);

    auto got = manifest(repo);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.headers.get("content-type"), "application/json");
    // Each file record, with its URL (`&` unescaped) checked for its shape.
    std::string url_shape = R"(http://zerva\.test/api/v1/w/local/repos/r/objects/([0-9a-f]{64})\?expires=[0-9]+&sig=[0-9a-f]{64})";
    // The pattern requires executable to be false, so a record with any other value, or with a
    // malformed URL, would not match at all.
    std::regex record(R"re(\{"path":"([^"]*)","blob":"([0-9a-f]{64})","size":([0-9]+),"executable":false,"url":")re" +
                      url_shape + R"re("\})re");
    ASSERT_TRUE(got.body.starts_with("{\"at\":\"" + cs.id + "\",\"files\":[")) << got.body;
    ASSERT_TRUE(got.body.ends_with("]}\n")) << got.body;
    std::vector<std::string> records;
    // The search skips over text that does not match, so a malformed record shows up only as a
    // missing line in the comparison of the full list below.
    for (std::sregex_iterator it(got.body.begin(), got.body.end(), record), end; it != end; ++it) {
        const auto& m = *it;
        // Path, blob and size are joined into one line per record. The size counts bytes: tool &
        // <more> and its newline make 14.
        records.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
        EXPECT_EQ(m[2], m[4]) << "the URL names the entry's blob";
    }
    EXPECT_EQ(records, (std::vector<std::string>{"a.txt " + sha("a\n") + " 2", "bin/tool " + sha("tool & <more>\n") + " 14",
                                                 "c " + sha("c") + " 1"}))
        << got.body;

    // `at` picks an older tree.
    auto old = manifest(repo, "at=" + first.id);
    EXPECT_EQ(file_paths(old.body), std::vector<std::string>{"a.txt"});
}

// The manifest's records are written as one text, their URLs' shared part escaped once:
// the answer must be, byte for byte, each record written member by member with every
// text escaped whole, for paths and a host text that need escapes.
TEST_F(ReadsApi, ManifestBytesAreThoseOfEachMemberWrittenApart) {
    auto clock = zerva::testing::ManualClock::create();
    // A fixed wall time makes the URLs signed below carry the same expiry as those in the answer;
    // with a running clock the two could differ by a second.
    clock->set_wall(core::Clock::WallTime(std::chrono::seconds(1700000000)));
    make_server("", clock);
    auto repo = make_repo("r");
    // The map iterates in byte order of the paths, as the tree does. The texts hold a quote,
    // non-ASCII letters, U+2028 and HTML characters, and two paths share one content and so one
    // blob.
    const std::map<std::string, std::string> files = {
        {"plain.txt", "a"},
        {"quote\"d.txt", "b"},
        {"caf\xc3\xa9/\xe2\x80\xa8line.txt", "c"},
        {"amp&lt<gt>.txt", "d"},
        {"same-as-plain.txt", "a"},
    };
    auto cs = commit_files(repo, files);
    for (const std::string host : {"zerva.test", "h\"o\\s\x01t&<>\xe2\x80\xa9"}) {
        SCOPED_TRACE(host);
        auto c = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
        // The host is replaced on the context itself, which both the handler and the signing below
        // read, so the two sides build their URLs from the same text.
        c->ctx->host = host;
        auto got = answer(api_get_manifest(*c->ctx, repo), *c->ctx);

        std::string records;
        core::JsonWriter w(records);
        w.begin_array();
        for (const auto& [path, content] : files) { // the tree's order: by path, byte for byte
            w.begin_object();
            w.key("path").string(path);
            w.key("blob").string(sha(content));
            w.key("size").integer(static_cast<std::int64_t>(content.size()));
            w.key("executable").boolean(false);
            // The writer escapes the complete URL here, host and signature together, which gives
            // the reference for an answer that puts its URLs together from parts.
            w.key("url").string(sign_object_url(*server_, *c->ctx, repo, sha(content)));
            w.end_object();
        }
        w.end_array();
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(got.body, "{\"at\":\"" + cs.id + "\",\"files\":" + records + "}\n");
    }
}

// A manifest larger than the pieces it is sent in: the pieces join into the records
// written member by member, and the length declared before the first piece is the
// length sent, whichever texts need escapes. The answer is read after the request's
// repo record has gone, as the connection sends it after the route has returned.
TEST_F(ReadsApi, ManifestSentInPiecesIsTheLengthItDeclares) {
    auto clock = zerva::testing::ManualClock::create();
    clock->set_wall(core::Clock::WallTime(std::chrono::seconds(1700000000)));
    make_server("", clock);
    auto repo = make_repo("r");
    std::map<std::string, FileSpec> files;
    const std::string odd[] = {"quote\"", "line\xe2\x80\xa8sep", "para\xe2\x80\xa9sep", "caf\xc3\xa9", "amp&<>"};
    // The contents repeat after 700 files, so files 0, 700 and 1400 share a blob under different
    // paths. Every seventh file is executable, which mixes both values of that member into the
    // records.
    for (int i = 0; i < 1500; ++i) {
        std::string path = "folder-" + std::to_string(i % 37) + "/" + std::string(150, 'a' + i % 26) + "-" +
                           std::to_string(i);
        // Files 0, 101, 202 and so on up to 1414 get an ending that needs care. These are 15
        // paths, and i / 101 runs from 0 to 14, so each of the five endings is used three times
        // among long stretches of plain paths.
        if (i % 101 == 0) path += odd[(i / 101) % std::size(odd)];
        files[path] = FileSpec{"content " + std::to_string(i % 700), i % 7 == 0};
    }
    auto cs = write_changeset(repo, files, {}, "main", "");

    for (const std::string host : {"zerva.test", "h\"o\\s\x01t\xe2\x80\xa9"}) {
        SCOPED_TRACE(host);
        auto c = call("GET", "/api/v1/w/local/repos/r/manifest", route(RouteKind::Manifest, "r"));
        c->ctx->host = host;
        // A copy on the heap can be destroyed at a chosen moment. Once held is reset, a body that
        // still referred to the repo record would be reading freed memory while it is drained.
        auto held = std::make_unique<store::Repo>(repo);
        auto r = run(api_get_manifest(*c->ctx, *held));
        held.reset();
        ASSERT_TRUE(r) << r.error().text();
        // The length is copied out first because the response is moved into drain on the next
        // line.
        const std::string declared(r->headers.get("content-length"));
        auto got = drain(std::move(*r));

        std::string records;
        core::JsonWriter w(records);
        w.begin_array();
        for (const auto& [path, file] : files) {
            w.begin_object();
            w.key("path").string(path);
            w.key("blob").string(sha(file.content));
            w.key("size").integer(static_cast<std::int64_t>(file.content.size()));
            w.key("executable").boolean(file.executable);
            w.key("url").string(sign_object_url(*server_, *c->ctx, repo, sha(file.content)));
            w.end_object();
        }
        w.end_array();
        const std::string want = "{\"at\":\"" + cs.id + "\",\"files\":" + records + "}\n";
        EXPECT_EQ(got.status, 200u);
        // Keeps the test meaningful: 512 << 10 is 524288 bytes, about 350 for each of the 1500
        // records. If the records shrank below that, the answer might fit in one piece and the
        // joining would go untested.
        EXPECT_GT(want.size(), std::size_t{512} << 10) << "several pieces";
        EXPECT_EQ(got.body, want);
        EXPECT_EQ(declared, std::to_string(want.size()));
        EXPECT_EQ(got.headers.get("content-type"), "application/json");
        EXPECT_EQ(got.headers.get("cache-control"), "no-store");
    }
}

// A tree's fixed record texts: each record up to its url, with where its id stands; an
// id that needs escapes is left for the answer to take from the tree.
TEST(TreeRecords, FixedPartsOfEachRecord) {
    const std::string id(64, 'a');
    // The second id holds a quote and so needs escaping, and its size is negative to show that the
    // sign is kept. The first path needs escapes too, which shifts every position after it.
    const store::Tree tree = {
        {"a\"b\xe2\x80\xa8.txt", id, 12, false},
        {"bin/tool", "not\"hex", -3, true},
        {"z", id, 0, false},
    };
    const TreeRecords got = render_tree_records(tree);
    std::string want;
    std::vector<std::size_t> ends;
    // Each record gets a writer of its own, so the comma between records is added by hand. The
    // object is left open after the quote that starts the url value, and that length is the
    // record's end, where the answer puts the URL.
    for (const auto& e : tree) {
        if (!want.empty()) want += ',';
        core::JsonWriter w(want);
        w.begin_object();
        w.key("path").string(e.path);
        w.key("blob").string(e.blob);
        w.key("size").integer(e.size);
        w.key("executable").boolean(e.executable);
        want += ",\"url\":\"";
        ends.push_back(want.size());
    }
    EXPECT_EQ(got.text, want);
    ASSERT_EQ(got.records.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got.records[i].end, ends[i]) << i;
    // The blob position points at the id inside the rendered text, so the answer can take it from
    // there without going back to the tree.
    EXPECT_EQ(got.text.substr(got.records[0].blob, 64), id);
    // Zero means that the id is not to be taken from the text. It cannot be confused with a real
    // position, because a record's id comes after its opening brace and its path.
    EXPECT_EQ(got.records[1].blob, 0u);
    EXPECT_EQ(got.text.substr(got.records[2].blob, 64), id);
    // The sum counts ids as escaped: the quote in the second takes a backslash, making 8
    // characters, so the total is 64 + 8 + 64 = 136.
    EXPECT_EQ(got.escaped_blob_bytes, 64 + std::string("not\\\"hex").size() + 64);
    EXPECT_EQ(render_tree_records({}).text, "");
}

// However many trees are asked for, the cache keeps at most its count and its bytes,
// letting the ones used longest ago go, and never keeps a tree that alone passes them.
TEST(TreeRecords, CacheStaysWithinItsBounds) {
    // The index at the end of each path keeps the paths of one tree distinct, while path_bytes
    // sets how large its rendering gets.
    auto tree_of = [](std::size_t files, std::size_t path_bytes) {
        auto tree = std::make_shared<store::Tree>();
        for (std::size_t i = 0; i < files; ++i)
            tree->push_back({std::string(path_bytes, 'p') + std::to_string(i), std::string(64, 'b'), 1, false});
        return tree;
    };
    TreeRecordsCache cache;
    auto small = tree_of(3, 10);
    auto first = cache.get("small-0", *small);
    EXPECT_EQ(cache.get("small-0", *small), first) << "a second answer reuses the rendering";
    // The loop asks for 2 * kCapacity - 1 further ids, enough to push out small-0 if it were not
    // used again on each turn. All ids share one tree, so entries are told apart by the id alone.
    for (std::size_t i = 1; i < 2 * TreeRecordsCache::kCapacity; ++i) {
        cache.get("small-" + std::to_string(i), *small);
        cache.get("small-0", *small); // kept in use
    }
    EXPECT_EQ(cache.size(), TreeRecordsCache::kCapacity);
    EXPECT_EQ(cache.get("small-0", *small), first);
    // small-1 was last used at the start of the loop and should have been let go; asking for it
    // again must still produce a rendering.
    auto gone = cache.get("small-1", *small);
    EXPECT_NE(gone, nullptr);

    // Trees of about 2 MiB each: the byte bound holds before the count does.
    auto large = tree_of(8000, 200);
    for (int i = 0; i < 8; ++i) {
        auto got = cache.get("large-" + std::to_string(i), *large);
        EXPECT_EQ(got->records.size(), 8000u);
        // Checked after each insertion, so the cache may not pass its byte bound even for a while
        // between two calls.
        EXPECT_LE(cache.bytes(), TreeRecordsCache::kBytes) << i;
    }
    EXPECT_LT(cache.size(), TreeRecordsCache::kCapacity);

    // One tree past the byte bound is rendered for its answer and not kept.
    auto huge = tree_of(40000, 200);
    // Both figures must stay as they are: a tree that cannot be kept must not push out the ones
    // that are.
    const std::size_t kept = cache.size(), bytes = cache.bytes();
    auto got = cache.get("huge", *huge);
    EXPECT_GT(got->bytes(), TreeRecordsCache::kBytes);
    EXPECT_EQ(cache.size(), kept);
    EXPECT_EQ(cache.bytes(), bytes);
    // The first result is still held in got, so a different pointer means that the tree was
    // rendered a second time and not found in the cache.
    EXPECT_NE(cache.get("huge", *huge), got);
}

} // namespace
} // namespace zerva::hosted::testing
