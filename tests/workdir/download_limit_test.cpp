// What a blob download may cost whatever a manifest declares: a size over the file limit
// is refused before any request, a download reads at most one byte past the size it was
// given, and one written into the folder holds a read's worth of its bytes, not the file.
// Against a stand-in that streams bodies it makes as it sends them, so that a body of
// hundreds of megabytes costs the test no memory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/check.hpp"
#include "core/sha256.hpp"
#include "tests/support/async.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/process.hpp"
#include "workdir/ops.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir::download_limit {
namespace {

namespace fs = std::filesystem;
using client::ManifestFile;

constexpr std::int64_t kLimit = core::kMaxFileSize;

// The body of `n` bytes the stand-in streams at /blob/{n}: a block of 64 KiB again and
// again, cut at n.
std::string_view block() {
    static const std::string b = [] {
        std::string s(65536, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
        return s;
    }();
    return b;
}

std::string body_sha(std::int64_t n) {
    core::Sha256 h;
    for (std::int64_t left = n; left > 0;) {
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block().size())));
        h.update(block().data(), take);
        left -= static_cast<std::int64_t>(take);
    }
    return h.hex_digest();
}

// Answers GET /blob/{n} with n streamed bytes, and any other target with the JSON text
// `json` gives for it (404 when it gives none); one connection per request.
class StreamingServer {
public:
    using Json = std::function<std::optional<std::string>(const std::string& target)>;

    explicit StreamingServer(Json json = {}) : json_(std::move(json)) {
        fd_ = testing::listen_on_loopback(port_);
        EXPECT_GE(fd_, 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
    std::vector<std::string> targets() const {
        std::lock_guard hold(mu_);
        return targets_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    static bool send_all(int c, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void answer(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t start = head.find(' ') + 1;
        const std::string target = head.substr(start, head.find(' ', start) - start);
        {
            std::lock_guard hold(mu_);
            targets_.push_back(target);
        }
        if (target.starts_with("/blob/")) {
            const std::int64_t n = std::stoll(target.substr(6));
            if (!send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n"))
                return;
            // The client hangs up once it has read what it takes; the rest is never made.
            for (std::int64_t left = n; left > 0 && !stop_;) {
                const auto take =
                    static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block().size())));
                if (!send_all(c, block().substr(0, take))) return;
                left -= static_cast<std::int64_t>(take);
            }
            return;
        }
        const std::optional<std::string> json = json_ ? json_(target) : std::nullopt;
        const std::string status = json ? "200 OK" : "404 Not Found";
        const std::string body = json.value_or(R"({"error":"not_found","message":"no such thing"})");
        send_all(c, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    Json json_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

std::shared_ptr<const client::ApiClient> make_api() {
    client::Config c;
    c.url = "http://127.0.0.1:1";
    auto api = client::ApiClient::create(std::move(c));
    EXPECT_TRUE(api) << api.error().text();
    return std::make_shared<const client::ApiClient>(std::move(*api));
}

// Every download of the list through a stream that writes into `root`, in order of finishing.
core::Result<std::vector<Download>> download_into(const std::vector<ManifestFile>& files, const fs::path& root) {
    auto all = [](std::vector<ManifestFile> list, std::string into) -> core::Task<core::Result<std::vector<Download>>> {
        DownloadStream stream(make_api(), list, std::make_shared<FolderWriter>(into));
        std::vector<Download> out;
        while (auto done = co_await stream.next()) {
            if (!*done) co_return std::unexpected(std::move(done->error()));
            out.push_back(std::move(**done));
        }
        co_return out;
    };
    return testing::run(all(files, root.string()), 1);
}

std::vector<std::string> names_in(const fs::path& root) {
    std::vector<std::string> out;
    if (fs::exists(root))
        for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    return out;
}

TEST(DownloadLimit, ADeclaredSizeOverTheFileLimitIsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::int64_t declared; // the manifest's size
        std::int64_t served;   // what the stand-in sends
        std::string error;     // after "{path}: blob {short}: "; empty: the download succeeds
    };
    const std::string over = "a file is at most 50 MB";
    const Case cases[] = {
        {"at the limit", kLimit, kLimit, ""},
        {"at the limit, a longer answer", kLimit, kLimit + (1 << 20),
         "got " + std::to_string(kLimit + 1) + " bytes, want " + std::to_string(kLimit)},
        {"one over", kLimit + 1, kLimit + 1, over},
        {"absurd", 1'000'000'000'000'000, 200LL << 20, over},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingServer server;
        const std::string blob = body_sha(c.served);
        const std::vector<ManifestFile> files = {
            ManifestFile{"big.bin", blob, c.declared, false, server.url("/blob/" + std::to_string(c.served))}};
        const std::string want_error = "big.bin: blob " + blob.substr(0, 12) + ": " + c.error;
        const bool refused_early = c.error == over;

        // Held in memory, as diff, pull and checkout take them.
        auto held = testing::run(fetch_blobs(make_api(), files), 1);
        if (c.error.empty()) {
            ASSERT_TRUE(held) << held.error().text();
            EXPECT_EQ(held->at(blob).size(), static_cast<std::size_t>(c.declared));
        } else {
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().text(), want_error);
        }

        // Written into a folder as the bytes arrive, as clone and export take them.
        testing::TempDir dir("zerva-download-limit");
        const fs::path root = dir / "w";
        auto written = download_into(files, root);
        if (c.error.empty()) {
            ASSERT_TRUE(written) << written.error().text();
            ASSERT_EQ(written->size(), 1u);
            EXPECT_EQ((*written)[0].file.size, c.declared);
            EXPECT_EQ(fs::file_size(root / "big.bin"), static_cast<std::uintmax_t>(c.declared));
            auto on_disk = hash_file((root / "big.bin").string());
            ASSERT_TRUE(on_disk);
            EXPECT_EQ(on_disk->blob, blob);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().text(), want_error);
            // Nothing is left of a download that failed, not even its temporary file.
            EXPECT_EQ(names_in(root), std::vector<std::string>{});
        }
        // A refused size costs no request at all: no byte of it was ever asked for.
        EXPECT_EQ(server.targets().size(), refused_early ? 0u : 2u);
    }
}

// `zerva clone` run to its end, with its peak resident memory (KiB).
struct Peak {
    int status = -1;
    long max_rss_kib = 0;
};

Peak clone_with_peak(const std::string& server_url, const fs::path& into) {
    const std::vector<std::string> argv = {testing::zerva_exe(), "clone", "local/big", into.string()};
    // Under AddressSanitizer freed blocks wait in its quarantine before reuse, so each read
    // of the download would stay resident: the peak measured is the program's own.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += asan.empty() ? "quarantine_size_mb=0" : ":quarantine_size_mb=0";
    const std::vector<std::string> env = testing::environment_with(
        {{"ASAN_OPTIONS", asan},
         {"ZERVA_URL", server_url}, {"ZERVA_TOKEN", "t"}, {"XDG_CONFIG_HOME", (into.parent_path() / "config").string()},
         {"HOME", into.parent_path().string()}, {"ZERVA_WORKSPACE", std::nullopt}, {"ZERVA_AUTHOR", std::nullopt},
         {"PELM_API_KEY", std::nullopt}});
    std::vector<char*> args, envs;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    Peak out;
    if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envs.data()) == 0) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) == pid) {
            out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            out.max_rss_kib = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return out;
}

