// The heads the last landed pushes leave for the pushes after them.

#include <gtest/gtest.h>

#include "gitbridge/push.hpp"

namespace zerva::gitbridge {
namespace {

std::shared_ptr<const LandedHeads::Head> landed_head(std::string commit) {
    auto head = std::make_shared<LandedHeads::Head>();
    head->commit = std::move(commit);
    head->changeset = std::string(64, 'c');
    head->tree = std::make_shared<const store::Tree>();
    return head;
}

TEST(LandedHeads, KeepEachRepoLatestHeadAndForgetTheLeastRecentlyLandedRepo) {
    LandedHeads heads;
    for (int64_t repo = 1; repo <= 8; ++repo) heads.remember(repo, landed_head("commit-" + std::to_string(repo)));
    for (int64_t repo = 1; repo <= 8; ++repo) {
        SCOPED_TRACE(repo);
        auto found = heads.find(repo, "commit-" + std::to_string(repo));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->commit, "commit-" + std::to_string(repo));
    }
    EXPECT_EQ(heads.find(3, "commit-4"), nullptr) << "another repo's head";
    EXPECT_EQ(heads.find(9, "commit-9"), nullptr) << "a repo that landed nothing";

    // A repo's next landing replaces its head and makes it the most recent.
    heads.remember(1, landed_head("commit-1b"));
    EXPECT_EQ(heads.find(1, "commit-1"), nullptr);
    EXPECT_NE(heads.find(1, "commit-1b"), nullptr);

    // A ninth repo pushes out the one that landed longest ago (2), not the refreshed 1.
    heads.remember(9, landed_head("commit-9"));
    EXPECT_EQ(heads.find(2, "commit-2"), nullptr);
    EXPECT_NE(heads.find(1, "commit-1b"), nullptr);
    for (int64_t repo = 3; repo <= 9; ++repo) EXPECT_NE(heads.find(repo, "commit-" + std::to_string(repo)), nullptr) << repo;
}

} // namespace
} // namespace zerva::gitbridge
