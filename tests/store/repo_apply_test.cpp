// The changeset writer on a real database and a folder object store: what one write
// leaves behind, its refusals, races between writers, and a connection lost mid-write.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>

#include "core/jsontext.hpp"
#include "core/timetext.hpp"
#include "objects/blob_uploader.hpp"
#include "store/apply.hpp"
#include "store/history.hpp"
#include "store/queries.hpp"
#include "tests/store/repo_fixture.hpp"
#include "tests/support/forwarding_store.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::store::testing {
namespace {

using core::DateTime;
using core::ErrorKind;

DateTime at(const std::string& rfc3339) {
    auto t = core::parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return *t;
}

// (Defaults are variables: g++ 12 fails on a literal default argument in a coroutine.)
const std::string kMessage = "a change";
const std::optional<DateTime> kWhen = at("2024-05-06T07:08:09.5Z");

NewChangeset change(std::vector<std::string> parents, Tree tree, std::string message = kMessage,
                    std::optional<DateTime> when = kWhen) {
    NewChangeset cs;
    cs.parents = std::move(parents);
    cs.tree = std::move(tree);
    cs.author_id = "user-1";
    cs.author_name = "Ada";
    cs.message = std::move(message);
    cs.at = when;
    return cs;
}

using ApplyOutcome = std::optional<RepoResult<std::vector<Changeset>>>;

// One changeset on `head`, as a list (g++ 12 cannot hold braced lists across co_await).
std::vector<NewChangeset> on_head(const std::string& head, std::string message) {
    std::vector<NewChangeset> list;
    list.push_back(change(std::vector<std::string>{head}, Tree{}, std::move(message)));
    return list;
}

Task<void> one_writer(const Store& s, const Repo& repo, std::string base, int i, ApplyOutcome& slot) {
    slot = co_await apply_changeset(s, repo, "main", base, on_head(base, "writer " + std::to_string(i)),
                                    UploadedSizes{});
}

// Writes `each` changesets on main, each on the head it has just read, retrying on Stale.
Task<void> retrying_writer(const Store& s, const Repo& repo, int w, int each, std::atomic<int>& stale_seen,
                           std::vector<std::string>& failures) {
    for (int n = 0; n < each;) {
        auto head = co_await ref_target(s, repo, "main");
        if (!head) {
            failures.push_back(head.error().text());
            co_return;
        }
        auto r = co_await apply_changeset(s, repo, "main", *head,
                                          on_head(*head, "w" + std::to_string(w) + " n" + std::to_string(n)),
                                          UploadedSizes{});
        if (r) {
            ++n;
        } else if (r.error().as_stale()) {
            ++stale_seen;
        } else {
            failures.push_back(r.error().text());
            co_return;
        }
    }
}

constexpr std::string_view kKillWaitingUpdate =
    "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
    "'UPDATE refs SET target%'";

Task<RepoResult<bool>> kill_waiting_writer(const Store& s) {
    CO_TRY(auto conn, co_await s.client());
    for (int i = 0; i < 500; ++i) {
        CO_TRY(auto row, co_await db_query_one(conn, kKillWaitingUpdate));
        CO_TRY(auto n, column<int64_t>(row, 0));
        if (n > 0) co_return true;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
}

// g++ 12 reports a false mismatched-new-delete on coroutine frames that await two tasks
// at once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Holds main's ref row in one session, runs the write, and ends the writer's server
// process from a third session once it waits for that row. Gives the write's outcome.
Task<RepoResult<RepoResult<std::vector<Changeset>>>> write_while_killed(const Store& s, const Repo& repo,
                                                                        std::string base,
                                                                        std::vector<NewChangeset> list,
                                                                        UploadedSizes uploaded) {
    using namespace asio::experimental::awaitable_operators;
    CO_TRY(auto holder, co_await s.client());
    CO_TRY(auto hold, co_await begin(holder));
    CO_TRYV(co_await db_execute(hold, "SELECT 1 FROM refs WHERE repo_id = $1 AND name = 'main' FOR UPDATE",
                                Params{Param(repo.id)}));
    auto both = co_await (apply_changeset(s, repo, "main", base, std::move(list), uploaded) && kill_waiting_writer(s));
    auto& [written, killed] = both;
    if (!killed) co_return std::unexpected(std::move(killed.error()));
    EXPECT_TRUE(*killed) << "the writer never waited for the ref's row";
    CO_TRYV(co_await hold.rollback());
    co_return std::move(written);
}
#pragma GCC diagnostic pop

class ApplyTest : public RepoStoreTest {
protected:
    void SetUp() override {
        RepoStoreTest::SetUp();
        repo_ = make_repo("app");
    }

    RepoResult<std::vector<Changeset>> apply(std::string ref, std::string base, std::vector<NewChangeset> cs,
                                             UploadedSizes uploaded = {}) {
        return run(apply_changeset(*store_, repo_, ref, base, std::move(cs), uploaded));
    }
    // Applies one changeset that must succeed; gives its id.
    std::string commit(std::string base, NewChangeset cs, UploadedSizes uploaded = {}) {
        auto r = apply("main", base, {std::move(cs)}, uploaded);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->back().id : std::string();
    }

    std::string rid() const { return std::to_string(repo_.id); }
    // What a write can leave behind, in one line, to compare before and after.
    std::string snapshot() {
        return sql("SELECT (SELECT count(*) FROM changesets) || '/' || (SELECT count(*) FROM file_changes) || '/' || "
                   "(SELECT count(*) FROM objects) || '/' || coalesce((SELECT string_agg(name || '=' || target || '@' "
                   "|| version, ',' ORDER BY name) FROM refs), '')");
    }

    Repo repo_;
};

// The rows of file changes tell, of each file set, whether it is executable, and read
// back with the blob's size, many changesets at once: what the git export edits a
// parent's tree with.
TEST_F(ApplyTest, FileChangesTellTheBitsOfTheFilesSet) {
    const std::string hello = put_blob("hello"), world = put_blob("world!");
    const std::string c1 = commit("", change({}, {{"a.txt", hello, 5, false}, {"gone", hello, 5, false},
                                                  {"run.sh", hello, 5, true}}),
                                  {{hello, 5}});
    const std::string c2 = commit(c1, change({c1}, {{"a.txt", world, 6, false}, {"new.sh", world, 6, true},
                                                    {"run.sh", hello, 5, false}}),
                                  {{world, 6}});
    const std::string c3 = commit(c2, change({c2}, {{"a.txt", world, 6, false}, {"new.sh", world, 6, true},
                                                    {"run.sh", hello, 5, false}}, "nothing changes"));
    EXPECT_EQ(sql("SELECT string_agg(path || ' ' || status || ' ' || coalesce(executable::text, 'none'), ',' ORDER BY "
                  "path) FROM file_changes WHERE changeset = '" + c2 + "'"),
              "a.txt modified false,gone deleted none,new.sh added true,run.sh modified false");

    auto read = run(recorded_changes(*store_, repo_, {c1, c2, c3, std::string(64, 'f')}));
    ASSERT_TRUE(read) << read.error().text();
    auto line = [](const std::vector<RecordedChange>& changes) {
        std::string out;
        for (const RecordedChange& c : changes)
            out += c.change.path + " " + c.change.status + " " + (c.change.blob ? c.change.blob->substr(0, 4) : "-") +
                   " " + (c.change.previous_blob ? c.change.previous_blob->substr(0, 4) : "-") + " " +
                   (c.executable ? (*c.executable ? "x" : "plain") : "?") + " " +
                   (c.size ? std::to_string(*c.size) : "?") + ";";
        return out;
    };
    const std::string h = hello.substr(0, 4), w = world.substr(0, 4);
    EXPECT_EQ(read->size(), 2u); // c3 changed nothing; the unknown id has no rows
    EXPECT_EQ(line((*read)[c1]), "a.txt added " + h + " - plain 5;gone added " + h + " - plain 5;run.sh added " + h +
                                     " - x 5;");
    EXPECT_EQ(line((*read)[c2]), "a.txt modified " + w + " " + h + " plain 6;gone deleted - " + h + " ? ?;new.sh added " +
                                     w + " - x 6;run.sh modified " + h + " " + h + " plain 5;");

    // A row from before the bits were written reads back without one.
    sql("UPDATE file_changes SET executable = NULL WHERE changeset = '" + c1 + "' AND path = 'run.sh'");
    auto again = run(recorded_changes(*store_, repo_, {c1}));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(line((*again)[c1]), "a.txt added " + h + " - plain 5;gone added " + h + " - plain 5;run.sh added " + h +
                                      " - ? 5;");
}

TEST_F(ApplyTest, FirstAndSecondCommit) {
    const std::string hello = put_blob("hello"), world = put_blob("world!");
    // 09:08:09.123456789 at +02:00 is stored and hashed as 07:08:09.123456 UTC.
    auto first = apply("main", "",
                       {change({}, {{"src/a.txt", hello, 5, false}}, "first\nline",
                               at("2024-05-06T09:08:09.123456789+02:00"))},
                       {{hello, 5}});
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->size(), 1u);
    const Changeset& c1 = (*first)[0];

    // The ids, computed again from the canonical JSON written out by hand.
    const std::string manifest =
        R"([{"path":"src/a.txt","blob":")" + hello + R"(","size":5,"executable":false}])";
    const std::string tree_id = core::sha256_hex(manifest);
    const std::string cs_json = R"({"at":"2024-05-06T07:08:09.123456Z","author":"user-1","message":"first\nline",)"
                                R"("parents":[],"tree":")" + tree_id + R"("})";
    EXPECT_EQ(c1.tree, tree_id);
    EXPECT_EQ(c1.id, core::sha256_hex(cs_json));
    EXPECT_EQ(c1.repo, "app");
    EXPECT_EQ(c1.author.id, "user-1");
    EXPECT_EQ(c1.author.name, "Ada");
    EXPECT_EQ(c1.message, "first\nline");
    EXPECT_TRUE(c1.parents.empty());

    // Rows, the manifest object and the ref.
    EXPECT_EQ(sql("SELECT to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || ' ' || author_name || ' ' || "
                  "tree FROM changesets WHERE repo_id = " + rid()),
              "2024-05-06 07:08:09.123456 Ada " + tree_id);
    EXPECT_EQ(sql("SELECT path || ' ' || status || ' ' || blob || ' ' || coalesce(previous_blob, 'NULL') FROM "
                  "file_changes WHERE changeset = '" + c1.id + "'"),
              "src/a.txt added " + hello + " NULL");
    EXPECT_EQ(sql("SELECT string_agg(sha256 || ' ' || size || ' ' || kind || ' ' || (blob_key IS NULL), ',' ORDER BY "
                  "kind) FROM objects WHERE repo_id = " + rid()),
              hello + " 5 blob true," + tree_id + " " + std::to_string(manifest.size()) + " tree true");
    EXPECT_EQ(zerva::testing::read_file(objects::disk_object_path(disk_->root(), tree_id)), manifest);
    EXPECT_EQ(snapshot(), "1/1/2/main=" + c1.id + "@1");

    auto read = run(read_changeset(*store_, repo_, c1.id));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c1);

