// The shared server token and agent tokens: who they make the caller, what they refuse,
// and when an agent token's use is written down.

#include <gtest/gtest.h>

#include <set>

#include "auth/agent.hpp"
#include "core/sha256.hpp"
#include "tests/auth/helpers.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::auth {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::MemoryTokenStore;
using testing::RecordingAuth;
using testing::run;

// Drives SharedTokenAuth and AgentTokenAuth through authenticate, with each task run to completion
// by run(). A result is either a Principal, whose role may still be None, or an error that is a
// refusal or an internal failure, and the tests keep these outcomes apart. The agent tests share a
// fixture whose in-memory store, recording fallback, captured log and manual clock show what a
// check did besides answering. refusal_of gives null for an accepted caller, so tests assert on it
// or know the check fails before they dereference it.
const AuthRefusal* refusal_of(const AuthResult<Principal>& r) { return r ? nullptr : r.error().as_refused(); }

TEST(SharedToken, RefusesAnEmptyConfiguredToken) {
    // A request without credentials yields an empty token, so an empty configured token would
    // match it. Creation fails instead.
    auto a = SharedTokenAuth::create("");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "auth: the token is empty");
}

// A matching token is accepted for any workspace, but only the exact name "local" earns Owner.
// "Local" and "w1" still succeed, with Role::None, so callers must look at the role and not just
// at success.
TEST(SharedToken, OwnerOfLocalOnlyAndOneRefusalForEveryMismatch) {
    auto shared = SharedTokenAuth::create("s3cret-token");
    ASSERT_TRUE(shared);
    struct Case {
        std::string token, workspace;
        bool ok;
        Role role;
    };
    const Case cases[] = {
        {"s3cret-token", "local", true, Role::Owner},
        {"s3cret-token", "Local", true, Role::None},
        {"s3cret-token", "w1", true, Role::None},
        {"s3cret-tokem", "local", false, Role::None},  // the last byte differs
        {"s3cret-token2", "local", false, Role::None}, // another length
        {"s3cret-toke", "local", false, Role::None},
        {" s3cret-token", "local", false, Role::None}, // not trimmed here
        {"", "local", false, Role::None},
    };
    for (const auto& c : cases) {
        auto r = run((*shared)->authenticate(c.token, c.workspace));
        if (c.ok) {
            ASSERT_TRUE(r) << c.token;
            EXPECT_EQ(*r, (Principal{"zerva", "zerva", "", std::nullopt, true, c.role})) << c.workspace;
        } else {
            auto* refused = refusal_of(r);
            ASSERT_TRUE(refused) << c.token;
            // Comparing the whole refusal ensures that a wrong length, a wrong byte and an empty
            // token can't be told apart by the answer.
            EXPECT_EQ(*refused, (AuthRefusal{std::string(kSharedTokenRefusal), "unauthorized", 401})) << c.token;
        }
    }
}

// The length is 6 characters of prefix plus 52 of base32, which is what 32 bytes take without
// fill: 256 bits / 5 = 51.2, rounded up.
TEST(NewAgentToken, FiftyEightCharactersOfPrefixAndBase32) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = new_agent_token();
        ASSERT_TRUE(t) << t.error().text();
        ASSERT_EQ(t->text.size(), 58u);
        EXPECT_TRUE(t->text.starts_with("zerva_"));
        for (char c : t->text.substr(6)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << t->text;
        // The hash covers the full text, prefix included, so a lookup has to hash the token
        // exactly as it was handed out.
        EXPECT_EQ(t->hash, core::sha256(t->text));
        seen.insert(t->text);
    }
    EXPECT_EQ(seen.size(), 50u);
    // RFC 4648's examples, in lower case and without fill.
    const std::pair<std::string, std::string> vectors[] = {{"", ""},           {"f", "my"},         {"fo", "mzxq"},
                                                           {"foo", "mzxw6"},   {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"},
                                                           {"foobar", "mzxw6ytboi"}};
    // For "f", the bits 01100110 split into 01100 (12, 'm') and 110 filled with zeros to 11000
    // (24, 'y'), giving "my".
    for (const auto& [in, out] : vectors) EXPECT_EQ(base32_lower(in), out) << in;
}

