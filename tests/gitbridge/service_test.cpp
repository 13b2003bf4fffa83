// One git service run as a smart HTTP request sees it, against stand-in git programs:
// how the answer begins, the body pulled to its end, the verdict and its log lines, a
// client that goes away, and the request body's own failure.

#include "gitbridge/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zerva::gitbridge {
namespace {

// Some scripts here exit without reading their input. With the signal ignored, a write to them
// returns an error instead of killing the test process.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

// Each test, or each case of a table, makes its own, so the log starts empty and its lines can be
// counted.
struct Fixture {
    testing::TempDir dir{"zerva-service"};
    testing::CapturedLog log;

    // A stand-in git: a shell script with this body.
    GitBridge bridge(const std::string& script) {
        // The path is the same for each call, so a later script replaces the earlier one, also for
        // a bridge made before.
        const auto path = dir / "git";
        // The stream is a temporary, closed at the end of this statement. Linux refuses to run a
        // file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << script;
        ::chmod(path.c_str(), 0755);
        GitBridgeConfig config;
        config.dir = dir / "mirrors";
        config.git = path.string();
        config.exe = "/bin/true";
        config.logger = log.logger();
        return GitBridge::create(std::move(config)).value();
    }

    // The script is written when the job is made, not when it runs, so a test can still alter the
    // program in between. An empty `protocol` leaves GIT_PROTOCOL unset.
    GitServiceJob job(const std::string& script, std::string protocol = "") {
        return GitServiceJob{"/git/ws/repo.git/git-upload-pack",
                             {"upload-pack", "--stateless-rpc", (dir / "mirror").string()},
                             std::move(protocol),
                             "POST",
                             bridge(script)};
    }
};

// Without a body the verdict is in `failed`; once a body has begun, a failure shows as
// `body_error` after the bytes already delivered.
struct Answer {
    bool has_body = false;
    bool failed = false;
    std::string body;
    std::string body_error; // the error that cut the body short
    bool after_ran_before_end = false;
};

// Runs the service and pulls its whole body, as a connection would.
Answer serve(GitServiceJob job, std::string request = "", std::uint64_t limit = kUploadPackBodyLimit) {
    Answer a;
    // Shared ownership, because the callback is handed over to the run and the flag must live as
    // long as either side uses it.
    auto after_ran = std::make_shared<bool>(false);
    testing::run([&]() -> core::Task<void> {
        auto body = co_await open_request_body(core::http::RequestBody::from_string(std::move(request)), limit, false);
        // EXPECT rather than ASSERT: the latter leaves by a plain return, which a coroutine does
        // not allow.
        EXPECT_TRUE(body);
        AfterRun after = [after_ran]() -> core::Task<void> {
            *after_ran = true;
            co_return;
        };
        FirstOutput first = co_await run_git_service(std::move(*body), std::move(job), std::move(after));
        a.has_body = first.body != nullptr;
        a.failed = first.failed;
        if (!first.body) co_return;
        // A piece is an error, which cuts the body short, or empty, which is its regular end, or
        // more bytes.
        for (;;) {
            auto piece = co_await first.body->next();
            if (!piece) {
                a.body_error = piece.error().text();
                break;
            }
            if (piece->empty()) break;
            a.body.append(*piece);
        }
        // Read as soon as the body has ended and before the runtime winds down, so a callback that
        // ran later would show as false.
        a.after_ran_before_end = *after_ran;
    }());
    // With no body the coroutine returned before reading the flag, so it is read after the run.
    if (!a.has_body) a.after_ran_before_end = *after_ran;
    return a;
}

TEST(GitService, OutputStreamsAsTheBodyWhichEndsAfterTheVerdict) {
    Fixture f;
    // The script drains its input before answering. 100000 bytes are more than a Linux pipe holds
    // by default, so it can finish only while its output is being read.
    const Answer a = serve(f.job("cat >/dev/null; head -c 100000 /dev/zero | tr '\\0' x\n"), "request bytes");
    EXPECT_TRUE(a.has_body);
    EXPECT_EQ(a.body, std::string(100000, 'x'));
    EXPECT_EQ(a.body_error, "");
    EXPECT_TRUE(a.after_ran_before_end);
    EXPECT_EQ(f.log.text(), "");
}

TEST(GitService, RequestBodyReachesGitAndGitProtocolOnlyWhenGiven) {
    Fixture f;
    // The form `${NAME-word}` gives the word only for a variable that is absent; one set to
    // nothing would print an empty line. The bare echo ends the request's last line, so "x" comes
    // back as "x", then "unset".
    const std::string script = "cat; echo; echo \"${GIT_PROTOCOL-unset}\"\n";
    EXPECT_EQ(serve(f.job(script, "version=2"), "0014command=ls-refs\n").body, "0014command=ls-refs\n\nversion=2\n");
    EXPECT_EQ(serve(f.job(script), "x").body, "x\nunset\n");
}

TEST(GitService, RunsWithoutOutputAnswerTheirVerdict) {
    struct Case {
        const char* what;
        std::string script;
        bool failed;
        std::string log; // a piece of the one log line, or empty for none
    };
    const Case cases[] = {
        {"silent success", "exit 0\n", false, ""},
        {"silent failure", "echo 'fatal: not a git repository' >&2; exit 128\n", true,
         "exit status 128: fatal: not a git repository"},
    };
    for (const auto& c : cases) {
        // A fresh log for each case, or the failure's single line could not be told from those of
        // other cases.
        Fixture f;
        const Answer a = serve(f.job(c.script));
        EXPECT_FALSE(a.has_body) << c.what;
        EXPECT_EQ(a.failed, c.failed) << c.what;
        EXPECT_TRUE(a.after_ran_before_end) << c.what;
        if (c.log.empty()) {
            EXPECT_EQ(f.log.text(), "") << c.what;
        } else {
            ASSERT_EQ(f.log.lines().size(), 1u) << c.what;
            EXPECT_NE(f.log.text().find("git request failed"), std::string::npos) << f.log.text();
            EXPECT_NE(f.log.text().find(c.log), std::string::npos) << f.log.text();
        }
    }
}

TEST(GitService, GitThatCannotStartIsLoggedAndAnsweredFailed) {
    Fixture f;
    GitServiceJob job = f.job("exit 0\n");
    // Removed after the bridge was created, so that creation succeeds and the failure falls on
    // starting the program.
    std::filesystem::remove(f.dir / "git");
    const Answer a = serve(std::move(job));
    EXPECT_FALSE(a.has_body);
    EXPECT_TRUE(a.failed);
    ASSERT_EQ(f.log.lines().size(), 1u);
    const std::string line = f.log.text();
    EXPECT_NE(line.find("git request failed"), std::string::npos) << line;
    EXPECT_NE(line.find("git upload-pack --stateless-rpc"), std::string::npos) << line;
    // An empty standard error: the message ends in ": ".
    EXPECT_NE(line.find(": \""), std::string::npos) << line;
}

TEST(GitService, FailureAfterOutputBeganCutsTheBodyShort) {
    Fixture f;
    // The output makes the answer begin before the exit status is known, so the failure can no
    // longer be the answer itself and has to end the body with an error.
    const Answer a = serve(f.job("echo partial pack; echo 'fatal: broke' >&2; exit 1\n"));
    EXPECT_TRUE(a.has_body);
    EXPECT_EQ(a.body, "partial pack\n");
    EXPECT_EQ(a.body_error, "git service failed mid-stream");
    EXPECT_TRUE(a.after_ran_before_end);
    const std::string line = f.log.text();
    EXPECT_NE(line.find("git service failed mid-stream"), std::string::npos) << line;
    EXPECT_NE(line.find("exit status 1: fatal: broke"), std::string::npos) << line;
}

TEST(GitService, PumpFailureIsTheCauseWhenGitSucceeds) {
    Fixture f;
    // git reads its whole input, which the limit cut short, and succeeds.
    const Answer a = serve(f.job("cat >/dev/null; echo done\n"), std::string(3 * core::http::kChunkSize, 'p'),
                           2 * core::http::kChunkSize);
    EXPECT_EQ(a.body, "done\n");
    EXPECT_EQ(a.body_error, "git service failed mid-stream");
    EXPECT_NE(f.log.text().find("http: request body too large"), std::string::npos) << f.log.text();
}

TEST(GitService, ClientThatGoesAwayKillsGit) {
    Fixture f;
    const auto pid_file = f.dir / "pid";
    // `$$` is the shell's own process id, saved before the first output, so it is on disk once a
    // piece arrives. The loop has no end of its own and needs the signal to stop.
    GitServiceJob job = f.job("echo $$ > '" + pid_file.string() + "'; while :; do echo more; done\n");
    auto after_ran = std::make_shared<bool>(false);
    testing::run([&]() -> core::Task<void> {
        auto body = co_await open_request_body(core::http::RequestBody::from_string(""), kUploadPackBodyLimit, false);
        AfterRun after = [after_ran]() -> core::Task<void> {
            *after_ran = true;
            co_return;
        };
        FirstOutput first = co_await run_git_service(std::move(*body), std::move(job), std::move(after));
        EXPECT_TRUE(first.body);
        if (!first.body) co_return;
        // Waiting for a piece makes sure that git is running and writing when the answer is
        // dropped.
        auto piece = co_await first.body->next();
        EXPECT_TRUE(piece && !piece->empty());
        first.body.reset(); // the connection drops the answer
    }());
    // The run was finished by a task of its own before the runtime ended.
    EXPECT_TRUE(*after_ran);
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    // A killed process keeps its /proc entry until its parent has waited for it, so a missing
    // entry shows that git was also reaped.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "git still runs";
    const std::string line = f.log.text();
    EXPECT_NE(line.find("git service failed mid-stream"), std::string::npos) << line;
    EXPECT_NE(line.find("signal: killed"), std::string::npos) << line;
}

} // namespace
} // namespace zerva::gitbridge
