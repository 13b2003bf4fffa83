#pragma once
// Tests of what a file's permissions stop. Root passes every such check, and CI runs the
// tests as root: there the test runs again in a child of its own, still root (so every
// folder root owns stays reachable, wherever the temporary folders lie) but without the
// rights to pass the checks (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so the owner's bits
// decide as for anybody else.
//
//   TEST(Store, ReadOnlyFolder) {
//       if (testing::passes_file_permissions()) {
//           EXPECT_TRUE(testing::rerun_without_file_rights());
//           return;
//       }
//       ... the checks ...
//   }

#include <gtest/gtest.h>

namespace zerva::testing {

// Whether this process passes file permission checks regardless of the permissions.
bool passes_file_permissions();

// The running test, run again by its own binary as described above: a success when it
// ran there and passed.
::testing::AssertionResult rerun_without_file_rights();

} // namespace zerva::testing
