/*
 * Pins the texts of the repository errors, which are built through their factories and read both
 * directly and after conversion to the general error type. A second test fixes the debug form,
 * where variant and field names appear.
 */
#include "core/repo_error.hpp"

#include <gtest/gtest.h>

namespace zerva::core {
namespace {

TEST(RepoError, DisplayTexts) {
    struct Case {
        RepoError error;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({RepoError::refused(ErrorKind::BadPath, "bad path \"a//b\""), "bad path \"a//b\""});
    // An empty head selects the other wording, as there is no changeset to name or pull.
    cases.push_back({RepoError::stale("main", ""), "main has no changesets yet"});
    cases.push_back({RepoError::stale("main", "abc"), "main moved to abc; pull, then try again"});
    cases.push_back({RepoError::conflicts({{"a", {}, {}, {}}, {"b", {}, {}, {}}}), "conflicts in a, b"});
    cases.push_back({RepoError::conflicts({}), "conflicts in "});
    // Context goes in front of the message, joined by a colon and a blank.
    cases.push_back({RepoError::internal(Error("refused").context("store")), "store: refused"});
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.to_general().text(), c.text);
    }
}

TEST(RepoError, DebugNamesVariantAndFields) {
    EXPECT_EQ(RepoError::refused(ErrorKind::NotFound, "x").debug(), "Refused { code: NotFound, msg: \"x\" }");
    EXPECT_EQ(RepoError::stale("main", "h").debug(), "Stale { ref_name: \"main\", head: \"h\" }");
}

} // namespace
} // namespace zerva::core
