/*
 * Checks the store's plain data readers: tree manifests parsed from JSON, the in-memory cache of
 * trees, and database rows turned into records. The manifest and cache tests run in memory, while
 * the row test sends literal SELECTs through a real Postgres connection, so no tables need
 * filling. Parsers and row readers report bad input as an error value, and the tests check both
 * that value and the parsed result. The cache tests cover its two limits, entry count and bytes,
 * and the order in which entries leave.
 */
#include <gtest/gtest.h>

#include "store/records.hpp"
#include "store/store.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/json_positions.hpp"
#include "tests/support/postgres.hpp"

namespace zerva::store {
namespace {

using store::testing::run;
using store::testing::ScopedEnv;
using zerva::testing::TestDatabase;

// An entry may be an object, with its fields in any order and unknown ones such as `extra`
// skipped, or an array of path, blob, size and executable. The last two may be left out in both
// forms and then read as 0 and false.
TEST(TreeManifest, ReadsBothEntryForms) {
    auto t = parse_tree_manifest(
        R"([{"path":"a","blob":"b1","size":12,"executable":true,"extra":{"x":[1,2]}},)"
        R"({"blob":"b2","path":"b"},["c","b3"],["d","b4",7,true]])");
    ASSERT_TRUE(t) << t.error();
    // Stops on a wrong count, since the indexing below would otherwise run past the end.
    ASSERT_EQ(t->size(), 4u);
    EXPECT_EQ((*t)[0], (TreeEntry{"a", "b1", 12, true}));
    EXPECT_EQ((*t)[1], (TreeEntry{"b", "b2", 0, false}));
    EXPECT_EQ((*t)[2], (TreeEntry{"c", "b3", 0, false}));
    EXPECT_EQ((*t)[3], (TreeEntry{"d", "b4", 7, true}));
    EXPECT_EQ(parse_tree_manifest("[]").value().size(), 0u);
    // Escapes come out as UTF-8. The surrogate pair d83d, de00 joins into the single code point
    // U+1F600, which takes four bytes, not two separate three-byte sequences.
    EXPECT_EQ(parse_tree_manifest(R"([{"path":"\u00e9\ud83d\ude00","blob":"x"}])").value()[0].path,
              "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(TreeManifest, Errors) {
    // Columns in the expected texts count from 1: in the `\q` case the `q` is the twelfth
    // character, hence column 12.
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"path":"a"}])", "missing field `blob`"},
        {R"([{"blob":"a"}])", "missing field `path`"},
        {R"([{"path":"a","path":"b","blob":"c"}])", "duplicate field `path`"},
        {R"([["a"]])", "invalid length 1, expected struct TreeEntry with 4 elements"},
        {R"([["a","b",1,true,5]])", "invalid length 5, expected struct TreeEntry with 4 elements"},
        {R"(["a"])", "invalid type: string, expected struct TreeEntry"},
        {R"([{"path":"a","blob":"b","size":1.5}])", "invalid type: floating point `1.5`, expected i64"},
        {R"([{"path":"a","blob":"b","size":99999999999999999999}])", "invalid value: integer `99999999999999999999`, expected i64"},
        {R"([{"path":1,"blob":"b"}])", "invalid type: number, expected a string"},
        {R"({"path":"a"})", "invalid type: map, expected a sequence"},
        {R"([{"path":"a","blob":"b"})", "expected `,` or `]`"},
        {R"([{"path":"\q","blob":"b"}])", "invalid escape at line 1 column 12"},
        {R"([{"path":"\u12g4","blob":"b"}])", "invalid escape at line 1 column 15"},
        {R"([{"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
        {R"([{"path":"\ud800x","blob":"b"}])", "unexpected end of hex escape at line 1 column 17"},
        {R"([{"path":"\ud800\u0041","blob":"b"}])", "lone leading surrogate in hex escape at line 1 column 23"},
        {R"([{"path":"\udc00","blob":"b"}])", "lone leading surrogate in hex escape at line 1 column 17"},
    };
    for (const auto& [json, want] : cases) {
        SCOPED_TRACE(json);
        auto t = parse_tree_manifest(json);
        ASSERT_FALSE(t);
        // Only the start of the message is compared, so a case that gives no position leaves the
        // rest of the text unchecked.
        EXPECT_TRUE(t.error().starts_with(want)) << t.error();
    }
}

TEST(TreeManifest, NamesTheSharedPlaces) {
    // The two strings form an entry whose `zz` field awaits a value. The entry has neither path
    // nor blob, so even a well-formed value there ends in an error.
    zerva::testing::expect_json_positions(R"([{"zz":)", "}]", true,
                                          [](std::string_view text) -> std::optional<std::string> {
                                              auto t = parse_tree_manifest(text);
                                              if (t) return std::nullopt;
                                              return t.error();
                                          });
}

