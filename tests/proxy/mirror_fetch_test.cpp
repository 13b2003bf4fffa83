// Wanted objects against a real mirror and upstream: hits need one cat-file, misses a
// sync, and what no branch or tag reaches is fetched by id into a keep ref; ids that
// are no object id are never handed to git.

#include "proxy/mirror_fetch.hpp"

#include <gtest/gtest.h>

#include "proxy/mirror_sync.hpp"
#include "tests/proxy/mirror_rig.hpp"

namespace zerva::proxy {
namespace {

using test_git::MirrorRig;

// Starts from a mirror synced once, with a single commit on main. The constructor then clears the
// recorded git calls and notes the sync counter, so a test sees only what its own calls cause.
struct FetchRig : MirrorRig {
    FetchRig() {
        first = upstream.commit("a.txt", "one\n", "first");
        upstream.push("main");
        use.emplace(open());
        auto synced = testing::run(sync_mirror_from_upstream(*state, use->mirror(), repo, ""));
        // Thrown, not asserted, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        if (!synced) throw std::runtime_error(synced.error());
        git.clear();
        syncs_before = state->metrics.syncs.value();
    }
    // Syncs since the rig's own.
    std::uint64_t syncs() const { return state->metrics.syncs.value() - syncs_before; }
    // Passes an empty credential; the test that needs one calls fetch_objects_by_id itself.
    core::Expected<void, std::string> fetch(std::vector<std::string> wanted) {
        return testing::run(fetch_objects_by_id(*state, use->mirror(), repo, "", std::move(wanted)));
    }
    std::string first;
    // Optional because it can be opened only after the base has built the state.
    std::optional<MirrorUse> use;
    std::uint64_t syncs_before = 0;
};

TEST(MirrorFetch, FindsTheMissingOnesInOrder) {
    FetchRig rig;
    // Both are well-formed ids, 40 hex digits for SHA-1 and 64 for SHA-256, that the mirror does
    // not hold.
    const std::string absent1(40, 'a'), absent2(64, 'b');
    auto missing = testing::run(find_missing_objects(rig.use->mirror(), {absent1, rig.first, "not-an-id", absent2}));
    ASSERT_TRUE(missing) << missing.error();
    // The present id drops out and the others keep the order they were asked in. The malformed one
    // is reported as missing, not as an error.
    EXPECT_EQ(*missing, (std::vector<std::string>{absent1, "not-an-id", absent2}));
    auto none = testing::run(find_missing_objects(rig.use->mirror(), {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // One run covers both calls: four ids were checked by a single cat-file, and the empty list
    // started none.
    EXPECT_EQ(rig.calls_of("cat-file"), 1);

    // A mirror folder git cannot read fails with the exit status only.
    Mirror gone((rig.dir / "nothing.git").string(), rig.git.path());
    auto failed = testing::run(find_missing_objects(gone, {absent1}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "git cat-file: exit status 128");
}

TEST(MirrorFetch, PresentObjectsAreAHitWithoutASync) {
    FetchRig rig;
    ASSERT_TRUE(rig.fetch({rig.first}));
    EXPECT_EQ(rig.state->metrics.cache_hits.value(), 1u);
    EXPECT_EQ(rig.state->metrics.cache_misses.value(), 0u);
    EXPECT_EQ(rig.calls_of("cat-file"), 1);
    EXPECT_EQ(rig.calls_of("fetch"), 0);
    // An empty list runs no git at all.
    rig.git.clear();
    ASSERT_TRUE(rig.fetch({}));
    // An empty list counts as a hit too, which takes the counter from 1 to 2.
    EXPECT_EQ(rig.state->metrics.cache_hits.value(), 2u);
    EXPECT_EQ(rig.git.calls(), "");
}

TEST(MirrorFetch, ObjectsOnNewUpstreamCommitsComeWithTheSync) {
    FetchRig rig;
    const std::string second = rig.upstream.commit("a.txt", "two\n", "second");
    rig.upstream.push("main");
    ASSERT_TRUE(rig.fetch({rig.first, second}));
    // Misses count per request, not per id: the list holds one present and one absent object and
    // adds one.
    EXPECT_EQ(rig.state->metrics.cache_misses.value(), 1u);
    EXPECT_EQ(rig.syncs(), 1u);
    EXPECT_EQ(rig.state->metrics.oid_fetches.value(), 0u);
    // One check before the sync and one after it. The second finds everything, so no fetch by id
    // follows.
    EXPECT_EQ(rig.calls_of("cat-file"), 2);
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "main"}), second);
}

TEST(MirrorFetch, AnUnreachableCommitIsFetchedByIdAndKept) {
    FetchRig rig;
    // A commit the upstream still has but no branch or tag reaches any more.
    rig.upstream.run({"checkout", "-q", "-b", "gone"});
    const std::string lost = rig.upstream.commit("b.txt", "lost\n", "lost");
    rig.upstream.push("gone");
    // Deleting the branch removes the ref but not the commit, which stays in the bare repository
    // without a name.
    rig.upstream.run({"push", "-q", "origin", ":gone"});
    // Lets the upstream serve an object that no ref tip advertises.
    test_git::must({"--git-dir", rig.upstream.bare().string(), "config", "uploadpack.allowAnySHA1InWant", "true"});

    ASSERT_TRUE(testing::run(fetch_objects_by_id(*rig.state, rig.use->mirror(), rig.repo, "Bearer c2VjcmV0", {lost})));
    // The wrapper records git's arguments, and the credential must not be among them.
    EXPECT_EQ(rig.git.calls().find("c2VjcmV0"), std::string::npos) << rig.git.calls();
    EXPECT_NE(rig.git.calls().find(" -c credential.helper= fetch --quiet --no-write-fetch-head " +
                                   rig.upstream.base_url() + "/owner/repo.git " + lost + ":refs/zerva/keep/" + lost),
              std::string::npos)
        << rig.git.calls();
    EXPECT_EQ(rig.state->metrics.cache_misses.value(), 1u);
    // The sync is tried first; only what it leaves missing is fetched by id.
    EXPECT_EQ(rig.syncs(), 1u);
    EXPECT_EQ(rig.state->metrics.oid_fetches.value(), 1u);
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "refs/zerva/keep/" + lost}), lost);
    EXPECT_EQ(rig.log.text().find("fetch by oid failed"), std::string::npos) << rig.log.text();
    // The next sync keeps it.
    ASSERT_TRUE(testing::run(sync_mirror_from_upstream(*rig.state, rig.use->mirror(), rig.repo, "")));
    // The upstream has no such ref, so a sync that pruned it would leave the commit unreachable in
    // the mirror.
    EXPECT_EQ(test_git::must({"--git-dir", rig.folder().string(), "rev-parse", "refs/zerva/keep/" + lost}), lost);
}

