// The hosted repo tools' requests and answers, against a stand-in of the hosted API on
// loopback that records what the built `zerva mcp --hosted` asked for. (The same tools
// against the real server are the end-to-end test's.)

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/sha256.hpp"
#include "tests/mcp/mcp_session.hpp"
#include "tests/mcp/query_api_stand_in.hpp"

namespace zerva::testing {
namespace {

namespace json = boost::json;
using Calls = std::vector<std::pair<std::string, json::object>>;

const std::string kId(64, 'c');

// Targets are matched as whole strings, so the order of the query fields counts: `path` must come
// before `ref`. A target that matches nothing gets a blank 200 and not an error, which is why the
// test also compares the recorded targets.
StandInAnswer hosted_answer(const StandInRequest& r) {
    const std::string& t = r.target;
    const std::string repo = "/api/v1/w/ws/repos/app/";
    if (t == repo + "file?path=big.bin&ref=dev")
        return {200, R"({"path":"big.bin","size":5000000,"blob":"bb","content":"ignored","url":"/blob/bb"})"};
    if (t == repo + "file?path=a.txt") return {200, R"({"path":"a.txt","content":"hello\n"})"};
    // The key is repeated on purpose; the tool must report the answer as unreadable and not pick
    // one of the two values.
    if (t == repo + "file?path=twice") return {200, R"({"path":"a","path":"b"})"};
    if (t.starts_with("/api/v1/w/ws/repos/gone/")) return {404, R"({"error":"not_found"})"};
    return {200, " \n"}; // blank: every record empty
}

// Calls 0 to 6 succeed, 7 and 8 fail on what the server answers, and 9 to 11 are refused for their
// arguments alone.
TEST(HostedTools, AskTheApiAsTheArgumentsSay) {
    QueryApiStandIn api(hosted_answer);
    HostedSession session(api.url());
    auto out = session.call(Calls{
        {"repo_log", {{"name", "ws/app"}, {"limit", "1000"}}},
        {"repo_log", {{"name", "ws/app"}, {"limit", 50}}},
        {"repo_log", {{"name", "ws/app"}, {"at", kId}, {"ref", "dev"}, {"path", "src"}}},
        {"repo_tree", {{"name", "ws/app"}, {"path", ""}}},
        {"repo_tree", {{"name", "ws/app"}, {"path", "src"}, {"ref", "dev"}}},
        {"repo_file", {{"name", "ws/app"}, {"path", "big.bin"}, {"ref", "dev"}}},
        {"repo_file", {{"name", "ws/app"}, {"path", "a.txt"}}},
        {"repo_file", {{"name", "ws/app"}, {"path", "twice"}}},
        {"repo_log", {{"name", "ws/gone"}}},
        {"repo_log", {{"name", "ws/app"}, {"limit", -5}}},
        {"repo_log", {{"name", "ws/app"}, {"limit", "many"}}},
        {"repo_show", {{"name", "ws/app"}}},
    });
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[0].text, "no changesets\n");
    EXPECT_EQ(out[3].text, "0 files at \n");
    // The answer carried a `content` field too, but the text gives only the size and the blob id.
    EXPECT_EQ(out[5].text, "big.bin is 5000000 bytes, binary or over 1 MB, so it isn't shown (blob bb)");
    EXPECT_EQ(out[6].text, "hello\n");
    for (int i : {0, 1, 2, 3, 4, 5, 6}) EXPECT_FALSE(out[i].is_error) << i << out[i].text;
    // Only the start is compared, so the decoder may add detail after the field's name.
    EXPECT_TRUE(out[7].text.starts_with("the Zerva server sent an answer this client can't read: duplicate field `path`"))
        << out[7].text;
    EXPECT_EQ(out[8].text, "not_found (HTTP 404) (HTTP 404)");
    EXPECT_EQ(out[9].text, "limit must be a positive number");
    EXPECT_EQ(out[10].text, "limit must be a positive number");
    EXPECT_EQ(out[11].text, "id is required");
    for (int i : {7, 8, 9, 10, 11}) EXPECT_TRUE(out[i].is_error) << i;

