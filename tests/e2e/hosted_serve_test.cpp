// `zerva serve --hosted` as an operator runs it: the built program on the test
// PostgreSQL cluster with a folder object store and a token file, reached with curl.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/hosted_setup.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace zerva::e2e {
namespace {

using namespace std::chrono_literals;
using testing::run_process;
using testing::TempDir;
using testing::TestDatabase;
using testing::write_file;
using testing::zerva_exe;

// Runs the built server as a child process and judges it by its HTTP answers, exit status and
// standard error. Tests that need a serving process go through start or await_listening, which
// wait for the start-up message and store the port the system picked in the setup, so s.url is
// useful only after that. Tests of starts that fail or are cut short build the process straight
// from argv and look at the exit status and the error text. Log checks come after wait() has
// returned, when the server has written all it will write.
TEST(HostedServe, StartsServesAndStopsOnSigterm) {
    ServerSetup s;
    // With no git to run, the server serves the API alone.
    auto env = clean_env();
    // The folder is made and left empty, so a search of PATH finds no git. Only the map handed to
    // the server changes; the test keeps its own PATH.
    std::filesystem::create_directories(s.dir / "no-git");
    env["PATH"] = (s.dir / "no-git").string();
    auto server = start(s, {}, env);

    HttpAnswer health = curl("GET", s.url("/healthz"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.headers["content-type"], "text/plain; charset=utf-8");
    // The health answer depends on neither the method nor a request body.
    EXPECT_EQ(curl("POST", s.url("/healthz"), {"--data", "x"}).body, "ok\n");

    // The shared token owns the workspace "local" and nothing else.
    HttpAnswer api = curl("GET", s.url("/api/v1/w/ws/repos"), {"-H", "Authorization: Bearer " + kToken});
    // Sign-in has passed here, so the refusal is about the workspace: 404 with its name, unlike
    // the 401 below for a request that carries no token.
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, "{\"error\":\"not_found\",\"message\":\"no workspace ws\"}\n");
    EXPECT_EQ(api.headers["content-type"], "application/json");
    EXPECT_EQ(api.headers["cache-control"], "no-store");
    HttpAnswer local = curl("GET", s.url("/api/v1/w/local/repos"), {"-H", "Authorization: Bearer " + kToken});
    EXPECT_EQ(local.status, 200) << local.body;
    HttpAnswer anonymous = curl("GET", s.url("/api/v1/w/local/repos"));
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.headers["www-authenticate"], "Bearer realm=\"zerva\"");
    // This request has no token and still gets 404 rather than 401, so an unknown route is refused
    // before sign-in is asked for. The message shows the path without its query.
    HttpAnswer old = curl("DELETE", s.url("/api/v1/repos/x?y=1"));
    EXPECT_EQ(old.status, 404);
    EXPECT_EQ(old.body, "{\"error\":\"not_found\",\"message\":\"no such API route: DELETE /api/v1/repos/x (repos are "
                        "under /api/v1/w/{workspace}/repos)\"}\n");
    // Git compatibility is off, so /git/ is a path like any other.
    HttpAnswer git = curl("GET", s.url("/git/ws/app.git/info/refs?service=git-upload-pack"));
    EXPECT_EQ(git.status, 404);
    EXPECT_EQ(git.headers["content-type"], "application/json");

    // The store was opened for real: migrated, and the folder object store made.
    EXPECT_EQ(s.db.psql("SELECT string_agg(name, ',' ORDER BY version) FROM zerva_migrations"),
              "001_init.sql,002_git_commits.sql,003_workspaces.sql,004_tokens.sql,005_blob_keys.sql,006_history_walk.sql,007_common_ancestor.sql,008_history_cut.sql,009_changeset_lines.sql,010_history_cut_lines.sql,011_file_change_modes.sql\n");
    // ServerSetup only names this folder and never creates it, so finding it proves the server
    // did.
    EXPECT_TRUE(std::filesystem::is_directory(s.objects));