    // On top: a.txt changes, b.sh is added executable. Only the new blob is a new object.
    auto second = apply("main", c1.id,
                        {change({c1.id}, {{"src/a.txt", world, 6, false}, {"b.sh", hello, 5, true}}, "second")},
                        {{world, 6}});
    ASSERT_TRUE(second) << second.error().text();
    const Changeset& c2 = (*second)[0];
    EXPECT_EQ(c2.parents, std::vector<std::string>{c1.id});
    EXPECT_EQ(sql("SELECT string_agg(path || ' ' || status || ' ' || blob || ' ' || coalesce(previous_blob, 'NULL'), "
                  "',' ORDER BY path) FROM file_changes WHERE changeset = '" + c2.id + "'"),
              "b.sh added " + hello + " NULL,src/a.txt modified " + world + " " + hello);
    EXPECT_EQ(snapshot(), "2/3/4/main=" + c2.id + "@2");
    auto tree = run(read_changeset_and_tree(*store_, repo_, c2.id));
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_EQ(**tree, (Tree{{"b.sh", hello, 5, true}, {"src/a.txt", world, 6, false}}));

    auto sizes = run(known_blob_sizes(*store_, repo_, {hello, world, tree_id, hello, std::string(64, '0')}));
    ASSERT_TRUE(sizes);
    EXPECT_EQ(*sizes, (std::unordered_map<std::string, int64_t>{{hello, 5}, {world, 6}}));
}

