// The bridge handle: finding git, the child environment, short git runs, branch names,
// the bounded memo with the budget all repos' memos share, and the per-repo lock with
// the lifetime of the state it guards.

#include "gitbridge/lib.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "tests/support/async.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process.hpp"

namespace zerva::gitbridge {
namespace {

using zerva::testing::TempDir;

void script(const std::filesystem::path& path, const std::string& body, mode_t mode = 0755) {
    zerva::testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), mode);
}

std::string text_of(const core::RepoError& e) { return e.text(); }

GitBridgeConfig config(std::filesystem::path dir, std::string git = "",
                       std::optional<std::filesystem::path> exe = std::nullopt) {
    GitBridgeConfig c;
    c.dir = std::move(dir);
    c.git = std::move(git);
    c.exe = std::move(exe);
    return c;
}

TEST(GitBridgeFrame, FindsGit) {
    TempDir dir;
    script(dir / "b" / "git", "exit 0\n");
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "folder");
    script(dir / "plain", "", 0644);

    // Along PATH: the first folder that holds an executable git, joined as given.
    zerva::testing::EnvGuard env;
    env.set("PATH", (dir / "a").string() + "::" + (dir / "b").string());
    auto found = resolve_git("");
    ASSERT_TRUE(found) << text_of(found.error());
    EXPECT_EQ(*found, (dir / "b" / "git").string());

    env.set("PATH", std::nullopt);
    auto missing = resolve_git("git");
    ASSERT_FALSE(missing);
    EXPECT_EQ(text_of(missing.error()), "gitbridge: exec: \"git\": executable file not found in $PATH");

    // A path is checked alone and used as configured.
    const std::string configured = (dir / "b" / "git").string();
    EXPECT_EQ(resolve_git(configured).value(), configured);
    const std::string folder = (dir / "folder").string(), plain = (dir / "plain").string();
    EXPECT_EQ(text_of(resolve_git(folder).error()), "gitbridge: exec: \"" + folder + "\": is a directory");
    EXPECT_EQ(text_of(resolve_git(plain).error()), "gitbridge: exec: \"" + plain + "\": permission denied");
    const std::string absent = (dir / "absent").string();
    EXPECT_EQ(text_of(resolve_git(absent).error()),
              "gitbridge: exec: \"" + absent + "\": stat " + absent + ": no such file or directory");
}

