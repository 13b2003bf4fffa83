// Agent tokens in the real `tokens` table, the hosted server's sign-in state, and the
// whole check chain (agent token, then shared token) over them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hosted/state.hpp"
#include "hosted/tokens.hpp"
#include "core/sha256.hpp"
#include "store/column.hpp"
#include "store/pg/db.hpp"
#include "store/migrate.hpp"
#include "store/tokens.hpp"
#include "tests/auth/helpers.hpp"
#include "tests/support/postgres.hpp"

namespace zerva::auth {
namespace {

namespace asio = boost::asio;
using hosted::HostedServer;
using hosted::HostedServerConfig;
using hosted::HostedTokenStore;
using hosted::kUrlKeyContext;
using hosted::scope_from_text;
using hosted::utc_time_of;
using testing::CapturedLog;

// Runs agent tokens and the server's sign-in against a real Postgres database. SetUp connects the
// store and migrates it, which the token rows depend on, and run() drives each coroutine to its
// end on one io_context. make_token writes rows through the store, while sql() and last_used()
// look at the table through psql, apart from the code under test. server() builds a HostedServer
// over the same store, with a log the tests can read.
class HostedTokens : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = store::Store::connect(db_.socket_dsn(), "", nullptr);
        // A fatal failure in SetUp skips the test body, so no test runs on a store that didn't
        // connect or migrate.
        ASSERT_TRUE(s) << s.error().text();
        store_ = std::make_shared<store::Store>(std::move(*s));
        auto m = run(store::migrate(*store_));
        ASSERT_TRUE(m) << m.error().text();
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and store_ is still null if the connection was
        // refused.
        if (store_) store_->close();
    }

    // Every task runs on the one runtime the store's connections belong to.
    template <class T>
    T run(core::Task<T> task) {
        auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
        // Once run() has come to the end of its work the io_context counts as stopped, and the
        // next run() would return at once; restart() clears that, so a test can run one task after
        // another.
        io_.restart();
        io_.run();
        // The task has finished by now, so get() doesn't wait; it hands over the result or
        // rethrows what the coroutine threw.
        return fut.get();
    }

    // A token row for a new token; returns (text, id).
    std::pair<std::string, std::int64_t> make_token(std::string workspace, std::string scope,
                                                    std::string extra_sql = "") {
        auto t = new_agent_token();
        EXPECT_TRUE(t);
        // The digest is raw bytes and may contain zeros, so the string is built with an explicit
        // length.
        std::string hash(reinterpret_cast<const char*>(t->hash.data()), t->hash.size());
        // The lambda captures nothing: its strings are parameters, which the coroutine keeps in
        // its own frame. The store is only referenced, which holds because run() finishes the task
        // before returning.
        auto id = run([](const store::Store& s, std::string ws, std::string token_scope,
                         std::string digest) -> core::Task<core::RepoResult<std::int64_t>> {
            CO_TRY(auto conn, co_await s.client());
            // The hash is sent as bytes, not as text, and RETURNING id gives the new key back as
            // column 0.
            CO_TRY(auto row, co_await store::db_query_one(
                                 conn,
                                 "INSERT INTO tokens (workspace, name, scope, token_hash, created_by, created_by_name) "
                                 "VALUES ($1, 'ci', $2, $3, 'u1', 'Ada') RETURNING id",
                                 {ws, token_scope, store::Param::bytes(digest)}));
            co_return store::column<std::int64_t>(row, 0);
        }(*store_, workspace, scope, hash));
        EXPECT_TRUE(id) << id.error().text();
        // extra_sql is pasted in as the SET clause: "revoked_at = now()" for id 5 gives UPDATE
        // tokens SET revoked_at = now() WHERE id = 5.
        if (!extra_sql.empty()) sql("UPDATE tokens SET " + extra_sql + " WHERE id = " + std::to_string(*id));
        return {t->text, *id};
    }
    // The output keeps psql's closing line feed, which is why the tests compare with "0\n" and
    // "never\n".
    std::string sql(const std::string& text) { return db_.psql(text); }
    std::string last_used(std::int64_t id) {
        // Every part of the time has a fixed width, from the year down to microseconds, so
        // comparing two results as strings compares the times.
        return sql("SELECT coalesce(to_char(last_used_at, 'YYYY-MM-DD HH24:MI:SS.US'), 'never') FROM tokens WHERE id = " +
                   std::to_string(id));
    }

    std::shared_ptr<const HostedServer> server(std::string token = "s3cret") {
        HostedServerConfig c;
        c.shared_token = std::move(token);
        c.store = store_;
        c.logger = log_.logger();
        auto s = HostedServer::create(std::move(c));
        EXPECT_TRUE(s) << s.error().text();
        // On failure the caller gets null, so a test should check the pointer before using it.
        return s ? *s : nullptr;
    }

    // Members are destroyed in reverse order, so the store goes before the io_context its
    // connections belong to, and both go before the database.
    zerva::testing::TestDatabase db_;
    asio::io_context io_;
    std::shared_ptr<store::Store> store_;
    CapturedLog log_;
};

