// The merge route on a real store: nothing to do, a fast-forward, a two-parent merge,
// and the refusals, each with the answer the client reads and the one log line a
// successful merge leaves.

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "hosted/answers.hpp"
#include "store/apply.hpp"
#include "tests/hosted/api_fixture.hpp"

namespace zerva::hosted::testing {
namespace {

namespace json = boost::json;

std::string json_text(std::string_view text) {
    std::string out;
    core::append_json_string(out, text);
    return out;
}

std::string error_body(std::string_view code, std::string_view message) {
    return "{\"error\":" + json_text(code) + ",\"message\":" + json_text(message) + "}\n";
}

std::string merge_body(const store::Changeset& cs, std::string_view result) {
    std::string record;
    write_changeset_record(cs, record);
    return "{\"changeset\":" + record + ",\"result\":" + json_text(result) + "}\n";
}

// The history every case starts from:
//
//   main:    c0 -- c1            a.txt line 1 changed, b.txt changed
//   ahead:         c1 -- c2      a.txt line appended
//   feature: c0 -- t1            a.txt line 5 changed, c.txt added (merges cleanly)
//   clash:   c0 -- t2            a.txt line 1 and b.txt changed otherwise (conflicts)
class MergeApi : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        repo_ = make_repo("r");
        ids_["c0"] = write({{"a.txt", "1\n2\n3\n4\n5\n"}, {"b.txt", "x\n"}}, {}, "main", "").id;
        ids_["c1"] = write({{"a.txt", "ONE\n2\n3\n4\n5\n"}, {"b.txt", "z\n"}}, {ids_["c0"]}, "main", ids_["c0"]).id;
        ids_["c2"] = write({{"a.txt", "ONE\n2\n3\n4\n5\n6\n"}, {"b.txt", "z\n"}}, {ids_["c1"]}, "ahead", "").id;
        ids_["t1"] =
            write({{"a.txt", "1\n2\n3\n4\nFIVE\n"}, {"b.txt", "x\n"}, {"c.txt", "new\n"}}, {ids_["c0"]}, "feature", "")
                .id;
        ids_["t2"] = write({{"a.txt", "uno\n2\n3\n4\n5\n"}, {"b.txt", "y\n"}}, {ids_["c0"]}, "clash", "").id;
        log_.clear();
    }

    store::Changeset write(const std::map<std::string, std::string>& files, std::vector<std::string> parents,
                           const std::string& ref, const std::string& ref_base) {
        std::map<std::string, FileSpec> specs;
        for (const auto& [path, content] : files) specs[path] = FileSpec{content};
        return write_changeset(repo_, specs, std::move(parents), ref, ref_base);
    }

    // A name of the history ("c1", ...) as its id; any other text as it is.
    std::string id(const std::string& name) {
        auto it = ids_.find(name);
        return it == ids_.end() ? name : it->second;
    }

    store::Changeset changeset(const std::string& id) {
        auto r = run(store::read_changeset(*store_, repo_, id));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : store::Changeset{};
    }

    std::string target(const std::string& ref) {
        return sql("SELECT target FROM refs WHERE repo_id = " + std::to_string(repo_.id) + " AND name = '" + ref + "'");
    }

    Answer merge(MergeRequest body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto c = call("POST", "/api/v1/w/local/repos/r/merge", route(RouteKind::Merge, "r"), "", owner(),
                      std::move(headers));
        return answer(api_merge(*c->ctx, repo_, std::move(body)), *c->ctx);
    }

    // The merge log lines written since the last clear.
    std::vector<std::string> merge_lines() {
        std::vector<std::string> out;
        for (const auto& l : log_.lines())
            if (l.find("\"msg\":\"merge\"") != std::string::npos) out.push_back(l);
        return out;
    }

    store::Repo repo_;
    std::map<std::string, std::string> ids_;
};

std::string log_tail(std::string_view result, std::string_view changeset, std::string_view author) {
    return ",\"msg\":\"merge\",\"workspace\":\"local\",\"repo\":\"r\",\"result\":" + json_text(result) +
           ",\"changeset\":" + json_text(changeset) + ",\"author\":" + json_text(author) + "}\n";
}

