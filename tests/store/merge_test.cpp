// Merging changesets into a ref on a real history in PostgreSQL: nothing to do, a
// fast-forward, a merge changeset, and every refusal, with what each leaves behind; and
// which changeset a read starts from.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "store/apply.hpp"
#include "store/history.hpp"
#include "store/merge.hpp"
#include "store/queries.hpp"
#include "store/resolve.hpp"
#include "tests/store/repo_fixture.hpp"

namespace zerva::store::testing {
namespace {

using core::ErrorKind;

struct File {
    std::string path;
    std::string content;
    bool exec = false;
};

std::string lines(std::string_view changed = "", int at = -1) {
    std::string out;
    for (int i = 0; i < 5; ++i) {
        if (i == at) out += std::string(changed) + "\n";
        else out += "line " + std::to_string(i) + "\n";
    }
    return out;
}

// Differs from the Ada that commit() writes, so a test can tell that a merge changeset carries the
// author given to the merge.
const Author kAuthor{"user-7", "Grace"};
// The default message of merge(); with it the merge writes a message of its own, "Merge " and the
// short id of theirs.
const std::string kNoMessage;

// The common start: c0 on main, `theirs` on feature and `ours` on main, each from c0.
struct History {
    std::string c0, ours, theirs;
};

// Tests build a history with commit(), call merge(), and compare snapshot() from before and after
// wherever nothing may be written. The run() calls drive each coroutine to its end, so a result is
// complete when a helper returns.
class MergeTest : public RepoStoreTest {
protected:
    void SetUp() override {
        RepoStoreTest::SetUp();
        repo_ = make_repo("app");
    }

    // Writes one changeset on `ref` (whose head is `head`) with the parents and files.
    std::string commit(const Repo& repo, const std::string& ref, const std::string& head,
                       std::vector<std::string> parents, const std::vector<File>& files) {
        NewChangeset cs;
        cs.parents = std::move(parents);
        UploadedSizes uploaded;
        for (const auto& f : files) {
            // The content goes into the object store before the changeset that names it is
            // applied. Its id and size are then noted in uploaded, where two files with the same
            // content share one entry.
            std::string id = put_blob(f.content);
            uploaded[id] = static_cast<int64_t>(f.content.size());
            cs.tree.push_back(TreeEntry{f.path, id, static_cast<int64_t>(f.content.size()), f.exec});
        }
        cs.author_id = "user-1";
        cs.author_name = "Ada";
        // Numbered so that two commits of a test differ in their message even when their parents
        // and files are equal.
        cs.message = "change " + std::to_string(++commits_);
        std::vector<NewChangeset> list;
        list.push_back(std::move(cs));
        // head is where the ref is expected to stand: empty for a ref with no row yet, otherwise
        // the id of its last changeset.
        auto r = run(apply_changeset(*store_, repo, ref, head, std::move(list), uploaded));
        EXPECT_TRUE(r) << r.error().text();
        // The check above does not stop the test, so a failed commit gives an empty id and the
        // steps that follow run with it.
        return r ? r->back().id : std::string();
    }

    History history(const Repo& repo, const std::vector<File>& start, const std::vector<File>& ours,
                    const std::vector<File>& theirs) {
        History h;
        h.c0 = commit(repo, "main", "", {}, start);
        // feature has no row yet, hence the empty head, although its first changeset already has a
        // parent. c0 must be written before this for that parent to exist.
        h.theirs = commit(repo, "feature", "", {h.c0}, theirs);
        // The second changeset on main, which leaves the ref at version 2; a merge into it then
        // makes version 3.
        h.ours = commit(repo, "main", h.c0, {h.c0}, ours);
        return h;
    }
    // Files that merge cleanly: ours changes the first line of a and adds c, theirs the
    // last line of a and makes b executable.
    History clean_history(const Repo& repo) {
        return history(repo, {{"a", lines()}, {"b", "keep\n"}},
                       {{"a", lines("ours", 0)}, {"b", "keep\n"}, {"c", "new\n"}},
                       {{"a", lines("theirs", 4)}, {"b", "keep\n", true}});
    }