TEST(GitBridgeFrame, CreateMakesTheFolder) {
    TempDir dir;
    auto none = GitBridge::create({});
    ASSERT_FALSE(none);
    EXPECT_EQ(text_of(none.error()), "gitbridge: directory required");

    auto bridge = GitBridge::create(config(dir / "x" / "y", "", "/bin/zerva"));
    ASSERT_TRUE(bridge) << text_of(bridge.error());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y"));
    EXPECT_EQ(bridge->exe(), "/bin/zerva");
    EXPECT_EQ(bridge->mirror_path(store::Repo{1, "ws", "app", "", {}}), dir / "x" / "y" / "ws" / "app.git");

    zerva::testing::write_file(dir / "file", "");
    auto blocked = GitBridge::create(config(dir / "file" / "sub"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(text_of(blocked.error()), "mkdir " + (dir / "file" / "sub").string() + ": not a directory");
}

TEST(GitBridgeFrame, ChildEnvironment) {
    zerva::testing::EnvGuard env;
    env.set("PATH", "/p");
    env.set("TMPDIR", "");
    env.set("LANG", std::nullopt);
    env.set("GIT_DIR", "/leak");
    const std::vector<std::string> extra = {"A=1", "B", "C=x=y"};
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(git_command_env(extra), (Env{{"GIT_TERMINAL_PROMPT", "0"},
                                           {"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                           {"HOME", "/tmp"},
                                           {"PATH", "/p"},
                                           {"TMPDIR", ""},
                                           {"A", "1"},
                                           {"B", ""},
                                           {"C", "x=y"}}));
    env.set("TMPDIR", "/t");
    env.set("LANG", "C");
    EXPECT_EQ(bridge_temp_dir(), "/t");
    EXPECT_EQ(git_command_env_texts(),
              (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                        "HOME=/t", "PATH=/p", "TMPDIR=/t", "LANG=C"}));
}

TEST(GitBridgeFrame, RunGit) {
    TempDir dir;
    const auto git = dir / "git";
    // A stand-in git that shows its arguments, input and environment.
    script(git, "case \"$1\" in\n"
                "ok) echo out; echo err >&2 ;;\n"
                "echo) cat ;;\n"
                "env) env | sort ;;\n"
                "fail) echo ' bad news ' >&2; exit 3 ;;\n"
                "kill) kill -9 $$ ;;\n"
                "esac\n");
    auto bridge = GitBridge::create(config(dir / "bridge", git.string())).value();
    auto run = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        return zerva::testing::run(run_git(bridge, std::move(args), std::move(input)));
    };
    EXPECT_EQ(run({"ok"}).value(), "out\nerr\n");
    EXPECT_EQ(run({"echo"}, std::string(200000, 'i')).value(), std::string(200000, 'i'));
    EXPECT_EQ(run({"echo"}).value(), ""); // the null device
    EXPECT_EQ(run({"echo"}, std::string()).value(), ""); // a pipe closed at once
    zerva::testing::EnvGuard secret;
    secret.set("SECRET", "x");
    const std::string env = run({"env"}).value();
    EXPECT_EQ(env.find("SECRET"), std::string::npos);
    EXPECT_NE(env.find("GIT_CONFIG_NOSYSTEM=1\n"), std::string::npos);
    EXPECT_EQ(text_of(run({"fail", "a"}).error()), "git fail a: exit status 3: bad news");
    EXPECT_EQ(text_of(run({"kill"}).error()), "git kill: signal: killed: ");

    auto gone = GitBridge::create(config(dir / "bridge", git.string())).value();
    std::filesystem::remove(git);
    EXPECT_EQ(text_of(zerva::testing::run(run_git(gone, {"ok", "x"})).error()), "git ok x: no such file or directory: ");
}

TEST(GitBridgeFrame, StatusTexts) {
    EXPECT_EQ(git_exit_status_text({.code = 128}), "exit status 128");
    EXPECT_EQ(git_exit_status_text({.signal = 13}), "signal: broken pipe");
    EXPECT_EQ(git_exit_status_text({.signal = 7}), "signal: signal 7");
    const std::vector<std::string> args = {"upload-pack", "x"};
    EXPECT_EQ(git_failure_text(args, "exit status 1", "\n fatal: no \n"), "git upload-pack x: exit status 1: fatal: no");
    EXPECT_EQ(git_failure_text(args, "c", ""), "git upload-pack x: c: ");
}

TEST(GitBridgeFrame, BranchNames) {
    for (const std::string& ok : std::vector<std::string>{"main", "a/b", "a.b-c_d", "release-2.0", "x.locks", "_", std::string(128, 'a')})
        EXPECT_TRUE(is_branch_name(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a--b", "a/.b", "a//b", "a/", "x.lock", "x.lock/y", "y/x.lock", "a b",
                            std::string(129, 'a'), "caf\xc3\xa9", ".a", "a..b"})
        EXPECT_FALSE(is_branch_name(bad)) << bad;
}

TEST(GitBridgeFrame, BoundedMemo) {
    BoundedMemo memo;
    for (size_t i = 0; i + 1 < BoundedMemo::kBound; ++i) memo.insert(std::to_string(i), "v");
    memo.insert("0", "again");
    EXPECT_EQ(memo.size(), BoundedMemo::kBound - 1);
    EXPECT_EQ(*memo.find("0"), "again");
    memo.insert("last", "v");
    EXPECT_EQ(memo.size(), BoundedMemo::kBound);
    memo.insert("new", "w");
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_EQ(*memo.find("new"), "w");
    EXPECT_EQ(memo.find("0"), std::nullopt);
}

// Memos on one budget, as every repo's blob memo is: texts as long as a blob id and a
// git id, so that a pair costs what it costs in the bridge.
std::string memo_key(char memo, int i) { return std::string(60, memo) + std::to_string(1000 + i); }
std::string memo_value(int i) { return std::string(36, 'g') + std::to_string(1000 + i); }

TEST(MemoBudget, TheLeastRecentlyUsedMemoIsEmptiedFirstAndTheBudgetNeverPassed) {
    const size_t pair = BoundedMemo::pair_bytes(64, 40);
    ASSERT_EQ(pair, BoundedMemo::pair_bytes(memo_key('a', 0).size(), memo_value(0).size()));
    auto budget = std::make_shared<MemoBudget>(10 * pair);
    BoundedMemo a(BoundedMemo::kBound, budget), b(BoundedMemo::kBound, budget), c(BoundedMemo::kBound, budget);
    std::map<char, BoundedMemo*> memos{{'a', &a}, {'b', &b}, {'c', &c}};
    std::map<char, int> next{{'a', 0}, {'b', 0}, {'c', 0}};
    struct Step {
        char memo;
        int inserts; // 0: one lookup of its first key
        size_t a, b, c; // the sizes after the step
    };
    const Step steps[] = {
        {'a', 3, 3, 0, 0}, {'b', 3, 3, 3, 0}, {'c', 3, 3, 3, 3},
        {'a', 0, 3, 3, 3}, // a is now the most recently used, b the least
        {'c', 1, 3, 3, 4}, // the budget is full
        {'c', 1, 3, 0, 5}, // b goes first
        {'b', 2, 3, 2, 5},
        {'b', 1, 0, 3, 5}, // then a, used least recently since c's inserts
        {'c', 3, 0, 0, 8}, // then b
        {'c', 3, 0, 0, 1}, // alone on the budget, c empties itself
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(1, step.memo) + " " + std::to_string(step.inserts));
        BoundedMemo& memo = *memos[step.memo];
        if (step.inserts == 0) {
            EXPECT_EQ(memo.find(memo_key(step.memo, 0)), memo_value(0));
        }
        for (int i = 0; i < step.inserts; ++i) {
            memo.insert(memo_key(step.memo, next[step.memo]), memo_value(next[step.memo]));
            ++next[step.memo];
            EXPECT_LE(budget->used(), budget->limit());
            EXPECT_EQ(budget->used(), a.bytes() + b.bytes() + c.bytes());
        }
        EXPECT_EQ(a.size(), step.a);
        EXPECT_EQ(b.size(), step.b);
        EXPECT_EQ(c.size(), step.c);
    }
    // What is kept is what was inserted last.
    EXPECT_EQ(c.find(memo_key('c', next['c'] - 1)), memo_value(next['c'] - 1));
    EXPECT_EQ(c.find(memo_key('c', 0)), std::nullopt);

    // Replacing a value costs the difference; a memo that goes gives its bytes back.
    const size_t used = budget->used();
    c.insert(memo_key('c', next['c'] - 1), "short");
    EXPECT_EQ(budget->used(), used - pair + BoundedMemo::pair_bytes(64, 5));
    {
        BoundedMemo d(BoundedMemo::kBound, budget);
        d.insert(memo_key('d', 0), memo_value(0));
        EXPECT_EQ(budget->used(), used - pair + BoundedMemo::pair_bytes(64, 5) + pair);
        BoundedMemo moved(std::move(d));
        EXPECT_EQ(moved.size(), 1u);
    }
    EXPECT_EQ(budget->used(), used - pair + BoundedMemo::pair_bytes(64, 5));

    // A pair larger than the whole budget is not kept; the pair bound still holds.
    c.insert(std::string(11 * pair, 'k'), "v");
    EXPECT_EQ(c.find(std::string(11 * pair, 'k')), std::nullopt);
    EXPECT_LE(budget->used(), budget->limit());
    BoundedMemo bounded(2, budget);
    for (int i = 0; i < 3; ++i) bounded.insert(memo_key('e', i), memo_value(i));
    EXPECT_EQ(bounded.size(), 1u);
    EXPECT_EQ(budget->used(), a.bytes() + b.bytes() + c.bytes() + bounded.bytes());
}

