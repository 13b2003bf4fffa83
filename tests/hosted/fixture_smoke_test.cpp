// The in-memory request path of the route tests: an operation's failure becomes the
// error answer, and the fixture's commits land on the ref.

#include "tests/hosted/api_fixture.hpp"

namespace zerva::hosted::testing {
namespace {

TEST_F(ApiTest, CommitFilesMovesMain) {
    auto repo = make_repo("r");
    auto first = commit_files(repo, {{"a.txt", "one\n"}});
    auto second = commit_files(repo, {{"a.txt", "two\n"}}, first.id);
    EXPECT_EQ(second.parents, std::vector<std::string>{first.id});
    EXPECT_EQ(sql("SELECT target FROM refs WHERE name = 'main'"), second.id);
}

} // namespace
} // namespace zerva::hosted::testing