    server->signal(SIGTERM);
    // The port is tried only after the process has ended; before that, a server still winding down
    // could accept the connection.
    EXPECT_EQ(server->wait(), 0) << server->err();
    EXPECT_FALSE(accepts_connections(s.port));

    std::string err = server->err();
    EXPECT_EQ(err.find(kToken), std::string::npos) << "the shared token was logged";
    auto lines = log_lines(err);
    // log_lines drops whatever is not a JSON object, so this counts log entries only: the git
    // warning, then the start-up line, and nothing logged for the stop.
    ASSERT_EQ(lines.size(), 2u) << err;
    // A JSON object here keeps its members in the order they were parsed, so this pins the order
    // of the keys as well as their names.
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"time", "level", "msg", "err"}));
    EXPECT_EQ(field(lines[0], "level"), "WARN");
    EXPECT_EQ(field(lines[0], "msg"), "git compatibility is off");
    EXPECT_EQ(field(lines[0], "err"), "gitbridge: exec: \"git\": executable file not found in $PATH");
    const auto& up = lines[1];
    EXPECT_EQ(keys_of(up), (std::vector<std::string>{"time", "level", "msg", "listen", "objects", "db_schema", "git",
                                                     "sign_in", "pelm", "version"}));
    EXPECT_EQ(field(up, "level"), "INFO");
    EXPECT_EQ(field(up, "listen"), "127.0.0.1:0"); // the flag as given, not the port it got
    EXPECT_EQ(field(up, "objects"), s.objects);
    // field() also gives an empty text for a missing member; it is the key list above that proves
    // db_schema is there and merely empty.
    EXPECT_EQ(field(up, "db_schema"), "");
    // Without --git-dir the git folder falls under the object folder, and it is reported even
    // though git compatibility is off.
    EXPECT_EQ(field(up, "git"), s.objects + "/git");
    EXPECT_EQ(field(up, "sign_in"), "token");
    EXPECT_EQ(field(up, "pelm"), "");
    EXPECT_EQ(field(up, "version"), "dev");
}

TEST(HostedServe, EitherSignalEndsServingAndARestartReusesTheDatabase) {
    ServerSetup s;
    // Both passes share one setup and so one database: the first migrates the schema, the second
    // must start on what it left behind.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        auto server = start(s, {"--db-schema", "zerva_e2e", "--git-dir", (s.dir / "git").string()});
        EXPECT_EQ(curl("GET", s.url("/healthz")).status, 200);
        server->signal(sig);
        EXPECT_EQ(server->wait(), 0) << server->err();
        // The last entry is taken instead of a fixed index, because a warning about git may come
        // before the start-up line. It also means that nothing may be logged while stopping.
        auto lines = log_lines(server->err());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(field(lines.back(), "db_schema"), "zerva_e2e");
        EXPECT_EQ(field(lines.back(), "git"), (s.dir / "git").string());
    }
    // Eleven rows after two starts, the same number as the names listed in the first test: the
    // second start recorded no migration again.
    EXPECT_EQ(s.db.psql("SELECT count(*) FROM zerva_e2e.zerva_migrations"), "11\n");

    // A supervisor that keeps signalling while the server winds down still sees a clean stop.
    auto server = start(s);
    std::optional<int> status;
    // wait(0ms) only polls and leaves status empty while the server runs. Signals alternate,
    // SIGTERM at i = 0 and SIGINT at i = 1, and the 20000 rounds of 100us give the server at least
    // two seconds to end.
    for (int i = 0; i < 20000 && !(status = server->wait(0ms)); ++i) {
        server->signal(i % 2 ? SIGINT : SIGTERM);
        std::this_thread::sleep_for(100us);
    }
    // An empty optional is not equal to 0, so a server that outlived the loop fails here just as
    // one killed by a signal does.
    EXPECT_EQ(status, 0) << server->err();
}