TEST_F(ApplyTest, AChangesetWithoutATimeIsDatedByTheStoresClock) {
    using namespace std::chrono;
    auto clock = zerva::testing::ManualClock::create();
    clock->set_wall(sys_days(year(2031) / 2 / 3) + hours(4) + nanoseconds(5006007));
    auto steered = Store::connect(db_.socket_dsn(), "", objects_, nullptr, clock);
    ASSERT_TRUE(steered) << steered.error().text();
    std::vector<NewChangeset> list;
    list.push_back(change({}, Tree{}, "dated", std::nullopt));
    auto written = run(apply_changeset(*steered, repo_, "main", "", std::move(list), UploadedSizes{}));
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(sql("SELECT to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM changesets WHERE repo_id = " +
                  rid()),
              "2031-02-03 04:00:00.005006");
}

TEST_F(ApplyTest, TheSameChangesetIsOneRow) {
    const std::string blob = put_blob("x");
    const auto cs = change({}, {{"x", blob, 1, false}});

    // Twice in one call: one row, two equal records.
    auto twice = apply("main", "", {cs, cs}, {{blob, 1}});
    ASSERT_TRUE(twice) << twice.error().text();
    ASSERT_EQ(twice->size(), 2u);
    EXPECT_EQ((*twice)[0], (*twice)[1]);
    const std::string id = (*twice)[0].id;
    EXPECT_EQ(snapshot(), "1/1/2/main=" + id + "@1");

    // Sent again on the ref's current target: nothing new, the ref moves to itself.
    auto again = apply("main", id, {cs}, {{blob, 1}});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)[0].id, id);
    EXPECT_EQ(snapshot(), "1/1/2/main=" + id + "@2");

    // Sent again with the old base: Stale, whose head is the changeset itself.
    auto stale = apply("main", "", {cs}, {{blob, 1}});
    ASSERT_FALSE(stale);
    ASSERT_TRUE(stale.error().as_stale());
    EXPECT_EQ(stale.error().as_stale()->head, id);
    EXPECT_EQ(snapshot(), "1/1/2/main=" + id + "@2");

    // The author's name is not part of the id.
    auto renamed = cs;
    renamed.author_name = "Someone Else";
    auto ids = changeset_ids(renamed, DateTime::now_utc());
    EXPECT_EQ(ids.id, id);
}

TEST_F(ApplyTest, StaleBaseAndMainFirst) {
    const std::string blob = put_blob("x");
    const std::string head = commit("", change({}, {{"x", blob, 1, false}}), {{blob, 1}});
    const std::string before = snapshot();
    for (std::string base : {std::string(), std::string(64, 'f')}) {
        auto r = apply("main", base, {change({head}, {})});
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().as_stale()) << r.error().debug();
        EXPECT_EQ(r.error().as_stale()->ref_name, "main");
        EXPECT_EQ(r.error().text(), "main moved to " + head + "; pull, then try again");
        EXPECT_EQ(snapshot(), before);
    }
    // A base on a ref that does not exist.
    auto none = apply("feature", head, {change({head}, {})});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "feature has no changesets yet");

    // A new ref is fine once main exists; in a repo without main it is refused.
    EXPECT_TRUE(apply("feature", "", {change({head}, {}, "on feature")}));
    Repo bare = make_repo("bare");
    auto first = run(apply_changeset(*store_, bare, "feature", "", {change({}, {})}, {}));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().refused_kind(), ErrorKind::BadRequest);
    EXPECT_EQ(first.error().text(), "bare has no main yet; the first changeset goes on main");
}

