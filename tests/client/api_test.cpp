// ApiClient against the built hosted server on the test cluster, and against small stub
// servers on loopback that answer what a proxy or a broken server would: refusals,
// HTML pages, slowness, redirects and foreign blob URLs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "client/api.hpp"
#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "tests/e2e/hosted_setup.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/async.hpp"

namespace zerva::client {
namespace {

namespace json = boost::json;
using e2e::kToken;

// An HTTP server on 127.0.0.1 that answers every request with what `answer` makes of
// its head, one request per connection, and keeps every head it saw.
class StubServer {
public:
    using Answer = std::function<std::string(const std::string& head)>;

    explicit StubServer(Answer answer) : answer_(std::move(answer)) {
        fd_ = testing::listen_on_loopback(port_);
        if (fd_ < 0) throw std::runtime_error("listen on 127.0.0.1 failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~StubServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            std::string out = answer_(head);
            for (size_t done = 0; done < out.size();) {
                ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    Answer answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

std::string http_answer(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

bool has_authorization(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\nauthorization:") != std::string::npos;
}

ApiClient make_client(const std::string& url, const std::string& token = kToken, ApiClientOptions options = {}) {
    Config c;
    c.url = url;
    c.token = token;
    c.author = "u1; Ursula";
    auto api = ApiClient::create(std::move(c), options);
    EXPECT_TRUE(api) << api.error().text();
    return std::move(*api);
}

template <class T>
T run(core::Task<T> task) {
    return testing::run(std::move(task), 1);
}

std::string failure_text(const ApiResult<std::string>& r) { return r ? "ok: " + *r : r.error().text(); }

// ---- Against stub servers

TEST(ApiErrors, RefusalsAndTransportTexts) {
    const std::string html = "<html><body><h1>502 Bad Gateway</h1>" + std::string(400, 'x') + "</body></html>";
    std::atomic<bool> gave_up = false;
    StubServer stub([&](const std::string& head) {
        if (head.starts_with("GET /api/v1/w/local/unauthorized")) return http_answer(401, "");
        if (head.starts_with("GET /api/v1/w/local/keyed")) return http_answer(401, R"({"error":"unauthorized","message":"bad key"})");
        if (head.starts_with("GET /api/v1/w/local/gateway")) return http_answer(502, html);
        if (head.starts_with("GET /api/v1/w/local/missing")) return http_answer(404, R"({"error":"not_found","message":""})");
        if (head.starts_with("GET /api/v1/w/local/stale"))
            return http_answer(409, R"({"conflicts":null,"error":"stale","head":"abc","message":"main moved"})");
        if (head.starts_with("GET /api/v1/w/local/plain")) return http_answer(500, "   ");
        if (head.find(" /api/v1/w/local/empty") != std::string::npos) return http_answer(204, "");
        // Slow: answers only once the client has given up (a minute at most).
        for (int i = 0; i < 60000 && !gave_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return http_answer(200, "{}");
    });
    auto api = make_client(stub.url(), kToken, {.request_timeout = std::chrono::milliseconds(200)});
    auto get = [&](const std::string& path) { return run(api.send("GET", "/w/local" + path, {}, std::nullopt)); };

    EXPECT_EQ(failure_text(get("/unauthorized")),
              "the Zerva server refused the key (set ZERVA_TOKEN, or token in ~/.config/zerva/config.json, to an agent "
              "token or a Pelm API key)");
    EXPECT_EQ(failure_text(get("/keyed")), "bad key");
    auto gateway = get("/gateway");
    ASSERT_FALSE(gateway);
    ASSERT_TRUE(gateway.error().refusal);
    EXPECT_EQ(gateway.error().refusal->status, 502);
    EXPECT_EQ(gateway.error().text(), html.substr(0, 300));
    EXPECT_EQ(failure_text(get("/missing")), "not_found (HTTP 404)");
    auto stale = get("/stale");
    ASSERT_FALSE(stale);
    ASSERT_TRUE(stale.error().refusal);
    EXPECT_EQ(stale.error().refusal->head, "abc");
    EXPECT_EQ(stale.error().refusal->code, "stale");
    EXPECT_TRUE(stale.error().refusal->conflicts.empty());
    EXPECT_EQ(stale.error().text(), "main moved");
    EXPECT_EQ(failure_text(get("/plain")), "the Zerva server answered HTTP 500");
    EXPECT_EQ(failure_text(get("/empty")), "ok: ");

    // What the stub was sent: the headers the client always sends, the body's type only
    // with a body, the query in name order.
    auto post = run(api.send("POST", "/w/local/empty", {{"ref", "main"}, {"limit", "2 0"}}, std::string("{}")));
    EXPECT_EQ(failure_text(post), "ok: ");
    const std::string posted = stub.heads().back();
    EXPECT_TRUE(posted.starts_with("POST /api/v1/w/local/empty?limit=2+0&ref=main HTTP/1.1\r\n")) << posted;
    EXPECT_NE(posted.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << posted;
    const std::string first = stub.heads().front();
    EXPECT_NE(first.find("\r\nAccept: application/json\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nX-Zerva-Author: u1; Ursula\r\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("Content-Type"), std::string::npos) << first;
    // Last: the stub answers one request at a time.
    const std::string slow = failure_text(get("/slow"));
    gave_up = true;
    EXPECT_EQ(slow, "can't reach the Zerva server at " + stub.url() +
                        ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST(ApiErrors, CutHtmlNeverSplitsACharacter) {
    const std::string page = std::string(299, 'a') + "\xc3\xa9" + "tail";
    StubServer stub([&](const std::string&) { return http_answer(502, page); });
    auto api = make_client(stub.url());
    auto r = run(api.send("GET", "/w/local/x", {}, std::nullopt));
    EXPECT_EQ(failure_text(r), std::string(299, 'a'));
}

// A port of the loopback address (IPv4 or IPv6) on which nothing listens.
std::string closed_port(bool v6) {
    sockaddr_in6 a{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = v6 ? a.sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port;
    ::close(fd); // nothing listens there now
    return std::to_string(ntohs(port));
}

// The server is named as reachable again, without the user information of its URL (the
// texts reach terminals and MCP results), and an IPv6 address keeps its brackets.
TEST(ApiErrors, ClosedPortAndBadHeaders) {
    const std::string port4 = closed_port(false), port6 = closed_port(true);
    struct Case {
        std::string url, shown, dialled;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port4, "http://127.0.0.1:" + port4, "127.0.0.1:" + port4},
        {"http://u:urlsecret99@127.0.0.1:" + port4 + "/zerva/", "http://127.0.0.1:" + port4 + "/zerva",
         "127.0.0.1:" + port4},
        {"HTTP://urlsecret99@127.0.0.1:" + port4, "http://127.0.0.1:" + port4, "127.0.0.1:" + port4},
        {"http://[::1]:" + port6, "http://[::1]:" + port6, "[::1]:" + port6},
        {"http://u:urlsecret99@[::1]:" + port6, "http://[::1]:" + port6, "[::1]:" + port6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto api = make_client(c.url);
        EXPECT_EQ(api.shown_url(), c.shown);
        EXPECT_EQ(failure_text(run(api.send("GET", "/w/local/repos", {}, std::nullopt))),
                  "can't reach the Zerva server at " + c.shown + ": dial tcp " + c.dialled +
                      ": connect: connection refused");
        auto bad = make_client(c.url, "tok\x01");
        EXPECT_EQ(failure_text(run(bad.send("GET", "/repos", {}, std::nullopt))),
                  "can't reach the Zerva server at " + c.shown +
                      ": net/http: invalid header field value for \"Authorization\"");
    }
}

TEST(ApiErrors, RedirectsKeepTheTokenAtHome) {
    StubServer other([](const std::string&) { return http_answer(200, R"({"repo":{"name":"elsewhere"}})"); });
    StubServer home([&](const std::string& head) {
        if (head.starts_with("GET /api/v1/w/local/repos/away"))
            return http_answer(302, "", "Location: " + other.url("/api/v1/w/local/repos/away") + "\r\n");
        if (head.starts_with("GET /api/v1/w/local/repos/moved"))
            return http_answer(301, "", "Location: /api/v1/w/local/repos/here\r\n");
        return http_answer(200, R"({"repo":{"name":"here"}})");
    });
    auto api = make_client(home.url());
    auto away = run(api.get_repo("away"));
    ASSERT_TRUE(away) << away.error().text();
    EXPECT_EQ(away->repo.name, "elsewhere");
    auto moved = run(api.get_repo("moved"));
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->repo.name, "here");

    ASSERT_EQ(other.heads().size(), 1u);
    EXPECT_FALSE(has_authorization(other.heads()[0])) << other.heads()[0];
    ASSERT_EQ(home.heads().size(), 3u);
    for (const auto& h : home.heads()) EXPECT_TRUE(has_authorization(h)) << h; // the same origin keeps it

    // A blob URL that points elsewhere gets no token either.
    const std::string bytes = "blob bytes";
    StubServer store([&](const std::string&) { return http_answer(200, bytes); });
    auto got = run(api.download_blob(store.url("/api/v1/w/local/repos/x/objects/1"), core::sha256_hex(bytes),
                                     static_cast<std::int64_t>(bytes.size())));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, bytes);
    ASSERT_EQ(store.heads().size(), 1u);
    EXPECT_FALSE(has_authorization(store.heads()[0])) << store.heads()[0];

    // Same host and port written differently is another origin by text: no token.
    auto spelled = run(api.download_blob("http://localhost:" + std::to_string(home.port()) + "/x", core::sha256_hex(""), -1));
    EXPECT_FALSE(has_authorization(home.heads().back())) << home.heads().back();
    (void)spelled;
}

TEST(ApiErrors, BlobChecks) {
    const std::string bytes = "123456789";
    StubServer stub([&](const std::string& head) {
        if (head.starts_with("GET /partial")) return http_answer(206, bytes);
        return http_answer(200, bytes);
    });
    auto api = make_client(stub.url());
    const std::string id = core::sha256_hex(bytes);
    auto dl = [&](const std::string& url, const std::string& blob, std::int64_t size) {
        auto r = run(api.download_blob(url, blob, size));
        return r ? "ok" : r.error().text();
    };
    EXPECT_EQ(dl("/blob", id, 9), "ok");
    EXPECT_EQ(dl("/blob", id, -1), "ok");
    EXPECT_EQ(dl("/blob", id, 5), "blob " + id.substr(0, 12) + ": got 6 bytes, want 5");
    EXPECT_EQ(dl("/blob", id, 12), "blob " + id.substr(0, 12) + ": got 9 bytes, want 12");
    const std::string other = core::sha256_hex("other");
    EXPECT_EQ(dl("/blob", other, 9), "blob " + other.substr(0, 12) + ": the bytes downloaded hash to " + id.substr(0, 12));
    EXPECT_EQ(dl("/partial", id, 9), "blob " + id.substr(0, 12) + ": HTTP 206");
    EXPECT_EQ(dl("/blob", "ABC", 9), "blob ABC: the bytes downloaded hash to " + id.substr(0, 12));
    EXPECT_TRUE(dl("http://[::1", id, 9).starts_with("blob " + id.substr(0, 12) + ": bad URL: ")) << dl("http://[::1", id, 9);
}

// ---- Against the built server

class LiveApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setup_ = new e2e::ServerSetup();
        server_ = e2e::start(*setup_).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete setup_;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << server_->err();
    }

    static std::string base() { return setup_->url(""); }

    // A POST of JSON whose answer is read as `T`.
    template <class T>
    static T post(const ApiClient& api, const std::string& path, const json::value& body, ReadResult<T> (*read)(const JsonNode&)) {
        auto r = run(api.request_json<T>("POST", path, {}, json::serialize(body), read));
        EXPECT_TRUE(r) << r.error().text();
        return r ? std::move(*r) : T{};
    }

    static void create_repo(const ApiClient& api, const std::string& name) {
        json::object o;
        o["name"] = name;
        auto r = run(api.send("POST", "/w/local/repos", {}, json::serialize(o)));
        ASSERT_TRUE(r) << r.error().text();
    }

    static Changeset commit(const ApiClient& api, const std::string& repo, const std::string& base,
                            const std::string& message, const std::vector<std::pair<std::string, std::string>>& files,
                            const std::string& ref = "main") {
        json::array changes;
        for (const auto& [path, content] : files) {
            json::object c;
            c["path"] = path;
            c["content_base64"] = core::base64_encode(content);
            changes.push_back(std::move(c));
        }
        json::object o;
        o["ref"] = ref;
        o["base"] = base.empty() ? json::value(nullptr) : json::value(base);
        o["message"] = message;
        o["changes"] = std::move(changes);
        return post<CommitAnswer>(api, repo_api_path(api, repo, {"commit"}), o, parse_commit_answer).changeset;
    }

    static inline e2e::ServerSetup* setup_ = nullptr;
    static inline e2e::BackgroundProcess* server_ = nullptr;
};

// "2025-03-04T05:06:07.123Z" as the show text writes it: "2025-03-04 05:06:07 UTC".
std::string shown_time(const std::string& rfc3339) {
    std::string out = rfc3339.substr(0, 19);
    out[10] = ' ';
    return out + " UTC";
}

std::string at_text(const Changeset& c) { return c.at ? core::format_rfc3339_nano(*c.at) : ""; }

TEST_F(LiveApi, RepoRefsManifestsAndBlobs) {
    auto api = make_client(base());
    create_repo(api, "app");
    auto none = run(api.ref_target("app", "main"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, "");
    auto first = commit(api, "app", "", "first", {{"README.md", "hello\n"}, {"bin/tool", std::string(70000, 'z')}});
    auto repo = run(api.get_repo("local/app"));
    ASSERT_TRUE(repo) << repo.error().text();
    EXPECT_EQ(repo->repo.name, "app");
    EXPECT_EQ(repo->repo.workspace, "local");
    EXPECT_FALSE(repo->repo.id.empty());
    EXPECT_TRUE(repo->repo.created_at.has_value());
    ASSERT_EQ(repo->refs.size(), 1u);
    EXPECT_EQ(repo->refs[0].name, "main");
    EXPECT_EQ(failure_text(run(api.ref_target("app", "main"))), "ok: " + first.id);
    EXPECT_EQ(failure_text(run(api.ref_target("app", "Main"))), "ok: ");

    auto manifest = run(api.get_manifest("app", {.at = "", .ref = "main"}));
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->at, first.id);
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0].path, "README.md");
    EXPECT_EQ(manifest->files[1].path, "bin/tool");
    EXPECT_EQ(manifest->files[1].size, 70000);
    for (const auto& f : manifest->files) {
        auto bytes = run(api.download_blob(f.url, f.blob, f.size));
        ASSERT_TRUE(bytes) << bytes.error().text();
        EXPECT_EQ(core::sha256_hex(*bytes), f.blob);
        // The right URL, but a size or an id that the bytes do not prove, is refused.
        auto short_size = run(api.download_blob(f.url, f.blob, f.size - 1));
        EXPECT_EQ(failure_text(short_size), "blob " + f.blob.substr(0, 12) + ": got " + std::to_string(f.size) +
                                                " bytes, want " + std::to_string(f.size - 1));
        std::string wrong = f.blob;
        wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
        EXPECT_EQ(failure_text(run(api.download_blob(f.url, wrong, f.size))),
                  "blob " + wrong.substr(0, 12) + ": the bytes downloaded hash to " + f.blob.substr(0, 12));
    }
    auto by_id = run(api.get_manifest("app", {.at = first.id, .ref = "nope"}));
    ASSERT_TRUE(by_id) << by_id.error().text();
    EXPECT_EQ(by_id->files.size(), 2u);
    // The server's own answer is read as it arrives, and a filter passes files over.
    auto only_tool = run(api.get_manifest("app", {.at = first.id, .ref = ""}, [](std::string_view p) { return p == "bin/tool"; }));
    ASSERT_TRUE(only_tool) << only_tool.error().text();
    ASSERT_EQ(only_tool->files.size(), 1u);
    EXPECT_EQ(only_tool->files[0].blob, manifest->files[1].blob);
    EXPECT_EQ(only_tool->files[0].size, 70000);
    auto raw = run(api.send("GET", repo_api_path(api, "app", {"manifest"}), {{"at", first.id}}, std::nullopt));
    ASSERT_TRUE(raw) << raw.error().text();
    ManifestStream stream;
    stream.feed(*raw);
    auto streamed = stream.finish(*raw);
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_TRUE(stream.streamed());
    EXPECT_EQ(streamed->files.size(), 2u);

    auto missing = run(api.get_repo("nothere"));
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().refusal);
    EXPECT_EQ(missing.error().refusal->status, 404);
    auto wrong_key = make_client(base(), "not-the-token");
    auto refused = run(wrong_key.get_repo("app"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().refusal ? refused.error().refusal->status : 0, 401);
}

TEST_F(LiveApi, LogPagingAndPrefixes) {
    auto api = make_client(base());
    create_repo(api, "many");
    std::vector<std::string> ids;
    std::string head;
    // Over 200 changesets, and on until two ids share their first four digits.
    std::map<std::string, std::vector<std::string>> by_prefix;
    std::string shared;
    for (int i = 0; (i < 205 || shared.empty()) && i < 3000; ++i) {
        head = commit(api, "many", head, "c" + std::to_string(i), {{"n.txt", std::to_string(i) + "\n"}}).id;
        ASSERT_FALSE(head.empty());
        ids.push_back(head);
        auto& same = by_prefix[head.substr(0, 4)];
        same.push_back(head);
        if (same.size() == 2 && shared.empty()) shared = head.substr(0, 4);
    }
    ASSERT_FALSE(shared.empty());

    // Paging: every changeset once, newest first.
    std::vector<std::string> seen;
    LogQuery q;
    q.limit = 64;
    q.ref = "main";
    for (int pages = 0; pages < 100; ++pages) {
        auto page = run(api.get_log("many", q));
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_LE(page->changesets.size(), 64u);
        for (const auto& e : page->changesets) seen.push_back(e.id);
        if (page->next.empty()) break;
        q.before = page->next;
    }
    ASSERT_EQ(seen.size(), ids.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), ids.rbegin()));
    auto one = run(api.get_log("many", {.at = ids[3], .ref = "nope", .path = "n.txt", .before = "", .limit = 1}));
    ASSERT_TRUE(one) << one.error().text();
    ASSERT_EQ(one->changesets.size(), 1u);
    EXPECT_EQ(one->changesets[0].id, ids[3]);
    EXPECT_EQ(one->changesets[0].changes.modified.count, 1u);

    // The oldest changeset lies beyond the first page of 200.
    const std::string oldest = ids.front();
    auto resolve = [&](const std::string& typed) {
        auto r = run(api.resolve_changeset("many", typed));
        return r ? *r : r.error().text();
    };
    std::string upper = oldest.substr(0, 12);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(resolve("  " + upper + "\n"), oldest);
    EXPECT_EQ(resolve(" MAIN "), ids.back());
    EXPECT_EQ(resolve(shared), shared + " matches more than one changeset; use more of the id");
    EXPECT_EQ(resolve(std::string(64, 'F')), std::string(64, 'f')); // no request for a full id
    EXPECT_EQ(resolve("abc"), "\"abc\" is not a changeset id");
    EXPECT_EQ(resolve("main1"), "\"main1\" is not a changeset id");
    EXPECT_EQ(resolve(std::string(65, 'a')), "\"" + std::string(65, 'a') + "\" is not a changeset id");
    std::string absent = "0000000";
    while (by_prefix.count(absent.substr(0, 4)) || std::any_of(ids.begin(), ids.end(), [&](auto& id) { return id.starts_with(absent); }))
        absent = core::sha256_hex(absent).substr(0, 7);
    EXPECT_EQ(resolve(absent), "no changeset " + absent + " on main");

    create_repo(api, "fresh");
    EXPECT_EQ(failure_text(run(api.resolve_changeset("fresh", "main"))), "fresh has no changesets yet");
    EXPECT_EQ(failure_text(run(api.resolve_changeset("fresh", "abcd"))), "no changeset abcd on main");
    auto gone = run(api.resolve_changeset("gone", "abcd"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().refusal ? gone.error().refusal->status : 0, 404);
}

TEST_F(LiveApi, ShowTexts) {
    auto api = make_client(base());
    create_repo(api, "show");
    auto root = commit(api, "show", "", "first line\n\nsecond line\n\n", {{"README.md", "hello\n"}, {"src/a.txt", "a\n"}});
    auto child = commit(api, "show", root.id, "change readme", {{"README.md", "hello world\n"}});
    auto side = commit(api, "show", root.id, "side work", {{"src/a.txt", "a\nb\n"}}, "side");
    json::object m;
    m["ref"] = "main";
    m["base"] = root.id;
    m["ours"] = child.id;
    m["theirs"] = side.id;
    m["message"] = "merge side";
    auto merged = post<CommitAnswer>(api, repo_api_path(api, "show", {"merge"}), m, parse_commit_answer).changeset;
    ASSERT_EQ(merged.parents.size(), 2u);

    auto show = [&](const std::string& id) {
        auto r = run(show_changeset(api, "show", id));
        return r ? *r : r.error().text();
    };
    EXPECT_EQ(show(root.id.substr(0, 10)), "changeset " + root.id + "\n" +
                                               "author    Ursula (u1)\n"
                                               "at        " + shown_time(at_text(root)) + "\n"
                                               "\n"
                                               "    first line\n"
                                               "    \n"
                                               "    second line\n"
                                               "\n"
                                               "  added     README.md\n"
                                               "  added     src/a.txt\n");
    EXPECT_EQ(show(child.id), "changeset " + child.id + "\n" +
                                  "parents   " + root.id + "\n"
                                  "author    Ursula (u1)\n"
                                  "at        " + shown_time(at_text(child)) + "\n"
                                  "\n"
                                  "    change readme\n"
                                  "\n"
                                  "  modified  README.md\n"
                                  "\n"
                                  "--- a/README.md\n"
                                  "+++ b/README.md\n"
                                  "@@ -1 +1 @@\n"
                                  "-hello\n"
                                  "+hello world\n");
    EXPECT_EQ(show("main"), "changeset " + merged.id + "\n" +
                                "parents   " + child.id + " " + side.id + "\n"
                                "author    Ursula (u1)\n"
                                "at        " + shown_time(at_text(merged)) + "\n"
                                "\n"
                                "    merge side\n"
                                "\n"
                                "  modified  src/a.txt\n"
                                "\n"
                                "--- a/src/a.txt\n"
                                "+++ b/src/a.txt\n"
                                "@@ -1 +1,2 @@\n"
                                " a\n"
                                "+b\n");
}

} // namespace
} // namespace zerva::client