TEST(MemoBudget, APairIsFoundWhateverItsSizeAndAReplacedValueCountsWhatItLeavesBehind) {
    // Pairs of every size the memo's blocks meet: empty, inline, past a block's end, and
    // larger than a block (a bucket array's size), with enough of them to fill many blocks.
    auto budget = std::make_shared<MemoBudget>(size_t{64} << 20);
    BoundedMemo memo(BoundedMemo::kBound, budget);
    auto key = [](int i) { return std::string(static_cast<size_t>(i % 7 == 0 ? 9000 + i : i % 70), 'k') + std::to_string(i); };
    auto value = [](int i) { return std::string(static_cast<size_t>(i % 5 == 0 ? 0 : 40 + i % 3), 'v') + std::to_string(i); };
    size_t cost = 0;
    for (int i = 0; i < 3000; ++i) {
        memo.insert(key(i), value(i));
        cost += BoundedMemo::pair_bytes(key(i).size(), value(i).size());
    }
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(memo.find(key(i)), value(i)) << i;
    EXPECT_EQ(memo.bytes(), cost);
    EXPECT_EQ(budget->used(), cost);

    // A shorter value takes the place of the old one; a longer one leaves the old bytes
    // in the memo until it empties, and they count.
    const std::string k = key(1), v = value(1);
    memo.insert(k, "s");
    EXPECT_EQ(memo.find(k), "s");
    EXPECT_EQ(memo.find(key(2)), value(2));
    cost += BoundedMemo::pair_bytes(k.size(), 1) - BoundedMemo::pair_bytes(k.size(), v.size());
    EXPECT_EQ(memo.bytes(), cost);
    const std::string longer(100, 'L');
    memo.insert(k, longer);
    EXPECT_EQ(memo.find(k), longer);
    EXPECT_EQ(memo.find(key(2)), value(2));
    cost += BoundedMemo::pair_bytes(k.size(), longer.size()) - BoundedMemo::pair_bytes(k.size(), 1) + 1;
    EXPECT_EQ(memo.bytes(), cost);
    EXPECT_EQ(budget->used(), cost);
}