TEST_F(HostedTokens, FindsTokensByHashOnly) {
    auto [text, id] = make_token("w1", "write");
    HostedTokenStore tokens(store_);
    auto found = run(tokens.find_by_hash(core::sha256(text)));
    ASSERT_TRUE(found) << found.error().text();
    // Two layers: the outer result says whether the query worked, the inner one whether a row
    // matched. An unknown hash is therefore a success without a row, as checked below.
    ASSERT_TRUE(*found);
    const auto& row = **found;
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.workspace, "w1");
    EXPECT_EQ(row.name, "ci");
    EXPECT_EQ(row.scope, TokenScope::Write);
    EXPECT_EQ(row.created_by, "u1");
    EXPECT_EQ(row.created_by_name, "Ada");
    auto digest = core::sha256(text);
    EXPECT_EQ(row.token_hash, std::string(reinterpret_cast<const char*>(digest.data()), 32));
    EXPECT_FALSE(row.last_used_at || row.revoked_at || row.expires_at);

    auto missing = run(tokens.find_by_hash(core::sha256(text + "x")));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // The secret itself is nowhere in the table.
    EXPECT_EQ(sql("SELECT count(*) FROM tokens WHERE position(convert_to('" + text.substr(6) +
                  "', 'UTF8') in token_hash) > 0"),
              "0\n");
}

TEST_F(HostedTokens, RecordsUseAtMostOnceAMinute) {
    auto [text, id] = make_token("w1", "read");
    (void)text;
    HostedTokenStore tokens(store_);
    EXPECT_EQ(last_used(id), "never\n");
    ASSERT_TRUE(run(tokens.record_use(id)));
    auto first = last_used(id);
    EXPECT_NE(first, "never\n");
    // A second use within the minute succeeds but leaves the stored time as it was.
    ASSERT_TRUE(run(tokens.record_use(id)));
    EXPECT_EQ(last_used(id), first);
    // Moving the time back 61 seconds puts it just past the minute without any waiting.
    sql("UPDATE tokens SET last_used_at = now() - interval '61 seconds' WHERE id = " + std::to_string(id));
    auto old = last_used(id);
    ASSERT_TRUE(run(tokens.record_use(id)));
    EXPECT_GT(last_used(id), old);
}