TEST(TreeCacheBound, KeepsAtMost64) {
    TreeCache cache;
    auto tree = std::make_shared<const Tree>();
    // The same tree goes in under 65 ids: entries count by id, even when they share one tree.
    for (int i = 0; i < 65; ++i) cache.insert("id" + std::to_string(i), tree);
    EXPECT_EQ(cache.size(), 64u);
    TreeCache small;
    small.insert("a", tree);
    auto other = std::make_shared<const Tree>(Tree{TreeEntry{"p", "b", 1, false}});
    small.insert("a", other);
    EXPECT_EQ(small.size(), 1u);
    // Compares pointers, not contents: the cache hands back the very tree that was inserted last
    // under the id.
    EXPECT_EQ(small.get("a"), other);
    EXPECT_EQ(small.get("missing"), nullptr);
}

// A full cache gives up the tree used longest ago: the tree a repo's last commit wrote,
// read again by its next commit, stays while other repos' trees come and go.
TEST(TreeCacheBound, DropsTheLeastRecentlyUsed) {
    TreeCache cache;
    auto tree = std::make_shared<const Tree>();
    for (size_t i = 0; i < TreeCache::kCapacity; ++i) cache.insert("id" + std::to_string(i), tree);
    // With 64 places, 200 rounds would push out `id0` several times over if a `get` did not count
    // as use. At the end the cache holds `id0` and `new137` to `new199`.
    for (int round = 0; round < 200; ++round) {
        ASSERT_NE(cache.get("id0"), nullptr) << round;
        cache.insert("new" + std::to_string(round), tree);
    }
    EXPECT_EQ(cache.size(), TreeCache::kCapacity);
    EXPECT_EQ(cache.get("id1"), nullptr);   // never used again: gone first
    EXPECT_NE(cache.get("new199"), nullptr); // the latest insert stays
    cache.insert("id0", tree);               // a repeated insert refreshes, never evicts
    EXPECT_EQ(cache.size(), TreeCache::kCapacity);
    EXPECT_NE(cache.get("new199"), nullptr);
}

// The cache is bounded by what its trees hold, not only by their count: a repo whose tree
// grows commit by commit must not grow the server with it.
TEST(TreeCacheBound, HoldsAtMostItsBytes) {
    // Builds a tree whose paths and 64-character blob ids are long, so the text weighs noticeably
    // beside the entry structs.
    auto tree_of = [](size_t files) {
        Tree t;
        for (size_t i = 0; i < files; ++i)
            t.push_back(TreeEntry{"src/module/a/rather/long/folder/file" + std::to_string(i) + ".txt",
                                  std::string(64, 'a' + static_cast<char>(i % 6)), 10, false});
        return std::make_shared<const Tree>(std::move(t));
    };
    auto big = tree_of(5000);
    size_t each = tree_bytes(*big);
    // Each path has at least 41 characters, so this lower bound holds only if the size counts the
    // strings' text as well as the structs.
    ASSERT_GT(each, 5000u * (sizeof(TreeEntry) + 64 + 40));

    TreeCache cache;
    size_t fits = TreeCache::kBytes / each;
    // At least two must fit, so that another big tree remains beside the one replaced further
    // down.
    ASSERT_GE(fits, 2u);
    ASSERT_LT(fits, TreeCache::kCapacity); // the byte bound, not the count, is what holds
    // Five inserts too many push out the five oldest. If 10 fit, `t0` to `t4` go and `t5` to `t14`
    // stay.
    for (size_t i = 0; i < fits + 5; ++i) {
        cache.insert("t" + std::to_string(i), big);
        EXPECT_LE(cache.bytes(), TreeCache::kBytes) << i;
    }
    EXPECT_EQ(cache.size(), fits);
    // Every id is charged in full, although all of them point to one shared tree.
    EXPECT_EQ(cache.bytes(), fits * each);
    EXPECT_EQ(cache.get("t0"), nullptr);
    EXPECT_NE(cache.get("t" + std::to_string(fits + 4)), nullptr);

    // Replacing a tree under its id counts the new one only.
    auto small = tree_of(1);
    cache.insert("t" + std::to_string(fits + 4), small);
    EXPECT_EQ(cache.bytes(), (fits - 1) * each + tree_bytes(*small));

    // A tree past the bound on its own is still kept, alone: the next commit reads it.
    auto huge = tree_of(TreeCache::kBytes / each * 5000 + 5000);
    // The file count works out as `fits + 1` times that of `big`, which is enough to pass the byte
    // limit.
    ASSERT_GT(tree_bytes(*huge), TreeCache::kBytes);
    cache.insert("huge", huge);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("huge"), huge);
    cache.insert("after", small);
    // Only the newest entry may exceed the limit: the next insert, however small, drops the huge
    // tree.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("after"), small);
}