    RepoResult<MergeResult> merge(const Repo& repo, const std::string& ref, const std::string& base,
                                  const std::string& ours, const std::string& theirs,
                                  const std::string& message = kNoMessage) {
        // ours is also the head that ref is expected to have. If the ref stands elsewhere, the
        // merge is refused as stale and the error names the real head.
        return run(merge_changesets(*store_, repo, ref, base, ours, theirs, kAuthor, message));
    }
    RepoResult<MergeResult> merge(const std::string& ref, const std::string& base, const std::string& ours,
                                  const std::string& theirs, const std::string& message = kNoMessage) {
        return merge(repo_, ref, base, ours, theirs, message);
    }

    // What a merge can change, in one line.
    std::string snapshot() {
        // The refs are sorted by name so that equal states give equal strings; after clean_history
        // that part lists feature at version 1, then main at version 2. The version would show a
        // ref that moved away and back. string_agg over no rows is null, and null joined with ||
        // makes the whole line null, hence the coalesce.
        return sql("SELECT (SELECT count(*) FROM changesets) || '/' || (SELECT count(*) FROM objects) || '/' || "
                   "coalesce((SELECT string_agg(name || '=' || target || '@' || version, ',' ORDER BY name) FROM "
                   "refs WHERE repo_id = " + std::to_string(repo_.id) + "), '')");
    }
    // A failed lookup gives a text that is no changeset id, so the comparison with the expected id
    // fails.
    std::string target(const std::string& ref) { return run(ref_target(*store_, repo_, ref)).value_or("<error>"); }
    std::string version(const std::string& ref) {
        return sql("SELECT version FROM refs WHERE repo_id = " + std::to_string(repo_.id) + " AND name = '" + ref + "'");
    }

    Repo repo_;
    int commits_ = 0;
};

TEST_F(MergeTest, UpToDateWritesNothing) {
    History h = clean_history(repo_);
    const std::string before = snapshot();
    // theirs equal to ours, and theirs already in ours' history (base equal to theirs).
    for (const std::string& theirs : {h.ours, h.c0}) {
        // The base is c0 both times. When theirs equals ours, the newest common ancestor is ours
        // itself and c0 is older, which a real merge refuses. Getting UpToDate shows that this
        // outcome is decided before the age of the base is judged.
        auto r = merge("main", h.c0, h.ours, theirs);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->outcome, MergeOutcome::UpToDate);
        EXPECT_EQ(merge_outcome_text(r->outcome), "up_to_date");
        // No new changeset exists, so the result carries the one the ref already points at.
        EXPECT_EQ(r->changeset.id, h.ours);
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MergeTest, FastForwardMovesTheRef) {
    const std::string c0 = commit(repo_, "main", "", {}, {{"a", "x\n"}});
    const std::string t1 = commit(repo_, "feature", "", {c0}, {{"a", "y\n"}});
    const std::string t2 = commit(repo_, "feature", t1, {t1}, {{"a", "z\n"}});
    const std::string changesets = sql("SELECT count(*) FROM changesets");
    ASSERT_EQ(version("main"), "1");

    // ours equals the base, so main has nothing of its own to keep and can move straight to t2,
    // passing over t1.
    auto r = merge("main", c0, c0, t2);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->outcome, MergeOutcome::FastForward);
    EXPECT_EQ(merge_outcome_text(r->outcome), "fast_forward");
    EXPECT_EQ(r->changeset.id, t2);
    // t2 still has its single parent t1: the result is the existing changeset and not a new one on
    // top of it.
    EXPECT_EQ(r->changeset.parents, std::vector<std::string>{t1});
    EXPECT_EQ(target("main"), t2);
    // Moving the ref raises its version from 1 to 2 although no changeset is written, as the count
    // below confirms.
    EXPECT_EQ(version("main"), "2");
    EXPECT_EQ(sql("SELECT count(*) FROM changesets"), changesets);

