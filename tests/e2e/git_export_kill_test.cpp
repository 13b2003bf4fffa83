// A server killed while the first clone of a big tree has it write the tree's objects into
// the mirror: git reads the mirror it leaves, in which no branch points anywhere yet, and
// the next server completes the export.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "tests/e2e/hosted_setup.hpp"

namespace zerva::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ProcessResult;

class GitExportKill : public HostedTest {
protected:
    std::string remote() const {
        return "http://git:" + kToken + "@127.0.0.1:" + std::to_string(setup_.port) + "/git/local/app.git";
    }
    // The object store's file of a blob.
    fs::path blob_file(const std::string& id) const {
        for (const auto& e : fs::recursive_directory_iterator(setup_.objects))
            if (e.path().filename() == id) return e.path();
        ADD_FAILURE() << "no file for " << id;
        return {};
    }
};

TEST_F(GitExportKill, AServerKilledMidExportLeavesAMirrorGitReads) {
    ASSERT_LT(call("POST", "/repos", R"({"name":"app"})").status, 300);
    json::array changes;
    for (int i = 0; i < 200; ++i) {
        // Content that compresses little: the blobs read before the kill are many bytes.
        std::string content = "file " + std::to_string(i) + "\n";
        for (int k = 0; k < 256; ++k) content += core::sha256_hex(std::to_string(i) + ":" + std::to_string(k));
        changes.push_back(json::object{{"path", "src/f" + std::to_string(i) + ".txt"},
                                       {"content_base64", core::base64_encode(content)}});
    }
    changes.push_back(json::object{{"path", "zz/last.txt"}, {"content_base64", core::base64_encode("last\n")}});
    json::object made{{"ref", "main"}, {"base", nullptr}, {"message", "many"}, {"changes", changes}};
    ASSERT_LT(call("POST", "/repos/app/commit", json::serialize(made)).status, 300);

    // The last file's object becomes a pipe: the export, reading the files in path order,
    // stops at it with every other file read.
    const std::string last = core::sha256_hex("last\n");
    const fs::path stalled = blob_file(last);
    ASSERT_FALSE(stalled.empty());
    fs::remove(stalled);
    ASSERT_EQ(::mkfifo(stalled.c_str(), 0644), 0);

    const std::string first_clone = (setup_.dir / "first").string();
    ProcessResult first;
    std::thread cloning([&] { first = git({"clone", "--quiet", "--bare", remote(), first_clone}); });
    // A pipe opens for writing without waiting only once something reads it.
    int writer = -1;
    for (int tries = 0; tries < 20000 && writer < 0; ++tries) {
        writer = ::open(stalled.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(writer, 0) << "the export never read the last file";
    server_->signal(SIGKILL);
    EXPECT_TRUE(server_->wait());
    if (writer >= 0) ::close(writer);
    cloning.join();
    EXPECT_NE(first.status, 0);

    const fs::path mirror = fs::path(setup_.objects) / "git" / "local" / "app.git";
    auto fsck = git({"--git-dir", mirror.string(), "fsck", "--full", "--strict", "--no-dangling"});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    auto refs = git({"--git-dir", mirror.string(), "for-each-ref"});
    EXPECT_EQ(refs.out, "");

    fs::remove(stalled);
    testing::write_file(stalled, "last\n");
    server_ = start(setup_);
    const std::string second_clone = (setup_.dir / "second").string();
    auto second = git({"clone", "--quiet", "--bare", remote(), second_clone});
    ASSERT_EQ(second.status, 0) << second.err;
    auto files = git({"--git-dir", second_clone, "ls-tree", "-r", "--name-only", "main"});
    EXPECT_EQ(std::count(files.out.begin(), files.out.end(), '\n'), 201);
    auto again = git({"--git-dir", mirror.string(), "fsck", "--full", "--strict", "--no-dangling"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

} // namespace
} // namespace zerva::e2e