// A caller whose objects are still being made durable hands the wait to the write: it
// comes before the commit (the ref has not moved for anyone else yet), and its failure
// leaves nothing behind.
TEST_F(ApplyTest, TheCallersObjectsAreWaitedForBeforeTheWriteCommits) {
    const std::string blob = put_blob("x");
    std::string head = commit("", change({}, {{"x", blob, 1, false}}), {{blob, 1}});
    struct Case {
        std::string name;
        std::optional<std::string> failure;
    };
    for (const Case& c : {Case{"lost", std::string("objects: disk full")}, Case{"stored", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        const std::string before = snapshot();
        int waits = 0;
        std::optional<RepoResult<std::string>> seen;
        const ObjectsStored stored = [&]() -> Task<RepoResult<void>> {
            ++waits;
            seen = co_await ref_target(*store_, repo_, "main");
            if (c.failure) co_return std::unexpected(core::RepoError::internal(*c.failure));
            co_return RepoResult<void>{};
        };
        auto r = run(apply_changeset(*store_, repo_, "main", head, on_head(head, c.name), UploadedSizes{}, stored));
        EXPECT_EQ(waits, 1);
        ASSERT_TRUE(seen && *seen) << "the ref could not be read while the write waited";
        EXPECT_EQ(**seen, head);
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), *c.failure);
            EXPECT_EQ(snapshot(), before);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(sql("SELECT target FROM refs WHERE name = 'main' AND repo_id = " + rid()), r->back().id);
            head = r->back().id;
        }
    }
}

TEST_F(ApplyTest, EmptyTreeWritesItsManifest) {
    auto r = apply("main", "", {change({}, {})});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)[0].tree, core::sha256_hex("[]"));
    EXPECT_EQ(sql("SELECT sha256 || ' ' || size || ' ' || kind FROM objects WHERE repo_id = " + rid()),
              core::sha256_hex("[]") + " 2 tree");
    EXPECT_EQ(count("SELECT count(*) FROM file_changes"), 0);
}

TEST_F(ApplyTest, ChainsUseTheirOwnTrees) {
    const std::string a = put_blob("a"), b = put_blob("b");
    auto c1 = change({}, {{"f", a, 1, false}}, "one");
    auto ids1 = changeset_ids(c1, DateTime::now_utc());
    auto c2 = change({ids1.id}, {{"f", b, 1, false}}, "two");
    auto ids2 = changeset_ids(c2, DateTime::now_utc());
    auto c3 = change({ids2.id}, {{"f", b, 1, true}, {"g", a, 1, false}}, "three");
    auto r = apply("main", "", {c1, c2, c3}, {{a, 1}, {b, 1}});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[1].id, ids2.id);
    // Each changeset's changes are against its parent in the chain.
    EXPECT_EQ(sql("SELECT string_agg(c.message || ':' || f.path || ' ' || f.status, ',' ORDER BY c.seq, f.path) FROM "
                  "file_changes f JOIN changesets c ON c.id = f.changeset"),
              "one:f added,two:f modified,three:f modified,three:g added");
    EXPECT_EQ(snapshot(), "3/4/5/main=" + (*r)[2].id + "@1");
    auto anc = run(is_ancestor(*store_, repo_, (*r)[0].id, (*r)[2].id));
    ASSERT_TRUE(anc);
    EXPECT_TRUE(*anc);

    // A parent that is neither in the repo nor earlier in the chain: its short id.
    auto merge = change({(*r)[2].id, std::string(64, 'e')}, {}, "merge");
    auto bad = apply("main", (*r)[2].id, {merge});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().refused_kind(), ErrorKind::BadRequest);
    EXPECT_EQ(bad.error().text(), "parent eeeeeeeeeeee is not in app");
}