TEST_F(HostedTokens, TheServersCheckChain) {
    auto srv = server("s3cret");
    ASSERT_TRUE(srv);
    auto [good, good_id] = make_token("w1", "write");
    auto [reader, reader_id] = make_token("w1", "read");
    auto [revoked, revoked_id] = make_token("w1", "write", "revoked_at = now()");
    auto [expired, expired_id] = make_token("w1", "write", "expires_at = now() - interval '1 second'");
    auto [later, later_id] = make_token("w1", "write", "expires_at = now() + interval '1 hour'");
    (void)reader_id, (void)revoked_id, (void)expired_id, (void)later_id;

    auto check = [&](const std::string& token, const std::string& ws) { return run(srv->auth->authenticate(token, ws)); };

    auto p = check(good, "w1");
    ASSERT_TRUE(p) << p.error().text();
    // The principal carries the id and name of whoever created the token, while the token's own
    // name sits in AgentTokenInfo. Write scope gives Admin in the token's workspace.
    EXPECT_EQ(*p, (Principal{"u1", "Ada", "", AgentTokenInfo{"ci", "w1", good_id, TokenScope::Write}, false, Role::Admin}));
    auto used = last_used(good_id);
    EXPECT_NE(used, "never\n");
    ASSERT_TRUE(check(good, "w1"));
    EXPECT_EQ(last_used(good_id), used); // the second use of the minute writes nothing

    // Read scope gives Member. In another workspace the check still succeeds but with Role::None,
    // so callers must look at the role and not just at success.
    EXPECT_EQ(check(reader, "w1")->role, Role::Member);
    EXPECT_EQ(check(good, "w2")->role, Role::None);
    EXPECT_EQ(check(revoked, "w1").error().text(), kRevokedAgentToken);
    EXPECT_EQ(check(expired, "w1").error().text(), kExpiredAgentToken);
    EXPECT_TRUE(check(later, "w1"));
    // The shortened token still starts with zerva_, so it is refused as an unknown agent token and
    // isn't passed on to the shared-token check.
    EXPECT_EQ(check(good.substr(0, 57), "w1").error().text(), kUnknownAgentToken);

    // Everything else is the shared token's to check.
    auto owner = check("s3cret", "local");
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->server_token);
    EXPECT_EQ(owner->role, Role::Owner);
    // The right shared token is accepted for any workspace name here, yet it has a role only in
    // "local".
    EXPECT_EQ(check("s3cret", "w1")->role, Role::None);
    EXPECT_EQ(check("wrong", "local").error().text(), kSharedTokenRefusal);
    EXPECT_EQ(check("", "local").error().text(), kSharedTokenRefusal);
    // Refused credentials are answered to the caller and leave nothing in the log.
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HostedTokens, ADatabaseThatCannotAnswerFailsTheCheckNotTheCaller) {
    // A port nobody listens on.
    auto dead = store::Store::connect("host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2", "", nullptr);
    // Connecting succeeds although nothing listens on the port; the failure appears only once the
    // check asks for a token.
    ASSERT_TRUE(dead) << dead.error().text();
    auto dead_store = std::make_shared<store::Store>(std::move(*dead));
    AgentTokenAuth auth(std::make_shared<HostedTokenStore>(dead_store), nullptr, log_.logger());
    auto t = new_agent_token();
    auto r = run(auth.authenticate(t->text, "w1"));
    ASSERT_FALSE(r);
    // The error is internal and not a refusal, so an outage can be told apart from a bad token.
    // Its text names the database host but must not contain the token.
    ASSERT_TRUE(r.error().as_internal());
    EXPECT_NE(r.error().text().find("127.0.0.1"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find(t->text), std::string::npos);
    dead_store->close();
}

TEST_F(HostedTokens, ServerStateSettlesSignInAndTheUrlKey) {
    struct Bad {
        std::string token, want;
    };
    // Sign-in needs at least one way to check a credential, and a shared token starting with
    // zerva_ would be taken for an agent token and never compared, so both configs are refused
    // when the server is created.
    for (const auto& b : {Bad{"", "hosted: a verifier or a token is required"},
                          Bad{"zerva_abc", "hosted: the shared token can't start with zerva_, which agent tokens start with"}}) {
        HostedServerConfig c;
        c.shared_token = b.token;
        c.store = store_;
        auto s = HostedServer::create(std::move(c));
        ASSERT_FALSE(s) << b.token;
        EXPECT_EQ(s.error().text(), b.want);
    }

    // A shared token without a key file: the same key at every start, derived from it.
    auto a = server("s3cret"), b = server("s3cret"), other = server("other");
    EXPECT_EQ(a->url_key.size(), 32u);
    EXPECT_EQ(a->url_key, b->url_key);
    EXPECT_NE(a->url_key, other->url_key);
    // The key is the SHA-256 of kUrlKeyContext followed by the token, 32 raw bytes. Changing
    // either one changes the key for every server that has no key file.
    auto d = core::sha256(std::string(kUrlKeyContext) + "s3cret");
    EXPECT_EQ(a->url_key, std::string(reinterpret_cast<const char*>(d.data()), 32));
    EXPECT_FALSE(a->checker);

    HostedServerConfig keyed;
    keyed.shared_token = "s3cret";
    // A given key wins over the derived one and is used as it is, neither hashed nor padded: 13
    // bytes here.
    keyed.url_key = "from the file";
    keyed.store = store_;
    EXPECT_EQ((*HostedServer::create(std::move(keyed)))->url_key, "from the file");

    // With a verifier: a random key per start unless a key file is named (any length).
    auto verifier = std::make_shared<testing::RecordingAuth>();
    auto with_verifier = [&](std::string key) {
        HostedServerConfig c;
        c.url_key = std::move(key);
        c.store = store_;
        c.verifier = verifier;
        auto s = HostedServer::create(std::move(c));
        EXPECT_TRUE(s) << s.error().text();
        return *s;
    };
    // Two servers from the same config get different keys, as with a verifier there is no shared
    // token to derive one from.
    auto v1 = with_verifier(""), v2 = with_verifier("");
    EXPECT_EQ(v1->url_key.size(), 32u);
    EXPECT_NE(v1->url_key, v2->url_key);
    EXPECT_EQ(with_verifier("k")->url_key, "k");
    // The verifier is the fallback: a non-agent credential reaches it.
    auto r = run(v1->auth->authenticate("pelm-key", "w1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().as_refused()->code, "fallback");
}

// Only the exact text "write" gives Write. Other case or an empty text falls back to Read, the
// lesser right.
TEST(TokenScopeText, OnlyExactlyWriteWrites) {
    EXPECT_EQ(scope_from_text("write"), TokenScope::Write);
    EXPECT_EQ(scope_from_text("Write"), TokenScope::Read);
    EXPECT_EQ(scope_from_text("read"), TokenScope::Read);
    EXPECT_EQ(scope_from_text(""), TokenScope::Read);
}

TEST(StoredTimes, BeyondTheNanosecondRangeAreHeldAtItsEnds) {
    using store::Timestamp;
    // Stored times count microseconds and UtcTime counts nanoseconds, so converting multiplies by
    // 1000: 1500 becomes 1500000. At the far ends that would overflow, so the result is held at
    // UtcTime's own limits.
    EXPECT_EQ(utc_time_of(Timestamp::max()), UtcTime::max());
    EXPECT_EQ(utc_time_of(Timestamp::min()), UtcTime::min());
    EXPECT_EQ(utc_time_of(Timestamp(std::chrono::microseconds(1500))).time_since_epoch().count(), 1500000);
}

} // namespace
} // namespace zerva::auth
