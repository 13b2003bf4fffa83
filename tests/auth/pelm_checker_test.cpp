// The Pelm key checker over the pelm-web stand-in: one sign-in per burst of checks, the
// verdict cache's lifetimes, the deadline, and pruning.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "auth/pelm.hpp"
#include "tests/auth/helpers.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/pelm_web.hpp"

namespace zerva::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zerva::testing::kPelmProfilePath;
using zerva::testing::kPelmWorkspacesPath;
using zerva::testing::PelmAnswer;

const AuthRefusal kUnavailable{std::string(kPelmUnavailable), "unavailable", 503};

class PelmChecker : public ::testing::Test {
protected:
    PelmChecker() {
        auto c = PelmKeyChecker::create(stand_in_.origin(), nullptr, log_.logger());
        EXPECT_TRUE(c) << c.error().text();
        checker_ = *c;
        clock_->set_wall(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1));
        checker_->set_clock(clock_);
    }

    AuthResult<Principal> check(std::string_view key, std::string_view workspace = "w1") {
        return testing::run(checker_->check(key, workspace));
    }

    // Many checks at once on one runtime of several threads; the results in order.
    std::vector<AuthResult<Principal>> burst(const std::vector<std::pair<std::string, std::string>>& checks) {
        asio::io_context io;
        std::vector<std::future<AuthResult<Principal>>> futures;
        for (const auto& [key, ws] : checks)
            futures.push_back(asio::co_spawn(
                io, [](std::shared_ptr<PelmKeyChecker> c, std::string k, std::string w) -> core::Task<AuthResult<Principal>> {
                    co_return co_await c->check(k, w);
                }(checker_, key, ws),
                asio::use_future));
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
        for (auto& t : threads) t.join();
        std::vector<AuthResult<Principal>> out;
        for (auto& f : futures) out.push_back(f.get());
        return out;
    }

    void advance(std::chrono::nanoseconds d) { clock_->set_wall(clock_->wall_now() + d); }
    std::size_t sign_ins() const { return stand_in_.requests(kPelmProfilePath); }

    zerva::testing::PelmWebStandIn stand_in_;
    testing::CapturedLog log_;
    std::shared_ptr<PelmKeyChecker> checker_;
    std::shared_ptr<zerva::testing::ManualClock> clock_ = zerva::testing::ManualClock::create();
};

TEST_F(PelmChecker, AnEmptyKeyIsRefusedWithoutAsking) {
    for (std::string key : {"", "  \t", "\u3000"}) {
        auto r = check(key);
        ASSERT_FALSE(r);
        EXPECT_EQ(*r.error().as_refused(), (AuthRefusal{std::string(kSendPelmKey), "unauthorized", 401}));
    }
    EXPECT_EQ(stand_in_.total_requests(), 0u);
    EXPECT_EQ(checker_->cache_size(), 0u);
}