// Nothing to do, or only moving the ref: the answer names an existing changeset.
TEST_F(MergeApi, UpToDateAndFastForward) {
    struct Case {
        std::string ref, base, ours, theirs;
        unsigned status;
        std::string result, changeset, main_after, ahead_after;
    };
    const std::vector<Case> cases = {
        {"", "c0", "c1", "c0", 200, "up_to_date", "c1", "c1", "c2"},
        {"", "c1", "c1", "c1", 200, "up_to_date", "c1", "c1", "c2"},
        {"main", "c1", "c1", "c2", 201, "fast_forward", "c2", "c2", "c2"},
        {"ahead", "c1", "c2", "c1", 200, "up_to_date", "c2", "c2", "c2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref + " " + c.base + " " + c.ours + " " + c.theirs);
        log_.clear();
        Answer a = merge({c.ref, id(c.base), id(c.ours), id(c.theirs), ""});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.headers.get("content-type"), "application/json");
        EXPECT_EQ(a.body, merge_body(changeset(id(c.changeset)), c.result));
        EXPECT_EQ(target("main"), id(c.main_after));
        EXPECT_EQ(target("ahead"), id(c.ahead_after));
        auto lines = merge_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(log_tail(c.result, id(c.changeset), "zerva"))) << lines[0];
        EXPECT_NE(lines[0].find("\"level\":\"INFO\""), std::string::npos);
    }
}

TEST_F(MergeApi, DivergedLinesGetATwoParentChangeset) {
    struct Case {
        std::string message, want;
    };
    const std::vector<Case> cases = {
        {"", "Merge " + core::short_id(id("t1"))},
        {" \t\n ", "Merge " + core::short_id(id("t1"))},
        {"bring in feature", "bring in feature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json_text(c.message));
        // Every case merges from the same state of main.
        sql("UPDATE refs SET target = '" + id("c1") + "' WHERE repo_id = " + std::to_string(repo_.id) +
            " AND name = 'main'");
        log_.clear();
        Answer a = merge({"", id("c0"), id("c1"), id("t1"), c.message});
        ASSERT_EQ(a.status, 201u) << a.body;
        auto v = json::parse(a.body).as_object();
        EXPECT_EQ(v.at("result"), "merge");
        std::string made(v.at("changeset").at("id").as_string());
        store::Changeset cs = changeset(made);
        EXPECT_EQ(a.body, merge_body(cs, "merge"));
        EXPECT_EQ(cs.parents, (std::vector<std::string>{id("c1"), id("t1")}));
        EXPECT_EQ(cs.message, c.want);
        EXPECT_EQ(cs.author, (store::Author{"zerva", "zerva"}));
        EXPECT_EQ(target("main"), made);
        EXPECT_EQ(target("feature"), id("t1"));

        auto tree = run(store::read_changeset_and_tree(*store_, repo_, made));
        ASSERT_TRUE(tree) << tree.error().text();
        std::map<std::string, std::string> blobs;
        for (const auto& e : **tree) blobs[e.path] = e.blob;
        EXPECT_EQ(blobs, (std::map<std::string, std::string>{{"a.txt", core::sha256_hex("ONE\n2\n3\n4\nFIVE\n")},
                                                              {"b.txt", core::sha256_hex("z\n")},
                                                              {"c.txt", core::sha256_hex("new\n")}}));

        auto lines = merge_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(log_tail("merge", made, "zerva"))) << lines[0];
    }
}

// The header names the author of the merge changeset, and the log line says who merged.
TEST_F(MergeApi, AuthorComesFromTheRequest) {
    Answer a = merge({"", id("c0"), id("c1"), id("t1"), ""}, {{"x-zerva-author", "alice; Alice Liddell"}});
    ASSERT_EQ(a.status, 201u) << a.body;
    std::string made(json::parse(a.body).at("changeset").at("id").as_string());
    EXPECT_EQ(changeset(made).author, (store::Author{"alice", "Alice Liddell"}));
    auto lines = merge_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(log_tail("merge", made, "alice"))) << lines[0];
}

