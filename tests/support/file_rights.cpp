/*
 * Reads the calling thread's capability mask from /proc to tell whether file modes bind it, and
 * runs the current gtest case again in a child started through setpriv. A caller asks for the mask
 * first: in the child the same question gets the answer no, so the test body goes on to its checks
 * instead of starting yet another child.
 */
#include "tests/support/file_rights.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process.hpp"

namespace zerva::testing {

namespace {

// The effective capabilities of this thread, from /proc (no libcap needed).
unsigned long long effective_capabilities() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:")) return std::stoull(line.substr(7), nullptr, 16);
    // Without a CapEff line the thread counts as holding neither right.
    return 0;
}

constexpr int kCapDacOverride = 1;
constexpr int kCapDacReadSearch = 2;

} // namespace

bool passes_file_permissions() {
    const unsigned long long caps = effective_capabilities();
    // Either right is enough: a mask of 4 has only bit 2 set, so 4 >> 2 & 1 gives 1.
    return (caps >> kCapDacOverride & 1) != 0 || (caps >> kCapDacReadSearch & 1) != 0;
}

::testing::AssertionResult rerun_without_file_rights() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return ::testing::AssertionFailure() << "no test is running";
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ::testing::AssertionFailure() << "no path of this program: " << ec.message();
    // Dropped from the bounding set, the rights are not given to the program root starts.
    auto run = run_process({"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", self.string(),
                            "--gtest_filter=" + name});
    // A filter that matches nothing also exits with 0, so the summary must name one passed test.
    if (run.status != 0 || run.out.find("[  PASSED  ] 1 test.") == std::string::npos)
        return ::testing::AssertionFailure() << name << " without file rights: status " << run.status << "\n"
                                             << run.out << run.err;
    return ::testing::AssertionSuccess();
}

} // namespace zerva::testing