    // A ref whose name uses every separator the rule allows.
    const std::string d0 = commit(repo_, "a/b.c_d", "", {c0}, {{"a", "x\n"}});
    auto sep = merge("a/b.c_d", c0, d0, t2);
    ASSERT_TRUE(sep) << sep.error().text();
    EXPECT_EQ(sep->outcome, MergeOutcome::Merge);
    EXPECT_EQ(target("a/b.c_d"), sep->changeset.id);
}

TEST_F(MergeTest, MergeChangeset) {
    History h = clean_history(repo_);
    auto r = merge("", h.c0, h.ours, h.theirs); // the empty ref is main
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->outcome, MergeOutcome::Merge);
    EXPECT_EQ(merge_outcome_text(r->outcome), "merge");
    const Changeset& m = r->changeset;
    // The order matters: ours comes first, and the file changes of the merge are counted against
    // the first parent.
    EXPECT_EQ(m.parents, (std::vector<std::string>{h.ours, h.theirs}));
    EXPECT_EQ(m.message, "Merge " + h.theirs.substr(0, 12));
    EXPECT_EQ(m.author, kAuthor);
    EXPECT_EQ(m.repo, "app");
    EXPECT_EQ(target("main"), m.id);
    // Version 1 came with c0 and 2 with ours; the merge makes 3.
    EXPECT_EQ(version("main"), "3");
    // The merged side is only read: feature stays where it was.
    EXPECT_EQ(target("feature"), h.theirs);

    // The tree: both edits of a in one new blob, theirs' bit on b, ours' c.
    const std::string merged = "ours\nline 1\nline 2\nline 3\ntheirs\n";
    // Computed from the expected text, so the id in the tree, the stored bytes and the objects row
    // below are all checked against a value that does not come from the merge.
    const std::string merged_id = core::sha256_hex(merged);
    auto tree = run(read_changeset_and_tree(*store_, repo_, m.id));
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_EQ(**tree, (Tree{{"a", merged_id, static_cast<int64_t>(merged.size()), false},
                            {"b", core::sha256_hex("keep\n"), 5, true},
                            {"c", core::sha256_hex("new\n"), 4, false}}));
    EXPECT_EQ(zerva::testing::read_file(objects::disk_object_path(disk_->root(), merged_id)), merged);
    // A merged blob needs both the bytes in the object store, checked above, and this row, which
    // ties it to the repo with its size and kind.
    EXPECT_EQ(sql("SELECT size || ' ' || kind FROM objects WHERE repo_id = " + std::to_string(repo_.id) +
                  " AND sha256 = '" + merged_id + "'"),
              std::to_string(merged.size()) + " blob");
    // The file changes are counted against the first parent, ours.
    EXPECT_EQ(sql("SELECT string_agg(path || ' ' || status, ',' ORDER BY path) FROM file_changes WHERE changeset = '" +
                  m.id + "'"),
              "a modified,b modified");
}

TEST_F(MergeTest, Messages) {
    struct Case {
        std::string message;
        std::optional<std::string> want; // absent: "Merge " and theirs' short id
    };
    // A message of nothing but white space counts as absent, Unicode spaces included. One with any
    // other character is kept as it is, with its leading blanks and trailing newline.
    const Case cases[] = {
        {"", std::nullopt},
        {" \n\t \n", std::nullopt},
        {"\xe3\x80\x80\xc2\xa0", std::nullopt}, // ideographic and no-break spaces
        {"  keep the blanks \n", "  keep the blanks \n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a repo of its own: a merge moves main, so a second merge from the same
        // ours would be refused as stale.
        Repo repo = make_repo("messages-" + std::to_string(n++));
        History h = clean_history(repo);
        auto r = merge(repo, "main", h.c0, h.ours, h.theirs, c.message);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->changeset.message, c.want.value_or("Merge " + core::short_id(h.theirs))) << c.message;
    }
}