class AgentTokens : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = new_agent_token();
        ASSERT_TRUE(t);
        token_ = t->text;
        hash_ = t->hash;
        row_.id = 7;
        row_.workspace = "w1";
        row_.name = "ci";
        row_.scope = TokenScope::Write;
        row_.created_by = "u1";
        row_.created_by_name = "Ada";
        // The row carries its own copy of the hash besides the store's key, so a test can make the
        // two disagree.
        row_.token_hash.assign(reinterpret_cast<const char*>(hash_.data()), hash_.size());
        store_->put(hash_, row_);
    }

    // Every check builds a new authenticator, so only the store, fallback, log and clock carry
    // over from one check to the next.
    std::shared_ptr<AgentTokenAuth> auth() {
        return std::make_shared<AgentTokenAuth>(store_, fallback_, log_.logger(), clock_);
    }
    AuthResult<Principal> check(std::string_view token, std::string_view workspace = "w1") {
        return run(auth()->authenticate(token, workspace));
    }
    // Always files the row under the original hash, replacing the earlier row even when the edited
    // row's token_hash no longer matches.
    void put(AgentTokenRow row) { store_->put(hash_, std::move(row)); }

    std::string token_;
    Sha256Bytes hash_{};
    AgentTokenRow row_;
    UtcTime now_ = UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch());
    // The initializer reads now_, so now_ must stay declared above clock_; members are initialized
    // in declaration order.
    std::shared_ptr<zerva::testing::ManualClock> clock_ = [this] {
        auto clock = zerva::testing::ManualClock::create();
        clock->set_wall(now_);
        return clock;
    }();
    std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<RecordingAuth> fallback_ = std::make_shared<RecordingAuth>();
    CapturedLog log_;
};

TEST_F(AgentTokens, AKnownTokenActsInItsOwnWorkspaceOnly) {
    auto r = check(token_);
    ASSERT_TRUE(r) << r.error().text();
    // The caller takes the identity of the token's creator, u1 and Ada, while the token's own
    // name, "ci", appears only in the token info. Write scope becomes Admin.
    EXPECT_EQ(*r, (Principal{"u1", "Ada", "", AgentTokenInfo{"ci", "w1", 7, TokenScope::Write}, false, Role::Admin}));
    auto elsewhere = check(token_, "w2");
    ASSERT_TRUE(elsewhere);
    // Another workspace is not a refusal: the token is still valid but carries no role there.
    EXPECT_EQ(elsewhere->role, Role::None);

    row_.scope = TokenScope::Read;
    put(row_);
    auto reader = check(" \t" + token_ + "  "); // blanks around it, as a Basic password keeps them
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->role, Role::Member);
    EXPECT_TRUE(fallback_->seen().empty());
}

TEST_F(AgentTokens, EverythingElseGoesToTheFallbackUntouched) {
    // The prefix match is case-sensitive and needs the underscore, so "ZERVA_...", "Zerva_x" and a
    // bare "zerva" are not agent tokens.
    for (std::string other : {std::string("  pelm-key  "), "ZERVA_" + token_.substr(6), std::string("zerva"),
                              std::string(), std::string("Zerva_x")}) {
        auto r = check(other, "w9");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().as_refused()->code, "fallback") << other;
    }
    auto seen = fallback_->seen();
    ASSERT_EQ(seen.size(), 5u);
    // The blanks arrive intact: trimming serves the agent token check and must not alter what the
    // fallback receives.
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"  pelm-key  ", "w9"}));
    EXPECT_EQ(store_->lookups(), 0);
}