    const auto requests = api.requests();
    // Calls 0 to 8 make one request each, the failing 7 and 8 included, which gives 9 of the 12.
    ASSERT_EQ(requests.size(), 9u); // the refused calls asked nothing
    const std::string repo = "/api/v1/w/ws/repos/app/";
    // A limit given as a string is read as a number, and 1000 is cut down to 200.
    EXPECT_EQ(requests[0].target, repo + "log?limit=200");
    EXPECT_EQ(requests[1].target, repo + "log?limit=50");
    // With no limit given, 30 is sent. `ref` is left out because `at` already names the changeset.
    EXPECT_EQ(requests[2].target, repo + "log?at=" + kId + "&limit=30&path=src"); // a full id is not looked up
    // An empty path counts as no path, so no query is sent at all.
    EXPECT_EQ(requests[3].target, repo + "tree");
    EXPECT_EQ(requests[4].target, repo + "tree?path=src&ref=dev");
    for (const auto& r : requests) EXPECT_EQ(r.headers.at("authorization"), "Bearer t0ken");
}

// The folder is found by climbing from `dir` to the nearest parent that holds `.zerva/state.json`.
// These four calls must be settled from the disk and the arguments alone.
TEST(HostedTools, FolderToolsFindTheFolderAboveDir) {
    QueryApiStandIn api(hosted_answer);
    HostedSession session(api.url());
    const auto root = session.home() / "app";
    // An empty base stands for a folder with no changeset yet, and with no tracked files whatever
    // lies in the folder counts as added.
    write_file(root / ".zerva/state.json",
               R"({"repo":"app","workspace":"ws","base":"","files":{},"conflicts":[],"written_at":0})"
               "\n");
    write_file(root / "src/x.txt", "x\n");
    // The first `dir` doesn't exist on disk, yet the climb from it still reaches the root. The
    // third starts at home, above the folder, and the search doesn't look downwards.
    auto out = session.call(Calls{
        {"repo_status", {{"dir", (root / "src/not/there").string()}}},
        {"repo_diff", {{"dir", (root / "src").string()}, {"path", "/elsewhere/x"}}},
        {"repo_status", {{"dir", session.home().path().string()}}},
        {"repo_status", {{"dir", ""}}},
    });
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].text, "app at no changesets yet\n  added     src/x.txt\n") << out[0].text;
    EXPECT_EQ(out[1].text, "/elsewhere/x is outside the working folder " + root.string());
    EXPECT_TRUE(out[2].text.starts_with("dir is not inside a Zerva working folder")) << out[2].text;
    EXPECT_EQ(out[3].text, "dir is required");
    EXPECT_TRUE(api.requests().empty());
}

// The server's refusal of a folder tool's API call is shown with its status, as a repo
// tool shows it: a repo deleted under the folder, and a token that may only read.
TEST(HostedTools, FolderToolsShowTheServersRefusalWithItsStatus) {
    // The 500 at the end gives a text neither case expects, so a request for some other repo can't
    // pass as the wanted refusal.
    QueryApiStandIn api([](const StandInRequest& r) -> StandInAnswer {
        if (r.target.starts_with("/api/v1/w/ws/repos/gone")) return {404, R"({"error":"not_found","message":"no repo gone"})"};
        if (r.target.starts_with("/api/v1/w/ws/repos/ro"))
            return {403, R"({"error":"forbidden","message":"this agent token only reads"})"};
        return {500, R"({"error":"internal","message":"unexpected request"})"};
    });
    HostedSession session(api.url());
    struct Case {
        std::string repo, text;
    };
    const Case cases[] = {{"gone", "no repo gone (HTTP 404)"}, {"ro", "this agent token only reads (HTTP 403)"}};
    Calls calls;
    for (const Case& c : cases) {
        // A tracked file changed since the base: the commit asks for missing blobs, the
        // diff for the base's manifest and the pull for main.
        const auto root = session.home() / c.repo;
        // The recorded blob is the hash of "old\n" while the file holds "new\n". Both are 4 bytes,
        // so the size alone can't reveal the change.
        write_file(root / ".zerva/state.json", R"({"repo":")" + c.repo + R"(","workspace":"ws","base":")" +
                                                   std::string(64, 'b') + R"(","files":{"a.txt":{"blob":")" +
                                                   core::sha256_hex("old\n") + R"(","size":4,"mtime":0}},)" +
                                                   R"("conflicts":[],"written_at":0})"
                                                   "\n");
        write_file(root / "a.txt", "new\n");
        calls.push_back({"repo_commit", {{"dir", root.string()}, {"message", "m"}}});
        calls.push_back({"repo_pull", {{"dir", root.string()}}});
        calls.push_back({"repo_diff", {{"dir", root.string()}}});
        // The repo tool runs beside the three folder tools so that all four are held to the same
        // text.
        calls.push_back({"repo_log", {{"name", "ws/" + c.repo}}});
    }
    auto out = session.call(calls);
    ASSERT_EQ(out.size(), calls.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Four calls were queued per case, so index 5 belongs to `cases[5 / 4]`, the read-only
        // repo.
        EXPECT_EQ(out[i].text, cases[i / 4].text) << calls[i].first;
        EXPECT_TRUE(out[i].is_error) << calls[i].first;
    }
    EXPECT_EQ(api.requests().size(), calls.size()); // each call stopped at its first refusal
}