TEST(RowReaders, ChangesetsRefsAndTokens) {
    ScopedEnv env;
    TestDatabase db;
    // The session runs in New York time, where the instant below falls on the evening of January
    // 1. A reader that took the session's local time for UTC would fail the check on `cs.at`.
    auto store = Store::connect(db.socket_dsn() + " options='-c TimeZone=America/New_York'", "", nullptr).value();
    // ASSERT macros use a plain `return`, which a coroutine forbids, so the body uses EXPECT, and
    // CO_TRY hands errors to the ASSERT after the call.
    auto r = run([&]() -> Task<RepoResult<void>> {
        CO_TRY(auto conn, co_await store.client());
        CO_TRY(auto row, co_await db_query_one(conn,
                                               "SELECT 'c1', NULL::text[], 't1', 'u1', 'User One', 'msg', "
                                               "'2024-01-02 03:04:05.678901+00'::timestamptz"));
        CO_TRY(auto cs, changeset_from_row(row, 0, "repo"));
        EXPECT_EQ(cs.id, "c1");
        EXPECT_EQ(cs.repo, "repo");
        // A NULL parents array reads as an empty list, not as an error.
        EXPECT_TRUE(cs.parents.empty());
        EXPECT_EQ(cs.author, (Author{"u1", "User One"}));
        using namespace std::chrono;
        EXPECT_EQ(cs.at, sys_days(2024y / 1 / 2) + 3h + 4min + 5s + 678901us);

        // The git form carries an extra bigint in second place, so the columns after it shift by
        // one.
        CO_TRY(auto grow, co_await db_query_one(conn, "SELECT 'c2', 7::bigint, ARRAY['p1','p2'], 't', 'a', 'n', 'm', now()"));
        CO_TRY(auto gcs, changeset_from_git_row(grow, "r"));
        EXPECT_EQ(gcs.parents, (std::vector<std::string>{"p1", "p2"}));

        CO_TRY(auto rrow, co_await db_query_one(conn, "SELECT 'main', 'c1', 3::bigint"));
        CO_TRY(auto ref, ref_from_row(rrow));
        EXPECT_EQ(ref.ref, (Ref{"main", "c1"}));
        EXPECT_EQ(ref.version, 3);
        // The version is text here instead of a bigint, and the reader must refuse it rather than
        // convert it.
        CO_TRY(auto bad_ref, co_await db_query_one(conn, "SELECT 'main', 'c1', 'x'"));
        EXPECT_FALSE(ref_from_row(bad_ref));

        // The hash is a parameter, so the same row can be read with a full 32-byte hash and with a
        // short one.
        const std::string token_sql = "SELECT 5::bigint, 'w', 'n', 'read', 'u', 'U', now(), NULL::timestamptz, "
                                      "NULL::timestamptz, now() + interval '1 day', $1::bytea";
        CO_TRY(auto trow, co_await db_query_one(conn, token_sql, {Bytes{std::string(32, 'h')}}));
        CO_TRY(auto token, agent_token_from_row(trow));
        EXPECT_EQ(token.first.id, 5);
        EXPECT_FALSE(token.first.last_used_at);
        EXPECT_TRUE(token.first.expires_at);
        EXPECT_EQ(token.second, std::string(32, 'h'));
        CO_TRY(auto short_hash, co_await db_query_one(conn, token_sql, {Bytes{"short"}}));
        auto refused = agent_token_from_row(short_hash);
        EXPECT_FALSE(refused);
        // EXPECT does not stop the test, and `error()` may be called only when there is no value.
        if (!refused) {
            EXPECT_EQ(refused.error().text(), "store: a token hash is 32 bytes");
        }
        co_return RepoResult<void>{};
    }());
    ASSERT_TRUE(r) << r.error().text();
    // A conflict keeps only the blob of each of the three entries, and a side without an entry
    // stays empty.
    auto c = make_conflict("p", TreeEntry{"p", "b0", 1, false}, std::nullopt, TreeEntry{"p", "b2", 1, false});
    EXPECT_EQ(c, (Conflict{"p", "b0", std::nullopt, "b2"}));
}

} // namespace
} // namespace zerva::store