TEST_F(AgentTokens, RefusalsInTheirFixedOrder) {
    auto unknown = AuthRefusal{std::string(kUnknownAgentToken), "unauthorized", 401};
    auto revoked = AuthRefusal{std::string(kRevokedAgentToken), "unauthorized", 401};
    auto expired = AuthRefusal{std::string(kExpiredAgentToken), "unauthorized", 401};

    EXPECT_EQ(*refusal_of(check("zerva_")), unknown); // the prefix alone is looked up, and unknown
    EXPECT_EQ(*refusal_of(check("zerva_" + std::string(52, 'a'))), unknown);
    EXPECT_EQ(store_->lookups(), 2);

    struct Case {
        std::string what;
        std::function<void(AgentTokenRow&)> edit;
        std::optional<AuthRefusal> want; // none: accepted
    };
    // Each row is still found by its key, so the first two cases show that the row's stored hash
    // is compared as well. Revocation is tested before expiry, and expiry is inclusive: expires_at
    // equal to now is already expired, while now + 1ns is accepted.
    const Case cases[] = {
        {"stored hash of another length", [](AgentTokenRow& r) { r.token_hash.pop_back(); }, unknown},
        {"stored hash differs", [](AgentTokenRow& r) { r.token_hash[31] ^= 1; }, unknown},
        {"revoked", [this](AgentTokenRow& r) { r.revoked_at = now_ - 1h; }, revoked},
        {"revoked and expired", [this](AgentTokenRow& r) { r.revoked_at = r.expires_at = now_ - 1h; }, revoked},
        {"expires now", [this](AgentTokenRow& r) { r.expires_at = now_; }, expired},
        {"expired", [this](AgentTokenRow& r) { r.expires_at = now_ - 1ns; }, expired},
        {"expires a nanosecond later", [this](AgentTokenRow& r) { r.expires_at = now_ + 1ns; }, std::nullopt},
    };
    for (const auto& c : cases) {
        // Edits go to a copy, so one case's revocation or expiry doesn't leak into the next.
        AgentTokenRow row = row_;
        c.edit(row);
        put(row);
        auto r = check(token_);
        if (c.want) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(*r.error().as_refused(), *c.want) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what;
        }
    }
}

TEST_F(AgentTokens, LastUseIsWrittenAtMostOnceAMinute) {
    struct Case {
        std::string what;
        std::optional<UtcTime> last_used;
        bool written;
    };
    // A use is written when now minus last_used_at is at least 60 s. At 59.999999999 s it is
    // skipped, and a time 5 minutes ahead gives a negative age, so it is skipped too.
    const Case cases[] = {
        {"never used", std::nullopt, true},
        {"exactly a minute ago", now_ - 60s, true},
        {"an hour ago", now_ - 1h, true},
        {"just under a minute ago", now_ - 60s + 1ns, false},
        {"just now", now_, false},
        {"in the future", now_ + 5min, false},
    };
    for (const auto& c : cases) {
        AgentTokenRow row = row_;
        row.last_used_at = c.last_used;
        put(row);
        // The store's list of uses grows across the cases, so each case looks at the difference
        // rather than the total.
        auto before = store_->uses().size();
        ASSERT_TRUE(check(token_)) << c.what;
        EXPECT_EQ(store_->uses().size() - before, c.written ? 1u : 0u) << c.what;
    }
    EXPECT_EQ(store_->uses().back(), 7);
}

TEST_F(AgentTokens, AFailedUseRecordIsLoggedAndTheRequestGoesOn) {
    // Only record_use fails here; the lookup still works, so the token itself is accepted.
    store_->fail_writes(true);
    auto r = check(token_);
    ASSERT_TRUE(r) << r.error().text();
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"level\":\"WARN\",\"msg\":\"agent token use not written down\",\"token\":7,"
                            "\"err\":\"store: the database is read-only\""),
              std::string::npos)
        << lines[0];
    // The log line names the token by its row id, 7, and must not contain its text.
    EXPECT_EQ(lines[0].find(token_), std::string::npos);
}

TEST_F(AgentTokens, AStoreThatCannotAnswerIsAnInternalFailure) {
    // The token is valid and its row is present, so a failed lookup must surface as an internal
    // error with the store's text, not as an unknown-token refusal that would blame the caller.
    store_->fail_lookups(true);
    auto r = check(token_);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().as_internal());
    EXPECT_EQ(r.error().text(), "store: connection refused");
}

} // namespace
} // namespace zerva::auth