// Pulls whose paths would lead out of the working folder: main naming a path with "..",
// an absolute one, and files under a folder that is now a link to a folder outside (a
// new file, and a tracked one whose executable bit main turned on). Each is refused, and
// nothing outside the folder is written, made or re-moded.
TEST(HostedTools, FolderToolsNeverWriteOutsideTheFolder) {
    // The body is 5 bytes and the blob is its true hash, matching the manifest entries below. The
    // download itself is therefore good, and a refusal can only come from the path.
    const std::string body = "echo\n", blob = core::sha256_hex(body);
    const std::string base(64, 'b'), head(64, 'd');
    auto file = [&](std::string_view path, bool executable) {
        return R"({"path":")" + std::string(path) + R"(","blob":")" + blob + R"(","size":5,"executable":)" +
               (executable ? "true" : "false") + R"(,"url":"/blob/)" + blob + R"("})";
    };
    const std::map<std::string, std::string> mains = {
        {"dots", file("../escape.sh", false)},
        {"abs", file("/tmp/zerva-escape.sh", false)},
        {"linknew", file("lib/new.sh", false)},
        {"linkmode", file("lib/run.sh", true)},
    };
    QueryApiStandIn api([&](const StandInRequest& r) -> StandInAnswer {
        if (r.target == "/blob/" + blob) return {200, body};
        for (const auto& [name, files] : mains) {
            const std::string repo = "/api/v1/w/ws/repos/" + name;
            if (r.target == repo)
                return {200, R"({"repo":{"id":"r","workspace":"ws","name":")" + name +
                                 R"("},"refs":[{"name":"main","target":")" + head + R"("}]})"};
            if (r.target == repo + "/manifest?at=" + head)
                return {200, R"({"at":")" + head + R"(","files":[)" + files + "]}"};
        }
        return {404, R"({"error":"not_found"})"};
    });
    HostedSession session(api.url());
    const auto outside = session.home() / "outside";
    write_file(outside / "run.sh", body);
    ::chmod((outside / "run.sh").c_str(), 0644);
    // The root sits one level down, at home/<name>/app, so "../escape.sh" would land in a folder
    // of that case's own and can be looked for there.
    auto folder = [&](const std::string& name, bool tracked) {
        const auto root = session.home() / name / "app";
        // The tracked entry has the same blob and size as the file behind the link. Main's version
        // then differs in the executable bit alone, and the pull would have a mode to change but
        // no bytes to write.
        const std::string files =
            tracked ? R"("lib/run.sh":{"blob":")" + blob + R"(","size":5,"mtime":0})" : std::string();
        write_file(root / ".zerva/state.json", R"({"repo":")" + name + R"(","workspace":"ws","base":")" + base +
                                                   R"(","files":{)" + files + R"(},"conflicts":[],"written_at":0})"
                                                   "\n");
        // Made after the state file, because the root has to exist before a link can be put in it.
        std::filesystem::create_directory_symlink(outside, root / "lib");
        return root;
    };
    const auto dots = folder("dots", false), abs = folder("abs", false), linknew = folder("linknew", false),
               linkmode = folder("linkmode", true);
    // In the last call the dots after `lib` lead up to home and into `outside`, which has no state
    // file above it. The text of the path runs through a working folder, but that must not count.
    auto out = session.call(Calls{
        {"repo_pull", {{"dir", dots.string()}}},
        {"repo_pull", {{"dir", abs.string()}}},
        {"repo_pull", {{"dir", (linknew / "lib").string()}}}, // dir itself through the link
        {"repo_pull", {{"dir", linkmode.string()}}},
        {"repo_pull", {{"dir", (linkmode / "lib/../../../outside").string()}}},
    });
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].text, "the server sent a bad path: ../escape.sh: bad path");
    EXPECT_EQ(out[1].text, "the server sent a bad path: /tmp/zerva-escape.sh: paths are relative");
    // The folder was found although `dir` went through the link, so it is the write that is
    // refused here and not the lookup.
    EXPECT_EQ(out[2].text, "lib/new.sh: lib is a link or a file in the working folder, so nothing is written through it");
    EXPECT_EQ(out[3].text, "lib/run.sh: lib is a link or a file in the working folder, so nothing is written through it");
    EXPECT_TRUE(out[4].text.starts_with("dir is not inside a Zerva working folder")) << out[4].text;
    for (const auto& o : out) EXPECT_TRUE(o.is_error) << o.text;
    EXPECT_FALSE(std::filesystem::exists(dots.parent_path() / "escape.sh"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/zerva-escape.sh"));
    EXPECT_FALSE(std::filesystem::exists(outside / "new.sh"));
    struct stat st {};
    // Asserted, because the mode below means nothing unless `stat` filled the struct.
    ASSERT_EQ(::stat((outside / "run.sh").c_str(), &st), 0);
    // The mask drops the file type bits. The mode was set to 0644 by hand earlier, so the umask
    // plays no part, and an executable bit set through the link would show here.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(outside / "run.sh"), body);
}

} // namespace
} // namespace zerva::testing