TEST_F(PelmChecker, ABurstWithOneKeyCostsOneSignIn) {
    stand_in_.add_simple_user("k1", "u1", "Ada", {{"w1", "admin"}, {"w2", "member"}});
    // A slow pelm-web, so that every check arrives while the sign-in runs.
    stand_in_.set_answer_for_key("k1", std::string(kPelmProfilePath),
                                 PelmAnswer{200, R"({"id":"u1","full_name":"Ada"})", {}, 300ms});
    std::vector<std::pair<std::string, std::string>> checks;
    for (int i = 0; i < 30; ++i) checks.emplace_back(i % 3 == 0 ? "  k1 " : "k1", i % 3 == 1 ? "w2" : (i % 3 == 2 ? "w9" : "w1"));
    auto results = burst(checks);
    EXPECT_EQ(stand_in_.requests(kPelmProfilePath), 1u);
    EXPECT_EQ(stand_in_.requests(kPelmWorkspacesPath), 1u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text();
        Role want = checks[i].second == "w1" ? Role::Admin : checks[i].second == "w2" ? Role::Member : Role::None;
        EXPECT_EQ(*results[i], (Principal{"u1", "Ada", "", std::nullopt, false, want})) << i;
    }
    // The key went out trimmed, and the cache holds one entry for it.
    EXPECT_EQ(stand_in_.authorizations(kPelmProfilePath), std::vector<std::string>{"Bearer k1"});
    EXPECT_EQ(checker_->cache_size(), 1u);
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

TEST_F(PelmChecker, VerdictLifetimesCountFromTheSignIn) {
    stand_in_.add_simple_user("k1", "u1", "Ada", {{"A", "member"}});
    ASSERT_EQ(check("k1", "A")->role, Role::Member);
    EXPECT_EQ(sign_ins(), 1u);

    advance(59s);
    EXPECT_EQ(check("k1", "A")->role, Role::Member); // granted: 60 s
    advance(-45s);                                   // 14 s after the sign-in
    EXPECT_EQ(check("k1", "B")->role, Role::None);   // no role there: 15 s
    EXPECT_EQ(sign_ins(), 1u);
    advance(6s); // 20 s
    EXPECT_EQ(check("k1", "B")->role, Role::None);
    EXPECT_EQ(sign_ins(), 2u);
    // The new sign-in restarted the lifetime for A too.
    advance(50s); // 70 s, 50 s after the second sign-in
    EXPECT_EQ(check("k1", "A")->role, Role::Member);
    EXPECT_EQ(sign_ins(), 2u);
    advance(10s); // 60 s after it
    EXPECT_EQ(check("k1", "A")->role, Role::Member);
    EXPECT_EQ(sign_ins(), 3u);

    // A refused key is refused from the cache for 15 s after its sign-in started.
    auto refused = check("nobody");
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().as_refused(), (AuthRefusal{std::string(kPelmUnknownKey), "unauthorized", 401}));
    EXPECT_EQ(stand_in_.requests_with_key("nobody", kPelmProfilePath), 1u);
    advance(15s - 1ns);
    EXPECT_EQ(*check("nobody").error().as_refused(), *refused.error().as_refused());
    EXPECT_EQ(stand_in_.requests_with_key("nobody", kPelmProfilePath), 1u);
    advance(1ns);
    EXPECT_FALSE(check("nobody"));
    EXPECT_EQ(stand_in_.requests_with_key("nobody", kPelmProfilePath), 2u);
}

TEST_F(PelmChecker, AnUnavailableVerdictAnswersItsWaitersAndNoOneElse) {
    stand_in_.add_simple_user("k1", "u1", "Ada", {{"w1", "owner"}});
    stand_in_.set_answer(std::string(kPelmProfilePath), PelmAnswer{500, "", {}, 200ms});
    auto results = burst({{"k1", "w1"}, {"k1", "w1"}, {"k1", "w2"}});
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(*r.error().as_refused(), kUnavailable);
    }
    EXPECT_EQ(sign_ins(), 1u);
    EXPECT_EQ(log_.lines().size(), 1u) << log_.text();

    // The very next check signs in again, and pelm-web is back.
    stand_in_.clear_answers();
    auto r = check("k1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->role, Role::Owner);
    EXPECT_EQ(sign_ins(), 2u);
}

TEST_F(PelmChecker, APelmWebThatStallsGivesEveryWaiterTheUnavailableAnswerAtTheDeadline) {
    checker_->set_sign_in_deadline(400ms);
    stand_in_.add_simple_user("k1", "u1", "Ada", {{"w1", "admin"}});
    // pelm-web would answer after ten minutes: whatever the machine's pace, the answers
    // can only come from the deadline.
    stand_in_.set_answer(std::string(kPelmProfilePath), PelmAnswer{200, R"({"id":"u1"})", {}, 10min});
    auto results = burst({{"k1", "w1"}, {"k1", "w1"}, {" k1", "w2"}, {"k1 ", "w1"}});
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(*r.error().as_refused(), kUnavailable);
    }
    EXPECT_EQ(sign_ins(), 1u);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u) << log_.text();
    EXPECT_NE(lines[0].find("\"msg\":\"pelm sign-in failed\",\"err\":\"context deadline exceeded\"}"), std::string::npos)
        << lines[0];

    // The next check starts again.
    stand_in_.clear_answers();
    EXPECT_TRUE(check("k1"));
    EXPECT_EQ(sign_ins(), 2u);
}

