// The repos routes on a real database and object store: creation and its refusals, the
// list with heads, one repo with its refs, and deletion with the removal of objects that
// no other repo lists, including what the answer says when that removal fails, and the
// naming of a deleted repo to the git bridge.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hosted/answers.hpp"
#include "hosted/handlers.hpp"
#include "hosted/state.hpp"
#include "objects/disk_store.hpp"
#include "store/store.hpp"
#include "tests/hosted/api_fixture.hpp"
#include "tests/support/forwarding_store.hpp"

namespace zerva::hosted::testing {
namespace {

namespace fs = std::filesystem;

// A log line without its time: from "level" on.
std::string without_time(const std::string& line) {
    // The time varies from run to run and stands before the level, so cutting there leaves text
    // that can be compared whole. A line without a level comes back unchanged.
    auto at = line.find("\"level\"");
    return at == std::string::npos ? line : line.substr(at);
}

std::vector<std::string> lines_with(const zerva::testing::CapturedLog& log, std::string_view msg) {
    std::vector<std::string> out;
    // The closing quote is part of the key, so a message that merely begins with the same words
    // does not match.
    const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& l : log.lines())
        if (l.find(key) != std::string::npos) out.push_back(without_time(l));
    return out;
}

// The folder store with the behaviour of another kind of store: keys per object (as
// Pelm storage gives them), or removals that fail; it notes every removal asked of it.
class ShapedStore final : public zerva::testing::ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    // When set, the store claims to keep a key per blob. Tests set it after the store has been
    // opened.
    bool keys = false;
    // While set, every removal fails with this error and the folder stays untouched.
    std::optional<objects::ObjectError> delete_failure;

    struct Removal {
        std::string id;
        objects::WallTime cutoff;
    };
    // Returns a copy taken under the lock, so a caller can go through it while further removals
    // are noted.
    std::vector<Removal> removals() const {
        std::lock_guard hold(mu_);
        return removals_;
    }

    // The request is noted before the failure is considered, so refused removals are counted too.
    // The inner block releases the mutex before the co_await; otherwise it would stay locked
    // across a suspension.
    objects::Task<objects::ObjectResult<>> delete_older_than(std::string_view w, std::string_view id,
                                                             objects::WallTime t) const override {
        {
            std::lock_guard hold(mu_);
            removals_.push_back({std::string(id), t});
        }
        if (delete_failure) co_return std::unexpected(*delete_failure);
        co_return co_await inner().delete_older_than(w, id, t);
    }
    std::string describe() const override { return "shaped"; }
    bool keeps_blob_keys() const override { return keys; }
    // Makes up one key per id from its first eight characters, in the order of the ids, without
    // consulting the wrapped store.
    objects::Task<objects::ObjectResult<std::vector<std::optional<std::string>>>> blob_keys(
        std::string_view, std::span<const std::string> ids) const override {
        std::vector<std::optional<std::string>> out;
        for (const auto& id : ids) out.push_back("key-" + id.substr(0, 8));
        co_return out;
    }

private:
    // The overrides are const but still have to note what was asked, so the list and its mutex are
    // mutable.
    mutable std::mutex mu_;
    mutable std::vector<Removal> removals_;
};

// Drives the repos handlers directly and looks past their answers at the database rows, the object
// files and the log. Tests that need to watch or fail removals call shape first.
class ReposApi : public ApiTest {
protected:
    // Reopens the store over a ShapedStore around the same folder.
    void shape() {
        // The server is made again after the store is reopened, so that it works on the wrapped
        // store and not on the earlier one.
        shaped_ = open_wrapped<ShapedStore>();
        make_server();
    }

