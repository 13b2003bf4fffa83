// `zerva serve --hosted` told to stop while a large commit streams into its folder
// object store: the request is cut, and the process still ends cleanly (status 0, and
// under AddressSanitizer no report), leaving no temporary file of the cut upload behind.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "tests/e2e/hosted_setup.hpp"

namespace zerva::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_process;

// A commit of `files` new files of `size` bytes each, every one its own content.
std::string large_commit_body(int files, std::size_t size) {
    boost::json::array changes;
    // Eight bytes a step: a step a byte, unoptimised and under the sanitizer, took seconds.
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (int f = 0; f < files; ++f) {
        std::string content(size, '\0');
        for (std::size_t at = 0; at < size; at += sizeof x) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(content.data() + at, &x, std::min(sizeof x, size - at));
        }
        changes.push_back(boost::json::object{{"path", "big/" + std::to_string(f) + ".bin"},
                                              {"content_base64", core::base64_encode(content)}});
    }
    return boost::json::serialize(boost::json::object{
        {"ref", "main"}, {"base", nullptr}, {"message", "large"}, {"changes", std::move(changes)}});
}

// Whether the commit has written all of its files and is making them durable: `files`
// temporary files of the store that hold `size` bytes each (the commit's contents wait
// there, unsynced, until the body has been read). The stop is meant to land in that last
// step, the longest wait of an upload on the disk.
bool upload_finishing(const fs::path& tmp, std::uintmax_t size, int files) {
    std::error_code ec;
    int full = 0;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (fs::file_size(it->path(), size_ec) == size && !size_ec) ++full;
    }
    return full == files;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

TEST(HostedShutdown, SigtermDuringALargeCommitEndsCleanly) {
    testing::TempDir bodies;
    const std::string body_file = (bodies / "commit.json").string();
    constexpr std::size_t kFileSize = 16u << 20;
    constexpr int kFiles = 3;
    write_file(body_file, large_commit_body(kFiles, kFileSize));

    // A few rounds: each stop lands at another point of the upload.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ServerSetup s;
        auto server = start(s);
        const std::string auth = "Authorization: Bearer " + kToken;
        HttpAnswer repo = curl("POST", s.url("/api/v1/w/local/repos"),
                               {"-H", auth, "-H", "Content-Type: application/json", "--data", R"({"name":"big"})"});
        ASSERT_EQ(repo.status, 201) << repo.body;

        std::atomic<bool> sent{false};
        std::thread sender([&] {
            // Cut by the stop: its outcome says nothing.
            run_process({"curl", "-sS", "-o", "/dev/null", "--max-time", "120", "-X", "POST", "-H", auth, "-H",
                         "Content-Type: application/json", "--data-binary", "@" + body_file,
                         s.url("/api/v1/w/local/repos/big/commit")});
            sent = true;
        });
        const fs::path tmp = fs::path(s.objects) / "tmp";
        bool writing = false;
        for (auto until = Clock::now() + 60s; !writing && !sent && Clock::now() < until && server->running();)
            if (!(writing = upload_finishing(tmp, kFileSize, kFiles))) std::this_thread::sleep_for(50us);
        server->signal(SIGTERM);
        auto status = server->wait(60s);
        sender.join();

        const std::string err = server->err();
        EXPECT_TRUE(writing) << "the stop never came while the upload was making its files durable\n" << err;
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("zerva: "), std::string::npos) << err;
        EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "the cut upload left its temporary file";
    }
}

} // namespace
} // namespace zerva::e2e
