// commit_folder against the built hosted server: what reaches the server, what lands, and
// that every refusal leaves the folder and its state file as they were.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <boost/json.hpp>

#include "core/sha256.hpp"
#include "tests/workdir/live_server.hpp"
#include "workdir/commit.hpp"

namespace zerva::workdir::live {
namespace {

namespace json = boost::json;

// Raw bytes, not parsed state, so that even a rewrite with the same meaning shows up as a change.
std::string state_bytes(const WorkingFolder& f) { return read_bytes(fs::path(f.root) / ".zerva/state.json"); }

// An unexpected success becomes a text too, so a failed comparison prints the changeset that
// landed.
std::string commit_error(WorkingFolder& f, const client::ApiClient& api, std::string message = "m") {
    auto r = run(commit_folder(f, api, std::move(message)));
    return r ? "committed " + r->changeset.id : r.error().text();
}

// The keys of each change of a commit body, in the order sent.
std::vector<std::string> change_keys(const std::string& body) {
    std::vector<std::string> out;
    const json::value parsed = json::parse(body);
    for (const auto& c : parsed.at("changes").as_array()) {
        std::string keys;
        // Keys are joined in the order they were parsed: a deletion of copy.bin gives "delete,path
        // copy.bin".
        for (const auto& m : c.as_object()) keys += (keys.empty() ? "" : ",") + std::string(m.key());
        out.push_back(keys + " " + std::string(c.at("path").as_string()));
    }
    return out;
}

class Commit : public LiveServer {};

// Three commits run in a row on one folder. Each depends on the state the one before left in it,
// so the steps can't be reordered or split without rebuilding that state.
TEST_F(Commit, ChangesLandWithOnlyTheMissingBlobsUploaded) {
    auto api = make_client(proxy_->url());
    create_repo(api, "land");
    testing::TempDir dir;
    auto folder = make_folder(dir.path(), "land");
    std::string binary(100000, '\0');
    // Since 7 and 251 share no factor, this cycles through all byte values from 0 to 250, so the
    // content holds NULs and bytes that are not valid UTF-8.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 251);
    put_file(dir / "README.md", "hello\n");
    put_file(dir / "bin/run", "#!/bin/sh\necho hi\n", true);
    put_file(dir / "data/blob.bin", binary);
    put_file(dir / "doc/\"quoted\" <&>/é.txt", "odd name\n");
    // Forgets the requests made by create_repo, so the exact counts below cover the commit alone.
    proxy_->clear();

    // The blanks around the message must be trimmed: the body checked below carries just "first".
    auto first = run(commit_folder(folder, api, "  first\n\n"));
    ASSERT_TRUE(first) << first.error().text();
    std::string text;
    first->fmt(text);
    EXPECT_EQ(text, "committed " + first->changeset.id.substr(0, 12) + " on main: 4 added, 0 modified, 0 deleted\n");

    auto queries = proxy_->seen_ending("/w/local/repos/land/blobs/missing");
    auto commits = proxy_->seen_ending("/w/local/repos/land/commit");
    ASSERT_EQ(queries.size(), 1u);
    ASSERT_EQ(commits.size(), 1u);
    // One query and one commit are the whole exchange; the new content travels inside the commit
    // body, not in uploads of its own.
    EXPECT_EQ(proxy_->seen().size(), 2u);
    // Blobs are asked for in byte order of their paths, which puts README.md before bin/run
    // because capitals sort before small letters.
    EXPECT_EQ(queries[0].body, "{\"blobs\":[\"" + core::sha256_hex("hello\n") + "\",\"" +
                                   core::sha256_hex("#!/bin/sh\necho hi\n") + "\",\"" + core::sha256_hex(binary) +
                                   "\",\"" + core::sha256_hex("odd name\n") + "\"]}");
    const std::string& body = commits[0].body;
    // A first commit has no parent, so base is null. The keys inside each object are in
    // alphabetical order.
    EXPECT_TRUE(body.starts_with("{\"base\":null,\"changes\":[{\"content_base64\":\"aGVsbG8K\",\"executable\":false,"
                                 "\"path\":\"README.md\"},"))
        << body.substr(0, 200);
    EXPECT_TRUE(body.ends_with("\"path\":\"doc/\\\"quoted\\\" <&>/é.txt\"}],\"message\":\"first\",\"ref\":\"main\"}"))
        << body.substr(body.size() - 200);
    EXPECT_EQ(json::serialize(json::parse(body)), body); // compact, and each string escaped once

    // What the server holds reads back byte for byte, with the executable bits.
    auto check_manifest = [&](const std::string& at, const std::map<std::string, std::pair<std::string, bool>>& want) {
        // An ASSERT in this lambda leaves only the lambda; the test goes on after it, with the
        // failure recorded.
        auto m = run(api.get_manifest("land", {at, ""}));
        ASSERT_TRUE(m) << m.error().text();
        std::map<std::string, std::pair<std::string, bool>> got;
        for (const auto& f : m->files) {
            auto bytes = run(api.download_blob(f.url, f.blob, f.size));
            ASSERT_TRUE(bytes) << bytes.error().text();
            // A blob's id is the SHA-256 of its content, so this catches a mix-up between blobs
            // even before the whole map is compared.
            EXPECT_EQ(core::sha256_hex(*bytes), f.blob);
            got[f.path] = {*bytes, f.executable};
        }
        EXPECT_EQ(got, want);
    };
    check_manifest(first->changeset.id, {{"README.md", {"hello\n", false}},
                                         {"bin/run", {"#!/bin/sh\necho hi\n", true}},
                                         {"data/blob.bin", {binary, false}},
                                         {"doc/\"quoted\" <&>/é.txt", {"odd name\n", false}}});
    auto state = read_state(folder);
    ASSERT_TRUE(state);
    // commit_folder moves the caller's folder on to the new changeset, which the next commit then
    // uses as its base.
    EXPECT_EQ(folder.state.base, first->changeset.id);
    ASSERT_EQ(folder.state.files.size(), 4u);
    EXPECT_EQ(folder.state.files.at("bin/run").blob, core::sha256_hex("#!/bin/sh\necho hi\n"));
    EXPECT_TRUE(folder.state.files.at("bin/run").executable);
    EXPECT_EQ(folder.state.files.at("data/blob.bin").size, 100000);
    EXPECT_FALSE(fs::exists(dir / ".zerva/lock"));

    // Second commit: a content change, a mode-only change, a deletion, and a new path
    // whose content the server holds already. Only the changed content travels.
    proxy_->clear();
    put_file(dir / "README.md", "hello again\n");
    // Takes the executable bits away and leaves the content alone, so the blob id stays the same
    // and only the mode differs from the base.
    fs::permissions(dir / "bin/run", fs::perms(0644));
    fs::remove(dir / "data/blob.bin");
    put_file(dir / "copy.bin", binary);
    auto second = run(commit_folder(folder, api, "second"));
    ASSERT_TRUE(second) << second.error().text();
    text.clear();
    second->fmt(text);
    // Added is copy.bin; modified are README.md and bin/run, the latter by its mode alone; deleted
    // is data/blob.bin.
    EXPECT_EQ(text, "committed " + second->changeset.id.substr(0, 12) + " on main: 1 added, 2 modified, 1 deleted\n");
    queries = proxy_->seen_ending("/blobs/missing");
    commits = proxy_->seen_ending("/commit");
    ASSERT_EQ(queries.size(), 1u);
    ASSERT_EQ(commits.size(), 1u);
    // The unchanged doc file is not asked about, nor is the deleted path. The blob of bin/run is,
    // although only its mode changed.
    EXPECT_EQ(queries[0].body, "{\"blobs\":[\"" + core::sha256_hex("hello again\n") + "\",\"" +
                                   core::sha256_hex("#!/bin/sh\necho hi\n") + "\",\"" + core::sha256_hex(binary) + "\"]}");
    // The change's form follows the server's answer: content for a blob it lacks, an id for one it
    // holds. A deletion carries no more than its path.
    EXPECT_EQ(change_keys(commits[0].body),
              (std::vector<std::string>{"content_base64,executable,path README.md", "blob,executable,path bin/run",
                                        "blob,executable,path copy.bin", "delete,path data/blob.bin"}));
    EXPECT_TRUE(commits[0].body.starts_with("{\"base\":\"" + first->changeset.id + "\",")) << commits[0].body;
    check_manifest(second->changeset.id, {{"README.md", {"hello again\n", false}},
                                          {"bin/run", {"#!/bin/sh\necho hi\n", false}},
                                          {"copy.bin", {binary, false}},
                                          {"doc/\"quoted\" <&>/é.txt", {"odd name\n", false}}});
    ASSERT_TRUE(read_state(folder));
    EXPECT_EQ(folder.state.base, second->changeset.id);
    // A deleted path must leave the state as well, or the next commit would take it for a deletion
    // again.
    EXPECT_FALSE(folder.state.files.contains("data/blob.bin"));
    EXPECT_FALSE(folder.state.files.at("bin/run").executable);

    // Deletions alone ask nothing about blobs.
    proxy_->clear();
    // With copy.bin gone no remaining change has content, so the query is skipped and not sent
    // with an empty list.
    fs::remove(dir / "copy.bin");
    auto third = run(commit_folder(folder, api, "third"));
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(proxy_->seen_ending("/blobs/missing").size(), 0u);
    ASSERT_EQ(proxy_->seen_ending("/commit").size(), 1u);
    EXPECT_EQ(change_keys(proxy_->seen_ending("/commit")[0].body), std::vector<std::string>{"delete,path copy.bin"});
    EXPECT_EQ(third->deleted, 1u);
}

// Calls find_missing_blobs directly with made-up ids, which spares the test from creating 5001
// files.
TEST_F(Commit, MissingBlobQueriesGoInBatchesOf5000) {
    auto api = make_client(proxy_->url());
    create_repo(api, "batches");
    std::vector<std::string> ids;
    // Hashes of the numbers 0 to 5000: all different and none stored in this new repo, so every id
    // must come back as missing.
    for (int i = 0; i < 5001; ++i) ids.push_back(core::sha256_hex(std::to_string(i)));
    auto missing = run(find_missing_blobs(api, "local/batches", ids));
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_EQ(missing->size(), 5001u);
    auto queries = proxy_->seen_ending("/blobs/missing");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(json::parse(queries[0].body).at("blobs").as_array().size(), 5000u);
    // 5001 ids split into 5000 and 1, so the second query holds just the last id. This shows that
    // the remainder is neither lost nor sent twice.
    EXPECT_EQ(json::parse(queries[1].body).at("blobs").as_array(), json::array{json::value(ids.back())});
}

// Refusals before anything is sent, or before the commit request: the folder and its
// state file stay as they were and the lock is gone.
TEST_F(Commit, RefusalsLeaveTheFolderAsItWas) {
    auto api = make_client(proxy_->url());
    // One repo serves all the cases, since none of them may land anything in it.
    create_repo(api, "refuse");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string message;
        std::string want;
        // Stays 0 for refusals decided from the folder and message alone; a case that needs the
        // server's answer first sets it to 1.
        size_t missing_queries = 0;
    };
    const std::vector<Case> cases = {
        {"blank message", [](const fs::path& d) { put_file(d / "a", "a"); }, " \n\t\n", "a commit needs a message saying what changed"},
        {"nothing changed", [](const fs::path&) {}, "m", "nothing to commit, the folder matches its base"},
        {"a file over 50 MiB",
         [](const fs::path& d) {
             put_file(d / "a", "a");
             put_file(d / "big.bin", "");
             // One byte over the limit of 52,428,800. resize_file fills with zeros, so the test
             // needn't build the content in memory. The size is rounded in the message, hence "is
             // 50 MB".
             fs::resize_file(d / "big.bin", (50u << 20) + 1);
         },
         "m", "big.bin is 50 MB; one file is at most 50 MB. Add it to .zervaignore if it shouldn't be in the repo"},
        {"over 200 MiB of new content: one blob, five paths",
         [](const fs::path& d) {
             // Five files of 41 MiB make 205 MiB, over the total limit, while each stays under the
             // limit for one file. All are zeros and share one blob, so the refusal shows that
             // size is added up per path and not per distinct blob.
             for (int i = 0; i < 5; ++i) {
                 put_file(d / ("part" + std::to_string(i)), "");
                 fs::resize_file(d / ("part" + std::to_string(i)), 41u << 20);
             }
         },
         "m",
         "the commit would send more than 200 MB of new files; commit in smaller parts or add large generated "
         "files to .zervaignore",
         1},
        {"more than 5000 files",
         [](const fs::path& d) {
             // One file over the limit, spread over folders f0 to f50 with at most 100 files each.
             // All are empty, so it is paths that are counted, not distinct contents.
             for (int i = 0; i < 5001; ++i) put_file(d / ("f" + std::to_string(i / 100)) / std::to_string(i), "");
         },
         "m", "the repo would have 5001 files; the most is 5000. Add generated folders to .zervaignore"},
        {"a path the repo rule refuses", [](const fs::path& d) { put_file(d / "a\\b", "x"); }, "m",
         "a\\b: paths can't hold a backslash or a NUL"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto folder = make_folder(dir.path(), "refuse");
        c.prepare(dir.path());
        // Taken after the case's files are in place and just before the commit, so a difference
        // can come only from the commit.
        const std::string before = state_bytes(folder);
        proxy_->clear();
        const std::string got = commit_error(folder, api, c.message);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(proxy_->seen_ending("/commit").size(), 0u) << c.name;
        EXPECT_EQ(proxy_->seen_ending("/blobs/missing").size(), c.missing_queries) << c.name;
        EXPECT_EQ(state_bytes(folder), before) << c.name;
        EXPECT_FALSE(fs::exists(dir / ".zerva/lock")) << c.name;
    }
}

// Two folders work on one repo: b is based on the first commit, then a commits again, which leaves
// b one changeset behind main.
TEST_F(Commit, StaleBaseIsRefusedAndTheStateKept) {
    auto api = make_client(proxy_->url());
    create_repo(api, "stale");
    testing::TempDir a_dir, b_dir;
    auto a = make_folder(a_dir.path(), "stale");
    put_file(a_dir / "a.txt", "a\n");
    auto root = run(commit_folder(a, api, "root"));
    ASSERT_TRUE(root) << root.error().text();

    // Starts b at the root changeset without committing from it.
    auto b = make_folder(b_dir.path(), "stale", root->changeset.id);
    put_file(b_dir / "b.txt", "b\n");
    // The two folders touch different paths, so b is refused for its old base alone, not for
    // conflicting content.
    put_file(a_dir / "a.txt", "a2\n");
    auto moved = run(commit_folder(a, api, "moves main"));
    ASSERT_TRUE(moved) << moved.error().text();

    const std::string before = state_bytes(b);
    auto r = run(commit_folder(b, api, "late"));
    ASSERT_FALSE(r);
    // Checks the error's type as well as its text, as callers can tell a stale base from other
    // failures by it.
    ASSERT_TRUE(r.error().as<StaleError>()) << r.error().debug();
    // Both ids are cut to 12 characters: main's comes from a's second commit, the folder's from
    // the root.
    EXPECT_EQ(r.error().text(), "main has moved on since this folder's base (main is at " +
                                    moved->changeset.id.substr(0, 12) + ", the folder is at " +
                                    root->changeset.id.substr(0, 12) +
                                    "). Nothing was committed. Run zerva pull to bring in the new changes, then zerva "
                                    "commit again.");
    EXPECT_EQ(state_bytes(b), before);
    EXPECT_FALSE(fs::exists(b_dir / ".zerva/lock"));
}

// What happens between the requests: a file edited while the commit uploads is not sent,
// and a success answer that names no changeset (which would leave the folder based on
// nothing) is taken as unreadable. Either way the state file stays as it was.
TEST_F(Commit, InterferenceKeepsTheState) {
    auto api = make_client(proxy_->url());
    create_repo(api, "meddled");
    const std::string unreadable =
        "the Zerva server sent an answer this client can't read: the commit answer names no changeset";
    // Builds a hook that answers the commit request itself and returns nullopt for other requests,
    // which leaves those to the server.
    auto answer_commit = [](std::string answer) {
        return [answer](const Seen& s) -> std::optional<std::string> {
            if (!s.target.ends_with("/commit")) return std::nullopt;
            // The answer claims success with a 201, so the client can refuse it only for its body.
            // Content-Length follows that body: 0 for the empty answer, 2 for "{}".
            return "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
        };
    };
    struct Case {
        std::string name;
        // Takes the folder's path as an argument because each case's folder is made only inside
        // the loop.
        std::function<RecordingProxy::Hook(const fs::path&)> hook;
        std::string want;
        size_t commits;
    };
    const std::vector<Case> cases = {
        {"edited during the upload",
         [](const fs::path& d) -> RecordingProxy::Hook {
             // The hook keeps its own copy of the path, since it runs after the function that made
             // it has returned.
             return [d](const Seen& s) -> std::optional<std::string> {
                 // The blob query comes after the files were hashed and before their content is
                 // sent, so an edit at this point makes the content differ from the id already
                 // asked about.
                 if (s.target.ends_with("/blobs/missing")) put_file(d / "a.txt", "second version\n");
                 return std::nullopt;
             };
         },
         "a.txt changed while committing; nothing was committed, run the commit again", 0},
        {"empty answer", [&](const fs::path&) { return answer_commit(""); }, unreadable, 1},
        {"answer without changeset", [&](const fs::path&) { return answer_commit("{}"); }, unreadable, 1},
        {"changeset without id",
         [&](const fs::path&) { return answer_commit("{\"changeset\":{\"message\":\"x\"}}"); }, unreadable, 1},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto folder = make_folder(dir.path(), "meddled");
        put_file(dir / "a.txt", "first version\n");
        proxy_->clear();
        proxy_->set_hook(c.hook(dir.path()));
        const std::string before = state_bytes(folder);
        EXPECT_EQ(commit_error(folder, api), c.want) << c.name;
        // The edited file stops the commit before its request, so 0; the bad answers can arrive
        // only after the request was made, so 1.
        EXPECT_EQ(proxy_->seen_ending("/commit").size(), c.commits) << c.name;
        EXPECT_EQ(state_bytes(folder), before) << c.name;
        EXPECT_FALSE(fs::exists(dir / ".zerva/lock")) << c.name;
    }
}

// A commit killed at any moment leaves a whole state file at the old base or the new one.
TEST_F(Commit, KilledCommitLeavesAWholeState) {
    // Parent and child both talk to this address and not to proxy_, as no requests are counted
    // here.
    const std::string server = setup_->url("");
    // The delay before the kill grows by 12 ms a run, from 0 to 144 ms, to hit different stages of
    // the commit. Each run has its own repo, so an earlier run can't have moved main.
    for (int i = 0; i < 14; ++i) {
        auto api = make_client(server);
        const std::string repo = "killed" + std::to_string(i);
        create_repo(api, repo);
        testing::TempDir dir;
        auto folder = make_folder(dir.path(), repo);
        // The number at the end keeps the contents apart: f0 and f26 are both filled with 'a'.
        // Forty different blobs of some 20,000 bytes give the commit enough work to be
        // interrupted.
        for (int f = 0; f < 40; ++f) put_file(dir / ("f" + std::to_string(f)), std::string(20000, static_cast<char>('a' + f % 26)) + std::to_string(f));
        // fork copies unwritten stdio buffers; emptying them first keeps the child from printing
        // the same text again.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit. A normal return would run the destructor of its
        // copied TempDir, deleting the folder the parent is about to check, and would carry on
        // with the remaining tests.
        if (pid == 0) {
            auto child_api = make_client(server);
            auto r = run(commit_folder(folder, child_api, "killed"));
            ::_exit(r ? 0 : 1);
        }
        // The last run is not killed: the new base is checked at least once.
        ::usleep(static_cast<useconds_t>(i * 12000));
        // A child that has already finished keeps its pid until waitpid collects it, so this can't
        // hit another process.
        if (i < 13) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Reads the folder afresh from disk, because the parent's own folder object dates from
        // before the fork and knows nothing of the child's commit.
        auto opened = open_working_folder(dir.path().string());
        ASSERT_TRUE(opened) << opened.error().text();
        auto head = run(api.ref_target(repo, "main"));
        ASSERT_TRUE(head) << head.error().text();
        // No base means the kill came before the new state was in place. The server may still have
        // taken the commit, so main's target is not checked in this case, only that no files are
        // listed without a base.
        if (opened->state.base.empty()) {
            EXPECT_TRUE(opened->state.files.empty()) << i;
        } else {
            // A new base has to be what main points to, with all 40 files listed; a shorter list
            // would mean that the state was only partly written.
            EXPECT_EQ(opened->state.base, *head) << i;
            EXPECT_EQ(opened->state.files.size(), 40u) << i;
        }
    }
}

} // namespace
} // namespace zerva::workdir::live