TEST(HostedServe, PortInUseFailsAfterTheStartupLine) {
    ServerSetup s;
    SilentListener taken(false);
    // argv() reads listen when it is called, so the taken address has to be set before the process
    // is built.
    s.listen = "127.0.0.1:" + std::to_string(taken.port());
    BackgroundProcess server(s.argv(), clean_env());
    ASSERT_EQ(server.wait(), 1) << server.err();
    std::string err = server.err();
    EXPECT_NE(err.find(kStartupMessage), std::string::npos) << err;
    std::string want = "zerva: listen tcp " + s.listen + ": bind: address in use\n";
    // Without this guard a shorter err would make the subtraction below wrap around, and substr
    // would throw instead of reporting a failed check.
    ASSERT_GE(err.size(), want.size());
    EXPECT_EQ(err.substr(err.size() - want.size()), want);
}

TEST(HostedServe, SignalWhileTheStoreOpensIsCanceled) {
    ServerSetup s;
    SilentListener db; // accepts the database connection and never answers
    auto argv = s.argv();
    // Index 4 is the value after --db: program, serve, --hosted, --db, then the connection string.
    argv[4] = "postgres://zerva:pw@127.0.0.1:" + std::to_string(db.port()) + "/zerva";
    BackgroundProcess server(argv, clean_env());
    // The wait ends at the first connection, after 20 seconds, or as soon as the server exits, so
    // a server that dies early does not use up the whole time.
    auto until = Clock::now() + 20s;
    while (db.accepted() == 0 && Clock::now() < until && server.running()) std::this_thread::sleep_for(5ms);
    // The signal may go out only once the connection is open; sent sooner, it could arrive before
    // the server has begun to open the store.
    ASSERT_GT(db.accepted(), 0) << server.err();
    server.signal(SIGTERM);
    // A stop before serving counts as a failed start, hence 1 and not the 0 of a server that was
    // already up.
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.err(), "zerva: context canceled\n");
}

TEST(HostedServe, PelmSignInDoesNotReadTheTokenFile) {
    ServerSetup s;
    auto env = clean_env();
    // If the server read this file it would refuse to start, as the "missing token file" case
    // below does, so reaching the listening state is the proof.
    env["ZERVA_TOKEN_FILE"] = (s.dir / "no-such-token").string();
    auto argv = s.argv();
    // Entries 7 and 8 are the flag and its value. The indexes follow the order in
    // ServerSetup::argv and must change with it.
    argv.erase(argv.begin() + 7, argv.begin() + 9); // drop --token-file
    argv.insert(argv.end(), {"--pelm", "http://127.0.0.1:9"});
    BackgroundProcess server(argv, env);
    await_listening(s, server);
    // await_listening records a failure but goes on, leaving port 0, so the test stops here before
    // it builds a URL from it.
    ASSERT_NE(s.port, 0) << server.err();
    EXPECT_EQ(curl("GET", s.url("/healthz")).body, "ok\n");
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0);
    auto lines = log_lines(server.err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(field(lines.back(), "sign_in"), "pelm");
    EXPECT_EQ(field(lines.back(), "pelm"), "http://127.0.0.1:9");
}