TEST_F(MergeTest, StaleRef) {
    History h = clean_history(repo_);
    const std::string before = snapshot();

    // main is at ours, not at the head the caller names.
    auto moved = merge("main", h.c0, h.c0, h.theirs);
    ASSERT_FALSE(moved);
    ASSERT_TRUE(moved.error().as_stale()) << moved.error().debug();
    EXPECT_EQ(moved.error().as_stale()->head, h.ours);
    EXPECT_EQ(moved.error().text(), "main moved to " + h.ours + "; pull, then try again");

    // A ref with no row.
    auto none = merge("nope", h.c0, h.ours, h.theirs);
    ASSERT_FALSE(none);
    ASSERT_TRUE(none.error().as_stale()) << none.error().debug();
    // An empty head tells the caller that the ref has no row, and the text changes to match, since
    // there is nothing to pull.
    EXPECT_EQ(none.error().as_stale()->head, "");
    EXPECT_EQ(none.error().text(), "nope has no changesets yet");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MergeTest, Refusals) {
    History h = clean_history(repo_);
    const std::string unknown(64, 'f');
    const std::string before = snapshot();
    struct Case {
        std::string ref, base, ours, theirs;
        ErrorKind kind;
        std::string text;
    };
    // The last two cases show the order of the ancestor checks. With theirs as base the check
    // against ours fails at once. With ours as base that check passes, since a changeset counts as
    // its own ancestor, and the one against theirs fails.
    const Case cases[] = {
        {"a//b", h.c0, h.ours, h.theirs, ErrorKind::BadRequest, "\"a//b\" is not a ref name"},
        {std::string(129, 'a'), h.c0, h.ours, h.theirs, ErrorKind::BadRequest,
         "\"" + std::string(129, 'a') + "\" is not a ref name"},
        {"main", "", h.ours, h.theirs, ErrorKind::BadRequest, "base, ours and theirs are required"},
        {"main", h.c0, h.ours, "", ErrorKind::BadRequest, "base, ours and theirs are required"},
        {"main", unknown, h.ours, h.theirs, ErrorKind::NotFound, "no changeset ffffffffffff in app"},
        {"main", h.c0, h.ours, unknown, ErrorKind::NotFound, "no changeset ffffffffffff in app"},
        // base is checked against ours first, then against theirs.
        {"main", h.theirs, h.ours, h.theirs, ErrorKind::BadRequest,
         "base " + core::short_id(h.theirs) + " is not an ancestor of " + core::short_id(h.ours)},
        {"main", h.ours, h.ours, h.theirs, ErrorKind::BadRequest,
         "base " + core::short_id(h.ours) + " is not an ancestor of " + core::short_id(h.theirs)},
    };
    for (const auto& c : cases) {
        auto r = merge(c.ref, c.base, c.ours, c.theirs);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().refused_kind(), c.kind) << r.error().debug();
        EXPECT_EQ(r.error().text(), c.text);
    }
    // Compared once after the loop: a write by any of the refused merges would show here.
    EXPECT_EQ(snapshot(), before);

    // A bad ref name is refused before the database is asked anything.
    store_->close();
    auto closed = merge("-x", h.c0, h.ours, h.theirs);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "\"-x\" is not a ref name");
}