TEST_F(ApplyTest, PutTreesAndGitLinksGoInWithTheChain) {
    const std::string a = put_blob("a"), b = put_blob("b");
    auto c1 = change({}, {{"f", a, 1, false}, {"g", a, 1, false}}, "one");
    c1.git = NewChangeset::GitLink{"g1", std::string("raw1")};
    const auto ids1 = changeset_ids(c1, DateTime::now_utc());
    // The second as its writer edited it from the first: its manifest put, only the
    // entry it sets given.
    const Tree whole = {{"f", b, 1, false}, {"g", a, 1, false}};
    const auto encoded = core::encode_tree_json(whole);
    ASSERT_EQ(put_blob(encoded.json), encoded.id);
    auto c2 = change({ids1.id}, {{"f", b, 1, false}}, "two");
    c2.put_tree = NewChangeset::PutTree{encoded.id, static_cast<int64_t>(encoded.json.size())};
    c2.changes = std::vector<core::FileChange>{{"f", "modified", b, a}};
    c2.tree_checked = true;
    c2.git = NewChangeset::GitLink{"g2", std::nullopt};

    // A refused write leaves nothing, its git links included.
    const std::string before = snapshot();
    auto stale = apply("main", std::string(64, '0'), {c1, c2}, {{a, 1}, {b, 1}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(count("SELECT count(*) FROM git_commits"), 0);

    auto r = apply("main", "", {c1, c2}, {{a, 1}, {b, 1}});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, ids1.id);
    EXPECT_EQ((*r)[1].tree, encoded.id);
    EXPECT_EQ(sql("SELECT string_agg(c.message || ':' || f.path || ' ' || f.status, ',' ORDER BY c.seq, f.path) FROM "
                  "file_changes f JOIN changesets c ON c.id = f.changeset"),
              "one:f added,one:g added,two:f modified");
    EXPECT_EQ(sql("SELECT string_agg(g.git_sha || '=' || coalesce(encode(g.raw, 'escape'), 'NULL'), ',' ORDER BY "
                  "c.seq) FROM git_commits g JOIN changesets c ON c.id = g.changeset"),
              "g1=raw1,g2=NULL");
    auto tree = run(read_changeset_and_tree(*store_, repo_, (*r)[1].id));
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_EQ(**tree, whole);

    // A put tree comes with its changes, checked.
    auto lacking = change({(*r)[1].id}, {}, "three");
    lacking.put_tree = NewChangeset::PutTree{encoded.id, 1};
    auto refused = apply("main", (*r)[1].id, {lacking});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().as_internal());
}

TEST_F(ApplyTest, InputRulesRunBeforeTheDatabase) {
    const std::string blob = put_blob("x");
    // With the pool closed, anything that reached the database would fail differently.
    store_->close();
    struct Case {
        std::string ref;
        NewChangeset cs;
        ErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {"a b", change({}, {}), ErrorKind::BadRequest, "\"a b\" is not a ref name"},
        {"a-", change({}, {}), ErrorKind::BadRequest, "\"a-\" is not a ref name"},
        {std::string(129, 'r'), change({}, {}), ErrorKind::BadRequest,
         "\"" + std::string(129, 'r') + "\" is not a ref name"},
        {"main", change({}, {}, ""), ErrorKind::BadRequest, "a message is required, at most 64 KB"},
        {"main", change({}, {}, std::string(65537, 'm')), ErrorKind::BadRequest,
         "a message is required, at most 64 KB"},
        {"main", change({}, {{"../x", blob, 1, false}}), ErrorKind::BadPath,
         "../x: empty, . and .. segments are not allowed"},
        {"main", change({}, {{"x", "ABC", 1, false}}), ErrorKind::BadRequest, "x: blob \"ABC\" is not a sha256"},
        {"main", change({}, {{"x", blob, 1, false}, {"x", blob, 1, false}}), ErrorKind::BadPath,
         "x: twice in one tree"},
    };
    for (auto& c : cases) {
        auto r = apply(c.ref, "", {c.cs}, {{blob, 1}});
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().refused_kind(), c.kind) << c.text << ": " << r.error().debug();
        EXPECT_EQ(r.error().text(), c.text);
    }
    auto empty = apply("main", "", {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "no changesets to write");

    // What passes the rules goes on to the (closed) pool.
    auto ok = apply(std::string(128, 'r'), "", {change({}, {}, std::string(65536, 'm'))});
    ASSERT_FALSE(ok);
    EXPECT_TRUE(ok.error().as_internal()) << ok.error().debug();
}

TEST_F(ApplyTest, BlobChecks) {
    const std::string ten = put_blob("0123456789");
    const std::string base = commit("", change({}, {{"ten", ten, 10, false}}), {{ten, 10}});
    const std::string before = snapshot();
    const std::string absent = core::sha256_hex("never put");
    const std::string fresh = put_blob("fresh");

    struct Case {
        std::string name;
        Tree tree;
        UploadedSizes uploaded;
        ErrorKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"neither listed nor uploaded", {{"a.txt", fresh, 5, false}}, {}, ErrorKind::UnknownBlob,
         "a.txt: blob " + fresh.substr(0, 12) + " is not in app; send its content"},
        {"listed size wins", {{"copy", ten, 11, false}}, {{ten, 11}}, ErrorKind::BadRequest,
         "copy: size 11 does not match blob " + ten.substr(0, 12) + " (10 bytes)"},
        {"uploaded size", {{"a.txt", fresh, 6, false}}, {{fresh, 5}}, ErrorKind::BadRequest,
         "a.txt: size 6 does not match blob " + fresh.substr(0, 12) + " (5 bytes)"},
        // A missing blob is reported before the size limit.
        {"missing before too large",
         {{"a", absent, 52428800, false}, {"b", fresh, 52428800, false}, {"c", ten, 10, false}},
         {{fresh, 52428800}}, ErrorKind::UnknownBlob,
         "a: blob " + absent.substr(0, 12) + " is not in app; send its content"},
    };
    for (const auto& c : cases) {
        auto r = apply("main", base, {change({base}, c.tree)}, c.uploaded);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().refused_kind(), c.kind) << c.name << ": " << r.error().debug();
        EXPECT_EQ(r.error().text(), c.text) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }

    // A blob the repo lists needs no presence check and adds no bytes, even when it is
    // uploaded again: remove it from the object store and write it once more.
    std::filesystem::remove(objects::disk_object_path(disk_->root(), ten));
    auto listed = apply("main", base, {change({base}, {{"again", ten, 10, false}, {"ten", ten, 10, false}})},
                        {{ten, 10}});
    ASSERT_TRUE(listed) << listed.error().text();

    // Only deletions: no blob to check at all.
    auto deleted = apply("main", listed->back().id, {change({listed->back().id}, {}, "delete all")});
    ASSERT_TRUE(deleted) << deleted.error().text();
}