// Each row runs the program to its end and compares the exit status and both output streams.
TEST(HostedServe, StartupRefusals) {
    TempDir dir;
    TestDatabase db;
    auto path = [&](const char* name) { return (dir / name).string(); };
    // A file of nothing but white space must count as empty, for the token and the URL key alike.
    write_file(path("empty"), " \n\t\n");
    write_file(path("token"), kToken + "\n");
    // This token contains kToken whole, so the search for a shown secret below covers it too.
    write_file(path("agent-like"), "zerva_" + kToken + "\n");
    // A socket folder that does not exist. Rows that use it and expect a complaint about flags or
    // files show that those checks come before the database is opened.
    const std::string unreachable_db = "host=" + path("nowhere") + " dbname=x";
    const std::string listen = "127.0.0.1:0";

    // This path is outside the test's control. If the machine has such a file, only the "zerva: "
    // prefix can be expected.
    const bool default_token_missing = !std::filesystem::exists("/etc/zerva/token");

    // An empty err_end matches any output, so rows that leave it empty are checked by their start
    // alone.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string err_start; // standard error begins with this
        std::string err_end;   // and ends with this
    };
    // Some rows also pin the order of checks: "pelm objects without pelm" names no token file, yet
    // must get the message about --objects and not one about a missing token file. An undefined
    // flag is a usage error and ends with 2, not 1.
    std::vector<Case> cases = {
        {"missing token file",
         {"--db", unreachable_db, "--token-file", path("missing")},
         {},
         1,
         "zerva: --token-file: open " + path("missing") + ": no such file or directory\n",
         ""},
        {"default token file missing",
         {"--db", unreachable_db},
         {},
         1,
         default_token_missing ? "zerva: --token-file: open /etc/zerva/token: no such file or directory\n" : "zerva: ",
         ""},
        {"empty token file",
         {"--db", unreachable_db, "--token-file", path("empty")},
         {},
         1,
         "zerva: --token-file " + path("empty") + " is empty\n",
         ""},
        {"empty url key file",
         {"--db", unreachable_db, "--token-file", path("token"), "--url-key-file", path("empty")},
         {},
         1,
         "zerva: --url-key-file " + path("empty") + " is empty\n",
         ""},
        {"no database", {"--token-file", path("token")}, {}, 1, "zerva: --db is required\n", ""},
        {"pelm objects without pelm",
         {"--db", unreachable_db, "--objects", "pelm"},
         {},
         1,
         "zerva: --objects pelm keeps each workspace's files in its owner's Pelm storage, so it works only with "
         "--pelm (Pelm sign-in), never with --token-file\n",
         ""},
        {"pelm and token file",
         {"--db", unreachable_db, "--pelm", "http://127.0.0.1:9", "--token-file", path("token")},
         {},
         1,
         "zerva: --pelm and --token-file are two ways to sign in; pick one\n",
         ""},
        {"pelm from the environment and token file",
         {"--db", unreachable_db, "--token-file", path("token")},
         {{"ZERVA_PELM", "http://127.0.0.1:9"}},
         1,
         "zerva: --pelm and --token-file are two ways to sign in; pick one\n",
         ""},
        {"pelm objects need the storage secret",
         {"--db", unreachable_db, "--pelm", "http://127.0.0.1:9", "--objects", "pelm"},
         {},
         1,
         "zerva: --objects pelm needs --pelm-storage-secret-file: the file that holds the secret pelm-web has as "
         "ZERVA_SERVICE_SECRET\n",
         ""},
        // These two open the store first, so a log line comes before the refusal: the git
        // line (with no git to run) or the start-up line.
        {"shared token that looks like an agent token",
         {"--db", db.socket_dsn(), "--objects", path("objects"), "--token-file", path("agent-like"), "--listen", listen},
         {{"PATH", path("objects")}},
         1,
         "{\"time\"",
         "zerva: hosted: the shared token can't start with zerva_, which agent tokens start with\n"},
        {"bad listen address",
         {"--db", db.socket_dsn(), "--objects", path("objects"), "--token-file", path("token"), "--listen", "1.2.3.4"},
         {},
         1,
         "{\"time\"",
         "zerva: listen tcp: address 1.2.3.4: missing port in address\n"},
        {"undefined flag",
         {"--no-such-flag"},
         {},
         2,
         "flag provided but not defined: -no-such-flag\nUsage of serve --hosted:\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ServerSetup::argv is not used, because it would add the very flags that some rows must
        // leave out.
        std::vector<std::string> argv = {zerva_exe(), "serve", "--hosted"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::ProcessOptions options;
        // The row's variables go on top of the cleaned set; the other way round, clearing would
        // wipe out the row's ZERVA_PELM.
        options.env = clean_env();
        for (const auto& [k, v] : c.env) options.env[k] = v;
        auto r = run_process(argv, options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find(kToken), std::string::npos) << "a secret was shown: " << r.err;
        // Start and end are compared apart because a log line between them carries the time, which
        // differs from run to run.
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
    }
}

} // namespace
} // namespace zerva::e2e