TEST_F(MergeTest, ConflictsWriteNothing) {
    // a: the same line changed both ways; bin: binary content changed on both sides;
    // gone: changed by ours, deleted by theirs; ok: merges, but is not written either.
    const std::string bin0 = std::string("\x89PNG\0\0\x01\n", 8) + lines();
    const std::string bin_o = std::string("\x89PNG\0\0\x01\n", 8) + lines("ours", 0);
    const std::string bin_t = std::string("\x89PNG\0\0\x01\n", 8) + lines("theirs", 4);
    History h = history(repo_, {{"a", lines()}, {"bin", bin0}, {"gone", "g\n"}, {"ok", lines()}},
                        {{"a", lines("x", 2)}, {"bin", bin_o}, {"gone", "changed\n"}, {"ok", lines("ours", 0)}},
                        {{"a", lines("y", 2)}, {"bin", bin_t}, {"ok", lines("theirs", 4)}});
    const std::string before = snapshot();

    auto r = merge("main", h.c0, h.ours, h.theirs);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().as_conflicts()) << r.error().debug();
    const auto& list = r.error().as_conflicts()->conflicts;
    ASSERT_EQ(list.size(), 3u);
    // The ids stand in the order base, ours, theirs. A side without the file has none, as theirs
    // for gone below.
    EXPECT_EQ(list[0], (Conflict{"a", core::sha256_hex(lines()), core::sha256_hex(lines("x", 2)),
                                 core::sha256_hex(lines("y", 2))}));
    EXPECT_EQ(list[1], (Conflict{"bin", core::sha256_hex(bin0), core::sha256_hex(bin_o), core::sha256_hex(bin_t)}));
    EXPECT_EQ(list[2], (Conflict{"gone", core::sha256_hex("g\n"), core::sha256_hex("changed\n"), std::nullopt}));
    EXPECT_EQ(r.error().text(), "conflicts in a, bin, gone");
    // ok merges cleanly and so is not among the conflicts, but the count of objects is unchanged:
    // no row for its merged text is left behind.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MergeTest, OldBaseAfterAnEarlierMerge) {
    History h = clean_history(repo_);
    auto m1 = merge("main", h.c0, h.ours, h.theirs);
    ASSERT_TRUE(m1) << m1.error().text();
    // Both lines go on; the newest common ancestor is now theirs' first changeset.
    const std::string t2 = commit(repo_, "feature", h.theirs, {h.theirs},
                                  {{"a", lines("theirs 2", 3)}, {"b", "keep\n", true}});
    const std::string o2 = commit(repo_, "main", m1->changeset.id, {m1->changeset.id},
                                  {{"a", "ours\nline 1\nline 2\nline 3\ntheirs\n"}, {"b", "keep\n", true}, {"d", "d\n"}});

    // c0 is a common ancestor of both, yet it is refused because theirs is a newer one that both
    // sides share since the first merge.
    auto old = merge("main", h.c0, o2, t2);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().refused_kind(), ErrorKind::BadRequest) << old.error().debug();
    // The text gives the base to send with its full id, while the others are short, so the caller
    // can use it as it stands in a second try, as the next merge does.
    EXPECT_EQ(old.error().text(), "base " + core::short_id(h.c0) + " is older than the merge base of " +
                                      core::short_id(o2) + " and " + core::short_id(t2) + "; send " + h.theirs +
                                      " as base");

    auto again = merge("main", h.theirs, o2, t2);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->outcome, MergeOutcome::Merge);
    EXPECT_EQ(again->changeset.parents, (std::vector<std::string>{o2, t2}));
    auto tree = run(read_changeset_and_tree(*store_, repo_, again->changeset.id));
    ASSERT_TRUE(tree) << tree.error().text();
    // a, b and d. The c that ours once added is gone from o2, and neither t2 nor the base has it.
    ASSERT_EQ((*tree)->size(), 3u);
    EXPECT_EQ((**tree)[0].blob, core::sha256_hex("ours\nline 1\nline 2\ntheirs 2\nline 4\n"));
}

TEST_F(MergeTest, HistoryQueries) {
    History h = clean_history(repo_);
    auto m1 = merge("main", h.c0, h.ours, h.theirs);
    ASSERT_TRUE(m1) << m1.error().text();
    const std::string m = m1->changeset.id;
    const std::string t2 = commit(repo_, "feature", h.theirs, {h.theirs}, {{"a", "t2\n"}});

    struct Case {
        std::string a, b;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {h.ours, h.theirs, h.c0},
        {m, t2, h.theirs},  // the newest of the common ancestors c0 and theirs
        {t2, m, h.theirs},
        {m, m, m},
        {h.c0, std::string(64, 'f'), std::nullopt},
    };
    for (const auto& c : cases) {
        // The lambda captures nothing and takes its strings by value: parameters are copied into
        // the coroutine's frame, whereas captures would stay in the lambda object.
        auto r = run([](const Store& s, int64_t repo, std::string a, std::string b)
                         -> Task<RepoResult<std::optional<std::string>>> {
            CO_TRY(auto conn, co_await s.client());
            co_return co_await merge_base(conn, repo, a, b);
        }(*store_, repo_.id, c.a, c.b));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.base);
    }

    auto has_parent = [&](const std::string& a, const std::string& b, const std::string& p) {
        auto r = run([](const Store& s, int64_t repo, std::string first, std::string second,
                        std::string parent) -> Task<RepoResult<bool>> {
            CO_TRY(auto conn, co_await s.client());
            co_return co_await common_ancestor_has_parent(conn, repo, first, second, parent);
        }(*store_, repo_.id, a, b, p));
        EXPECT_TRUE(r) << r.error().text();
        return r && *r;
    };
    EXPECT_TRUE(has_parent(m, t2, h.c0));    // theirs, a common ancestor, has c0 as parent
    // theirs is a parent of m and of t2, but neither of these is an ancestor of the other side.
    EXPECT_FALSE(has_parent(m, t2, h.theirs));
    // The sole common ancestor here is c0, which has no parents, so it does not count as a parent
    // of itself.
    EXPECT_FALSE(has_parent(h.ours, h.theirs, h.c0));
}

