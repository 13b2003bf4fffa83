// Blob downloads against a loopback server that holds each answer until the test lets it
// go, so that what is in flight at any moment can be counted.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/sha256.hpp"
#include "tests/support/async.hpp"
#include "tests/support/loopback.hpp"
#include "workdir/ops.hpp"

namespace zerva::workdir {
namespace {

using client::ManifestFile;
using namespace std::chrono_literals;

// Answers GET /{name} with the body it was given for the name (404 for an unknown one),
// each on a connection of its own, once the test releases that name (or releases all).
class GatedServer {
public:
    // The socket listens before the thread starts, and the body runs after the members are
    // initialised, so accept_loop finds fd_, mu_ and cv_ ready.
    explicit GatedServer(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
        fd_ = testing::listen_on_loopback(port_);
        EXPECT_GE(fd_, 0);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    // Setting stop_ under mu_ keeps an answer thread from missing it between testing its condition
    // and going to sleep. Names a test never released are let go here too, so the joins below can
    // finish.
    ~GatedServer() {
        {
            std::lock_guard hold(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        // accepter_ is joined first because accept_loop appends to connections_; only afterwards
        // is the vector stable enough to walk. The socket is closed last, since the loop polls it.
        accepter_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }

    // An unknown name still gives a well-formed record, with the hash of an empty body and size 0,
    // so the 404 is what makes its download fail.
    ManifestFile file(const std::string& path, const std::string& name) const {
        const auto it = bodies_.find(name);
        const std::string body = it == bodies_.end() ? "" : it->second;
        return ManifestFile{path, core::sha256_hex(body), static_cast<std::int64_t>(body.size()), false,
                            "http://127.0.0.1:" + std::to_string(port_) + "/" + name};
    }
    // A released name stays released, so a later request for it is answered without waiting.
    void release(const std::string& name) {
        {
            std::lock_guard hold(mu_);
            released_.insert(name);
            ++releases_;
        }
        cv_.notify_all();
    }
    void release_all() {
        {
            std::lock_guard hold(mu_);
            all_ = true;
            ++releases_;
        }
        cv_.notify_all();
    }
    // Waits until `pred` holds of (arrived names, open count); false after two seconds.
    bool wait_for(const std::function<bool(const std::vector<std::string>&, int)>& pred) {
        // `pred` runs with mu_ held, so it must use its arguments and not call arrived() or
        // max_open(), which would lock the same mutex again. Both arguments come from one moment.
        std::unique_lock hold(mu_);
        return cv_.wait_for(hold, 2s, [&] { return pred(arrived_, open_); });
    }
    std::vector<std::string> arrived() {
        std::lock_guard hold(mu_);
        return arrived_;
    }
    // For each arrival, how many releases the test had made before it.
    std::vector<int> releases_before() {
        std::lock_guard hold(mu_);
        return releases_before_;
    }
    int max_open() {
        std::lock_guard hold(mu_);
        return max_open_;
    }

private:
    void accept_loop() {
        for (;;) {
            {
                // The lock ends before the poll, so the answer threads can record arrivals while
                // this loop waits.
                std::lock_guard hold(mu_);
                if (stop_) return;
            }
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout brings the loop back to the stop_ check when nobody connects; a
            // plain blocking accept would leave the destructor's join waiting.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A thread for each connection, because answer() blocks at its gate and must not hold
            // up the next accept.
            if (c >= 0) connections_.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        // For "GET /f3 HTTP/1.1" the first space is at 3, so start is 5, past the slash, and end
        // is 7: the name is "f3".
        const size_t start = head.find(' ') + 2, end = head.find(' ', start);
        const std::string name = head.substr(start, end - start);
        std::unique_lock hold(mu_);
        // The name, the release count and the open count change under one lock, so arrived_ and
        // releases_before_ stay index for index in step.
        arrived_.push_back(name);
        releases_before_.push_back(releases_);
        max_open_ = std::max(max_open_, ++open_);
        cv_.notify_all();
        // Waiting gives up mu_, so other requests can arrive and the test can release names
        // meanwhile.
        cv_.wait(hold, [&] { return stop_ || all_ || released_.contains(name); });
        // Counted out before the answer is sent. The client may start its next request as soon as
        // it has the answer, and counting this one until after the send could then show nine open
        // where the client had eight.
        --open_;
        cv_.notify_all();
        hold.unlock();
        // bodies_ is const, so it is read without the lock. The send uses MSG_NOSIGNAL because the
        // client may have hung up by now, as it can after a failed fetch, and a SIGPIPE would end
        // the test program.
        const auto it = bodies_.find(name);
        const std::string out = it == bodies_.end()
                                    ? "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                                          "\r\nConnection: close\r\n\r\n" + it->second;
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    const std::map<std::string, std::string> bodies_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    // mu_ guards the fields from here to releases_. Each change that a waiter tests is followed by
    // a notify on cv_, which serves both the gates and wait_for.
    bool stop_ = false, all_ = false;
    std::set<std::string> released_;
    std::vector<std::string> arrived_;
    std::vector<int> releases_before_;
    int open_ = 0, max_open_ = 0, releases_ = 0;
    std::thread accepter_;
    std::vector<std::thread> connections_;
};

// The base URL is only there to create the client: the records from GatedServer::file carry
// absolute URLs, and those lead to the gated server.
std::shared_ptr<const client::ApiClient> make_api() {
    client::Config c;
    c.url = "http://127.0.0.1:1";
    auto api = client::ApiClient::create(std::move(c));
    EXPECT_TRUE(api) << api.error().text();
    return std::make_shared<const client::ApiClient>(std::move(*api));
}

// Runs the fetch on a thread of its own, so the test can watch arrivals and open gates while the
// call is blocked. The list is moved into the lambda and so outlives the call.
std::future<core::Result<BlobMap>> fetch_in_background(std::vector<ManifestFile> files) {
    return std::async(std::launch::async, [files = std::move(files)] {
        return testing::run(fetch_blobs(make_api(), files), 1);
    });
}

TEST(FetchBlobs, AtMostEightInFlightAndTheNextStartsAtOnce) {
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < 20; ++i) bodies["f" + std::to_string(i)] = "content " + std::to_string(i) + "\n";
    GatedServer gated(bodies);
    std::vector<ManifestFile> files;
    for (int i = 0; i < 20; ++i) files.push_back(gated.file("dir/" + std::to_string(i) + ".txt", "f" + std::to_string(i)));

    auto result = fetch_in_background(files);
    // With every gate shut, eight of the twenty requests are held and the rest have to wait for a
    // slot.
    ASSERT_TRUE(gated.wait_for([](const auto& arrived, int open) { return arrived.size() == 8 && open == 8; }));
    // One finished download must be enough to start the next in the list. f0 to f7 are in flight,
    // so the newcomer is f8; a client working in batches of eight would start nothing here and the
    // wait would time out.
    gated.release("f3");
    ASSERT_TRUE(gated.wait_for([](const auto& arrived, int) { return arrived.size() == 9; }));
    EXPECT_EQ(gated.arrived().back(), "f8");
    // Nothing more while all eight were open: the ninth came only after the release.
    EXPECT_EQ(gated.releases_before(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
    gated.release_all();

    auto blobs = result.get();
    ASSERT_TRUE(blobs) << blobs.error().text();
    EXPECT_EQ(blobs->size(), 20u);
    // The part of the URL after the last slash is the server's name for the file, such as "f3",
    // which leads back to the body it should have.
    for (const auto& f : files) EXPECT_EQ(blobs->at(f.blob), bodies.at(f.url.substr(f.url.rfind('/') + 1)));
    EXPECT_LE(gated.max_open(), 8);
}

TEST(FetchBlobs, TheFirstFailureEndsTheCallWithItsPath) {
    GatedServer gated({{"a", "a\n"}, {"b", "b\n"}, {"d", "d\n"}, {"e", "e\n"}});
    std::vector<ManifestFile> files = {gated.file("a.txt", "a"), gated.file("b.txt", "b"),
                                       gated.file("gone.txt", "missing"), gated.file("d.txt", "d"),
                                       gated.file("e.txt", "e")};
    auto result = fetch_in_background(files);
    // Five files are below the limit of eight, so all of them arrive without a release.
    ASSERT_TRUE(gated.wait_for([](const auto& arrived, int) { return arrived.size() == 5; }));
    gated.release("a");
    gated.release("missing"); // b, d and e are still in flight
    // get() has to return while three gates are still shut, which shows that a failure does not
    // wait for the other downloads. The server's destructor lets those three go.
    auto blobs = result.get();
    ASSERT_FALSE(blobs);
    EXPECT_EQ(blobs.error().text(), "gone.txt: blob " + files[2].blob.substr(0, 12) + ": HTTP 404");
}

TEST(FetchBlobs, EmptyListsAndRepeatedBlobs) {
    GatedServer gated(std::map<std::string, std::string>{{"same", "same bytes\n"}});
    // Opened beforehand, because the calls below wait for their result on the test's own thread
    // and nobody could open a gate in between.
    gated.release_all();
    auto none = fetch_in_background({}).get();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(gated.arrived().empty());

    // Not deduplicated: both are fetched, one entry results.
    auto twice = fetch_in_background({gated.file("one.txt", "same"), gated.file("two.txt", "same")}).get();
    ASSERT_TRUE(twice) << twice.error().text();
    // The map is keyed by blob, so two paths with the same bytes share one entry, although two
    // requests were made.
    EXPECT_EQ(twice->size(), 1u);
    EXPECT_EQ(gated.arrived().size(), 2u);
}

TEST(DedupeByBlob, KeepsTheFirstRecordOfEachBlobInOrder) {
    auto rec = [](std::string path, std::string blob) { return ManifestFile{std::move(path), std::move(blob), 1, false, ""}; };
    // p3 repeats blob A, which p1 already brought, so it is dropped; p2 and p4 keep their places.
    const auto out = dedupe_by_blob({rec("p1", "A"), rec("p2", "B"), rec("p3", "A"), rec("p4", "C")});
    std::vector<std::string> paths;
    for (const auto& f : out) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"p1", "p2", "p4"}));
}

} // namespace
} // namespace zerva::workdir
