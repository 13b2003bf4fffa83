// The log route on a real store: pages of history newest first, the limit's texts, the
// `before` cursor, the path filter, merges, repos without history, and the page's one
// turn of a pooled connection.

#include <boost/asio/post.hpp>

#include <regex>

#include "hosted/answers.hpp"
#include "tests/hosted/api_fixture.hpp"

namespace zerva::hosted::testing {
namespace {

std::string error_json(const std::string& code, const std::string& message) {
    return "{\"error\":\"" + code + "\",\"message\":\"" + message + "\"}\n";
}

const std::string kEmptyPage = "{\"changesets\":[],\"next\":null}\n";

// The ids of a page, in answer order, and its `next` ("" when null).
struct Page {
    std::vector<std::string> ids;
    std::string next;
};

Page read_page(const std::string& body) {
    Page p;
    static const std::regex id(R"re(\{"id":"([0-9a-f]{64})","repo")re");
    for (std::sregex_iterator it(body.begin(), body.end(), id), end; it != end; ++it) p.ids.push_back((*it)[1]);
    static const std::regex next(R"re(,"next":(null|"([0-9a-f]{64})")\}\n$)re");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(body, m, next)) << body;
    p.next = m[2];
    return p;
}

class LogApi : public ApiTest {
protected:
    Answer log(const store::Repo& repo, const std::string& query = "") {
        auto c = call("GET", "/api/v1/w/local/repos/" + repo.name + "/log" + (query.empty() ? "" : "?" + query),
                      route(RouteKind::Log, repo.name));
        return answer(handle_log(*c->ctx));
    }

    // A changeset with any parents, moving `ref` from `base`.
    store::Changeset write(const store::Repo& repo, std::vector<std::string> parents,
                           const std::map<std::string, std::string>& files, const std::string& ref,
                           const std::string& base) {
        std::map<std::string, FileSpec> specs;
        for (const auto& [path, content] : files) specs[path] = FileSpec{content};
        return write_changeset(repo, specs, std::move(parents), ref, base, "merge");
    }