// g++ 12 reports a false mismatched-new-delete on coroutine frames that await two tasks
// at once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::pair<RepoResult<MergeResult>, RepoResult<MergeResult>>> merge_twice(const Store& s, const Repo& repo,
                                                                               std::string base, std::string ours,
                                                                               std::string theirs) {
    using namespace asio::experimental::awaitable_operators;
    // Locals of this coroutine, so both outlive the two merges that are awaited together below.
    const std::string one = "one", two = "two";
    // && waits for both merges. A refusal comes back as a value and not as an exception, so the
    // loser's result arrives beside the winner's and neither cancels the other.
    auto both = co_await (merge_changesets(s, repo, "main", base, ours, theirs, kAuthor, one) &&
                          merge_changesets(s, repo, "main", base, ours, theirs, kAuthor, two));
    co_return std::make_pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}
#pragma GCC diagnostic pop

TEST_F(MergeTest, ConcurrentMergesMoveTheRefOnce) {
    History h = clean_history(repo_);
    const std::string changesets = sql("SELECT count(*) FROM changesets");
    auto [first, second] = run(merge_twice(*store_, repo_, h.c0, h.ours, h.theirs));
    // Exactly one may succeed. If both fail, the message shows the error of the first.
    ASSERT_NE(first.has_value(), second.has_value()) << (first ? "both merged" : first.error().text());
    const auto& won = first ? first : second;
    const auto& lost = first ? second : first;
    EXPECT_EQ(won->outcome, MergeOutcome::Merge);
    ASSERT_TRUE(lost.error().as_stale()) << lost.error().debug();
    // The loser reports the winner's changeset as the head, so it was judged against the ref as
    // the winner had left it, not as both found it at the start.
    EXPECT_EQ(lost.error().as_stale()->head, won->changeset.id);
    EXPECT_EQ(target("main"), won->changeset.id);
    // One more and not two: the losing merge leaves no changeset behind.
    EXPECT_EQ(sql("SELECT count(*) FROM changesets"), std::to_string(std::stoll(changesets) + 1));
}

TEST_F(MergeTest, ResolveRefOrId) {
    History h = clean_history(repo_);
    const std::string unknown(64, 'f');
    struct Case {
        std::string ref, id;
        std::optional<std::string> want;
        // kind and text are read only for a case without want, so the cases that resolve leave
        // them at their defaults.
        ErrorKind kind = ErrorKind::BadRequest;
        std::string text = {};
    };
    // An id is used before any ref, and with both empty the ref is main. An id that is given must
    // still exist in the repo, so the unknown one is refused and does not fall back to main.
    const std::vector<Case> cases = {
        {"", "", h.ours},
        {"main", "", h.ours},
        {"feature", "", h.theirs},
        {"", h.c0, h.c0},
        {"a//b", h.theirs, h.theirs}, // the id wins; the ref is not looked at
        {"", unknown, std::nullopt, ErrorKind::NotFound, "no changeset ffffffffffff in app"},
        {"nope", "", std::nullopt, ErrorKind::NotFound, "app has no ref nope"},
        {"a//b", "", std::nullopt, ErrorKind::BadRequest, "\"a//b\" is not a ref name"},
    };
    for (const auto& c : cases) {
        auto r = run(resolve_ref_or_id(*store_, repo_, c.ref, c.id));
        if (c.want) {
            ASSERT_TRUE(r) << c.ref << " " << c.id << ": " << r.error().text();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().refused_kind(), c.kind) << r.error().debug();
            EXPECT_EQ(r.error().text(), c.text);
        }
    }

    // With no ref named, a repo without a main says that it has no changesets yet, whereas a named
    // ref that is absent gives "has no ref".
    Repo empty = make_repo("empty");
    auto none = run(resolve_ref_or_id(*store_, empty, "", ""));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().refused_kind(), ErrorKind::NotFound);
    EXPECT_EQ(none.error().text(), "empty has no changesets yet");
}

} // namespace
} // namespace zerva::store::testing