TEST_F(ApplyTest, NewBytesLimit) {
    // The limit counts the sizes the write declares; the blobs themselves may be small.
    std::vector<std::string> blobs;
    for (int i = 0; i < 5; ++i) blobs.push_back(put_blob("blob " + std::to_string(i)));
    Tree tree;
    UploadedSizes uploaded;
    for (int i = 0; i < 4; ++i) {
        tree.push_back({"f" + std::to_string(i), blobs[i], 52428800, false});
        uploaded[blobs[i]] = 52428800;
    }
    auto exactly = tree;
    auto over = tree;
    over.push_back({"g", blobs[4], 1, false});
    auto u_over = uploaded;
    u_over[blobs[4]] = 1;

    auto too_large = apply("main", "", {change({}, over)}, u_over);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().refused_kind(), ErrorKind::TooLarge);
    EXPECT_EQ(too_large.error().text(), "a changeset adds at most 200 MB of new files");
    EXPECT_EQ(count("SELECT count(*) FROM changesets"), 0);

    auto fits = apply("main", "", {change({}, exactly)}, uploaded);
    ASSERT_TRUE(fits) << fits.error().text();
}

TEST_F(ApplyTest, ConcurrentWritersOnOneRef) {
    const std::string blob = put_blob("shared");
    const std::string base = commit("", change({}, {{"f", blob, 6, false}}), {{blob, 6}});

    // Round 1: many writers from the same base at once; exactly one wins.
    constexpr int kWriters = 16;
    std::vector<ApplyOutcome> results(kWriters);
    for (int i = 0; i < kWriters; ++i) {
        asio::co_spawn(io_, one_writer(*store_, repo_, base, i, results[i]), asio::detached);
    }
    io_.restart();
    io_.run();
    std::string winner;
    int won = 0;
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value());
        if (*r) {
            ++won;
            winner = (**r)[0].id;
        }
    }
    ASSERT_EQ(won, 1);
    for (auto& r : results) {
        if (*r) continue;
        ASSERT_TRUE(r->error().as_stale()) << r->error().debug();
        EXPECT_EQ(r->error().as_stale()->head, winner);
    }
    EXPECT_EQ(snapshot(), "2/2/3/main=" + winner + "@2");

    // Round 2: writers that retry on Stale; every write lands, none is lost.
    constexpr int kRetriers = 8, kEach = 5;
    std::atomic<int> stale_seen = 0;
    std::vector<std::string> failures;
    for (int w = 0; w < kRetriers; ++w) {
        asio::co_spawn(io_, retrying_writer(*store_, repo_, w, kEach, stale_seen, failures), asio::detached);
    }
    io_.restart();
    io_.run();
    EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
    EXPECT_GT(stale_seen.load(), 0);
    const int total = 2 + kRetriers * kEach;
    EXPECT_EQ(count("SELECT count(*) FROM changesets"), total);
    EXPECT_EQ(count("SELECT version FROM refs WHERE name = 'main'"), total);
    // The history is one line: every changeset but the first is some other's only parent.
    EXPECT_EQ(count("SELECT count(DISTINCT p) FROM changesets, unnest(parents) p"), total - 1);
    EXPECT_EQ(count("SELECT count(*) FROM changesets WHERE cardinality(parents) = 1"), total - 1);
}

// Whether a session of the test's database waits for an advisory lock: in these tests,
// a writer for the repo's.
Task<RepoResult<bool>> a_writer_waits_for_the_lock(const Store& s) {
    CO_TRY(auto conn, co_await s.client());
    CO_TRY(auto row, co_await db_query_one(conn, "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                                                 "l.database WHERE l.locktype = 'advisory' AND NOT l.granted AND "
                                                 "d.datname = current_database()"));
    CO_TRY(auto n, column<int64_t>(row, 0));
    co_return n > 0;
}

// One of two writers that put a chain on the same changeset at once, each onto its own
// ref. Its rows are in and its transaction open when it waits for its objects: there it
// waits until the other writer has got as far, or waits for the repo's lock.
struct OverlappingWriter {
    std::string ref, base;
    std::vector<NewChangeset> chain;
    const OverlappingWriter* other = nullptr;
    bool rows_in = false;
    bool overlapped = false; // met the other at its wait, or saw it wait for the lock
    ObjectsStored stored;
    ApplyOutcome outcome;
};