TEST(DownloadLimit, ACloneHoldsAReadOfAFileNotTheFile) {
    const std::string head(64, 'c');
    std::atomic<std::int64_t> size{1024};
    StreamingServer server([&](const std::string& target) -> std::optional<std::string> {
        if (target == "/api/v1/w/local/repos/big")
            return R"({"repo":{"id":1,"workspace":"local","name":"big"},"refs":[{"name":"main","target":")" + head +
                   "\"}]}";
        if (target.starts_with("/api/v1/w/local/repos/big/manifest"))
            return R"({"at":")" + head + R"(","files":[{"path":"big.bin","blob":")" + body_sha(size) +
                   R"(","size":)" + std::to_string(size) + R"(,"executable":false,"url":"/blob/)" +
                   std::to_string(size) + "\"}]}";
        return std::nullopt;
    });
    testing::TempDir dir("zerva-clone-peak");
    const Peak small = clone_with_peak(server.url(""), dir / "small");
    size = kLimit;
    const Peak big = clone_with_peak(server.url(""), dir / "big");
    ASSERT_EQ(small.status, 0);
    ASSERT_EQ(big.status, 0);
    EXPECT_EQ(fs::file_size(dir / "big" / "big.bin"), static_cast<std::uintmax_t>(kLimit));
    // The file is 50 MiB; the clone of it may grow by a small part of that at most.
    EXPECT_LT(big.max_rss_kib - small.max_rss_kib, 16 * 1024)
        << "peak " << big.max_rss_kib << " KiB against " << small.max_rss_kib << " KiB for a 1 KiB file";
}

} // namespace
} // namespace zerva::workdir::download_limit