    // `n` changesets on main, each changing f.txt; the ids oldest first.
    std::vector<std::string> linear(const store::Repo& repo, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(commit_files(repo, {{"f.txt", std::to_string(i)}}, ids.empty() ? "" : ids.back()).id);
        return ids;
    }
};

// Lets the other tasks of the (single-threaded) runtime run until `done` holds.
template <class F>
core::Task<void> until(F done) {
    while (!done()) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

std::vector<std::string> newest_first(std::vector<std::string> ids, size_t n = SIZE_MAX) {
    std::reverse(ids.begin(), ids.end());
    if (ids.size() > n) ids.resize(n);
    return ids;
}

TEST_F(LogApi, EntryIsWrittenWithItsCounts) {
    auto repo = make_repo("r");
    auto first = commit_files(repo, {{"a", "1"}, {"b", "1"}, {"c", "1"}});
    auto second = commit_files(repo, {{"a", "2"}, {"c", "1"}, {"d", "1"}, {"e", "1"}}, first.id);

    auto got = log(repo, "limit=1");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.headers.get("content-type"), "application/json");
    EXPECT_EQ(got.headers.get("cache-control"), "no-store");
    EXPECT_EQ(got.body, "{\"changesets\":[{\"id\":\"" + second.id + "\",\"repo\":\"r\",\"parents\":[\"" + first.id +
                            "\"],\"tree\":\"" + second.tree +
                            "\",\"author\":{\"id\":\"u1\",\"name\":\"Ada\"},\"message\":\"change\",\"at\":\"" +
                            time_text(second.at) +
                            "\",\"changes\":{\"added\":2,\"modified\":1,\"deleted\":1}}],\"next\":\"" + second.id +
                            "\"}\n");

    auto all = log(repo);
    EXPECT_EQ(read_page(all.body).ids, (std::vector<std::string>{second.id, first.id}));
    EXPECT_NE(all.body.find("\"parents\":[],"), std::string::npos);
    EXPECT_NE(all.body.find("\"changes\":{\"added\":3,\"modified\":0,\"deleted\":0}}],\"next\":null}\n"),
              std::string::npos)
        << all.body;
}

TEST_F(LogApi, LimitTexts) {
    auto repo = make_repo("r");
    auto ids = linear(repo, 9);
    const std::string not_a_number = error_json("bad_request", "limit is a number, 1 to 200");
    const std::string out_of_range = error_json("bad_request", "limit is 1 to 200");
    struct Case {
        std::string limit; // as sent in the query
        size_t listed;     // 0: refused with `body`
        std::string body;
    } cases[] = {
        {"", 9, ""},
        {"7", 7, ""},
        {"%2B7", 7, ""},
        {"007", 7, ""},
        {"1", 1, ""},
        {"200", 9, ""},
        {"-1", 0, out_of_range},
        {"0", 0, out_of_range},
        {"-0", 0, out_of_range},
        {"201", 0, out_of_range},
        {"9223372036854775807", 0, out_of_range},
        {"-9223372036854775808", 0, out_of_range},
        {"+", 0, not_a_number}, // a bare plus is a blank
        {"%2B", 0, not_a_number},
        {"-", 0, not_a_number},
        {"%2B-5", 0, not_a_number},
        {"%201", 0, not_a_number},
        {"1%20", 0, not_a_number},
        {"1.5", 0, not_a_number},
        {"abc", 0, not_a_number},
        {"0x10", 0, not_a_number},
        {"9223372036854775808", 0, not_a_number},
        {"-9223372036854775809", 0, not_a_number},
    };
    for (const auto& c : cases) {
        auto got = log(repo, "limit=" + c.limit);
        if (c.listed == 0) {
            EXPECT_EQ(got.status, 400u) << c.limit;
            EXPECT_EQ(got.body, c.body) << c.limit;
            continue;
        }
        EXPECT_EQ(got.status, 200u) << c.limit << ": " << got.body;
        auto page = read_page(got.body);
        EXPECT_EQ(page.ids, newest_first(ids, c.listed)) << c.limit;
        EXPECT_EQ(page.next, c.listed < ids.size() ? page.ids.back() : "") << c.limit;
    }
}

TEST_F(LogApi, DefaultPageIsFiftyAndPagesFollowWithoutGapOrRepeat) {
    auto repo = make_repo("r");
    auto ids = linear(repo, 53);

    auto first = read_page(log(repo).body);
    EXPECT_EQ(first.ids, newest_first(ids, 50));
    EXPECT_EQ(first.next, ids[3]);

    // Pages of 4 through all 53, then pages of exactly the remaining size.
    for (size_t size : {4u, 53u}) {
        std::vector<std::string> seen;
        std::string before;
        int pages = 0;
        do {
            auto got = log(repo, "limit=" + std::to_string(size) + (before.empty() ? "" : "&before=" + before));
            ASSERT_EQ(got.status, 200u) << got.body;
            auto page = read_page(got.body);
            seen.insert(seen.end(), page.ids.begin(), page.ids.end());
            before = page.next;
            ASSERT_LT(++pages, 20);
        } while (!before.empty());
        EXPECT_EQ(seen, newest_first(ids)) << size;
        EXPECT_EQ(pages, size == 4 ? 14 : 1) << size;
    }
}

// A ref's newest page is read in one statement, any other page by lookups one by one:
// both answer a page of the same ref's head alike, byte for byte.
TEST_F(LogApi, ARefsNewestPageIsThePageAtItsHead) {
    auto repo = make_repo("r");
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        std::map<std::string, std::string> files = {{"f.txt", std::to_string(i)}};
        if (i % 3 == 0) files["src/a"] = std::to_string(i);
        ids.push_back(commit_files(repo, files, ids.empty() ? "" : ids.back()).id);
    }
    for (const std::string query : {"", "limit=1", "limit=3", "limit=11", "limit=12", "limit=13", "path=src",
                                    "path=src&limit=2", "path=src&limit=4", "path=nothing", "ref=main"}) {
        const Answer newest = log(repo, query);
        const Answer at_head = log(repo, (query.empty() ? "" : query + "&") + "at=" + ids.back());
        ASSERT_EQ(newest.status, 200u) << query << ": " << newest.body;
        EXPECT_EQ(newest.body, at_head.body) << query;
    }
}