    Answer create(const std::string& name, const std::string& workspace = "local",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The workspace goes into the route as well as the target, because no router runs to
        // derive one from the other. The name is passed as an already parsed request, so reading a
        // JSON body is not part of these tests.
        Route r = route(RouteKind::CreateRepo);
        r.workspace = workspace;
        auto c = call("POST", "/api/v1/w/" + workspace + "/repos", r, "", owner(), std::move(headers));
        return answer(api_create_repo(*c->ctx, RepoRequest{name}), *c->ctx);
    }
    Answer list(const std::string& workspace = "local") {
        Route r = route(RouteKind::ListRepos);
        r.workspace = workspace;
        auto c = call("GET", "/api/v1/w/" + workspace + "/repos", r);
        return answer(api_list_repos(*c->ctx), *c->ctx);
    }
    Answer get(const store::Repo& repo) {
        auto c = call("GET", "/api/v1/w/local/repos/" + repo.name, route(RouteKind::GetRepo, repo.name));
        return answer(api_get_repo(*c->ctx, repo), *c->ctx);
    }
    Answer remove(const store::Repo& repo) {
        // The author header names ops-1 before the semicolon, and that id is what the deletion's
        // log line gives as by.
        Route r = route(RouteKind::DeleteRepo, repo.name);
        r.workspace = repo.workspace;
        auto c = call("DELETE", "/api/v1/w/" + repo.workspace + "/repos/" + repo.name, r, "", owner(),
                      {{"x-zerva-author", "ops-1; Ops"}});
        return answer(api_delete_repo(*c->ctx, repo), *c->ctx);
    }

    // Remakes the server so that it names each deleted repo, as it names them to the git
    // bridge, into told_.
    void name_deletions() {
        HostedServerConfig c;
        c.shared_token = "s3cret";
        c.store = store_;
        c.logger = log_.logger();
        // The callback receives views, so it copies both names into one string such as local/gone.
        // It writes to the fixture's own list, which tests read once the request is over.
        c.repo_deleted = [this](std::string_view workspace, std::string_view name) {
            told_.push_back(std::string(workspace) + "/" + std::string(name));
        };
        // Takes whatever store_ is at this moment, so a test that wants the shaped store must have
        // called shape before this.
        server_ = HostedServer::create(std::move(c)).value();
    }
    std::vector<std::string> told_;

    // A timestamptz of one row as the answers write it.
    std::string db_time(const std::string& q) {
        // The query is a by-value parameter so that the coroutine's frame owns its text. Either
        // CO_TRY ends the task early with the error of the connection or of the query.
        auto t = run([](const store::Store& s, std::string query) -> core::Task<core::RepoResult<store::Timestamp>> {
            CO_TRY(auto conn, co_await s.client());
            CO_TRY(auto row, co_await store::db_query_one(conn, query));
            co_return store::column<store::Timestamp>(row, 0);
        }(*store_, q));
        // An expectation does not stop the test, so a failed query is reported here and yields an
        // empty text that then fails the comparison as well.
        EXPECT_TRUE(t) << t.error().text();
        return t ? time_text(*t) : "";
    }

    std::string object_path(const std::string& id) { return objects::disk_object_path(disk_->root(), id); }
    bool stored(const std::string& id) { return fs::exists(object_path(id)); }
    // Every object file of the store written two hours ago.
    void age_objects() {
        // An object's age is its file's modification time. Two hours puts it past the orphan
        // grace; a file just committed would be kept by a deletion. Files directly in a tmp folder
        // are left alone.
        auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
        for (const auto& e : fs::recursive_directory_iterator(disk_->root()))
            if (e.is_regular_file() && e.path().parent_path().filename() != "tmp") fs::last_write_time(e.path(), old);
    }
    void touch(const std::string& id) { fs::last_write_time(object_path(id), fs::file_time_type::clock::now()); }

    int64_t rows_of(const store::Repo& repo) {
        const std::string id = std::to_string(repo.id);
        // Adds up the repo's rows in five tables. No count can be negative, so a sum of zero
        // proves that each table is empty for this repo.
        return count("SELECT (SELECT count(*) FROM repos WHERE id = " + id +
                     ") + (SELECT count(*) FROM refs WHERE repo_id = " + id +
                     ") + (SELECT count(*) FROM changesets WHERE repo_id = " + id +
                     ") + (SELECT count(*) FROM file_changes WHERE repo_id = " + id +
                     ") + (SELECT count(*) FROM objects WHERE repo_id = " + id + ")");
    }

    std::shared_ptr<ShapedStore> shaped_;
};

