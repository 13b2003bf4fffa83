// git upload-pack run in a real mirror: the advertisement, a protocol-v2 request, the
// GIT_PROTOCOL variable only when the client sent one, failures before and after output,
// a sink that fails, and git killed when the client goes away.

#include "proxy/mirror_upload.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/mirror_sync.hpp"
#include "tests/proxy/mirror_rig.hpp"

namespace zerva::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_git::MirrorRig;

// Frames a payload as a git pkt-line: four hex digits for the length, which counts those digits
// too, then the bytes. "peel\n" has 5 bytes, so n is 9 and the result is "0009peel\n". Four digits
// hold 16 bits, so a payload must stay within 65,531 bytes.
std::string pkt(std::string_view payload) {
    static const char hex[] = "0123456789abcdef";
    const std::size_t n = payload.size() + 4;
    std::string out{hex[(n >> 12) & 15], hex[(n >> 8) & 15], hex[(n >> 4) & 15], hex[n & 15]};
    out += payload;
    return out;
}

// A mirror that already holds one commit on main. The order matters: the commit must be pushed
// before the sync can fetch it, and the mirror must be open before it can be synced, which is why
// use is an optional filled in the constructor body.
struct UploadRig : MirrorRig {
    explicit UploadRig(const std::string& prelude = "") : MirrorRig(prelude) {
        head = upstream.commit("a.txt", "one\n", "first");
        upstream.push("main");
        use.emplace(open());
        auto synced = testing::run(sync_mirror_from_upstream(*state, use->mirror(), repo, ""));
        // A fatal gtest assertion can't be used in a constructor, so a failed sync ends the test
        // by exception.
        if (!synced) throw std::runtime_error(synced.error());
    }
    core::Expected<void, std::string> serve(std::optional<std::string_view> body, std::string protocol,
                                            std::vector<std::string> extra, ByteSink& sink) {
        return testing::run(serve_local_upload_pack(use->mirror(), body, std::move(protocol), std::move(extra), sink));
    }
    std::string head;
    std::optional<MirrorUse> use;
};

// Fails each write as a reset connection would, while flush succeeds, so the error a test sees
// comes from the write.
class FailingSink final : public ByteSink {
public:
    core::Task<core::Expected<void, core::IoError>> write(std::string_view) override {
        co_return std::unexpected(core::IoError::os(ECONNRESET));
    }
    core::Task<core::Expected<void, core::IoError>> flush() override { co_return core::Expected<void, core::IoError>{}; }
};

TEST(MirrorUpload, AdvertisesAndAnswersProtocolTwo) {
    // The wrapper notes whether git saw GIT_PROTOCOL and what its standard input was.
    UploadRig rig(R"sh(if [ "$1" = upload-pack ]; then echo "${GIT_PROTOCOL-unset} $(readlink /proc/self/fd/0)" >> "$(dirname "$0")/env.log"; fi)sh");
    const auto env_log = rig.dir / "fake-git/env.log";

    StringSink v0("# service=git-upload-pack\n");
    ASSERT_TRUE(rig.serve(std::nullopt, "", {"--advertise-refs"}, v0));
    EXPECT_TRUE(v0.bytes().starts_with("# service=git-upload-pack\n")) << v0.bytes();
    EXPECT_NE(v0.bytes().find(rig.head + " refs/heads/main"), std::string::npos) << v0.bytes();

    StringSink v2;
    ASSERT_TRUE(rig.serve(std::nullopt, "version=2", {"--advertise-refs"}, v2));
    // 0x000e is 14: the four length digits and the ten bytes of "version 2\n".
    EXPECT_TRUE(v2.bytes().starts_with("000eversion 2\n")) << v2.bytes();

    // 0001 parts the command from its arguments and 0000 ends the request:
    // "0014command=ls-refs\n00010009peel\n0000".
    const std::string body = pkt("command=ls-refs\n") + "0001" + pkt("peel\n") + "0000";
    StringSink refs;
    ASSERT_TRUE(rig.serve(body, "version=2", {}, refs));
    EXPECT_NE(refs.bytes().find(rig.head + " refs/heads/main"), std::string::npos) << refs.bytes();

    const auto seen = MirrorRig::split_lines(testing::read_file(env_log));
    ASSERT_EQ(seen.size(), 3u);
    // ${GIT_PROTOCOL-unset} gives "unset" only for an absent variable; an empty one would leave a
    // blank, so an empty protocol must not reach git as an empty variable.
    EXPECT_EQ(seen[0], "unset /dev/null");
    EXPECT_EQ(seen[1], "version=2 /dev/null");
    EXPECT_TRUE(seen[2].starts_with("version=2 pipe:")) << seen[2];
    EXPECT_NE(rig.git.calls().find("upload-pack --stateless-rpc " + rig.folder().string()), std::string::npos);
}