TEST(MemoBudget, AMemoEmptiedFromAnotherThreadLeavesItsOwnerWhatItFound) {
    const size_t pair = BoundedMemo::pair_bytes(64, 40);
    auto budget = std::make_shared<MemoBudget>(8 * pair);
    BoundedMemo owner(BoundedMemo::kBound, budget), other(BoundedMemo::kBound, budget);
    for (int i = 0; i < 4; ++i) owner.insert(memo_key('o', i), memo_value(i));
    auto known = owner.find(memo_key('o', 0));
    ASSERT_TRUE(known);
    // Another repo's export fills its memo past the budget while the owner goes on
    // looking up; the owner's memo is the one emptied.
    std::thread filler([&] {
        for (int i = 0; i < 8; ++i) other.insert(memo_key('x', i), memo_value(i));
    });
    while (owner.find(memo_key('o', 1))) {
    }
    filler.join();
    EXPECT_EQ(*known, memo_value(0));
    EXPECT_EQ(owner.size(), 0u);
    EXPECT_EQ(other.size(), 8u);
    EXPECT_EQ(budget->used(), 8 * pair);

    // Many memos filled and read at once, each by its own thread, as the repos' exports
    // run: every value found is the one inserted, and the budget holds throughout.
    std::vector<BoundedMemo> memos;
    for (int m = 0; m < 4; ++m) memos.emplace_back(BoundedMemo::kBound, budget);
    std::vector<std::thread> threads;
    std::atomic<bool> wrong{false}, over{false};
    for (int m = 0; m < 4; ++m)
        threads.emplace_back([&, m] {
            BoundedMemo& memo = memos[static_cast<size_t>(m)];
            for (int i = 0; i < 2000; ++i) {
                memo.insert(memo_key(static_cast<char>('p' + m), i), memo_value(i));
                for (int back : {0, 1, 7}) {
                    if (i < back) continue;
                    auto found = memo.find(memo_key(static_cast<char>('p' + m), i - back));
                    if (found && *found != memo_value(i - back)) wrong = true;
                }
                if (budget->used() > budget->limit()) over = true;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(over);
    size_t held = owner.bytes() + other.bytes();
    for (const BoundedMemo& memo : memos) held += memo.bytes();
    EXPECT_EQ(budget->used(), held);
}

TEST(GitBridgeFrame, RepoLocksAreSharedByKey) {
    TempDir dir;
    auto bridge = GitBridge::create(config(dir.path())).value();
    std::shared_ptr<MirrorLock> a, b;
    std::thread t([&] { a = bridge.repo_lock("ws", "app"); });
    b = bridge.repo_lock("ws", "app");
    t.join();
    EXPECT_EQ(a, b);
    EXPECT_NE(bridge.repo_lock("ws", "other"), a);
    EXPECT_NE(bridge.repo_lock("ws/app", ""), bridge.repo_lock("ws", "/app")) << "same key text, same lock";
}

TEST(GitBridgeFrame, IdleAndDeletedReposLoseTheirStateHeldOnesKeepIt) {
    TempDir dir;
    auto clock = zerva::testing::ManualClock::create();
    GitBridgeConfig c = config(dir.path());
    c.clock = clock;
    auto bridge = GitBridge::create(std::move(c)).value();
    auto lock = [&](std::string_view name) { return zerva::testing::run(bridge.repo_lock("ws", name)->lock()).value(); };
    // Marks a repo's state, so that a fresh one is told from it.
    auto mark = [&](std::string_view name) {
        MirrorLock::Guard guard = lock(name);
        guard->verified = 7;
        guard->blob_memo.insert(memo_key('m', 0), memo_value(0));
    };
    auto marked = [&](std::string_view name) { return lock(name)->verified == 7; };

    for (std::string_view name : {"idle", "referenced", "locked", "deleted"}) mark(name);
    // Held as a push holds its repo's lock from its start to its end, receive-pack
    // included, and as the lock's holder does.
    std::shared_ptr<MirrorLock> referenced = bridge.repo_lock("ws", "referenced");
    MirrorLock::Guard locked = lock("locked");
    const MirrorLock* locked_lock = bridge.repo_lock("ws", "locked").get();
    EXPECT_EQ(bridge.repo_states(), 4u);

    // Deleted and held by nobody: gone at once, its memo's bytes with it.
    const size_t used = bridge.memo_budget().used();
    bridge.forget_repo("ws", "deleted");
    bridge.forget_repo("ws", "never-seen");
    EXPECT_EQ(bridge.repo_states(), 3u);
    EXPECT_EQ(bridge.memo_budget().used(), used - BoundedMemo::pair_bytes(64, 40));

    // Idle a moment short of the interval: kept. Past it: the idle one goes at the next
    // request; the held ones stay, each the same lock with the same state.
    clock->advance(GitBridge::kIdleStateAfter - std::chrono::seconds(1));
    bridge.repo_lock("ws", "other");
    EXPECT_EQ(bridge.repo_states(), 4u);
    clock->advance(std::chrono::seconds(1));
    bridge.repo_lock("ws", "other");
    EXPECT_EQ(bridge.repo_states(), 3u); // referenced, locked, other
    EXPECT_EQ(bridge.repo_lock("ws", "referenced"), referenced);
    EXPECT_EQ(bridge.repo_lock("ws", "locked").get(), locked_lock);
    EXPECT_EQ(locked->verified, 7);
    EXPECT_TRUE(marked("referenced"));
    EXPECT_FALSE(marked("idle"));
    EXPECT_FALSE(marked("deleted"));
    EXPECT_EQ(bridge.repo_states(), 5u);

    // A deleted repo whose lock is held keeps its state until the last holder lets go.
    bridge.forget_repo("ws", "referenced");
    EXPECT_EQ(bridge.repo_states(), 5u);
    EXPECT_EQ(bridge.repo_lock("ws", "referenced"), referenced);
    referenced.reset();
    bridge.repo_lock("ws", "other");
    EXPECT_EQ(bridge.repo_states(), 4u);
    EXPECT_FALSE(marked("referenced"));

    // Let go, a state is idle from the last request for it.
    locked = MirrorLock::Guard();
    EXPECT_TRUE(marked("locked"));
    clock->advance(GitBridge::kIdleStateAfter);
    bridge.repo_lock("ws", "other");
    EXPECT_EQ(bridge.repo_states(), 1u);
    EXPECT_FALSE(marked("locked"));
    EXPECT_EQ(bridge.memo_budget().used(), 0u);
}

} // namespace
} // namespace zerva::gitbridge