TEST_F(ReposApi, CreateAnswersAndRefusals) {
    const std::string bad_name = R"({"error":"bad_name","message":"a repo name is lowercase letters and digits )"
                                 R"(joined by single dashes, at most 64 characters"})"
                                 "\n";
    struct Case {
        std::string workspace, name;
        unsigned status;
        std::string body; // empty: the created repo's answer
    };
    // The order matters: the second app-2 is refused because the first was created. The name with
    // a NUL is built with its length, since as a plain literal it would end at a, a valid name. 64
    // characters is the longest name taken and 65 the first refused.
    const std::vector<Case> cases = {
        {"local", "app-2", 201, ""},
        {"local", "app-2", 409, "{\"error\":\"exists\",\"message\":\"repo app-2 already exists\"}\n"},
        {"local", "App", 400, bad_name},
        {"local", "", 400, bad_name},
        {"local", "a--b", 400, bad_name},
        {"local", std::string("a\0b", 3), 400, bad_name},
        {"local", std::string(65, 'a'), 400, bad_name},
        {"local", std::string(64, 'a'), 201, ""},
        {"Team_1", "app", 404, "{\"error\":\"not_found\",\"message\":\"no workspace \\\"Team_1\\\"\"}\n"},
        {"other", "app-2", 201, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace + "/" + c.name);
        // Emptied for each case, so the lines checked below come from this creation alone.
        log_.clear();
        Answer a = create(c.name, c.workspace, {{"x-zerva-author", "alice; Alice"}});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.headers.get("content-type"), "application/json");
        EXPECT_EQ(a.headers.get("cache-control"), "no-store");
        if (c.status != 201) {
            EXPECT_EQ(a.body, c.body);
            // A refused creation logs nothing.
            EXPECT_TRUE(log_.lines().empty());
            continue;
        }
        // The name is put into the SQL without quoting, which works because only created repos get
        // here, and their names are lowercase letters, digits and dashes.
        const std::string where = " FROM repos WHERE workspace = '" + c.workspace + "' AND name = '" + c.name + "'";
        const std::string id = sql("SELECT id" + where);
        // Id and creation time are the database's choice, so they are read back from the row. The
        // header's alice; Alice is cut to the id before the semicolon.
        EXPECT_EQ(a.body, "{\"repo\":{\"id\":" + id + ",\"workspace\":\"" + c.workspace + "\",\"name\":\"" + c.name +
                              "\",\"created_by\":\"alice\",\"created_at\":\"" + db_time("SELECT created_at" + where) +
                              "\"}}\n");
        EXPECT_EQ(sql("SELECT created_by" + where), "alice");
        EXPECT_EQ(lines_with(log_, "repo created"),
                  std::vector<std::string>{"\"level\":\"INFO\",\"msg\":\"repo created\",\"workspace\":\"" +
                                           c.workspace + "\",\"repo\":\"" + c.name + "\",\"by\":\"alice\"}\n"});
    }
    EXPECT_EQ(count("SELECT count(*) FROM repos WHERE name = 'app-2'"), 2); // one per workspace
}

TEST_F(ReposApi, ListGivesHeadsInNameOrder) {
    EXPECT_EQ(list().body, "{\"repos\":[]}\n");

    // Created in reverse, so the order of the answer can only come from the names. The repo in the
    // other workspace must not appear.
    auto b = make_repo("b");
    auto a = make_repo("a");
    make_repo("c", "other");
    auto first = commit_files(b, {{"f.txt", "one\n"}});
    commit_files(b, {{"f.txt", "dev\n"}}, "", "dev"); // another ref: not the head

    // The times are read from the database after the commits, since a commit may change them.
    auto updated = [&](const std::string& name) {
        return db_time("SELECT updated_at FROM repos WHERE workspace = 'local' AND name = '" + name + "'");
    };
    Answer got = list();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "{\"repos\":[{\"name\":\"a\",\"head\":null,\"updated_at\":\"" + updated("a") +
                            "\"},{\"name\":\"b\",\"head\":\"" + first.id + "\",\"updated_at\":\"" + updated("b") +
                            "\"}]}\n");
    (void)a;
}

TEST_F(ReposApi, GetListsRefsBeforeTheRepo) {
    auto repo = make_repo("app");
    std::string record;
    // The expected record comes from the same writer the answer uses, so this test is about the
    // refs and the framing; the record's own text is spelled out in the creation test. It is taken
    // before the commits, which must not alter it.
    write_repo_record(repo, record);
    EXPECT_EQ(get(repo).body, "{\"refs\":[],\"repo\":" + record + "}\n");

    auto main = commit_files(repo, {{"a", "1"}});
    // Committed after main but listed before it, because refs come in name order.
    auto dev = commit_files(repo, {{"a", "2"}}, "", "dev");
    Answer a = get(repo);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "{\"refs\":[{\"name\":\"dev\",\"target\":\"" + dev.id + "\"},{\"name\":\"main\",\"target\":\"" +
                          main.id + "\"}],\"repo\":" + record + "}\n");
}