TEST_F(MergeApi, Refusals) {
    auto sha = [](std::string_view s) { return json_text(core::sha256_hex(s)); };
    const std::string conflicts =
        "{\"conflicts\":[{\"path\":\"a.txt\",\"base\":" + sha("1\n2\n3\n4\n5\n") + ",\"ours\":" +
        sha("ONE\n2\n3\n4\n5\n") + ",\"theirs\":" + sha("uno\n2\n3\n4\n5\n") + "},{\"path\":\"b.txt\",\"base\":" +
        sha("x\n") + ",\"ours\":" + sha("z\n") + ",\"theirs\":" + sha("y\n") +
        "}],\"error\":\"conflicts\",\"message\":\"conflicts in a.txt, b.txt\"}\n";
    const std::string none(64, 'f');

    struct Case {
        std::string what, ref, base, ours, theirs;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"conflicting paths", "", "c0", "c1", "t2", 409, conflicts},
        {"stale ours", "", "c0", "c0", "t1", 409,
         "{\"error\":\"stale\",\"head\":\"" + id("c1") + "\",\"message\":\"main moved to " + id("c1") +
             "; pull, then try again\"}\n"},
        {"stale before anything is read", "", none, none, none, 409,
         "{\"error\":\"stale\",\"head\":\"" + id("c1") + "\",\"message\":\"main moved to " + id("c1") +
             "; pull, then try again\"}\n"},
        {"new ref", "nobranch", "c0", "c0", "t1", 409,
         "{\"error\":\"stale\",\"head\":null,\"message\":\"nobranch has no changesets yet\"}\n"},
        {"all empty", "", "", "", "", 400, error_body("bad_request", "base, ours and theirs are required")},
        {"no base", "", "", "c1", "t1", 400, error_body("bad_request", "base, ours and theirs are required")},
        {"no ours", "", "c0", "", "t1", 400, error_body("bad_request", "base, ours and theirs are required")},
        {"no theirs", "", "c0", "c1", "", 400, error_body("bad_request", "base, ours and theirs are required")},
        {"bad ref", "a..b", "c0", "c1", "t1", 400, error_body("bad_request", "\"a..b\" is not a ref name")},
        {"bad ref before fields", "/x", "", "", "", 400, error_body("bad_request", "\"/x\" is not a ref name")},
        {"unknown theirs", "", "c0", "c1", none, 404, error_body("not_found", "no changeset ffffffffffff in r")},
        {"base not an ancestor", "", "t1", "c1", "t2", 400,
         error_body("bad_request",
                    "base " + core::short_id(id("t1")) + " is not an ancestor of " + core::short_id(id("c1")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        Answer a = merge({c.ref, id(c.base), id(c.ours), id(c.theirs), ""});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(target("main"), id("c1"));
        EXPECT_TRUE(log_.lines().empty()) << log_.text();
    }
    EXPECT_EQ(count("SELECT count(*) FROM changesets WHERE repo_id = " + std::to_string(repo_.id)), 5);
}

// A NUL cannot be stored: a merge changeset written with one in its message or in a
// parent would not be the one its id names. Each is refused before anything is written.
TEST_F(MergeApi, TextsWithNulAreRefused) {
    const std::string nul(1, '\0');
    struct Case {
        std::string what, ref, ours, theirs, message;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"message", "", "c1", "t1", "bring" + nul + "in", 400,
         error_body("bad_request", "message may not hold NUL characters")},
        {"theirs", "", "c1", id("t1") + nul + "x", "", 400,
         error_body("bad_request", "theirs may not hold NUL characters")},
        {"ours, by the stale rule", "", id("c1") + nul, "t1", "", 409,
         "{\"error\":\"stale\",\"head\":\"" + id("c1") + "\",\"message\":\"main moved to " + id("c1") +
             "; pull, then try again\"}\n"},
        {"ref, by the ref rule", "ma" + nul + "in", "c1", "t1", "", 400,
         error_body("bad_request", core::quote_text("ma" + nul + "in") + " is not a ref name")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = merge({c.ref, id("c0"), id(c.ours), id(c.theirs), c.message});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(target("main"), id("c1"));
    }
    EXPECT_EQ(count("SELECT count(*) FROM changesets WHERE repo_id = " + std::to_string(repo_.id)), 5);
}

} // namespace
} // namespace zerva::hosted::testing
