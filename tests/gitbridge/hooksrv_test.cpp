// The hook conversation on a socket pair, against a store on the test cluster and a
// mirror the bridge made: the push rules' replies, what a request must hold, the object
// folders it may name, and a landing whose reply never reaches the hook; what a start
// removes of the pushes that ended with their server.

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gitbridge/hook_protocol.hpp"
#include "gitbridge/hooksrv.hpp"
#include "gitbridge/mirror.hpp"
#include "tests/gitbridge/store_mirror.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/forwarding_store.hpp"
#include "core/blocking.hpp"

namespace zerva::gitbridge::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

// Plays pushes against the bridge's hook server and checks the reply, the landed branch and what
// the store and mirror hold afterwards. The fixture commits a first changeset to main and mirrors
// it; a test then writes a commit into the mirror with plain git and sends a request that names
// it. Some tests call answer_hook directly over a socket pair, others start a PushSession and run
// the real hook client on its socket. The repo's lock and the state behind it are shared between a
// push and the sync, so tests that look at that state take the lock first.
const std::string kZero(40, '0');

// A line as git gives it to pre-receive: old id, new id, ref. The new id isn't one, so a
// conversation with it runs through and ends in a refusal, landing nothing.
std::string main_line() { return kZero + " not-an-id refs/heads/main\n"; }

// The default caller is an owner without an agent token set, so that a refusal comes from the rule
// a case is about.
auth::Principal person() {
    auth::Principal p;
    p.id = "ada@example.com";
    p.name = "Ada";
    p.role = auth::Role::Owner;
    return p;
}

// start() is apart from SetUp() so that a derived fixture can put another store under the bridge
// before the first changeset is written.
class HookTest : public StoreMirrorTest {
protected:
    void SetUp() override {
        StoreMirrorTest::SetUp();
        start();
    }
    // The repo's first changeset, and its mirror.
    void start() {
        // Must come before the sync below, which copies the store's main into the mirror.
        head_ = commit("main", {{"README", {"hello\n"}}});
        MirrorState state;
        ASSERT_TRUE(run(ensure_mirror(bridge(), repo_, state)));
        // heads() gives "main " and the commit's id, so dropping five characters leaves the id.
        // This counts on main being the sole branch at this point.
        main_sha_ = heads(mirror()).substr(5);
    }