Task<void> write_overlapping(const Store& s, const Repo& repo, OverlappingWriter& w) {
    w.stored = [&s, &w]() -> Task<RepoResult<void>> {
        w.rows_in = true;
        for (int i = 0; i < 1000 && !w.overlapped; ++i) {
            CO_TRY(auto waits, co_await a_writer_waits_for_the_lock(s));
            w.overlapped = w.other->rows_in || waits;
            if (w.overlapped) break;
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return RepoResult<void>{};
    };
    w.outcome = co_await apply_changeset(s, repo, w.ref, w.base, std::move(w.chain), UploadedSizes{}, w.stored);
}

// Two writers putting children of one changeset at the same time, onto two refs: the
// later of them starts a line of its own, so no line forks, and each chain keeps to one
// line. The writers are held so that both are inside their write at once.
TEST_F(ApplyTest, TwoWritersAtOnceNeverForkALine) {
    const std::string head = commit("", change({}, {}, "root"));
    OverlappingWriter a, b;
    a.ref = "main";
    a.base = head;
    b.ref = "feature";
    a.other = &b;
    b.other = &a;
    for (auto* w : {&a, &b}) {
        std::string parent = head;
        for (int n = 0; n < 3; ++n) {
            w->chain.push_back(change({parent}, {}, w->ref + " " + std::to_string(n)));
            parent = changeset_ids(w->chain.back(), DateTime::now_utc()).id;
        }
    }
    for (auto* w : {&a, &b}) asio::co_spawn(io_, write_overlapping(*store_, repo_, *w), asio::detached);
    io_.restart();
    io_.run();
    for (auto* w : {&a, &b}) {
        ASSERT_TRUE(w->outcome.has_value()) << w->ref;
        ASSERT_TRUE(*w->outcome) << w->ref << ": " << w->outcome->error().text();
        EXPECT_TRUE(w->overlapped) << w->ref << " never met the other writer";
    }
    // On each line, every changeset's first parent is the one before it on the line.
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT parents[1] AS first, lag(id) OVER (PARTITION BY line ORDER BY seq) "
                    "AS before FROM changesets WHERE repo_id = " + rid() + ") s WHERE before IS NOT NULL AND "
                    "before IS DISTINCT FROM first"),
              0);
    // The root's line, which one chain goes on, and the other chain's own.
    EXPECT_EQ(count("SELECT count(DISTINCT line) FROM changesets WHERE repo_id = " + rid()), 2);
    for (auto* w : {&a, &b})
        EXPECT_EQ(count("SELECT count(DISTINCT line) FROM changesets WHERE repo_id = " + rid() + " AND id IN ('" +
                        (**w->outcome)[0].id + "', '" + (**w->outcome)[1].id + "', '" + (**w->outcome)[2].id + "')"),
                  1)
            << w->ref;
}

TEST_F(ApplyTest, KilledConnectionLeavesEverythingAsBefore) {
    const std::string one = put_blob("one"), two = put_blob("two");
    const std::string base = commit("", change({}, {{"f", one, 3, false}}), {{one, 3}});
    const std::string before = snapshot();

    // Another session holds main's row, so the writer, having written its rows, waits in
    // the ref's UPDATE; a third session then ends the writer's server process.
    std::vector<NewChangeset> list;
    list.push_back(change({base}, {{"f", two, 3, false}}));
    auto outcome = run(write_while_killed(*store_, repo_, base, std::move(list), UploadedSizes{{two, 3}}));
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().as_internal()) << outcome->error().debug();
    EXPECT_EQ(snapshot(), before);

    // The pool recovers: the same write now goes through.
    auto retry = apply("main", base, {change({base}, {{"f", two, 3, false}})}, {{two, 3}});
    ASSERT_TRUE(retry) << retry.error().text();
}

// A folder store that, like Pelm storage, gives every object a key, except the ids it
// is told to forget.
class KeyedStore final : public zerva::testing::ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    std::set<std::string> forget;

    std::string describe() const override { return "keyed"; }
    bool keeps_blob_keys() const override { return true; }
    objects::Task<objects::ObjectResult<std::vector<std::optional<std::string>>>> blob_keys(
        std::string_view, std::span<const std::string> ids) const override {
        std::vector<std::optional<std::string>> keys;
        for (const auto& id : ids) {
            if (forget.count(id)) keys.push_back(std::nullopt);
            else keys.push_back("key-" + id.substr(0, 8));
        }
        co_return keys;
    }
};

class KeyedApplyTest : public RepoStoreTest {
protected:
    void SetUp() override {
        keyed_ = open_wrapped<KeyedStore>();
        db_.psql("CREATE TABLE public.zerva_blob_refs (project_id uuid NOT NULL, repo text NOT NULL, sha256 text NOT "
                 "NULL, blob_key text NOT NULL, size_bytes bigint NOT NULL, PRIMARY KEY (project_id, repo, sha256)); "
                 "GRANT ALL ON public.zerva_blob_refs TO " + db_.cluster().user);
        repo_ = make_repo("app", kWorkspace);
    }
    static constexpr const char* kWorkspace = "0b7a3f4e-1111-4c2d-9e8f-0123456789ab";
    std::shared_ptr<KeyedStore> keyed_;
    Repo repo_;
};