TEST_F(ReposApi, DeleteRemovesRowsAndOnlyOldOrphans) {
    shape();
    auto gone = make_repo("gone");
    auto kept = make_repo("kept");
    // An object's id is the hash of its content, so the file named shared is one object listed by
    // both repos, while own and fresh are listed by this one alone.
    auto cs = commit_files(gone, {{"shared", "shared\n"}, {"own", "own\n"}, {"fresh", "fresh\n"}});
    commit_files(kept, {{"shared", "shared\n"}});
    const std::string shared = core::sha256_hex("shared\n"), own = core::sha256_hex("own\n"),
                      fresh = core::sha256_hex("fresh\n");
    age_objects();
    // Must follow age_objects, which would otherwise make this file old again.
    touch(fresh); // put again just now: younger than the grace

    // The two times enclose the request, so the cutoff computed inside it must lie between them,
    // each less the grace.
    const auto before = std::chrono::system_clock::now();
    Answer a = remove(gone);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "{\"deleted\":\"gone\"}\n");

    EXPECT_EQ(rows_of(gone), 0);
    EXPECT_GT(rows_of(kept), 0);
    EXPECT_FALSE(stored(own));
    // The changeset's tree is an object as well and is orphaned together with the files.
    EXPECT_FALSE(stored(cs.tree));
    EXPECT_TRUE(stored(shared));
    EXPECT_TRUE(stored(fresh));

    // Only what no repo lists any more is asked for, against one cutoff a grace before
    // the request began.
    std::set<std::string> asked;
    for (const auto& r : shaped_->removals()) {
        asked.insert(r.id);
        EXPECT_GE(r.cutoff, before - store::Store::orphan_grace());
        EXPECT_LE(r.cutoff, after - store::Store::orphan_grace());
    }
    // fresh is asked for although it survives: the deletion names each orphan, and the store
    // spares the young ones by comparing them with the cutoff. shared is never asked for.
    EXPECT_EQ(asked, (std::set<std::string>{own, fresh, cs.tree}));

    EXPECT_EQ(lines_with(log_, "repo deleted"),
              std::vector<std::string>{
                  "\"level\":\"INFO\",\"msg\":\"repo deleted\",\"workspace\":\"local\",\"repo\":\"gone\",\"by\":\"ops-1\"}\n"});
    EXPECT_EQ(lines_with(log_, "repo objects not removed").size(), 0u);
}

// After the deletion committed, a failing object store only leaves objects behind: the
// answer is the deletion's, with the failure in the log.
TEST_F(ReposApi, CleanupFailureAfterCommitStillAnswersDeleted) {
    shape();
    struct Case {
        const char* name;
        objects::ObjectError failure;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"unreachable", objects::ObjectError::unavailable("connection refused"), "connection refused"},
        {"other", objects::ObjectError::other("objects: disk on fire"), "objects: disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        auto repo = make_repo(c.name);
        // The contents include the case's name, so no other repo lists them and they become
        // orphans when this repo goes.
        commit_files(repo, {{"a", std::string("only in ") + c.name}, {"b", std::string("also in ") + c.name}});
        age_objects();
        shaped_->delete_failure = c.failure;
        // The list of removals grows across the cases, so each case compares with the count before
        // its own request.
        const size_t asked_before = shaped_->removals().size();

        Answer a = remove(repo);
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, "{\"deleted\":\"" + std::string(c.name) + "\"}\n");
        EXPECT_EQ(rows_of(repo), 0);
        // Three objects are orphaned, the two files and the tree, yet only one removal is tried.
        EXPECT_EQ(shaped_->removals().size(), asked_before + 1); // the first failure ends the removals

        auto warn = lines_with(log_, "repo objects not removed");
        ASSERT_EQ(warn.size(), 1u);
        // An rfind that may only match at position 0 is a test for a prefix. The error text is
        // looked for separately, so other words may surround it.
        EXPECT_EQ(warn[0].rfind("\"level\":\"WARN\",\"msg\":\"repo objects not removed\",\"workspace\":\"local\","
                                "\"repo\":\"" + std::string(c.name) + "\",\"err\":\"",
                                0),
                  0u)
            << warn[0];
        EXPECT_NE(warn[0].find(c.err), std::string::npos) << warn[0];
        EXPECT_EQ(lines_with(log_, "repo deleted").size(), 1u);
        EXPECT_TRUE(lines_with(log_, "request failed").empty());
    }
}