TEST(MirrorUpload, FailuresAndTheirTexts) {
    struct Case {
        std::string name;
        std::string prelude;
        bool failing_sink;
        std::string error;
        std::string sunk;
    };
    // The expected text is the cause followed by git's trimmed standard error, and the colon and
    // blank stay when that is empty. When both sides fail, git's exit status is reported and the
    // sink's error is not.
    const Case cases[] = {
        {"exit after partial output",
         R"sh(if [ "$1" = upload-pack ]; then printf partial; echo '  fatal: broken pack ' >&2; exit 128; fi)sh", false,
         "git upload-pack: exit status 128: fatal: broken pack", "partial"},
        {"a failing sink while git succeeds",
         R"sh(if [ "$1" = upload-pack ]; then printf x; echo 'note' >&2; exit 0; fi)sh", true,
         "git upload-pack: Connection reset by peer (os error 104): note", ""},
        {"a failing sink and a failing git", R"sh(if [ "$1" = upload-pack ]; then printf x; exit 3; fi)sh", true,
         "git upload-pack: exit status 3: ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRig rig(c.prelude);
        StringSink buffer;
        FailingSink failing;
        ByteSink& sink = c.failing_sink ? static_cast<ByteSink&>(failing) : buffer;
        auto served = rig.serve(std::nullopt, "", {}, sink);
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error(), c.error);
        EXPECT_EQ(buffer.bytes(), c.sunk);
    }

    // Here git can't even be started, so there is no standard error to append and the text ends
    // after the last colon.
    Mirror missing("/nowhere.git", "/opt/git/bin/git");
    StringSink sink;
    auto failed = testing::run(serve_local_upload_pack(missing, std::nullopt, "", {}, sink));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "git upload-pack: fork/exec /opt/git/bin/git: no such file or directory: ");
}

TEST(MirrorUpload, AClientThatGoesAwayKillsGit) {
    // A git that would serve for an hour: the run can only end by the kill.
    UploadRig rig(R"sh(if [ "$1" = upload-pack ]; then echo $$ > "$(dirname "$0")/pid"; printf start; exec sleep 3600; fi)sh");
    StringSink sink;
    // The client goes away once git has begun to answer (a minute at most, against a hang).
    auto leave = [&]() -> core::Task<void> {
        // 12,000 waits of 5 ms make the minute; 5 is the length of "start".
        for (int i = 0; i < 12000 && sink.bytes().size() < 5; ++i) co_await testing::sleep_for(5ms);
    };
    auto race = [&]() -> core::Task<int> {
        auto served = serve_local_upload_pack(rig.use->mirror(), std::nullopt, "", {}, sink);
        // The first side to finish cancels the other, and the race returns only after both have
        // ended. Index 1 means leave() finished first, so the serving side was cancelled while git
        // still ran.
        auto outcome = co_await (std::move(served) || leave());
        co_return static_cast<int>(outcome.index());
    };
    EXPECT_EQ(test_git::run_alone(race()), 1);
    EXPECT_EQ(sink.bytes(), "start");
    // exec keeps the shell's process id, so the number written by echo $$ is that of the sleeping
    // process.
    const int pid = std::stoi(testing::read_file(rig.dir / "fake-git/pid"));
    // Signal 0 only asks whether the process exists. An unreaped child would still count as
    // existing, so ESRCH shows that git was both killed and waited for.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

} // namespace
} // namespace zerva::proxy