TEST(MirrorFetch, MalformedOrUnservedIdsAreLoggedAndNoError) {
    struct Case {
        std::string id;
        std::string err;
    };
    // Forty hex digits, yet refused as malformed because they are upper case.
    const std::string upper(40, 'A');
    const std::string absent(40, 'c');
    const Case cases[] = {
        {upper, R"("err":"git fetch oids: invalid object id \")" + upper + R"(\"")"},
        {"--upload-pack=touch", R"("err":"git fetch oids: invalid object id \"--upload-pack=touch\"")"},
        {absent, R"("err":"git fetch oids: exit status 128: )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A new rig for each case, so the counters below start from zero.
        FetchRig rig;
        ASSERT_TRUE(rig.fetch({rig.first, c.id}));
        // Counts the attempt, even when the id is refused before git runs.
        EXPECT_EQ(rig.state->metrics.oid_fetches.value(), 1u);
        EXPECT_EQ(rig.syncs(), 1u);
        const std::string log = rig.log.text();
        // The count is 1 because the present commit was already filtered out.
        EXPECT_NE(log.find(R"("level":"INFO","msg":"fetch by oid failed","repo":"example.com/owner/repo","count":1,)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.err), std::string::npos) << log;
        // Only the well-formed id reached git.
        EXPECT_EQ(rig.calls_of("fetch"), c.id == absent ? 2 : 1);
    }
}

} // namespace
} // namespace zerva::proxy