TEST_F(LogApi, BeforeIsAnExclusiveCursor) {
    auto repo = make_repo("r");
    auto ids = linear(repo, 5);
    auto other = make_repo("other");
    auto foreign = commit_files(other, {{"x", "x"}});

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    } cases[] = {
        {"before=" + ids[4], newest_first({ids[0], ids[1], ids[2], ids[3]})}, // the start itself
        {"before=" + ids[2], {ids[1], ids[0]}},
        {"before=" + ids[0], {}},
        // From an older start, a cursor newer than the start drops nothing.
        {"at=" + ids[1] + "&before=" + ids[3], {ids[1], ids[0]}},
        {"at=" + ids[3] + "&before=" + ids[2] + "&limit=1", {ids[1]}},
    };
    for (const auto& c : cases) {
        auto got = log(repo, c.query);
        EXPECT_EQ(got.status, 200u) << c.query << ": " << got.body;
        EXPECT_EQ(read_page(got.body).ids, c.ids) << c.query;
    }
    EXPECT_EQ(log(repo, "before=" + ids[0]).body, kEmptyPage);

    for (const auto& [before, short_text] : std::vector<std::pair<std::string, std::string>>{
             {"0123456789abcdef", "0123456789ab"}, {"nope", "nope"}, {foreign.id, foreign.id.substr(0, 12)}}) {
        auto got = log(repo, "before=" + before);
        EXPECT_EQ(got.status, 404u) << before;
        EXPECT_EQ(got.body, error_json("not_found", "no changeset " + short_text + " in r")) << before;
    }
}

TEST_F(LogApi, PathFilter) {
    auto repo = make_repo("r");
    auto c1 = commit_files(repo, {{"src", "file named src"}});
    auto c2 = commit_files(repo, {{"srcx/a", "x"}}, c1.id);                 // deletes src
    auto c3 = commit_files(repo, {{"srcx/a", "x"}, {"src/deep/b", "b"}}, c2.id); // adds under src/
    auto c4 = commit_files(repo, {{"srcx/a", "y"}, {"src/deep/b", "b"}}, c3.id); // srcx only
    auto c5 = commit_files(repo, {{"srcx/a", "y"}, {"src/deep/b", "c"}, {"README", "r"}}, c4.id);

    struct Case {
        std::string path;
        std::vector<std::string> ids;
    } cases[] = {
        {"src", {c5.id, c3.id, c2.id, c1.id}},
        {"src/deep", {c5.id, c3.id}},
        {"src/deep/b", {c5.id, c3.id}},
        {"srcx", {c4.id, c2.id}},
        {"README", {c5.id}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        auto got = log(repo, "path=" + c.path);
        EXPECT_EQ(got.status, 200u) << c.path << ": " << got.body;
        EXPECT_EQ(read_page(got.body).ids, c.ids) << c.path;
    }
    // The filter and the limit: `next` is the last id of the filtered page.
    auto page = read_page(log(repo, "path=src&limit=2").body);
    EXPECT_EQ(page.ids, (std::vector<std::string>{c5.id, c3.id}));
    EXPECT_EQ(page.next, c3.id);
    EXPECT_EQ(read_page(log(repo, "path=src&limit=2&before=" + c3.id).body).ids,
              (std::vector<std::string>{c2.id, c1.id}));

    // No trailing slash is removed here.
    struct Refusal {
        std::string path;
        std::string message;
    } refusals[] = {
        {"src%2F", "src/: empty, . and .. segments are not allowed"},
        {"%2Fsrc", "/src: paths are relative to the repo"},
        {"a/./b", "a/./b: empty, . and .. segments are not allowed"},
    };
    for (const auto& c : refusals) {
        auto got = log(repo, "path=" + c.path);
        EXPECT_EQ(got.status, 400u) << c.path;
        EXPECT_EQ(got.body, error_json("bad_path", c.message)) << c.path;
    }
}

TEST_F(LogApi, MergeListsEachAncestorOnce) {
    auto repo = make_repo("r");
    auto base = commit_files(repo, {{"a", "0"}});
    auto ours = commit_files(repo, {{"a", "1"}}, base.id);
    auto theirs = write(repo, {base.id}, {{"a", "0"}, {"b", "1"}}, "side", "");
    auto merge = write(repo, {ours.id, theirs.id}, {{"a", "1"}, {"b", "1"}}, "main", ours.id);

    auto got = log(repo);
    EXPECT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(read_page(got.body).ids, (std::vector<std::string>{merge.id, theirs.id, ours.id, base.id}));
    EXPECT_NE(got.body.find("\"parents\":[\"" + ours.id + "\",\"" + theirs.id + "\"]"), std::string::npos);

    EXPECT_EQ(read_page(log(repo, "ref=side").body).ids, (std::vector<std::string>{theirs.id, base.id}));
    EXPECT_EQ(read_page(log(repo, "at=" + ours.id + "&ref=side").body).ids,
              (std::vector<std::string>{ours.id, base.id}));
}

TEST_F(LogApi, RepoWithoutMainAnswersAnEmptyPage) {
    auto repo = make_repo("e");
    for (const std::string q : {"", "ref=main", "ref=", "limit=0", "limit=500", "limit=-3&ref=main",
                                "before=nope", "path=%2Fbad"}) {
        auto got = log(repo, q);
        EXPECT_EQ(got.status, 200u) << q;
        EXPECT_EQ(got.body, kEmptyPage) << q;
    }
    struct Refusal {
        std::string query;
        unsigned status;
        std::string body;
    } refusals[] = {
        {"limit=abc", 400, error_json("bad_request", "limit is a number, 1 to 200")},
        {"ref=other", 404, error_json("not_found", "e has no ref other")},
        {"ref=-x", 400, error_json("bad_request", "\\\"-x\\\" is not a ref name")},
        {"at=0123456789abcdef", 404, error_json("not_found", "no changeset 0123456789ab in e")},
    };
    for (const auto& c : refusals) {
        auto got = log(repo, c.query);
        EXPECT_EQ(got.status, c.status) << c.query;
        EXPECT_EQ(got.body, c.body) << c.query;
    }
}

TEST_F(LogApi, StartRefusalsOnRepoWithHistory) {
    auto repo = make_repo("r");
    linear(repo, 2);
    struct Refusal {
        std::string query;
        unsigned status;
        std::string body;
    } refusals[] = {
        {"ref=nope", 404, error_json("not_found", "r has no ref nope")},
        {"ref=nope&limit=0", 404, error_json("not_found", "r has no ref nope")}, // the start is found first
        {"ref=a..b", 400, error_json("bad_request", "\\\"a..b\\\" is not a ref name")},
        {"at=feedfacefeedface", 404, error_json("not_found", "no changeset feedfacefeed in r")},
        {"limit=x&ref=nope", 400, error_json("bad_request", "limit is a number, 1 to 200")},
    };
    for (const auto& c : refusals) {
        auto got = log(repo, c.query);
        EXPECT_EQ(got.status, c.status) << c.query;
        EXPECT_EQ(got.body, c.body) << c.query;
    }
}

} // namespace
} // namespace zerva::hosted::testing

