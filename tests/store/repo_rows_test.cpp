// The rows of repos, refs, objects and agent tokens as the store functions read and
// write them, on a real database.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "store/queries.hpp"
#include "store/repos.hpp"
#include "store/tokens.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {
namespace {

using core::ErrorKind;

using RepoRowsTest = RepoStoreTest;

// Follows one repo name through creation, lookup and refusal. A lookup that matches nothing is a
// success holding an empty optional, so the result and the optional inside it are checked
// separately throughout.
TEST_F(RepoRowsTest, CreateFindAndTheNameTakenTwice) {
    auto made = run(create_repo(*store_, "local", "app", "u1"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_GT(made->id, 0);
    EXPECT_EQ(made->workspace, "local");
    EXPECT_EQ(made->name, "app");
    EXPECT_EQ(made->created_by, "u1");

    auto found = run(find_repo(*store_, "local", "app"));
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->id, made->id);
    EXPECT_EQ((*found)->created_by, "u1");
    EXPECT_EQ((*found)->created_at, made->created_at);

    // The same name again in the workspace is the caller's to act on, not a failure.
    auto again = run(create_repo(*store_, "local", "app", "u2"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().refused_kind(), ErrorKind::Exists);
    EXPECT_EQ(again.error().text(), "repo app already exists");
    // Counted over all workspaces, so this has to come before "other" gets its own app; after that
    // the same query would give 2.
    EXPECT_EQ(count("SELECT count(*) FROM repos WHERE name = 'app'"), 1);
    // Another workspace may have it.
    auto elsewhere = run(create_repo(*store_, "other", "app", "u2"));
    ASSERT_TRUE(elsewhere) << elsewhere.error().text();
    EXPECT_NE(elsewhere->id, made->id);

    // A miss may come from the name, from the workspace, or from letter case alone: "Local" is not
    // "local".
    for (auto [workspace, name] : {std::pair{"local", "nope"}, {"nowhere", "app"}, {"Local", "app"}}) {
        auto none = run(find_repo(*store_, workspace, name));
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_FALSE(*none) << workspace << "/" << name;
    }

    // Any other database failure stays the store's own.
    store_->close();
    // The name "b" is unused here, so the failure can only come from the closed store. It has to
    // arrive as an internal error and not as a refusal like Exists.
    auto closed = run(create_repo(*store_, "local", "b", "u1"));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().as_internal());
}

TEST_F(RepoRowsTest, ListsAndRefs) {
    // b is made before a, so a listing in order of creation would give b first and fail the checks
    // on order below. The repo c sits in another workspace and must not be counted.
    Repo b = make_repo("b");
    Repo a = make_repo("a");
    make_repo("c", "other");
    // The refs go in as main, then dev, but are expected back as dev, then main, which tells order
    // by name from order of insertion. Their targets and versions differ so that a mixed-up row
    // shows.
    sql("INSERT INTO refs (repo_id, name, target, version) VALUES (" + std::to_string(b.id) + ", 'main', 'h1', 3), (" +
        std::to_string(b.id) + ", 'dev', 'h2', 1)");

    auto repos = run(list_repos(*store_, "local"));
    ASSERT_TRUE(repos) << repos.error().text();
    ASSERT_EQ(repos->size(), 2u);
    EXPECT_EQ((*repos)[0].name, "a");
    // A repo without refs is still listed, with no head. For b, which has two refs, the head is
    // the target of main ("h1") and not that of dev ("h2").
    EXPECT_FALSE((*repos)[0].head);
    EXPECT_EQ((*repos)[1].name, "b");
    EXPECT_EQ((*repos)[1].head, "h1");
    auto empty = run(list_repos(*store_, "nowhere"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto refs = run(list_refs(*store_, b));
    ASSERT_TRUE(refs) << refs.error().text();
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ((*refs)[0].ref, (Ref{"dev", "h2"}));
    EXPECT_EQ((*refs)[0].version, 1);
    EXPECT_EQ((*refs)[1].ref, (Ref{"main", "h1"}));
    EXPECT_EQ((*refs)[1].version, 3);
    auto none = run(list_refs(*store_, a));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(RepoRowsTest, ListedObjectSize) {
    Repo mine = make_repo("mine");
    Repo theirs = make_repo("theirs");
    const std::string blob(64, 'a'), tree(64, 'b'), foreign(64, 'c');
    // The tree is stored with size 0 on purpose: a listed object of size 0 must come back as 0,
    // not as the empty optional that means the object is not listed. The third row belongs to the
    // other repo.
    sql("INSERT INTO objects (repo_id, sha256, size, kind) VALUES (" + std::to_string(mine.id) + ", '" + blob +
        "', 12, 'blob'), (" + std::to_string(mine.id) + ", '" + tree + "', 0, 'tree'), (" +
        std::to_string(theirs.id) + ", '" + foreign + "', 5, 'blob')");
    struct Case {
        std::string sha;
        std::optional<int64_t> size;
    };
    // The last two cases give the same empty answer for different reasons: the sha of 'c' is
    // listed, but only for the repo "theirs", while the sha of 'd' is listed nowhere.
    const Case cases[] = {{blob, 12}, {tree, 0}, {foreign, std::nullopt}, {std::string(64, 'd'), std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sha);
        auto got = run(listed_object_size(*store_, mine, c.sha));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.size);
    }
}

// The repo and its listed object size in one lookup: the same answers as find_repo and
// listed_object_size give apart.
TEST_F(RepoRowsTest, FindRepoObject) {
    Repo mine = make_repo("mine");
    Repo theirs = make_repo("theirs");
    // A second repo called "mine" in another workspace, so that a lookup by name alone could
    // return the wrong id.
    make_repo("mine", "other");
    const std::string blob(64, 'a'), foreign(64, 'c');
    sql("INSERT INTO objects (repo_id, sha256, size, kind) VALUES (" + std::to_string(mine.id) + ", '" + blob +
        "', 12, 'blob'), (" + std::to_string(theirs.id) + ", '" + foreign + "', 5, 'blob')");
    // Two levels of absence: without repo_id the repo itself is not found and no answer is
    // expected at all; with repo_id but no size the repo is found and the object is not listed in
    // it.
    struct Case {
        std::string workspace, repo, sha;
        std::optional<int64_t> repo_id, size;
    };
    const Case cases[] = {
        {"local", "mine", blob, mine.id, 12},
        {"local", "mine", foreign, mine.id, std::nullopt}, // another repo's object
        {"local", "mine", "", mine.id, std::nullopt},
        {"local", "theirs", foreign, theirs.id, 5},
        {"local", "nope", blob, std::nullopt, std::nullopt},
        {"nowhere", "mine", blob, std::nullopt, std::nullopt},
    };
    // Shared by the single and the batch lookups so that both are held to the same answers. A
    // failed ASSERT leaves only this lambda, not the test, and the early return keeps an absent
    // answer from being dereferenced.
    auto check = [](const Case& c, const std::optional<RepoObject>& got) {
        ASSERT_EQ(got.has_value(), c.repo_id.has_value());
        if (!c.repo_id) return;
        EXPECT_EQ(got->repo.id, *c.repo_id);
        EXPECT_EQ(got->repo.name, c.repo);
        EXPECT_EQ(got->repo.workspace, c.workspace);
        EXPECT_EQ(got->size, c.size);
    };
    std::vector<RepoObjectKey> keys;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace + "/" + c.repo + " " + c.sha);
        auto got = run(find_repo_object(*store_, c.workspace, c.repo, c.sha));
        ASSERT_TRUE(got) << got.error().text();
        check(c, *got);
        // Keys are gathered in the order of the cases, which is what lets the batch below find the
        // expected answer from a key's position alone.
        keys.push_back({c.workspace, c.repo, c.sha});
    }
    // All of them in one statement, twice over and in reverse order too: each answer is
    // its own key's, in the keys' order.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<RepoObjectKey> asked = keys;
        asked.insert(asked.end(), keys.begin(), keys.end());
        if (pass == 1) std::reverse(asked.begin(), asked.end());
        auto got = run(find_repo_objects(*store_, asked));
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(got->size(), asked.size());
        for (size_t i = 0; i < asked.size(); ++i) {
            // Maps a position in the batch back to its case. With 6 cases there are 12 keys:
            // position 7 is case 7 % 6 = 1 in the first pass, and case 5 - 7 % 6 = 4 in the
            // reversed one.
            const size_t at = pass == 0 ? i % std::size(cases) : std::size(cases) - 1 - i % std::size(cases);
            SCOPED_TRACE("batch " + std::to_string(pass) + " key " + std::to_string(i));
            check(cases[at], (*got)[i]);
        }
    }
    // No keys is a valid question with an empty answer, not an error.
    auto none = run(find_repo_objects(*store_, {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

class TokenRowsTest : public RepoStoreTest {
protected:
    // Gives a token that passes the checks on scope and hash: the scope is "read" and the hash
    // exactly 32 bytes. A test then spoils one field or picks another hash_byte, so that tokens
    // stored side by side have different hashes.
    static NewAgentToken token(std::string name, char hash_byte = 'h') {
        NewAgentToken t;
        t.name = std::move(name);
        t.scope = "read";
        t.hash = std::string(32, hash_byte);
        t.created_by = "u1";
        t.created_by_name = "Ada";
        return t;
    }
    RepoResult<AgentTokenRecord> insert(const std::string& workspace, const NewAgentToken& t) {
        return run(insert_agent_token(*store_, workspace, t));
    }
};

TEST_F(TokenRowsTest, InsertRefusalsComeBeforeAnyConnection) {
    auto bad_scope = token("t");
    bad_scope.scope = "Read";
    // Dropping one byte leaves 31, just short of the required length.
    auto short_hash = token("t");
    short_hash.hash.pop_back();
    struct Case {
        const char* name;
        std::string workspace;
        NewAgentToken token;
        std::optional<ErrorKind> kind; // none: Internal
        std::string text;
    };
    // Each case has a single fault, so the error text tells which check refused it. The hash
    // length counts as an internal failure, while the workspace and the scope are refusals the
    // caller can act on.
    const std::vector<Case> cases = {
        {"workspace", "Bad", token("t"), ErrorKind::NotFound, "no workspace \"Bad\""},
        {"scope", "local", bad_scope, ErrorKind::BadRequest, "scope is \"read\" or \"write\""},
        {"hash", "local", short_hash, std::nullopt, "store: a token hash is 32 bytes"},
    };
    store_->close(); // a refusal must not need the database
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = insert(c.workspace, c.token);
        ASSERT_FALSE(got);
        // For an internal error refused_kind() is empty, so it equals the empty kind of the "hash"
        // case.
        EXPECT_EQ(got.error().refused_kind(), c.kind);
        EXPECT_EQ(got.error().text(), c.text);
    }
}

TEST_F(TokenRowsTest, ListNewestFirstAndRevokeOnce) {
    auto first = insert("local", token("first", 'a'));
    ASSERT_TRUE(first) << first.error().text();
    auto expiring = token("second", 'b');
    // Midnight on 2 January 2099 has no fraction of a second that storage could round, so the time
    // read back can be compared for equality.
    expiring.expires_at = Timestamp(std::chrono::sys_days(std::chrono::year(2099) / 1 / 2).time_since_epoch());
    auto second = insert("local", expiring);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->expires_at, expiring.expires_at);
    EXPECT_FALSE(second->revoked_at);
    // Inserted last and therefore newest, yet it must not appear in the list of "local". It also
    // takes the id after second's, which the loop over ids below relies on.
    ASSERT_TRUE(insert("other", token("elsewhere", 'c')));

    auto list = run(list_agent_tokens(*store_, "local"));
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "second");
    EXPECT_EQ((*list)[1].name, "first");

    auto revoked = run(revoke_agent_token(*store_, "local", first->id));
    ASSERT_TRUE(revoked) << revoked.error().text();
    ASSERT_TRUE(*revoked);
    ASSERT_TRUE((*revoked)->revoked_at);
    // Waits 10 ms in the database so that a second revocation writing a new time would give a
    // visibly different one.
    sql("SELECT pg_sleep(0.01)");
    // A second revocation keeps the first time.
    auto again = run(revoke_agent_token(*store_, "local", first->id));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->revoked_at, (*revoked)->revoked_at);
    // Another workspace's token, or no token at all, is none.
    for (int64_t id : {second->id + 1, int64_t{999999}}) {
        auto none = run(revoke_agent_token(*store_, "local", id));
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_FALSE(*none) << id;
    }
    // Counts over all workspaces: the failed attempts must not have marked the token in "other"
    // either.
    EXPECT_EQ(count("SELECT count(*) FROM tokens WHERE revoked_at IS NOT NULL"), 1);
}

} // namespace
} // namespace zerva::store::testing