    // A commit written straight into the mirror: the README changed, on `parent`.
    std::string pushed_commit(const std::string& parent) {
        // Objects are written but no ref is moved, so the mirror's main stays at main_sha_ and the
        // new commit is known by its returned id alone. That is how a push looks to the hook:
        // objects there, branch not yet moved.
        const std::string tree = git_stdin(mirror(), {"mktree"},
                                           "100644 blob " + git_stdin(mirror(), {"hash-object", "-w", "--stdin"},
                                                                      "hello again\n") +
                                               "\tREADME\n");
        return git_stdin(mirror(), {"commit-tree", tree, "-p", parent, "-m", "pushed"}, "");
    }
    std::string git_stdin(const fs::path& dir, std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), {"git", "--git-dir", dir.string()});
        // With system and user config shut out, commit-tree has its author and committer from
        // these variables.
        std::map<std::string, std::optional<std::string>> env{{"GIT_CONFIG_NOSYSTEM", "1"},
                                                              {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                              {"HOME", dir_.path().string()},
                                                              {"GIT_AUTHOR_NAME", "Ada"},
                                                              {"GIT_AUTHOR_EMAIL", "ada@example.com"},
                                                              {"GIT_COMMITTER_NAME", "Ada"},
                                                              {"GIT_COMMITTER_EMAIL", "ada@example.com"}};
        auto r = zerva::testing::run_process(args, zerva::testing::ProcessOptions{input, env, std::nullopt});
        // A failed run is recorded and the function goes on, since the fatal ASSERT form can't be
        // used in a function that returns a value.
        EXPECT_EQ(r.status, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    struct Conversation {
        std::string reply; // what the hook read back
        // The branch that answer_hook reports as landed; empty after a refusal.
        std::optional<std::string> landed;
    };
    // One conversation: `line` sent, then (unless `hang_up`) the reply read to its end.
    Conversation talk(std::string line, std::optional<auth::Principal> caller = person(), bool hang_up = false) {
        Conversation c;
        // The lambda captures c and the arguments by reference, which holds because run() finishes
        // the coroutine before talk returns.
        run([&]() -> core::Task<void> {
            auto ex = co_await asio::this_coro::executor;
            Local::socket hook(ex), server(ex);
            asio::local::connect_pair(hook, server);
            // Nobody reads the other end yet, so this write ends only because a request is small
            // enough for the socket's buffer. A much longer line would wait here for good.
            co_await asio::async_write(hook, asio::buffer(line), asio::use_awaitable);
            // What was written stays readable for the server after the close; only the reply has
            // nowhere to go.
            if (hang_up) hook.close();
            auto lock = bridge().repo_lock(repo_.workspace, repo_.name);
            // The server's end is moved in and not kept here, as the read below goes on until that
            // end is closed.
            c.landed = co_await answer_hook(std::move(server), bridge(), repo_, lock, caller);
            if (hang_up) co_return;
            // Reading to the end finishes with an end-of-file error by design. as_tuple hands it
            // over as a value, where plain use_awaitable would throw.
            auto [ec, n] = co_await asio::async_read(hook, asio::dynamic_buffer(c.reply),
                                                     asio::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)n;
        }());
        return c;
    }
    static std::string request(const std::string& old_id, const std::string& new_id, const std::string& ref,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
        // Carries one update; the env pairs stand for the object folder variables that git sets
        // for its hook.
        return encode_hook_request(HookRequest{std::vector<RefUpdate>{{old_id, new_id, ref}}, std::move(env)});
    }
    // Built with the same encoder as the server's reply, so cases compare the whole line and not
    // just its message.
    static std::string refusal(const std::string& message) {
        return encode_hook_reply(HookReply{false, message});
    }

    // The store's id of main's first changeset, and below it the mirror's commit id for the same
    // state. Requests name commit ids; the store's refs hold changeset ids.
    std::string head_;
    std::string main_sha_;
};

TEST_F(HookTest, RulesRefuseWithTheirTexts) {
    const std::string next = pushed_commit(main_sha_);
    // The same commit id in upper case: right in length and digits, yet refused, as ids must be in
    // lower case.
    const std::string upper = [&] {
        std::string s = next;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    auth::Principal reader = person();
    // The person is still an owner, so this shows that a token's read scope holds back even a
    // caller whose role could push.
    reader.agent_token = auth::AgentTokenInfo{"bot", "ws", 7, auth::TokenScope::Read};
    struct Case {
        std::string name;
        std::string line;
        std::string reply;
        // Cases that leave this out push as person(); two of them replace it, one with nobody and
        // one with the read-scope token.
        std::optional<auth::Principal> caller = person();
    };
    // Forty zeros as the old id claim a new branch, and as the new id ask for a deletion. A null
    // updates list counts as empty, while a member named twice makes the request unreadable. In
    // the alternates case the first folder lies in the mirror and /tmp doesn't, and one such entry
    // refuses the push.
    const std::vector<Case> cases = {
        {"nothing", "\n", refusal("zerva: the push hook sent nothing readable")},
        {"not json", "{\"updates\":\n", refusal("zerva: the push hook sent nothing readable")},
        {"a member named twice", "{\"updates\":null,\"updates\":null}\n", refusal("zerva: the push hook sent nothing readable")},
        {"no update", "{\"updates\":null,\"env\":{}}\n", refusal("zerva: push one branch at a time")},
        {"two updates",
         encode_hook_request(HookRequest{std::vector<RefUpdate>{{main_sha_, next, "refs/heads/main"},
                                                                {kZero, next, "refs/heads/b"}},
                                         {}}),
         refusal("zerva: push one branch at a time")},
        {"a tag", request(kZero, next, "refs/tags/v1"),
         refusal("zerva: only branches (such as main) can be pushed to a Zerva repo, not refs/tags/v1")},
        {"upper-case ids", request(main_sha_, upper, "refs/heads/main"), refusal("zerva: the push names no commit")},
        {"deletion", request(main_sha_, kZero, "refs/heads/main"),
         refusal("zerva: branches of a Zerva repo can't be deleted")},
        {"no caller", request(main_sha_, next, "refs/heads/main"), refusal("zerva: a push needs a signed-in caller"),
         std::nullopt},
        {"read-scope token", request(main_sha_, next, "refs/heads/main"),
         refusal("zerva: this agent token only reads"), reader},
        {"stale: an old id the store never gave out", request(next, next, "refs/heads/main"),
         refusal("zerva: main has new changesets since you fetched. Run git pull --no-rebase, then git push again.")},
        {"stale: a new branch that exists", request(kZero, next, "refs/heads/main"),
         refusal("zerva: main has new changesets since you fetched. Run git pull --no-rebase, then git push again.")},
        {"objects outside the mirror",
         request(main_sha_, next, "refs/heads/main", {{"GIT_OBJECT_DIRECTORY", dir_.path().string()}}),
         refusal("zerva: the push's objects must lie in its repo's mirror")},
        {"alternates outside the mirror",
         request(main_sha_, next, "refs/heads/main",
                 {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", (mirror() / "objects").string() + ":/tmp"}}),
         refusal("zerva: the push's objects must lie in its repo's mirror")},
        {"objects through a link out of the mirror",
         request(main_sha_, next, "refs/heads/main", {{"GIT_OBJECT_DIRECTORY", (mirror() / "out").string()}}),
         refusal("zerva: the push's objects must lie in its repo's mirror")},
    };
    // The link has to exist before the conversations run. Its own path lies in the mirror, so the
    // refusal shows that the folder it leads to is what counts.
    fs::create_directory_symlink(dir_.path(), mirror() / "out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation got = talk(c.line, c.caller);
        EXPECT_EQ(got.reply, c.reply);
        EXPECT_FALSE(got.landed);
    }
    // Checked once after the loop: no refusal may have moved the store's main on its way.
    EXPECT_EQ(run(store::ref_target(*store_, repo_, "main")).value(), head_);
    fs::remove(mirror() / "out");
}

TEST_F(HookTest, ALandingWhoseReplyIsLostStillEndsWithTheMirrorShowingTheStore) {
    const std::string next = pushed_commit(main_sha_);
    // The objects folder is the mirror's own, which the rule on object folders accepts, so this
    // push gets as far as landing.
    Conversation got = talk(request(main_sha_, next, "refs/heads/main",
                                    {{"GIT_OBJECT_DIRECTORY", (mirror() / "objects").string()}}),
                            person(), /*hang_up=*/true);
    // The landing is reported although the reply could not be delivered, so the caller still
    // learns which branch moved.
    ASSERT_EQ(got.landed, "main");
    const std::string stored = run(store::ref_target(*store_, repo_, "main")).value();
    EXPECT_NE(stored, head_);
    // The new changeset is recorded under the pushed commit's own id, which lets the mirror show
    // that very commit and not a rebuilt one.
    EXPECT_EQ(recorded(stored), next);
    // The sync after the push (the landed count lowered again) gives the mirror the store's head,
    // as the pushed commit itself.
    auto lock = bridge().repo_lock(repo_.workspace, repo_.name);
    run([&]() -> core::Task<void> {
        // ensure_mirror works on the state behind the repo's lock, so the guard has to live until
        // the sync has ended.
        auto guard = co_await lock->lock();
        (*guard)->landed_pushes.erase("main");
        auto synced = co_await ensure_mirror(bridge(), repo_, **guard);
        EXPECT_TRUE(synced);
    }());
    // No receive-pack runs in this test to move the ref, so it is the sync that brought main from
    // main_sha_ to the pushed commit.
    EXPECT_EQ(heads(mirror()), "main " + next);
}

// A folder store whose write sessions, once told to, store everything but then fail to
// make it durable.
class LosingStore : public zerva::testing::ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    // The flag is copied into a session as it begins. Flipping it changes the sessions begun
    // afterwards and leaves one under way as it was.
    std::shared_ptr<objects::WriteSession> begin_writes(std::string_view workspace, int64_t max_size) const override {
        return std::make_shared<Session>(inner().begin_writes(workspace, max_size), lose);
    }
    size_t max_in_flight() const override { return inner().max_in_flight(); }
    bool lose = false;

private:
    struct Session : objects::WriteSession {
        Session(std::shared_ptr<objects::WriteSession> s, bool l) : inner(std::move(s)), lose(l) {}
        // Adding passes straight through even when losing, so the failure comes at the last step,
        // after the objects were taken in.
        objects::Task<objects::ObjectResult<>> add(std::string id, objects::SharedBytes bytes,
                                                   objects::IdOrigin origin) override {
            co_return co_await inner->add(std::move(id), std::move(bytes), origin);
        }
        objects::Task<objects::ObjectResult<>> finish() override {
            // The inner session's finish() is not reached, so what was added is not confirmed as
            // durable.
            if (lose) co_return std::unexpected(objects::ObjectError::other("objects: the disk is full"));
            co_return co_await inner->finish();
        }
        std::shared_ptr<objects::WriteSession> inner;
        bool lose;
    };
};

class LosingHookTest : public HookTest {
protected:
    void SetUp() override {
        // The wrapped store comes first, then the bridge on top of it, then the first changeset.
        // HookTest::SetUp is left out because it would call start() before the store is wrapped.
        // The flag is still off here, so that changeset is kept.
        losing_ = open_wrapped<LosingStore>();
        prepare_bridge();
        start();
    }
    // Kept by its own type so that a test can flip the flag after the bridge is set up.
    std::shared_ptr<LosingStore> losing_;
};

// The push's objects are made durable beside the write of its changesets; when that
// fails, the write does not commit and the pusher hears that the push failed.
TEST_F(LosingHookTest, APushWhoseObjectsAreNotStoredLandsNothing) {
    const std::string next = pushed_commit(main_sha_);
    // Counted before the push, so that rows written and then not rolled back would show in the
    // comparison after it.
    const int64_t rows = recorded_rows();
    losing_->lose = true;
    Conversation got = talk(request(main_sha_, next, "refs/heads/main",
                                    {{"GIT_OBJECT_DIRECTORY", (mirror() / "objects").string()}}));
    // The pusher gets a general text; the store's own "the disk is full" stays out of the reply.
    EXPECT_EQ(got.reply, refusal("zerva: the push failed on the server"));
    EXPECT_FALSE(got.landed);
    // The head and the row count are both checked, since a write that half succeeded could change
    // one without the other.
    EXPECT_EQ(run(store::ref_target(*store_, repo_, "main")).value(), head_);
    EXPECT_EQ(recorded_rows(), rows);

    // Once the store keeps what it is given, the same push lands.
    losing_->lose = false;
    // The old id is still main_sha_: as nothing landed the first time, the request isn't stale and
    // can be sent again unchanged.
    got = talk(request(main_sha_, next, "refs/heads/main", {{"GIT_OBJECT_DIRECTORY", (mirror() / "objects").string()}}));
    EXPECT_EQ(got.landed, "main");
    EXPECT_EQ(recorded(run(store::ref_target(*store_, repo_, "main")).value()), next);
}

// The hook client run as it runs under git, by `user` (empty: ours), on a session's socket.
zerva::testing::ProcessResult run_hook(const std::string& socket, const std::string& line, const std::string& user = "",
                                       const std::string& quarantine = "") {
    std::vector<std::string> argv;
    // setpriv changes user and group and drops the extra groups before it starts the client, which
    // takes the rights to do so. Callers that give a user must check for them.
    if (!user.empty()) argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
    argv.push_back(zerva::testing::zerva_exe());
    zerva::testing::ProcessOptions o;
    o.input = line;
    // The executable takes the hook's part because of these variables, not because of an argument;
    // the line on its input stands for what git would write there.
    o.env = {{"ZERVA_GIT_HOOK", "pre-receive"}, {"ZERVA_GIT_HOOK_SOCKET", socket}};
    // Git gives a pre-receive hook the folder of the incoming objects in this variable. Here a
    // test sets it by hand, to choose which quarantine the session learns.
    if (!quarantine.empty()) o.env["GIT_QUARANTINE_PATH"] = quarantine;
    return zerva::testing::run_process(argv, o);
}

TEST_F(HookTest, ASessionHasAPrivateFolderAndOneConversationWithItsOwnUser) {
    run([&]() -> core::Task<void> {
        auto started = co_await PushSession::start(bridge(), repo_, person());
        // EXPECT with a co_return in place of ASSERT, whose plain return isn't allowed in a
        // coroutine.
        EXPECT_TRUE(started) << started.error().text();
        if (!started) co_return;
        auto session = std::move(*started);
        const fs::path folder = session->folder();
        struct stat st {};
        EXPECT_EQ(::stat(folder.c_str(), &st), 0);
        // The mask drops the file type bits, leaving the permissions: 0700 lets the owner in and
        // nobody else.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(zerva::testing::read_file(folder / "pre-receive"),
                  hook_script((folder / "s").string(), bridge().exe().string()));
        const std::string socket = (folder / "s").string();
        // Only root can switch to another user with setpriv, so under other users this part is
        // left out.
        if (::geteuid() == 0) {
            // Another user who reaches the socket anyway is not answered, and costs the
            // push nothing.
            ::chmod(folder.c_str(), 0755);
            ::chmod(socket.c_str(), 0777);
            // The job holds its own copy of the path. run_process waits for the client to exit, so
            // it goes through run_blocking and doesn't hold up this coroutine.
            auto job = [socket] { return run_hook(socket, "x y z\n", "65534"); };
            auto other = co_await core::run_blocking(std::move(job));
            // Dropped before or after its request arrived.
            EXPECT_TRUE(other.err == "zerva: the server did not answer\n" ||
                        other.err == "zerva: the server stopped listening\n")
                << other.err;
            EXPECT_EQ(other.status, 1);
        }
        // This client runs as the session's own user and is answered, which also shows that the
        // stranger before it did not use up the one conversation.
        auto first_job = [socket] { return run_hook(socket, main_line()); };
        auto first = co_await core::run_blocking(std::move(first_job));
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(first.err, "zerva: the push names no commit\n");
        auto second_job = [socket] { return run_hook(socket, main_line()); };
        auto second = co_await core::run_blocking(std::move(second_job));
        // The first conversation was refused, yet it still counts: a second client finds no server
        // behind the socket.
        EXPECT_EQ(second.err, "zerva: this push has no server to land it\n");
        co_await session->finish();
        // Holds because folder was copied as a path above; finish() removes the directory it
        // names.
        EXPECT_FALSE(fs::exists(folder));
    }());
}

// A push holds its repo's lock from its start to its end: what its landing raised in the
// state (the branch held off the sync while receive-pack runs) outlasts any idle time.
TEST_F(HookTest, APushKeepsItsRepoStateWhileItRuns) {
    // A raw pointer on purpose. It tells later whether the state is the same one but has no share
    // in it, so it can't keep the state alive by itself.
    const MirrorLock* app = bridge().repo_lock(repo_.workspace, repo_.name).get();
    run([&]() -> core::Task<void> {
        auto started = co_await PushSession::start(bridge(), repo_, person());
        EXPECT_TRUE(started) << started.error().text();
        if (!started) co_return;
        auto session = std::move(*started);
        {
            // The inner scope gives the lock back before the loop, as the test takes it again
            // further down.
            auto guard = co_await bridge().repo_lock(repo_.workspace, repo_.name)->lock();
            (*guard)->landed_pushes["feature"] = 1; // as a landing on it raises it
        }
        // Each round lets the full idle time pass and then asks for another repo's lock, the same
        // pair of steps that drops the state at the end of the test.
        for (int i = 0; i < 3; ++i) {
            clock_->advance(GitBridge::kIdleStateAfter);
            bridge().repo_lock("ws", "other");
        }
        auto lock = bridge().repo_lock(repo_.workspace, repo_.name);
        EXPECT_EQ(lock.get(), app);
        {
            auto guard = co_await lock->lock();
            // The address alone could be that of a new state in the same place. The count raised
            // before the loop proves that the old one lived on.
            EXPECT_EQ((*guard)->landed_pushes, (std::unordered_map<std::string, int32_t>{{"feature", 1}}));
            (*guard)->landed_pushes.clear();
        }
        // This pointer would hold the state just as the push does, so it is let go before the push
        // ends.
        lock.reset();
        co_await session->finish();
    }());
    // Ended, the push holds it no more.
    clock_->advance(GitBridge::kIdleStateAfter);
    bridge().repo_lock("ws", "other");
    // One state is left, that of "other", which was asked for a moment ago; the pushed repo's has
    // gone.
    EXPECT_EQ(bridge().repo_states(), 1u);
}

TEST(HookProtocol, DeepNestingIsNothingReadable) {
    const zerva::testing::DeepJson deep;
    // Nesting closed and left open, as arrays and as objects, and once inside the member a request
    // does have, so a parser can't get by with checking the outermost value.
    const std::string lines[] = {deep.brackets, deep.closed_brackets, deep.braces, deep.closed_braces,
                                 R"({"updates":)" + deep.closed_brackets + "}"};
    // The failure text shows twelve characters, as the whole line would flood the output.
    for (const std::string& line : lines) {
        EXPECT_FALSE(parse_hook_request(line + "\n")) << line.substr(0, 12);
        EXPECT_FALSE(parse_hook_reply(line + "\n")) << line.substr(0, 12);
    }
}

// What a start finds in a mirror after pushes of servers that were killed, beside a push
// of a server that still runs (this one): quarantines that a push which may still run
// could use stay; an ended push's own goes at once, and so do those it saw made before it
// learnt its own when no push may still run; unmarked ones go by age alone.
TEST_F(HookTest, AStartRemovesTheQuarantinesOfEndedPushesAndKeepsThoseOfRunningOnes) {
    zerva::testing::EnvGuard env;
    // Folders made under TMPDIR land in the test's own directory from here on, so it must be set
    // before the sessions below start.
    env.set("TMPDIR", (dir_ / "tmp").string());
    fs::create_directories(dir_ / "tmp");
    const fs::path objects = mirror() / "objects";
    struct Quarantine {
        std::string name;
        bool stays;
        // Sets the folder's time back two hours, for the cases decided by age.
        bool old = false;
    };
    struct Case {
        std::string name;
        std::vector<std::string> ended;     // records of ended pushes, past their mark
        std::optional<std::string> running; // a push that runs, its hook having named this ("": not yet)
        bool making = false;                // a record being made: empty and not yet locked
        std::vector<Quarantine> quarantines;
        // Records of ended pushes still there after the start. One is kept as long as what it saw
        // can't yet be judged, so that a later start can finish the work.
        size_t ended_kept = 0;
    };
    // In a record, "seen" names a quarantine that was there and "quarantine" the push's own. In
    // the third case the running push hasn't named its own yet, so early3 might be it: the folder
    // stays, and so does the record. In the sixth the ended push knew its own, so own001 goes,
    // other1 is left to its age, and the record is used up.
    const std::vector<Case> cases = {
        {"an ended push's own, beside a running push",
         {"seen tmp_objdir-incoming-dead01\nquarantine tmp_objdir-incoming-dead01\n"},
         "",
         false,
         {{"tmp_objdir-incoming-dead01", false}, {"tmp_objdir-incoming-live01", true}}},
        {"seen by ended pushes before their hooks, and no push runs",
         {"seen tmp_objdir-incoming-early1\n", "seen tmp_objdir-incoming-early1\nseen incoming-early2\n", ""},
         std::nullopt,
         false,
         {{"tmp_objdir-incoming-early1", false}, {"incoming-early2", false}, {"tmp_objdir-incoming-fresh1", true}}},
        {"seen by an ended push, beside a running push, till a later start",
         {"seen tmp_objdir-incoming-early3\n"},
         "",
         false,
         {{"tmp_objdir-incoming-early3", true}},
         1},
        {"the running push's own, seen by an ended push",
         {"seen tmp_objdir-incoming-live02\n"},
         "tmp_objdir-incoming-live02",
         false,
         {{"tmp_objdir-incoming-live02", true}},
         1},
        {"seen by an ended push, beside a record being made",
         {"seen tmp_objdir-incoming-early4\n"},
         std::nullopt,
         true,
         {{"tmp_objdir-incoming-early4", true}},
         1},
        {"seen by an ended push that knew its own",
         {"seen tmp_objdir-incoming-other1\nseen tmp_objdir-incoming-own001\nquarantine tmp_objdir-incoming-own001\n"},
         std::nullopt,
         false,
         {{"tmp_objdir-incoming-own001", false}, {"tmp_objdir-incoming-other1", true}}},
        {"no records: by age alone",
         {},
         std::nullopt,
         false,
         {{"tmp_objdir-incoming-young1", true},
          {"tmp_objdir-incoming-old001", false, true},
          {"incoming-old002", false, true}}},
        {"an old one beside a running push",
         {},
         "",
         false,
         {{"tmp_objdir-incoming-old003", false, true}, {"tmp_objdir-incoming-young2", true}}},
    };
    // Gathers the paths in a vector first, so that the clean-up below doesn't delete from a
    // directory while going through it.
    auto records = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(mirror()))
            if (e.path().filename().string().starts_with("zerva-push-")) found.push_back(e.path());
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Quarantine& q : c.quarantines) {
            // The folder isn't empty, so removing a quarantine has to take its contents too.
            fs::create_directories(objects / q.name / "pack");
            zerva::testing::write_file(objects / q.name / "pack" / "tmp_pack_x", "PACK");
            // Done after pack was made, because a new entry renews its parent folder's time and
            // would make the quarantine young again.
            if (q.old) fs::last_write_time(objects / q.name, fs::file_time_type::clock::now() - std::chrono::hours(2));
        }
        // A killed server's record: its mark and what it saw, and nobody holding its lock.
        for (size_t i = 0; i < c.ended.size(); ++i)
            zerva::testing::write_file(mirror() / ("zerva-push-ended" + std::to_string(i)),
                                       "4194000 12345\n" + c.ended[i]);
        // Empty and unlocked, it can't be told from the record of a push that is just starting, so
        // a start has to reckon with a running one.
        if (c.making) zerva::testing::write_file(mirror() / "zerva-push-making", "");
        run([&]() -> core::Task<void> {
            // Declared outside the branch so that the running push lives through the removal and
            // the checks after it.
            std::shared_ptr<PushSession> session;
            if (c.running) {
                auto started = co_await PushSession::start(bridge(), repo_, person());
                EXPECT_TRUE(started) << started.error().text();
                if (!started) co_return;
                session = std::move(*started);
                // A real client names the quarantine to the session. Its push is refused, but the
                // session runs on until finish(), so its folder must still be spared.
                if (!c.running->empty()) {
                    const std::string socket = (fs::path(session->folder()) / "s").string();
                    const std::string quarantine = (objects / *c.running).string();
                    auto job = [socket, quarantine] { return run_hook(socket, main_line(), "", quarantine); };
                    auto hook = co_await core::run_blocking(std::move(job));
                    EXPECT_EQ(hook.err, "zerva: the push names no commit\n");
                }
            }
            // Runs while the session is alive, as another server's start would, with the bridge's
            // whole folder to go through.
            remove_stale_push_leftovers(bridge().dir());
            for (const Quarantine& q : c.quarantines) EXPECT_EQ(fs::exists(objects / q.name), q.stays) << q.name;
            // The third case, for example, expects 1 + 1 + 0 = 2: the ended record that is kept
            // and the running push's own.
            EXPECT_EQ(records().size(), c.ended_kept + (c.running ? 1 : 0) + (c.making ? 1 : 0));
            if (session) {
                // The running push's private folder with its socket has to survive as well, or its
                // hook could no longer reach it.
                EXPECT_TRUE(fs::exists(session->folder()));
                co_await session->finish();
                // A push that ends takes its record with it.
                EXPECT_EQ(records().size(), c.ended_kept + (c.making ? 1 : 0));
            }
        }());
        // What each case leaves is cleared for the next.
        for (const Quarantine& q : c.quarantines) fs::remove_all(objects / q.name);
        // Records that a case keeps on purpose would otherwise count in the next case and decide
        // about its quarantines.
        for (const fs::path& r : records()) fs::remove(r);
    }
}

TEST(HookScript, QuotesItsPathsForTheShell) {
    // A single-quoted shell string can't hold a single quote, so the one in o'neil closes the
    // string, adds an escaped quote and opens it again: 'o'\''neil'. exec puts the client in the
    // shell's place, so git's input and the exit status pass straight through.
    EXPECT_EQ(hook_script("/tmp/zerva-push-Ab3dE9/s", "/opt/o'neil/zerva"),
              "#!/bin/sh\nZERVA_GIT_HOOK=pre-receive ZERVA_GIT_HOOK_SOCKET='/tmp/zerva-push-Ab3dE9/s' exec "
              "'/opt/o'\\''neil/zerva'\n");
}

} // namespace
} // namespace zerva::gitbridge::testing