TEST_F(ReposApi, ADeletedRepoIsNamedToTheGitBridge) {
    name_deletions();
    auto gone = make_repo("gone");
    make_repo("kept");
    EXPECT_EQ(remove(gone).status, 200u);
    // Exactly one entry: the deleted repo is named once, and the one left standing is not named.
    EXPECT_EQ(told_, std::vector<std::string>{"local/gone"});
}

// Runs the same routes over a store that keeps blob keys, with the table that maps each repo's
// blobs to those keys.
class ReposApiKeyed : public ReposApi {
protected:
    // The base has to come first, because shape reopens the store it sets up, and shaped_ exists
    // only after shape. The last statement grants the table to the cluster's user.
    void SetUp() override {
        ApiTest::SetUp();
        shape();
        shaped_->keys = true;
        db_.psql("CREATE TABLE public.zerva_blob_refs (project_id uuid NOT NULL, repo text NOT NULL, sha256 text NOT "
                 "NULL, blob_key text NOT NULL, size_bytes bigint NOT NULL, PRIMARY KEY (project_id, repo, sha256)); "
                 "GRANT ALL ON public.zerva_blob_refs TO " +
                 db_.cluster().user);
    }
    // The table's project_id column is a uuid, so only a workspace of this form can have rows
    // there.
    static constexpr const char* kWorkspace = "0b7a3f4e-1111-4c2d-9e8f-0123456789ab";
};

TEST_F(ReposApiKeyed, DeleteDropsBlobRefsAndRemovesNoObject) {
    auto gone = make_repo("gone", kWorkspace);
    auto kept = make_repo("kept", kWorkspace);
    commit_files(gone, {{"own", "own\n"}});
    commit_files(kept, {{"x", "x\n"}});
    age_objects();
    const std::string refs = "SELECT count(*) FROM public.zerva_blob_refs WHERE repo = ";
    // Makes sure that there are rows to drop; without it the zero counted after the deletion would
    // prove nothing.
    ASSERT_GT(count(refs + "'gone'"), 0);

    Answer a = remove(gone);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "{\"deleted\":\"gone\"}\n");
    EXPECT_EQ(rows_of(gone), 0);
    EXPECT_EQ(count(refs + "'gone'"), 0);
    EXPECT_GT(count(refs + "'kept'"), 0);
    // The object is old and no repo lists it any more, so the other kind of store would have lost
    // it. Here it stays, and no removal was even asked for.
    EXPECT_TRUE(stored(core::sha256_hex("own\n")));
    EXPECT_TRUE(shaped_->removals().empty());
}

// A failure inside the transaction (here: a workspace that is not a project id) deletes
// nothing and is the server's failure.
TEST_F(ReposApiKeyed, FailureBeforeCommitDeletesNothing) {
    // Uses the default workspace, local, which is no uuid. Nothing is committed, so the failure
    // comes from the deletion itself.
    auto repo = make_repo("app");
    const int64_t rows = rows_of(repo);

    Answer a = remove(repo);
    EXPECT_EQ(a.status, 500u);
    // The client gets a fixed text only; the failure itself is noted in the log's request failed
    // line.
    EXPECT_EQ(a.body, "{\"error\":\"internal\",\"message\":\"internal error\"}\n");
    EXPECT_EQ(rows_of(repo), rows);
    EXPECT_TRUE(lines_with(log_, "repo deleted").empty());
    EXPECT_EQ(lines_with(log_, "request failed").size(), 1u);
}

TEST_F(ReposApiKeyed, ARepoWhoseDeletionFailedIsNotNamedToTheGitBridge) {
    // SetUp has already wrapped the store, so the remade server still sees blob keys and the
    // deletion fails as in the test above. The callback must then stay silent, since the repo
    // still exists.
    name_deletions();
    auto repo = make_repo("app");
    EXPECT_EQ(remove(repo).status, 500u);
    EXPECT_TRUE(told_.empty());
}

} // namespace
} // namespace zerva::hosted::testing