TEST_F(PelmChecker, KeysNeverReachLogsOrErrors) {
    const std::string key = "pk_live_" + std::string(40, 'S');
    std::vector<PelmAnswer> answers = {{500, "", {}, {}}, {302, "", {{"Location", "https://x/"}}, {}},
                                       {200, "not json", {}, {}}, {200, R"({"email":"a"})", {}, {}}};
    for (auto& a : answers) {
        stand_in_.set_answer(std::string(kPelmProfilePath), a);
        auto r = check(key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text().find("SSSS"), std::string::npos);
    }
    EXPECT_EQ(log_.lines().size(), answers.size());
    EXPECT_EQ(log_.text().find("SSSS"), std::string::npos) << log_.text();
}

TEST_F(PelmChecker, OversizedKeysAreAnsweredNotFatal) {
    // Larger than any server takes in a head: pelm-web refuses the request, the key stays unchecked.
    std::string huge(600 * 1024, 'k');
    auto r = check(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().as_refused(), kUnavailable);
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_NE(log_.text().find("\"msg\":\"pelm sign-in failed\",\"path\":\"/api/user/profile\""), std::string::npos)
        << log_.text();
    EXPECT_EQ(log_.text().find("kkkk"), std::string::npos);
}

TEST_F(PelmChecker, PruningKeepsRunningSignInsAndDropsFinishedOnes) {
    // Every key below is unknown to the stand-in: one request each, refused.
    auto fill = [&](int from, int count) {
        asio::io_context io;
        std::atomic<int> next{from};
        std::vector<std::future<int>> workers;
        for (int w = 0; w < 16; ++w)
            workers.push_back(asio::co_spawn(
                io,
                [](std::shared_ptr<PelmKeyChecker> c, std::atomic<int>& counter, int end) -> core::Task<int> {
                    int refused = 0;
                    for (int i; (i = counter.fetch_add(1)) < end;)
                        if (auto r = co_await c->check("key-" + std::to_string(i), "w1"); !r) ++refused;
                    co_return refused;
                }(checker_, next, from + count),
                asio::use_future));
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
        for (auto& t : threads) t.join();
        int refused = 0;
        for (auto& f : workers) refused += f.get();
        return refused;
    };

    // A sign-in that stays running through both prunes, on a runtime of its own: its
    // answer and its deadline lie an hour away, however long the fills take.
    checker_->set_sign_in_deadline(1h);
    stand_in_.set_answer_for_key("slow", std::string(kPelmProfilePath), PelmAnswer{200, R"({"id":"s"})", {}, 1h});
    struct SlowCheck {
        asio::io_context io;
        std::thread thread;
        ~SlowCheck() {
            io.stop();
            if (thread.joinable()) thread.join();
        }
    } slow;
    asio::co_spawn(slow.io, checker_->check("slow", "w1"), asio::detached);
    slow.thread = std::thread([&] { slow.io.run(); });
    while (stand_in_.requests_with_key("slow", kPelmProfilePath) == 0) std::this_thread::sleep_for(5ms);

    // 5000 verdicts at 0 s; at 50 s 4899 more and 100 that fail (unavailable): the map is
    // full without having been pruned.
    ASSERT_EQ(fill(0, 5000), 5000);
    advance(50s);
    for (int i = 5000; i < 5100; ++i)
        stand_in_.set_answer_for_key("key-" + std::to_string(i), std::string(kPelmProfilePath), PelmAnswer{500, "", {}, {}});
    ASSERT_EQ(fill(5000, 4999), 4999);
    ASSERT_EQ(checker_->cache_size(), 10000u);

    // At 61 s a new key prunes: the verdicts of 0 s and the unavailable ones go; the
    // younger ones and the running sign-in stay.
    advance(11s);
    EXPECT_FALSE(check("fresh-1"));
    EXPECT_EQ(checker_->cache_size(), 4899u + 1u + 1u);

    // Full again with young verdicts only: every finished entry goes.
    ASSERT_EQ(fill(20000, 10000 - 4901), 10000 - 4901);
    ASSERT_EQ(checker_->cache_size(), 10000u);
    EXPECT_FALSE(check("fresh-2"));
    EXPECT_EQ(checker_->cache_size(), 2u); // the running sign-in and fresh-2
    EXPECT_EQ(stand_in_.requests_with_key("slow", kPelmProfilePath), 1u);
}

} // namespace
} // namespace zerva::auth