namespace zerva::hosted::testing {
namespace {

// The page's statements, the repo's lookup among them, run on one turn of one
// connection: with a pool of one, a task that asks for the connection while the page
// holds it gets it only once the page has answered. A page that gave the connection back
// between two statements would find that task served before its next one.
TEST_F(LogApi, PageRunsOnOneTurnOfTheConnection) {
    auto repo = make_repo("r");
    auto ids = linear(repo, 3);
    make_repo("e");
    auto one = store::Store::connect(db_.socket_dsn() + " pool_max_conns=1", "", objects_);
    ASSERT_TRUE(one) << one.error().text();
    store_ = std::make_shared<store::Store>(std::move(*one));
    make_server();

    struct Case {
        std::string repo, query;
        unsigned status;
    } cases[] = {
        {"r", "", 200},                                   // lookup, ref, page
        {"r", "at=" + ids[1], 200},                       // lookup, changeset, page
        {"r", "before=" + ids[2] + "&path=f.txt", 200},   // lookup, ref, cursor, page
        {"e", "", 200},                                   // lookup, ref, main again: empty
        {"r", "ref=nope", 404},
        {"nope", "", 404},
    };
    for (const auto& c : cases) {
        auto request = call("GET", "/api/v1/w/local/repos/" + c.repo + "/log?" + c.query, route(RouteKind::Log, c.repo));
        std::vector<std::string> events;
        Answer got;
        auto page = [&]() -> core::Task<void> {
            got = drain(co_await handle_log(*request->ctx));
            events.push_back("page answered");
        };
        run([&]() -> core::Task<void> {
            {
                auto warm = co_await store_->client(); // the connection, idle once this ends
                EXPECT_TRUE(warm);
            }
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor, page(), boost::asio::detached);
            co_await until([&] { return store_->idle_connections() == 0; }); // the page holds it
            {
                auto next = co_await store_->client();
                EXPECT_TRUE(next);
                events.push_back("next got");
            }
            co_await until([&] { return events.size() == 2; });
        }());
        EXPECT_EQ(events, (std::vector<std::string>{"page answered", "next got"})) << c.repo << "?" << c.query;
        EXPECT_EQ(got.status, c.status) << c.repo << "?" << c.query << ": " << got.body;
    }
}

} // namespace
} // namespace zerva::hosted::testing