TEST_F(KeyedApplyTest, EveryObjectIsOfferedToTheBlobRefs) {
    const std::string blob = put_blob("keyed");
    auto first = run(apply_changeset(*store_, repo_, "main", "", {change({}, {{"k", blob, 5, false}})}, {{blob, 5}}));
    ASSERT_TRUE(first) << first.error().text();
    const std::string tree = (*first)[0].tree;
    // A second write on the same tree: the tree is offered again, the existing rows stay.
    auto second = run(apply_changeset(*store_, repo_, "main", (*first)[0].id,
                                      {change({(*first)[0].id}, {{"k", blob, 5, false}}, "same tree")}, {}));
    ASSERT_TRUE(second) << second.error().text();

    const std::string objects_rows =
        sql("SELECT string_agg(sha256 || ' ' || size || ' ' || blob_key, ',' ORDER BY sha256) FROM objects");
    const std::string blob_refs = sql("SELECT string_agg(sha256 || ' ' || size_bytes || ' ' || blob_key, ',' ORDER BY "
                                      "sha256) FROM public.zerva_blob_refs WHERE repo = 'app' AND project_id = '" +
                                      std::string(kWorkspace) + "'");
    EXPECT_EQ(objects_rows, blob_refs);
    EXPECT_NE(objects_rows.find(blob + " 5 key-" + blob.substr(0, 8)), std::string::npos) << objects_rows;
    EXPECT_NE(objects_rows.find(tree + " "), std::string::npos) << objects_rows;
}

TEST_F(KeyedApplyTest, MissingKeys) {
    const std::string blob = put_blob("keyed");
    // A new blob without a key was never put, as far as the store can tell.
    keyed_->forget = {blob};
    auto r = run(apply_changeset(*store_, repo_, "main", "", {change({}, {{"k", blob, 5, false}})}, {{blob, 5}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refused_kind(), ErrorKind::UnknownBlob);
    EXPECT_EQ(r.error().text(), "blob " + blob.substr(0, 12) + " was not put in the object store");

    // A tree without a key fails the write and leaves no rows.
    auto cs = change({}, {{"k", blob, 5, false}});
    const std::string tree = changeset_ids(cs, DateTime::now_utc()).tree_id;
    keyed_->forget = {tree};
    r = run(apply_changeset(*store_, repo_, "main", "", {cs}, {{blob, 5}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().as_internal());
    EXPECT_EQ(r.error().text(), "store: object " + tree + " has no key in the workspace's Pelm storage");
    EXPECT_EQ(count("SELECT count(*) FROM objects") + count("SELECT count(*) FROM changesets") +
                  count("SELECT count(*) FROM public.zerva_blob_refs"),
              0);
}

// A store that keeps keys is asked for them only once the caller's objects are stored:
// a key that appears while the write waits is found.
TEST_F(KeyedApplyTest, KeysAreAskedForOnceTheCallersObjectsAreStored) {
    const std::string blob = put_blob("keyed");
    keyed_->forget = {blob};
    const ObjectsStored stored = [this]() -> Task<RepoResult<void>> {
        keyed_->forget.clear();
        co_return RepoResult<void>{};
    };
    auto r = run(apply_changeset(*store_, repo_, "main", "", {change({}, {{"k", blob, 5, false}})}, {{blob, 5}},
                                 stored));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(count("SELECT count(*) FROM public.zerva_blob_refs WHERE sha256 = '" + blob + "'"), 1);
}

// The folder store, noting for each call it gets whether some transaction holds a repo's
// lock at that moment.
class LockWatchingStore final : public zerva::testing::ForwardingStore {
public:
    LockWatchingStore(std::shared_ptr<const objects::ObjectStore> inner, std::function<bool()> locked)
        : ForwardingStore(std::move(inner)), locked_(std::move(locked)) {}
    mutable std::vector<std::string> calls; // "exists" or "put", with " locked" when under a lock

    objects::Task<objects::ObjectResult<bool>> exists(std::string_view w, std::string_view id) const override {
        note("exists");
        return inner().exists(w, id);
    }
    objects::Task<objects::ObjectResult<>> put(std::string_view w, std::string_view id, objects::ByteReader& body,
                                               int64_t max) const override {
        note("put");
        return inner().put(w, id, body, max);
    }

private:
    void note(std::string what) const { calls.push_back(what + (locked_() ? " locked" : "")); }
    std::function<bool()> locked_;
};

// A write asks the object store nothing under the repo's lock: the blobs it was handed
// as uploaded are taken as present, and the tree manifest is put before the lock.
class WatchedApplyTest : public RepoStoreTest {
protected:
    void SetUp() override {
        watching_ = open_wrapped<LockWatchingStore>([this] {
            // Only this test's database: the cluster is shared with tests running alongside.
            return count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = " +
                         std::to_string(kRepoLockClass) +
                         " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())") > 0;
        });
    }
    std::shared_ptr<LockWatchingStore> watching_;
};

TEST_F(WatchedApplyTest, ObjectStoreIsNotCalledUnderTheRepoLock) {
    const Repo repo = make_repo("app");
    const std::string blob = put_blob("uploaded");
    auto r = run(apply_changeset(*store_, repo, "main", "", {change({}, {{"f", blob, 8, false}})}, {{blob, 8}}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(watching_->calls, std::vector<std::string>{"put"}); // the manifest, outside the lock
    auto manifest = run(objects::read_object(*disk_, "local", (*r)[0].tree));
    EXPECT_TRUE(manifest) << manifest.error().text();
}

} // namespace
} // namespace zerva::store::testing
