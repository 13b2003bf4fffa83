// The query API as a client meets it: requests through handle_query_request to a proxy
// whose upstream is git http-backend on 127.0.0.1, with the mirror synced, refreshed and
// fetched by id from it; the parameter and credential rules on their own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base64.hpp"
#include "core/jsontext.hpp"
#include "proxy/api.hpp"
#include "proxy/query_ops.hpp"
#include "proxy/state.hpp"
#include "tests/proxy/git_fixture.hpp"
#include "tests/proxy/query_repo.hpp"
#include "tests/proxy/query_upstream.hpp"
#include "tests/support/async.hpp"
#include "tests/support/manual_clock.hpp"

namespace zerva::proxy {
namespace {

using core::http::Request;
using core::http::Response;
using testing::parse_json;
using testing::QueryRepo;
using testing::str;
namespace json = boost::json;

// ---- Parameters and credentials

TEST(QueryParams, ParsesPairsInOrder) {
    // One string holds the odd forms together. "a+b=c%2Bd" gives the name "a b" and the value
    // "c+d", as a bare plus is a blank and %2B a real plus. query_param answers "" for an absent
    // name just as for an empty value.
    const QueryParams got = parse_query_string("rev=&rev=main&a+b=c%2Bd&bad=%zz&x;y=1&&name&e=%41%62");
    EXPECT_EQ(query_param(got, "rev"), ""); // the first pair wins
    EXPECT_EQ(query_param(got, "a b"), "c+d");
    EXPECT_EQ(query_param(got, "e"), "Ab");
    EXPECT_EQ(query_param(got, "name"), "");
    EXPECT_EQ(query_param(got, "bad"), "");
    EXPECT_EQ(query_param(got, "x;y"), "");
    EXPECT_EQ(query_param(got, "absent"), "");
    // The byte FF is not valid UTF-8 and comes back as the replacement character U+FFFD, whose
    // UTF-8 form is EF BF BD.
    EXPECT_EQ(query_param(parse_query_string("v=%ff"), "v"), "\xef\xbf\xbd");
}

// Two rules apart: text that is no integer gives the default 30, while an integer out of range
// moves to the nearer bound, so "0" gives 1 and "1000" gives 500. Twenty nines overflow 64 bits
// and count as no integer, giving 30 rather than 500. Blanks on either side also make the default.
TEST(QueryParams, IntegersFallBackAndClamp) {
    struct Case {
        std::string value;
        std::int64_t want;
    } cases[] = {{"", 30},   {"7", 7},     {"+7", 7},   {"0", 1},   {"-3", 1},   {"1000", 500},
                 {"abc", 30}, {"-", 30},   {" 5", 30},  {"5 ", 30}, {"99999999999999999999", 30},
                 {"+-1", 30}};
    for (const auto& c : cases) {
        const QueryParams params{{"limit", {c.value}}};
        EXPECT_EQ(int_query_param(params, "limit", 30, 1, 500), c.want) << "'" << c.value << "'";
    }
}

// Empty and "." parts vanish, and ".." removes the part before it but stops at the root, so
// "a/../../b" is "b". An empty result is valid and means the root; nullopt means refused, for a
// NUL byte or more than 4096 bytes. The NUL case gives its length of 3, because a plain literal
// would end at the NUL.
TEST(QueryParams, CleansPaths) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    } cases[] = {
        {"", ""},
        {"/", ""},
        {"..", ""},
        {"../../..", ""},
        {"a//b/./c/", "a/b/c"},
        {"a/../../b", "b"},
        {"a/b/..", "a"},
        {"odd:name.txt", "odd:name.txt"},
        {"-dash.txt", "-dash.txt"},
        {std::string(4096, 'a'), std::string(4096, 'a')},
        {std::string(4097, 'a'), std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    // The path is cut to 20 characters in the message, since two of the cases are thousands long.
    for (const auto& c : cases) EXPECT_EQ(clean_query_path(c.path), c.want) << c.path.substr(0, 20);
}

// The token becomes the password of the fixed user x-access-token. The scheme matches in any case
// and blanks around the token are dropped. A value that does not fit, such as "Bearer" without a
// token or a tab in place of the blank, passes through unchanged.
TEST(QueryParams, BearerAndTokenBecomeBasic) {
    const std::string basic = "Basic " + core::base64_encode("x-access-token:tok123");
    struct Case {
        std::string value, want;
    } cases[] = {
        {"Bearer tok123", basic},
        {"bearer  tok123", basic},
        {"BEARER tok123 ", basic},
        {"token tok123", basic},
        {" Token\ttok123", " Token\ttok123"}, // no blank after the scheme
        {"Basic dXNlcjpwdw==", "Basic dXNlcjpwdw=="},
        {"Bearer", "Bearer"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_query_authorization(c.value), c.want) << c.value;
}

// ---- The proxy

// A proxy with one upstream host, "up.test", serving the test repository as acme/widgets.
class QueryApi : public ::testing::Test {
protected:
    // The link puts the test's bare repository where the upstream looks for acme/widgets.git. It
    // is no copy, so a commit a test adds to the repository later is at once visible upstream.
    QueryApi() {
        std::filesystem::create_directories(root_ / "acme");
        std::filesystem::create_symlink(repo_.bare(), root_ / "acme" / "widgets.git");
        upstream_ = std::make_unique<testing::QueryUpstream>(root_.path());
    }

    // Builds the proxy on the first call and returns that same one afterwards. `adjust` therefore
    // counts only while no state exists: call this with it before the first get(), or reset
    // `state_` first.
    std::shared_ptr<ProxyState> state(std::function<void(ProxyConfig&)> adjust = {}) {
        if (state_) return state_;
        ProxyConfig config;
        config.cache_dir = (cache_ / "cache").string();
        config.upstreams = {{"up.test", upstream_->base_url()}};
        config.logger = log_.logger();
        // Runs after the defaults are filled in, so a test can replace any of them.
        if (adjust) adjust(config);
        auto made = ProxyState::create(std::move(config));
        EXPECT_TRUE(made) << made.error().text();
        state_ = *made;
        return state_;
    }

    // Blocks until the answer is there. Calling state() here means a test without special settings
    // need not build the proxy itself.
    Response get(const std::string& target, std::string method = "GET", std::string authorization = "") {
        return testing::run_query(send(state(), target, std::move(method), std::move(authorization)));
    }

    // Takes its arguments by value, so that they live in the coroutine's frame.
    // AGrepPastTheTimeLimitIsKilledAndAnswered500 starts it from temporaries and lets it be
    // suspended for a while.
    static core::Task<Response> send(std::shared_ptr<ProxyState> state, std::string target, std::string method,
                                     std::string authorization) {
        Request request;
        request.method = std::move(method);
        request.target = target;
        if (!authorization.empty()) request.headers.add("Authorization", authorization);
        // Without a question mark find gives npos, and the whole target is the path.
        std::string path = target.substr(0, target.find('?'));
        co_return co_await handle_query_request(request, std::move(state), std::move(path));
    }

    static std::string api(const std::string& op, const std::string& query = "") {
        return "/api/v1/up.test/acme/widgets/" + op + (query.empty() ? "" : "?" + query);
    }

    // Members go in reverse order: the fixture lets go of the proxy state first, while its log,
    // its upstream and the directories are still there.
    QueryRepo repo_;
    testing::TempDir root_{"zerva-upstream"};
    testing::TempDir cache_{"zerva-cache"};
    std::unique_ptr<testing::QueryUpstream> upstream_;
    testing::CapturedLog log_;
    std::shared_ptr<ProxyState> state_;
};

// Compares the whole body, final newline included, so an extra field or a changed message fails
// too. `what` names the request in the output.
void expect_json_error(const Response& r, unsigned status, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    std::string body;
    core::append_json_string(body, message);
    EXPECT_EQ(r.body, "{\"error\":" + body + "}\n") << what;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << what;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache") << what;
}

TEST_F(QueryApi, ErrorAnswers) {
    // Small enough that the 200000 bytes of big.bin are refused with 413. It has to come before
    // the first request, which would otherwise build the state with the default limit.
    state([](ProxyConfig& c) { c.max_file_bytes = 1000; });
    // The rows also fix the order of the checks: a PUT to a path that is no repository gets 405,
    // not 404. A malformed revision is 400, a well-formed one that names nothing is 404.
    struct Case {
        std::string method, target;
        unsigned status;
        std::string message;
    } cases[] = {
        {"POST", api("log"), 405, "GET only"},
        {"HEAD", api("log"), 405, "GET only"},
        {"PUT", "/api/v1/x", 405, "GET only"},
        {"GET", "/api/v1/up.test/acme/widgets", 404, "not a repository path"},
        {"GET", "/api/v1/elsewhere.test/acme/widgets/log", 404, "unknown upstream host"},
        {"GET", api(""), 404, "unknown op "},
        {"GET", api("Log"), 404, "unknown op Log"},
        {"GET", api("log/more"), 404, "unknown op log/more"},
        {"GET", api("log", "rev=a..b"), 400, "rev: invalid rev"},
        {"GET", api("log", "rev=-n"), 400, "rev: invalid rev"},
        {"GET", api("log", "rev=HEAD:README.md"), 400, "rev: invalid rev"},
        {"GET", api("log", "rev=nope"), 404, "rev: not found"},
        {"GET", api("log", "rev=" + std::string(40, 'e')), 404, "rev: not found"},
        {"GET", api("log", "path=a%00b"), 400, "path: invalid path"},
        {"GET", api("log", "path=" + std::string(4097, 'a')), 400, "path: invalid path"},
        {"GET", api("commit", "rev=main~9"), 404, "rev: not found"},
        {"GET", api("merge-base"), 400, "a: invalid rev"},
        {"GET", api("merge-base", "a=main&b=other"), 404, "not found"},
        {"GET", api("tree", "path=README.md"), 400, "README.md is not a directory"},
        {"GET", api("tree", "path=nope"), 404, "not found"},
        {"GET", api("stat"), 400, "path required"},
        {"GET", api("stat", "path=src"), 400, "src is not a file"},
        {"GET", api("stat", "path=nope"), 404, "not found"},
        {"GET", api("file"), 400, "path: path required"},
        {"GET", api("file", "path=src"), 400, "path: src is not a file"},
        {"GET", api("file", "path=nope"), 404, "path: not found"},
        {"GET", api("file", "path=big.bin"), 413, "file is 200000 bytes; limit 1000"},
        {"GET", api("blame"), 400, "path required"},
        {"GET", api("blame", "path=nope"), 500, "internal error"},
        {"GET", api("grep"), 400, "invalid pattern"},
        {"GET", api("grep", "q=" + std::string(1025, 'a')), 400, "invalid pattern"},
        {"GET", api("grep", "q=a%5B&regex=1"), 400, "invalid pattern"},
        {"GET", api("diff"), 400, "base is required"},
        {"GET", api("diff", "base=nope"), 404, "base: not found"},
        {"GET", api("diff", "base=main&head=a..b"), 400, "head: invalid rev"},
        {"GET", api("diff", "base=other&head=main&merge_base=1"), 404, "base: not found"},
    };
    for (const auto& c : cases)
        expect_json_error(get(c.target, c.method), c.status, c.message, c.method + " " + c.target);
    // Requests refused early count as well, so the counter of this new state equals the number of
    // rows.
    EXPECT_EQ(state()->metrics.query_requests.value(), std::size(cases));
}

TEST_F(QueryApi, FailingGitAnswers500) {
    // A git that fails every log run and runs everything else.
    const auto wrapper = cache_ / "git-wrapper";
    // The subcommand is the third argument of the git runs, after two that come before it.
    // Anything other than log is handed on to the real git with its arguments untouched.
    testing::write_file(wrapper, "#!/bin/sh\n[ \"$3\" = log ] && { echo broken >&2; exit 3; }\nexec git \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    state([&](ProxyConfig& c) { c.git = wrapper.string(); });
    expect_json_error(get(api("log")), 500, "internal error", "log");
    expect_json_error(get(api("commit")), 500, "internal error", "commit");
    // Shows that the wrapper lets other runs through, so the two failures above come from log and
    // not from a broken setup.
    EXPECT_EQ(get(api("resolve")).status, 200u);
}

// A search that would go on for an hour (a pattern that backtracks without end over one
// long line, say) ends at the query runs' time limit like every other query: its git is
// killed and reaped, and the answer is the one of a query run out of time.
TEST_F(QueryApi, AGrepPastTheTimeLimitIsKilledAndAnswered500) {
    using namespace std::chrono_literals;
    using namespace boost::asio::experimental::awaitable_operators;
    // Doubles as the signal that the search has started and as the record of which process must be
    // gone at the end.
    const auto pidfile = cache_ / "grep.pid";
    const auto wrapper = cache_ / "git-wrapper";
    // The pid is written to a second name and then moved, so once the file exists it is complete.
    // `exec` keeps the shell's pid, so the recorded number is that of the sleep which stands in
    // for the endless search.
    testing::write_file(wrapper, "#!/bin/sh\n[ \"$3\" = grep ] && { echo searching >&2; echo $$ > " + pidfile.string() +
                                     ".new; mv " + pidfile.string() + ".new " + pidfile.string() +
                                     "; exec sleep 3600; }\nexec git \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    state([&](ProxyConfig& c) { c.git = wrapper.string(); });
    ASSERT_EQ(get(api("resolve")).status, 200u); // the mirror is built and fresh now
    auto clock = testing::ManualClock::create();
    // Swapped in after the mirror is ready, so that the building ran on the ordinary clock and the
    // pause waited for below belongs to the search.
    state()->clock = clock;

    // Once the search runs, time moves to the limit; real time only bounds a hang.
    auto steer = [&]() -> core::Task<void> {
        // Up to 12000 pauses of 5 ms, a minute of real time, for the search to start.
        for (int i = 0; i < 12000 && !std::filesystem::exists(pidfile); ++i) co_await testing::sleep_for(5ms);
        // The time limit has to be waiting on the clock before time moves; a timer set after the
        // advance would count its 30 seconds from the later time and not fire.
        for (int i = 0; i < 2000 && clock->sleepers() == 0; ++i) co_await testing::sleep_for(5ms);
        EXPECT_EQ(clock->next_expiry() - clock->now(), 30s);
        clock->advance(30s);
        // Leaves real time for the kill and the answer. Without this pause `steer` would finish
        // first and win the race against the request it is meant to end.
        co_await testing::sleep_for(30s);
    };
    auto race = [&]() -> core::Task<std::optional<Response>> {
        // The first to finish cancels the other. Index 0 is the answer; otherwise `steer` ran out,
        // and nullopt reports a search that did not stop.
        auto outcome = co_await (send(state(), api("grep", "q=(a|aa)*b&regex=1"), "GET", "") || steer());
        if (outcome.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(outcome));
    };
    std::optional<Response> r = test_git::run_alone(race());
    ASSERT_TRUE(r) << "the search ran on past its time limit";
    expect_json_error(*r, 500, "internal error", "grep");
    // An answer alone would not prove the kill, so the process itself is looked up by the pid from
    // the file.
    EXPECT_TRUE(test_git::process_gone(std::stoi(testing::read_file(pidfile))));
}

std::string upper(std::string id) {
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // have.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

TEST_F(QueryApi, AnswersEqualTheOperationsAndCacheByRevisionKind) {
    const std::string head = repo_.rev("main"), base = repo_.rev("main~2");
    // An answer may be cached for good when every revision in the request is a full lower-case id,
    // since it then cannot change. A branch name, an upper-case id or a revision left to its
    // default gives no-cache, as in the diff without `head`. The resolve row stays no-cache even
    // for a full id.
    struct Case {
        std::string target;
        std::string cache;
    } cases[] = {
        {api("log", "rev=" + head), "private, max-age=31536000, immutable"},
        {api("log", "rev=main"), "no-cache"},
        {api("log"), "no-cache"},
        {api("log", "rev=" + upper(head)), "no-cache"}, // git reads it, but it is no full id
        {api("resolve", "rev=" + head), "no-cache"},
        {api("merge-base", "a=" + head + "&b=" + repo_.rev("feature")), "private, max-age=31536000, immutable"},
        {api("merge-base", "a=main&b=feature"), "no-cache"},
        {api("diff", "base=" + base + "&head=" + head), "private, max-age=31536000, immutable"},
        {api("diff", "base=" + base), "no-cache"},
        {api("tree", "rev=" + head + "&path=src"), "private, max-age=31536000, immutable"},
    };
    for (const auto& c : cases) {
        Response r = get(c.target);
        EXPECT_EQ(r.status, 200u) << c.target << ": " << r.body;
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(r.headers.get("Cache-Control"), c.cache) << c.target;
        EXPECT_TRUE(r.body.ends_with("}\n"));
    }

    // What the operations' git work answers for the same question (each checked against
    // git itself in query_test.cpp).
    const QueryGit git = repo_.query_git();
    auto log = testing::run_query(query_log_json(git, {head, "src/b.txt", 5, 0, true}));
    // The request leaves out the revision and writes the path untidily, yet must equal the run for
    // `head` and "src/b.txt": the default revision and the cleaned path lead to the same question.
    // The newline is added by the API, not by the operation.
    EXPECT_EQ(get(api("log", "path=src//b.txt/&limit=5&follow=1")).body, *log + "\n");
    auto tree = testing::run_query(query_tree_json(git, head, "dir"));
    EXPECT_EQ(get(api("tree", "path=./dir")).body, *tree + "\n");
    // The operation is given "needle" and the request "NEEDLE"; with case ignored both find the
    // same lines.
    auto grep = testing::run_query(query_grep_json(git, {head, "", "needle", false, true, 2}));
    EXPECT_EQ(get(api("grep", "q=NEEDLE&icase=1&max=2")).body, *grep + "\n");
    // With merge_base=1 the request's base, main, is replaced by the commit where main and feature
    // part, main~1. The context of -1 is raised to 0.
    auto diff = testing::run_query(query_diff_json(git, {repo_.rev("main~1"), repo_.rev("feature"), "", 0, true, 2097152}));
    EXPECT_EQ(get(api("diff", "base=main&head=feature&merge_base=1&context=-1")).body, *diff + "\n");
    auto blame = testing::run_query(query_blame_json(git, {head, "src/b.txt", 20, 0}));
    EXPECT_EQ(get(api("blame", "path=src/b.txt&start=20&end=0")).body, *blame + "\n");
    EXPECT_EQ(get(api("resolve", "rev=main~1")).body, "{\"oid\":\"" + repo_.rev("main~1") + "\"}\n");
    const json::value stat = parse_json(get(api("stat", "path=odd:name.txt")).body);
    // Git splits at the first colon, so "main:odd:name.txt" names the file "odd:name.txt" in main.
    EXPECT_EQ(str(stat, "oid"), repo_.rev("main:odd:name.txt"));
    EXPECT_EQ(stat.at("size"), 25);
}

// Reads a streamed answer to its end within one coroutine. `largest` refers to a variable of the
// caller, which must stay alive until the task is done.
core::Task<std::pair<Response, std::string>> fetch_file(std::shared_ptr<ProxyState> state, std::string target,
                                                        std::size_t& largest) {
    Request request;
    request.method = "GET";
    request.target = target;
    Response r = co_await handle_query_request(request, state, target.substr(0, target.find('?')));
    std::string body;
    if (r.stream) {
        for (;;) {
            auto piece = co_await r.stream->next();
            // An empty piece marks the end. A failed read ends the loop as well, and shows up when
            // the caller compares the shortened body.
            if (!piece || piece->empty()) break;
            largest = std::max(largest, piece->size());
            body += *piece;
        }
        // Drops the stream while the coroutine is still running, so the response handed back no
        // longer holds an open one.
        r.stream.reset();
    }
    co_return std::pair{std::move(r), std::move(body)};
}

TEST_F(QueryApi, FileStreamsWithItsLength) {
    state();
    const std::string head = repo_.rev("main");
    // big.bin needs at least four pieces at 65536 bytes each, which tests the streaming; a colon
    // and a leading dash are characters git could take for its own syntax.
    for (const std::string path : {"big.bin", "odd:name.txt", "-dash.txt"}) {
        std::size_t largest = 0;
        auto [r, body] = testing::run_query(fetch_file(state(), api("file", "rev=" + head + "&path=" + path), largest));
        ASSERT_EQ(r.status, 200u) << path << ": " << r.body;
        const std::string want = repo_.git({"cat-file", "blob", head + ":" + path});
        EXPECT_EQ(body, want);
        EXPECT_LE(largest, 65536u);
        EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
        // The length stands in the headers although the content follows as a stream, so it is
        // known before the first piece is read.
        EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(want.size()));
        EXPECT_EQ(r.headers.get("x-zerva-commit"), head);
        EXPECT_EQ(r.headers.get("x-zerva-blob"), repo_.rev(head + ":" + path));
        EXPECT_EQ(r.headers.get("Cache-Control"), "private, max-age=31536000, immutable");
        // The content came through the stream; nothing may be sent a second time in `body`.
        EXPECT_TRUE(r.body.empty());
    }
    // A file of exactly the limit is sent.
    state_.reset();
    // Works because `state_` was just emptied; otherwise the new limit would be ignored.
    // ErrorAnswers covers the other side, a file above its limit.
    state([](ProxyConfig& c) { c.max_file_bytes = 200000; });
    std::size_t largest = 0;
    auto [r, body] = testing::run_query(fetch_file(state(), api("file", "path=big.bin"), largest));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body.size(), 200000u);
    // The request names no revision, so the same address can give another file later.
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
}

TEST_F(QueryApi, ServedByTheProxyRouterOverHttp) {
    {
        // Lives in a block of its own, so the server is destroyed before the log is read below.
        testing::LoopbackServer proxy(build_proxy_router(state()));
        const auto headers = cache_ / "headers", body = cache_ / "body";
        // "--noproxy *" makes curl go straight to the loopback server even if the environment sets
        // a proxy.
        auto curl = testing::run_process({"curl", "-sS", "--noproxy", "*", "-D", headers.string(), "-o", body.string(),
                                          proxy.base_url() + api("file", "path=big.bin")});
        ASSERT_EQ(curl.status, 0) << curl.err;
        std::string head = testing::read_file(headers);
        // Header names may come in any case, so the head is lowered before the searches.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(head.find("http/1.1 200"), std::string::npos) << head;
        EXPECT_NE(head.find("content-length: 200000\r\n"), std::string::npos) << head;
        // With a known length the body must not be sent in chunks.
        EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
        EXPECT_EQ(testing::read_file(body), QueryRepo::big_content());

        auto log = testing::run_process({"curl", "-sS", "--noproxy", "*", proxy.base_url() + api("log", "limit=1")});
        ASSERT_EQ(log.status, 0) << log.err;
        EXPECT_EQ(parse_json(log.out).at("commits").as_array().size(), 1u) << log.out;
    }
    // The server is gone, and with it every answer it held: a file sent whole is no
    // failure.
    EXPECT_EQ(log_.text().find("file read failed"), std::string::npos) << log_.text();
}

TEST_F(QueryApi, BearerTokenReachesTheUpstreamAsBasic) {
    const std::string basic = "Basic " + core::base64_encode("x-access-token:s3cret");
    // The upstream now accepts just the Basic form, so a bearer token passed on unchanged would
    // fail the next request.
    upstream_->require_authorization(basic);
    EXPECT_EQ(get(api("resolve"), "GET", "Bearer s3cret").status, 200u);
    const auto seen = upstream_->authorizations();
    // With nothing recorded the loop below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    for (const auto& a : seen) EXPECT_EQ(a, basic);
    // A credential the upstream refuses: its own answer comes back.
    EXPECT_EQ(get(api("resolve"), "GET", "Bearer wrong").status, 401u);
}

TEST_F(QueryApi, RefreshSyncsOnlyWhatTheRevisionNeeds) {
    state();
    // Later counts are compared with earlier readings, so the test depends on the steps between
    // them, not on where the counter starts.
    const std::uint64_t syncs0 = state()->metrics.syncs.value();
    ASSERT_EQ(get(api("resolve")).status, 200u); // the first query builds and syncs the mirror
    const std::uint64_t syncs1 = state()->metrics.syncs.value();
    EXPECT_EQ(syncs1, syncs0 + 1);
    EXPECT_EQ(get(api("log", "rev=main")).status, 200u); // fresh: no sync
    EXPECT_EQ(get(api("log", "rev=" + repo_.rev("main"))).status, 200u); // present: no sync
    EXPECT_EQ(state()->metrics.syncs.value(), syncs1);

    // A commit the mirror lacks: one refresh, then it is there.
    const std::string tree = repo_.rev("main^{tree}");
    testing::ProcessOptions options;
    options.env = QueryRepo::git_env();
    // Set over the fixture's git environment, so the commit has an identity without relying on the
    // machine's git settings.
    options.env["GIT_AUTHOR_NAME"] = options.env["GIT_COMMITTER_NAME"] = "New";
    options.env["GIT_AUTHOR_EMAIL"] = options.env["GIT_COMMITTER_EMAIL"] = "new@example.com";
    options.input = "newer\n";
    auto made = testing::run_process(
        {"git", "--git-dir", repo_.bare().string(), "commit-tree", tree, "-p", repo_.rev("main")}, options);
    ASSERT_EQ(made.status, 0) << made.err;
    // The 40 hex digits of the id, without the newline git prints after it.
    const std::string newer = made.out.substr(0, 40);
    // Moves main in the upstream repository; the mirror still knows nothing of the commit, which
    // is what forces the refresh.
    ASSERT_EQ(testing::run_process({"git", "--git-dir", repo_.bare().string(), "update-ref", "refs/heads/main", newer})
                  .status,
              0);
    Response r = get(api("commit", "rev=" + newer));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(str(parse_json(r.body), "oid"), newer);
    EXPECT_EQ(state()->metrics.syncs.value(), syncs1 + 1);
    EXPECT_EQ(get(api("commit", "rev=" + newer)).status, 200u);
    // The second request finds the commit in the mirror, so the count stays where the refresh left
    // it.
    EXPECT_EQ(state()->metrics.syncs.value(), syncs1 + 1);
}

TEST_F(QueryApi, FailedRefreshOfAReadyMirrorAnswersFromIt) {
    // After one nanosecond the mirror counts as stale, so the second query tries to refresh it.
    state([](ProxyConfig& c) { c.fresh_window = std::chrono::nanoseconds(1); });
    ASSERT_EQ(get(api("resolve")).status, 200u);
    // Comes after the first query, which needs a working upstream to build the mirror. The log is
    // then emptied so that the count below covers the second query.
    upstream_->fail_fetches();
    log_.clear();
    Response r = get(api("resolve", "rev=main~1"));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(str(parse_json(r.body), "oid"), repo_.rev("main~1"));
    const std::string warn = R"("level":"WARN","msg":"query refresh failed, using mirror","repo":"up.test/acme/widgets")";
    const auto lines = log_.lines();
    // The fields must stand next to each other in this order, with an error after them, and
    // exactly one line may match: one failed refresh, one warning.
    const auto warns = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(warn + R"(,"err":)") != std::string::npos;
    });
    EXPECT_EQ(warns, 1) << log_.text();
}

TEST_F(QueryApi, FailedFirstSyncAnswers500) {
    state();
    // Set before any query, so there is no mirror to fall back on and the failure reaches the
    // client as a 500.
    upstream_->fail_fetches();
    expect_json_error(get(api("resolve")), 500, "internal error", "first sync");
    // That warning promises an answer from the mirror, so it must not appear when there is none.
    EXPECT_EQ(log_.text().find("query refresh failed"), std::string::npos);
}

} // namespace
} // namespace zerva::proxy
