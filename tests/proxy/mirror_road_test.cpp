// The requests a ready mirror answers itself: the ref advertisement, fetches through
// git's upload-pack streamed from the mirror, ls-refs while the upstream is down, and the
// fallbacks to the upstream when the mirror cannot answer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/pktline.hpp"
#include "proxy/auth.hpp"
#include "proxy/mirror_sync.hpp"
#include "proxy/upload_pack.hpp"
#include "tests/proxy/proxy_fixture.hpp"

namespace zerva::proxy {
namespace {

namespace asio = boost::asio;
using Fields = std::vector<std::pair<std::string, std::string>>;
// Requests in the command= form belong to protocol version 2, so the header must go with them.
const Fields kV2 = {{"Git-Protocol", "version=2"}, {"Content-Type", "application/x-git-upload-pack-request"}};

// Tests first build the mirror with make_ready, then send requests to a proxy state. A second
// state from make_state finds that mirror already on disk, which lets a test pair a ready mirror
// with a broken git or another upstream.
class MirrorRoadTest : public test::ProxyFixture {
protected:
    // Builds and syncs the mirror of octo/demo, as a warm-up would.
    void make_ready(const std::shared_ptr<ProxyState>& state) {
        // Parsed from a request path, so the mirror gets the same key, gh/octo/demo, that a
        // client's request leads to.
        auto repo = parse_repo_path("/gh/octo/demo.git/x");
        // The lambda's closure lives until the end of this full expression, so the captured
        // references stay valid while run drives the coroutine. The use is a local of the
        // coroutine and lasts until the sync ends.
        auto synced = testing::run([&]() -> core::Task<core::Expected<void, std::string>> {
            auto use = co_await open_mirror(state->mirrors, repo->key);
            if (!use) co_return std::unexpected(use.error());
            co_return co_await sync_mirror_from_upstream(*state, use->mirror(), *repo, "");
        }());
        ASSERT_TRUE(synced) << synced.error();
    }
    // Builds a version 2 fetch in pkt-line form, where four hex digits give a line's length
    // including themselves: the 14 bytes of the command line become 0012. The delimiter parts the
    // command from its arguments. An empty list still gives a complete request, which some tests
    // use to skip the object check.
    static std::string fetch_v2(const std::vector<std::string>& wants) {
        std::string b;
        core::append_pkt_line(b, "command=fetch\n");
        b += core::kPktDelim;
        for (const auto& w : wants) core::append_pkt_line(b, "want " + w + "\n");
        // Ends the negotiation, so git goes on to the pack without a round of acknowledgements.
        core::append_pkt_line(b, "done\n");
        b += core::kPktFlush;
        return b;
    }
    static std::string ls_refs() {
        std::string b;
        core::append_pkt_line(b, "command=ls-refs\n");
        b += core::kPktDelim;
        // Limits the listing to branches.
        core::append_pkt_line(b, "ref-prefix refs/heads/\n");
        b += core::kPktFlush;
        return b;
    }
    // Waits until the run's bytes have been counted.
    void wait_for_bytes(const std::shared_ptr<ProxyState>& state) {
        // Polls for up to 400 times 5 ms, about two seconds, and then returns without a failure,
        // so the caller's own expectation reports a missing count. It works only on a state that
        // has served no bytes before.
        for (int i = 0; i < 400 && state->metrics.bytes_served.value() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

TEST_F(MirrorRoadTest, AReadyMirrorAdvertisesItsRefsForEachProtocolVersion) {
    make_ready(state_);
    // The sync in make_ready has already asked for the refs, so the test compares with this count,
    // not with zero.
    const int before = upstream_->count_requests("/octo/demo.git/info/refs");
    auto v2 = request("GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack", {{"Git-Protocol", "version=2"}});
    EXPECT_EQ(v2.status, 200u);
    EXPECT_EQ(v2.headers.get("Content-Type"), "application/x-git-upload-pack-advertisement");
    EXPECT_EQ(v2.headers.get("Cache-Control"), "no-cache");
    // The prefix 000e is 14: four digits plus the ten bytes of the version line.
    EXPECT_TRUE(v2.body.starts_with("000eversion 2\n")) << v2.body;
    // Only the authorisation probe went upstream; no sync for a version 2 client.
    EXPECT_EQ(upstream_->count_requests("/octo/demo.git/info/refs"), before + 1);

    auto v0 = request("GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack");
    EXPECT_EQ(v0.status, 200u);
    // The service line has 26 bytes, so its prefix is 30, or 001e, and a flush packet follows. The
    // version 2 answer above starts with its version line instead.
    EXPECT_TRUE(v0.body.starts_with("001e# service=git-upload-pack\n0000")) << v0.body.substr(0, 80);
    EXPECT_NE(v0.body.find(upstream_->main_commit() + " refs/heads/main"), std::string::npos);
    // Neither counter moved, so both advertisements came from the mirror.
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 0u);
    EXPECT_EQ(state_->metrics.upload_fallbacks.value(), 0u);
}

TEST_F(MirrorRoadTest, AFetchFromAReadyMirrorIsGitsOwnAnswerStreamed) {
    make_ready(state_);
    const int before = upstream_->count_requests("POST /octo/demo.git/git-upload-pack");
    // Sends only the protocol header, without the content type in kV2; the mirror still answers.
    auto a = request("POST", "/gh/octo/demo.git/git-upload-pack", {{"Git-Protocol", "version=2"}},
                     fetch_v2({upstream_->main_commit()}));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/x-git-upload-pack-result");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
    EXPECT_NE(a.body.find("packfile"), std::string::npos);
    // The pack is larger than 21 MiB; the next test relies on that size to tell a stopped run from
    // a finished one.
    EXPECT_GT(a.body.size(), 21u * 1024 * 1024);
    EXPECT_EQ(state_->metrics.local_upload_packs.value(), 1u);
    // The wanted commit was in the mirror, so the request counts as a hit.
    EXPECT_EQ(state_->metrics.cache_hits.value(), 1u);
    wait_for_bytes(state_);
    // Read only after the wait, since the count may come later than the end of the body.
    EXPECT_EQ(state_->metrics.bytes_served.value(), a.body.size());
    EXPECT_EQ(upstream_->count_requests("POST /octo/demo.git/git-upload-pack"), before);
}

TEST_F(MirrorRoadTest, AnAnswerDroppedMidStreamStopsGitAndCountsWhatWasWritten) {
    make_ready(state_);
    log_.clear();
    core::http::Request req;
    req.method = "POST";
    req.target = "/gh/octo/demo.git/git-upload-pack";
    for (const auto& [n, v] : kV2) req.headers.add(n, v);
    req.body = core::http::RequestBody::from_string(fetch_v2({upstream_->main_commit()}));
    std::size_t first = 0;
    testing::run([&]() -> core::Task<void> {
        // Calls the handler directly to hold the unread stream; request() would hand back a body
        // already read to its end.
        auto res = co_await handle_proxy_request(req, state_, {});
        EXPECT_EQ(res.status, 200u);
        EXPECT_TRUE(res.stream);
        if (!res.stream) co_return;
        // Reads a single piece. The response is a local of this coroutine, so returning destroys
        // it and the stream with it.
        auto piece = co_await res.stream->next();
        if (piece) first = piece->size();
        // The client goes: the answer is dropped with most of the pack unread.
    }());
    EXPECT_GT(first, 0u);
    // The log line is written after the answer is gone, so it is polled for, up to about two
    // seconds.
    for (int i = 0; i < 400 && log_.text().find("upload-pack failed mid-stream") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(log_.text().find("\"level\":\"WARN\",\"msg\":\"upload-pack failed mid-stream\",\"repo\":\"gh/octo/demo\""),
              std::string::npos)
        << log_.text();
    wait_for_bytes(state_);
    EXPECT_GE(state_->metrics.bytes_served.value(), first);
    // The upper bound shows that git was stopped early: a full pack would have counted more than
    // 21 MiB.
    EXPECT_LT(state_->metrics.bytes_served.value(), 21u * 1024 * 1024);
}

// Git's last piece still waits in the pipe when git has ended: the client is slow, as on
// a busy machine. A stand-in upload-pack writes a first piece, waits for the client to
// have read it, writes its last one and ends; the client reads on only once the run's end
// has been counted. A whole answer ends after that last piece; a failed one fails, so
// that the client is told, and is logged.
TEST_F(MirrorRoadTest, AnAnswerWhoseGitEndedBeforeTheClientReadItsLastPieceIsWholeOrFails) {
    make_ready(state_);
    struct Case {
        int exit_code;
        bool whole;
    };
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.exit_code);
        // Named after the exit code, so the second case does not find the first one's gate already
        // open.
        const auto gate = cache_.path() / ("read-" + std::to_string(c.exit_code));
        const auto script = cache_.path() / ("upload-pack-" + std::to_string(c.exit_code));
        // Passes every command but upload-pack on to the real git. For upload-pack it prints its
        // first piece, waits for the gate file, prints the last piece and exits with the case's
        // code, writing to stderr only when that code is not 0.
        testing::write_file(script, "#!/bin/sh\n"
                                    "[ \"$1\" = upload-pack ] || exec git \"$@\"\n"
                                    "printf first\n"
                                    "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\n"
                                    "printf last\n"
                                    "[ " + std::to_string(c.exit_code) + " = 0 ] || echo 'fatal: gone' >&2\n"
                                    "exit " + std::to_string(c.exit_code) + "\n");
        // The script must be executable, or the proxy could not start it as git.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ProxyConfig config;
        config.git = script.string();
        auto state = make_state({{"gh", upstream_->base_url()}}, config);
        log_.clear();
        core::http::Request req;
        req.method = "POST";
        req.target = "/gh/octo/demo.git/git-upload-pack";
        for (const auto& [n, v] : kV2) req.headers.add(n, v);
        // Asks for no objects, so there is nothing to look up before upload-pack starts.
        req.body = core::http::RequestBody::from_string(fetch_v2({}));
        std::string body;
        bool failed = false;
        testing::run([&]() -> core::Task<void> {
            auto res = co_await handle_proxy_request(req, state, {});
            EXPECT_EQ(res.status, 200u);
            if (!res.stream) co_return;
            // Must come before the gate is opened: the script holds back its last piece until
            // then, so the first read cannot take both.
            auto first = co_await res.stream->next();
            if (first) body.append(*first);
            testing::write_file(gate, "");
            auto ex = co_await asio::this_coro::executor;
            // Waits up to 2000 times 5 ms, ten seconds, for the run to be counted while the last
            // piece is still unread. Awaiting a timer leaves the thread free for the proxy's own
            // work, which a blocking sleep would not.
            for (int i = 0; i < 2000 && state->metrics.bytes_served.value() == 0; ++i) {
                asio::steady_timer tick(ex, std::chrono::milliseconds(5));
                co_await tick.async_wait(asio::use_awaitable);
            }
            // Five bytes of "first" and four of "last" are counted, although the client has read
            // only the first piece.
            EXPECT_EQ(state->metrics.bytes_served.value(), 9u);
            for (;;) {
                auto piece = co_await res.stream->next();
                // A piece without a value is an error and an empty one is the normal end; the two
                // must be told apart, as both stop the loop.
                if (!piece) failed = true;
                if (!piece || piece->empty()) break;
                body.append(*piece);
            }
        }());
        EXPECT_EQ(failed, !c.whole);
        // The body is compared only for the whole answer. A failed one has to end in an error,
        // however much of it arrived.
        if (c.whole) {
            EXPECT_EQ(body, "firstlast");
        }
        const bool warned = log_.text().find("\"level\":\"WARN\",\"msg\":\"upload-pack failed mid-stream\","
                                             "\"repo\":\"gh/octo/demo\",\"err\":\"git upload-pack: exit status 1: "
                                             "fatal: gone\"") != std::string::npos;
        EXPECT_EQ(warned, !c.whole) << log_.text();
        // Output had already begun with status 200, so handing over to the upstream was no longer
        // possible.
        EXPECT_EQ(state->metrics.upload_fallbacks.value(), 0u);
    }
}

TEST_F(MirrorRoadTest, LsRefsIsTheUpstreamsAndTheMirrorsOnlyWhileTheUpstreamIsDown) {
    make_ready(state_);
    // Even with a ready mirror, ls-refs goes to the upstream first, so that clients see its
    // current refs.
    auto live = request("POST", "/gh/octo/demo.git/git-upload-pack", kV2, ls_refs());
    EXPECT_EQ(live.status, 200u);
    EXPECT_EQ(state_->metrics.lsrefs_upstream.value(), 1u);
    EXPECT_EQ(state_->metrics.stale_lsrefs.value(), 0u);

    upstream_->set_outage(true); // the probe passes on the recent success
    auto stale = request("POST", "/gh/octo/demo.git/git-upload-pack", kV2, ls_refs());
    EXPECT_EQ(stale.status, 200u);
    EXPECT_NE(stale.body.find(upstream_->main_commit() + " refs/heads/main"), std::string::npos) << stale.body;
    EXPECT_EQ(state_->metrics.stale_lsrefs.value(), 1u);
    // Still 1 after two requests: the live one ran no local upload-pack.
    EXPECT_EQ(state_->metrics.local_upload_packs.value(), 1u);
    EXPECT_EQ(state_->metrics.cache_hits.value(), 1u);
}

TEST_F(MirrorRoadTest, AnUploadPackThatCannotStartIsAnsweredByTheUpstream) {
    make_ready(state_);
    ProxyConfig config;
    config.git = "/nonexistent/git";
    // Same cache and upstream as before, so the mirror is ready and only git is missing.
    auto broken = make_state({{"gh", upstream_->base_url()}}, config);
    log_.clear();
    const int before = upstream_->count_requests("POST /octo/demo.git/git-upload-pack");
    // No wants: nothing to check, so git's start is what fails.
    auto a = request("POST", "/gh/octo/demo.git/git-upload-pack", kV2, fetch_v2({}),
                     broken);
    EXPECT_EQ(a.status, 200u);
    // Counts the attempt, though git never started.
    EXPECT_EQ(broken->metrics.local_upload_packs.value(), 1u);
    EXPECT_EQ(broken->metrics.upload_fallbacks.value(), 1u);
    EXPECT_NE(log_.text().find("\"msg\":\"upload-pack failed before output, falling back to upstream\",\"repo\":\"gh/octo/demo\""),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(upstream_->count_requests("POST /octo/demo.git/git-upload-pack"), before + 1);

    // With the upstream down too, the step fails.
    upstream_->set_outage(true);
    auto down = request("POST", "/gh/octo/demo.git/git-upload-pack", kV2, fetch_v2({}),
                        broken);
    // The status can still be an error because nothing had been sent to the client when git failed
    // to start.
    EXPECT_EQ(down.status, 502u);
    EXPECT_EQ(down.body, "zerva: upload-pack failed\n");

    // The advertisement falls back as well.
    upstream_->set_outage(false);
    auto adv = request("GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack", {{"Git-Protocol", "version=2"}},
                       {}, broken);
    EXPECT_EQ(adv.status, 200u);
    EXPECT_TRUE(adv.body.starts_with("000eversion 2\n"));
    // One for each request to this state: the fetch the upstream answered, the one that failed
    // with it, and the advertisement.
    EXPECT_EQ(broken->metrics.upload_fallbacks.value(), 3u);
    // Only the 502 is an error; a fallback that succeeds is not.
    EXPECT_EQ(broken->metrics.errors.value(), 1u);
}

// A proxy in front of a host that takes connections and never answers, over the mirror
// that make_ready built from the live upstream: its probes and upstream requests give up
// after a second, and the client's credential had a success a minute ago.
class SilentUpstreamTest : public MirrorRoadTest {
protected:
    // Keeps the name gh for the silent host, so requests map to the key gh/octo/demo and find the
    // mirror built from the live upstream.
    std::shared_ptr<ProxyState> silent_state(ProxyConfig config) {
        auto client = core::http::Client::create({.connect_timeout = std::chrono::seconds(1),
                                                  .request_timeout = std::chrono::seconds(1),
                                                  .max_redirects = 10});
        EXPECT_TRUE(client);
        config.http_client = *client;
        auto state = make_state({{"gh", upstream_->silent_base_url()}}, config);
        // Recorded for the empty credential, because the calls in these tests send no
        // authorization. The silent host cannot confirm access, so the requests depend on this
        // earlier success.
        state->auth_cache.record(auth_cache_key("gh/octo/demo", ""),
                                 state->clock->now() - std::chrono::minutes(1));
        return state;
    }

    struct Call {
        std::string method, target;
        Fields headers;
        std::string body;
    };
    // Starts every call; `while_running` runs once they are on their way and gives the
    // answers that came before it ended (a call still running then has status 0), then
    // the rest are awaited.
    std::vector<test::Answer> calls(const std::shared_ptr<ProxyState>& state, const std::vector<Call>& list,
                                    std::function<core::Task<void>(const std::vector<test::Answer>&)> while_running) {
        // Owned jointly by this function and the detached calls, so a call that outlasts the
        // function still has somewhere to write. The mutex guards the answers; the counter is
        // atomic because the waiting loops read it without the lock.
        struct Shared {
            std::mutex mu;
            std::vector<test::Answer> answers;
            std::atomic<std::size_t> done{0};
        };
        auto shared = std::make_shared<Shared>();
        shared->answers.resize(list.size());
        testing::run([&]() -> core::Task<void> {
            auto ex = co_await asio::this_coro::executor;
            for (std::size_t i = 0; i < list.size(); ++i) {
                // Has no captures and takes its arguments by value: they are copied into the
                // coroutine's frame, while captures would die with the lambda at the end of this
                // loop pass.
                auto one = [](std::shared_ptr<ProxyState> s, Call c, std::shared_ptr<Shared> out,
                              std::size_t at) -> core::Task<void> {
                    core::http::Request req;
                    req.method = c.method;
                    req.target = c.target;
                    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
                    req.body = core::http::RequestBody::from_string(std::move(c.body));
                    // Reads the stream to its end while the request is still alive in this frame.
                    auto answer = co_await test::collect(co_await handle_proxy_request(req, s, {}));
                    std::lock_guard lock(out->mu);
                    out->answers[at] = std::move(answer);
                    // Raised after the answer is stored, so once the count equals the list's size
                    // every answer is in place.
                    ++out->done;
                };
                // Each call gets its own strand: the calls overlap, but the steps of one call do
                // not. An exception in a detached call is dropped; its answer then keeps status 0
                // and the waits below run to their limit.
                asio::co_spawn(asio::make_strand(ex), one(state, list[i], shared, i), asio::detached);
            }
            std::vector<test::Answer> so_far;
            // Generous: the calls need a few seconds; a call that waits for ever fails here.
            for (int i = 0; i < 1200 && shared->done < list.size(); ++i) {
                asio::steady_timer tick(ex, std::chrono::milliseconds(50));
                co_await tick.async_wait(asio::use_awaitable);
            }
            {
                // The copy is made in its own scope so the mutex is free before the co_await
                // below; a coroutine may resume on another thread, and unfinished calls need the
                // mutex to store their answers.
                std::lock_guard lock(shared->mu);
                so_far = shared->answers;
            }
            co_await while_running(so_far);
            // Gives calls that while_running has just let go another minute to finish.
            for (int i = 0; i < 1200 && shared->done < list.size(); ++i) {
                asio::steady_timer tick(ex, std::chrono::milliseconds(50));
                co_await tick.async_wait(asio::use_awaitable);
            }
        }());
        // Locked again because a call that outran both waits could still be writing.
        std::lock_guard lock(shared->mu);
        return shared->answers;
    }
};

TEST_F(SilentUpstreamTest, ClientsOfAMirrorWhoseLockIsHeldAreServedFromItAsItStands) {
    make_ready(state_);
    ProxyConfig config;
    // Short, so a call that finds the lock taken soon stops waiting and turns to the mirror as it
    // is.
    config.sync_wait = std::chrono::milliseconds(200);
    auto state = silent_state(config);
    const std::string commit = upstream_->main_commit();
    const std::vector<Call> list = {
        {"GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack", {}, {}},
        {"GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack", {}, {}},
        {"GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack", {{"Git-Protocol", "version=2"}}, {}},
        {"POST", "/gh/octo/demo.git/git-upload-pack", kV2, ls_refs()},
        {"POST", "/gh/octo/demo.git/git-upload-pack", kV2, fetch_v2({commit})},
    };
    // The test holds the mirror's lock throughout, as a sync that hangs would.
    auto use = testing::run(open_mirror(state->mirrors, "gh/octo/demo"));
    ASSERT_TRUE(use);
    // Optional, so that the guard can outlive the coroutine that takes it and be dropped at a
    // chosen moment later.
    std::optional<MirrorLock::Guard> held;
    testing::run([&]() -> core::Task<void> {
        // value() throws if the lock was not given, which ends the test here instead of running it
        // without a held lock.
        held.emplace(std::move((co_await use->mirror().lock->lock()).value()));
    }());
    auto answers = calls(state, list, [&](const std::vector<test::Answer>& before_release) -> core::Task<void> {
        // These answers were copied while the lock was still held. A call stuck on it would show
        // status 0.
        for (std::size_t i = 0; i < before_release.size(); ++i)
            EXPECT_EQ(before_release[i].status, 200u) << "call " << i << " waited for the lock";
        // Releases the lock so that a stuck call can finish and the test fails with a message,
        // without waiting out the second minute.
        held.reset();
        co_return;
    });
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(answers[i].body.starts_with("001e# service=git-upload-pack\n0000")) << i;
        EXPECT_NE(answers[i].body.find(commit + " refs/heads/main"), std::string::npos) << i;
    }
    EXPECT_TRUE(answers[2].body.starts_with("000eversion 2\n"));
    EXPECT_NE(answers[3].body.find(commit + " refs/heads/main"), std::string::npos);
    // The fetch is served too: its commit is in the mirror, so it needs no sync.
    EXPECT_NE(answers[4].body.find("packfile"), std::string::npos);
    EXPECT_NE(log_.text().find("\"msg\":\"mirror not synced, serving it as it stands\",\"repo\":\"gh/octo/demo\","
                               "\"err\":\"mirror busy\""),
              std::string::npos)
        << log_.text();
    // The version 2 advertisement is not counted, as it lists no refs that could be out of date,
    // and neither is the fetch.
    EXPECT_EQ(state->metrics.stale_lsrefs.value(), 3u); // the two v0 advertisements and ls-refs
    EXPECT_EQ(state->metrics.errors.value(), 0u);
}

TEST_F(SilentUpstreamTest, ASyncFromAnUpstreamThatNeverAnswersEndsAndTheMirrorAnswers) {
    make_ready(state_);
    ProxyConfig config;
    // Bounds how long a sync may go without progress, so the first one gives up and frees the lock
    // well within the second's wait.
    config.sync_stall = std::chrono::seconds(1);
    config.sync_wait = std::chrono::seconds(60); // the second waits for the first
    auto state = silent_state(config);
    const std::string v0 = "/gh/octo/demo.git/info/refs?service=git-upload-pack";
    // Two equal version 0 requests, each of which wants a sync before it advertises. Nothing has
    // to be released here, so the callback is empty.
    auto answers = calls(state, {{"GET", v0, {}, {}}, {"GET", v0, {}, {}}},
                         [](const std::vector<test::Answer>&) -> core::Task<void> { co_return; });
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200u);
        EXPECT_NE(a.body.find(upstream_->main_commit() + " refs/heads/main"), std::string::npos) << a.body;
    }
    // Each sync ran git and gave up on the silent host; the lock went from one to the next.
    EXPECT_EQ(state->metrics.sync_failures.value(), 2u);
    // This is libcurl's message for a transfer below its speed limit, so git ended by itself with
    // an error that reached the log.
    EXPECT_NE(log_.text().find("Operation too slow"), std::string::npos) << log_.text();
    // The failed syncs did not send the clients upstream: both advertisements came from the
    // mirror's own upload-pack.
    EXPECT_EQ(state->metrics.upload_fallbacks.value(), 0u);
}

} // namespace
} // namespace zerva::proxy
