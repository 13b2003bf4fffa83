// A mirror's upkeep against the real git: what a shape of mirror needs, what the upkeep
// reads of a mirror, repacks that keep every object (unreachable ones too), what a killed
// upkeep leaves and the next one clears, and the one upkeep at a time that its lock allows.

#include "gitbridge/upkeep.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "tests/gitbridge/git_repo.hpp"
#include "tests/support/async.hpp"

namespace zerva::gitbridge {
namespace {

namespace fs = std::filesystem;

TEST(GitUpkeepPlan, FollowsTheMirrorsShape) {
    struct Case {
        const char* what;
        MirrorShape shape;
        UpkeepPlan want;
    };
    const UpkeepPlan none{};
    const UpkeepPlan geometric{Repack::geometric, true, false};
    const UpkeepPlan full{Repack::full, true, false};
    const Case cases[] = {
        {"a new mirror", {0, {}, 0}, none},
        {"fewer loose objects than a push keeps as a pack", {99, {5000}, 1}, none},
        {"as many loose objects as that", {100, {5000}, 0}, geometric},
        {"loose refs go with a repack", {100, {5000}, 3}, {Repack::geometric, true, true}},
        {"a small mirror is packed whole", {100, {}, 0}, full},
        {"small with its packs", {100, {1000, 900}, 0}, full},
        {"many loose objects and no pack yet", {3000, {}, 0}, geometric},
        {"packs each twice the next smaller", {0, {5000, 1000, 200, 100}, 0}, none},
        {"two packs of a like size", {0, {5000, 200, 150}, 0}, geometric},
        {"packs of the same size", {0, {3000, 3000}, 0}, geometric},
        {"more packs than git's auto limit", {0, std::vector<std::uint64_t>(51, 1u << 20), 0}, full},
        {"as many as the limit, in sequence", {0, [] {
                                                   std::vector<std::uint64_t> p;
                                                   for (int i = 0; i < 50; ++i) p.push_back(std::uint64_t{1} << i);
                                                   return p;
                                               }(),
                                               0},
         none},
        {"a few loose refs wait for a repack", {0, {5000}, 63}, none},
        {"many loose refs are packed alone", {0, {5000}, 64}, {Repack::none, false, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_upkeep(c.shape), c.want) << c.what;
}

// A geometric repack judges the sequence without the loose objects it packs: they are
// packed alone first when their pack would break the sequence, or when it is broken.
TEST(GitUpkeepPlan, PacksLooseObjectsFirstWhenTheirPackWouldBreakTheSequence) {
    struct Case {
        const char* what;
        MirrorShape shape;
        bool first;
    };
    const Case cases[] = {
        {"no pack yet", {3000, {}, 0}, false},
        {"at most half the smallest pack", {100, {5000, 200}, 0}, false},
        {"at least twice the largest pack", {12000, {5000, 900}, 0}, false},
        {"between two packs, twice the one and half the other", {300, {5000, 1000, 150}, 0}, false},
        {"beside the smallest pack", {1060, {5300, 1260}, 0}, true},
        {"beside the largest pack", {3000, {5000, 1000}, 0}, true},
        {"between two packs, too close to one", {600, {5000, 1000, 150}, 0}, true},
        {"beside a broken sequence, however few", {1, {5000, 200, 150}, 0}, true},
        {"no loose object", {0, {5000, 200, 150}, 0}, false},
        {"a whole repack packs them with the rest", {106, {126}, 0}, false},
    };
    for (const Case& c : cases) {
        const UpkeepPlan plan = plan_upkeep(c.shape);
        EXPECT_EQ(plan.pack_loose_first, c.first) << c.what;
        if (c.first) {
            EXPECT_EQ(plan.repack, Repack::geometric) << c.what;
        }
    }
}

// A mirror-like bare repository, history and all, and a bridge whose git is the real one.
class GitUpkeepMirror : public ::testing::Test {
protected:
    void SetUp() override {
        GitBridgeConfig config;
        config.dir = dir_.path() / "bridge";
        config.exe = "/bin/true";
        config.logger = log_.logger();
        bridge_.emplace(GitBridge::create(std::move(config)).value());
        repo_.git({"config", "gc.auto", "0"});
    }

    const fs::path& mirror() const { return repo_.path(); }

    // `commits` commits on main, each adding `files` files of its own, as loose objects.
    void add_history(int commits, int files) {
        const std::string stream = history(commits, files);
        // fast-import writes a pack: made loose again, as the export writes them.
        const fs::path packs = mirror() / "objects" / "pack";
        std::set<fs::path> had;
        if (fs::exists(packs))
            for (const auto& e : fs::directory_iterator(packs)) had.insert(e.path());
        repo_.git({"fast-import", "--quiet"}, stream);
        std::vector<fs::path> made;
        for (const auto& e : fs::directory_iterator(packs))
            if (!had.contains(e.path()) && e.path().extension() == ".pack") made.push_back(e.path());
        for (const fs::path& pack : made) {
            const std::string bytes = zerva::testing::read_file(pack);
            fs::remove(pack);
            fs::remove(fs::path(pack).replace_extension(".idx"));
            repo_.git({"unpack-objects", "-q"}, bytes);
        }
    }

    // The fast-import stream of those commits, on a main that has `made_` commits.
    std::string history(int commits, int files) {
        std::string stream;
        for (int c = 0; c < commits; ++c, ++made_) {
            const std::string msg = "c" + std::to_string(made_);
            stream += "commit refs/heads/main\ncommitter Ada <ada@example.com> " + std::to_string(1700000000 + made_) +
                      " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
            if (made_ > 0 && c == 0) stream += "from refs/heads/main^0\n";
            for (int f = 0; f < files; ++f) {
                const std::string content = "file " + std::to_string(f) + " of " + msg + "\n";
                stream += "M 644 inline d" + std::to_string(made_) + "/f" + std::to_string(f) + "\ndata " +
                          std::to_string(content.size()) + "\n" + content;
            }
            stream += "\n";
        }
        return stream;
    }

    std::string head() const { return repo_.git({"rev-parse", "refs/heads/main"}); }

    // Every object the mirror holds, reachable or not.
    std::set<std::string> all_objects() const {
        std::set<std::string> ids;
        std::istringstream in(repo_.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}));
        for (std::string id; std::getline(in, id);) ids.insert(id);
        return ids;
    }

    std::string count(const std::string& key) const {
        std::istringstream in(repo_.git({"count-objects", "-v"}));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
        return "";
    }

    UpkeepOutcome upkeep(UpkeepLimits limits = {}) {
        return zerva::testing::run(upkeep_mirror(*bridge_, mirror(), limits));
    }

    void expect_sound() const {
        auto fsck = repo_.run({"fsck", "--strict", "--no-dangling"});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    }

    zerva::testing::TempDir dir_{"zerva-upkeep"};
    zerva::testing::CapturedLog log_;
    zerva::testing::GitRepo repo_;
    std::optional<GitBridge> bridge_;
    int made_ = 0;
};

TEST_F(GitUpkeepMirror, ShapeCountsWhatGitCounts) {
    add_history(3, 40);
    repo_.git({"repack", "-q", "-d"});
    add_history(2, 10);
    repo_.git({"update-ref", "refs/heads/other", head()});
    repo_.git({"pack-refs", "--all"});
    repo_.git({"update-ref", "refs/heads/third", head()});
    repo_.git({"update-ref", "refs/heads/fourth", head()});
    const MirrorShape shape = read_mirror_shape(mirror());
    EXPECT_EQ(std::to_string(shape.loose_objects), count("count"));
    EXPECT_EQ(std::to_string(shape.packs.size()), count("packs"));
    std::uint64_t packed = 0;
    for (auto n : shape.packs) packed += n;
    EXPECT_EQ(std::to_string(packed), count("in-pack"));
    EXPECT_EQ(shape.loose_refs, 2u); // main and other are packed
}

TEST_F(GitUpkeepMirror, RepacksKeepEveryObjectUnreachableOnesToo) {
    add_history(4, 30);
    // Unreachable, as an export's objects before its ref update and a push's before
    // receive-pack's: one loose, one in a pack of its own.
    const std::string loose = repo_.blob("written, not yet referenced\n");
    const std::string packed = repo_.blob("packed, never referenced\n");
    repo_.git({"pack-objects", "-q", (mirror() / "objects" / "pack" / "pack").string()}, packed + "\n");
    repo_.git({"prune-packed"});
    repo_.git({"update-ref", "refs/heads/side", head()});
    const std::set<std::string> before = all_objects();
    ASSERT_TRUE(before.contains(loose) && before.contains(packed));

    // Large enough that the upkeep rolls packs up geometrically.
    const UpkeepOutcome geometric = upkeep({.small_objects = 10});
    EXPECT_TRUE(geometric.held);
    EXPECT_EQ(geometric.failure, std::nullopt);
    EXPECT_EQ(geometric.plan, (UpkeepPlan{Repack::geometric, true, true}));
    EXPECT_EQ(all_objects(), before);
    EXPECT_EQ(count("count"), "0");
    EXPECT_TRUE(fs::exists(mirror() / "objects" / "pack" / "multi-pack-index"));
    EXPECT_TRUE(fs::exists(mirror() / "objects" / "info" / "commit-graphs" / "commit-graph-chain"));
    EXPECT_TRUE(fs::exists(mirror() / "packed-refs"));
    EXPECT_EQ(read_mirror_shape(mirror()).loose_refs, 0u);
    expect_sound();

    // Nothing more to do: no git runs.
    EXPECT_TRUE(upkeep({.small_objects = 10}).plan.empty());

    add_history(3, 50);
    const std::string later = repo_.blob("another one, loose\n");
    const std::set<std::string> grown = all_objects();
    const UpkeepOutcome full = upkeep();
    EXPECT_EQ(full.failure, std::nullopt);
    EXPECT_EQ(full.plan.repack, Repack::full);
    EXPECT_EQ(all_objects(), grown);
    EXPECT_TRUE(grown.contains(later));
    EXPECT_EQ(count("count"), "0");
    EXPECT_EQ(count("packs"), "1");
    auto graph = repo_.run({"commit-graph", "verify"});
    EXPECT_EQ(graph.status, 0) << graph.err;
    expect_sound();
}

// The loose objects' pack would be smaller than twice the smallest pack: packed alone
// first, it is rolled up with that pack by the same upkeep, and the next has nothing to do.
TEST_F(GitUpkeepMirror, LooseObjectsJoinTheSequenceInOneUpkeep) {
    add_history(10, 50);
    repo_.git({"repack", "-q", "-d"});
    add_history(2, 60);
    repo_.git({"repack", "-q", "-d"});
    add_history(2, 50);
    const std::string unreachable = repo_.blob("loose, never referenced\n");
    const std::set<std::string> before = all_objects();
    const UpkeepLimits geometric{.small_objects = 10};
    const UpkeepOutcome one = upkeep(geometric);
    EXPECT_EQ(one.failure, std::nullopt);
    EXPECT_EQ(one.before.packs.size(), 2u);
    EXPECT_EQ(one.plan.repack, Repack::geometric);
    EXPECT_EQ(all_objects(), before);
    EXPECT_EQ(count("count"), "0");
    EXPECT_TRUE(plan_upkeep(read_mirror_shape(mirror()), geometric).empty()) << count("packs") << " packs";
    EXPECT_TRUE(upkeep(geometric).plan.empty());
    auto graph = repo_.run({"commit-graph", "verify"});
    EXPECT_EQ(graph.status, 0) << graph.err;
    expect_sound();
}

TEST_F(GitUpkeepMirror, LeftoversOfAKilledRunGoAndTheNextRunFinishes) {
    add_history(4, 30);
    const fs::path pack = mirror() / "objects" / "pack";
    const fs::path graphs = mirror() / "objects" / "info" / "commit-graphs";
    fs::create_directories(graphs);
    const auto old = fs::file_time_type::clock::now() - kUpkeepStaleAfter - std::chrono::minutes(1);
    const auto young = fs::file_time_type::clock::now();
    struct Planted {
        fs::path path;
        fs::file_time_type written;
        bool stays;
    };
    const std::vector<Planted> planted = {
        // Only the upkeep's git takes these: left by a killed run, whatever their age.
        {pack / "multi-pack-index.lock", young, false},
        {graphs / "commit-graph-chain.lock", young, false},
        {mirror() / "objects" / "info" / "commit-graph.lock", young, false},
        // Others write these too, briefly: gone only once old.
        {pack / "tmp_pack_AbC123", old, false},
        {pack / ".tmp-4242-pack-0123.pack", old, false},
        {pack / "tmp_pack_Young1", young, true},
        {graphs / "tmp_graph_XyZ987", old, false},
        {mirror() / "objects" / "bitmap-ref-tips_Q1w2e3", old, false},
        {mirror() / "packed-refs.lock", old, false},
        {mirror() / "refs" / "heads" / "main.lock", old, false},
        {mirror() / "refs" / "heads" / "young.lock", young, true},
        // A pack named before its index, by a writer killed in between.
        {pack / ("pack-" + std::string(40, 'a') + ".pack"), old, false},
        {pack / ("pack-" + std::string(40, 'a') + ".keep"), old, false},
    };
    for (const Planted& p : planted) {
        zerva::testing::write_file(p.path, "left over\n");
        fs::last_write_time(p.path, p.written);
    }
    const std::set<std::string> before = all_objects();
    const UpkeepOutcome outcome = upkeep();
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(outcome.plan.repack, Repack::full);
    for (const Planted& p : planted) EXPECT_EQ(fs::exists(p.path), p.stays) << p.path;
    EXPECT_EQ(all_objects(), before);
    EXPECT_EQ(count("count"), "0");
    expect_sound();
}

// Only a pack's files without its index go, and only once old: a live writer names its
// index right after its pack; a pack with its index is the mirror's however old.
TEST_F(GitUpkeepMirror, PacksWithoutTheirIndexGoOnceOld) {
    add_history(2, 30);
    repo_.git({"repack", "-q", "-d"});
    const fs::path pack = mirror() / "objects" / "pack";
    const auto old = fs::file_time_type::clock::now() - kUpkeepStaleAfter - std::chrono::minutes(1);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(pack)) {
        fs::last_write_time(e.path(), old);
        kept.push_back(e.path());
    }
    ASSERT_EQ(count("packs"), "1");
    const std::string orphan = "pack-" + std::string(40, 'c');
    const std::string fresh = "pack-" + std::string(40, 'd');
    struct Planted {
        std::string name;
        fs::file_time_type written;
        bool stays;
    };
    const std::vector<Planted> planted = {
        {orphan + ".pack", old, false}, {orphan + ".rev", old, false},  {orphan + ".bitmap", old, false},
        {orphan + ".keep", old, false}, {fresh + ".pack", fs::file_time_type::clock::now(), true},
        // An index whose pack never took its name, as the export's writer names the index first.
        {"pack-" + std::string(40, 'e') + ".idx", old, false},
        {"pack-" + std::string(40, 'f') + ".idx", fs::file_time_type::clock::now(), true},
        // Not a pack's file: not ours to judge.
        {"other-file", old, true},
    };
    for (const Planted& p : planted) {
        zerva::testing::write_file(pack / p.name, "left over\n");
        fs::last_write_time(pack / p.name, p.written);
    }
    const std::set<std::string> before = all_objects();
    clear_packs_without_index(pack);
    for (const Planted& p : planted) EXPECT_EQ(fs::exists(pack / p.name), p.stays) << p.name;
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(all_objects(), before);
    expect_sound();
}

// A receive-pack killed between its ref update and the removal of its pack's keep leaves
// a pack that git's repacks never roll up. Its keep goes once old when no receive-pack
// runs as its pid here (or, on another host, once old); a keep of other text was set by
// hand and stays, and so does every keep of a push that may still run.
TEST_F(GitUpkeepMirror, KeepsOfKilledPushesGoOnceOldAndTheirPacksJoinTheSequence) {
    add_history(2, 30);
    repo_.git({"repack", "-q", "-d"});
    const fs::path pack = mirror() / "objects" / "pack";
    auto keeps = [&] {
        std::set<fs::path> found;
        for (const auto& e : fs::directory_iterator(pack))
            if (e.path().extension() == ".keep") found.insert(e.path());
        return found;
    };

    // A real push, its receive-pack killed as the ref update is committed: a pack as
    // large as the mirror's, which would break the sequence were it not kept.
    zerva::testing::GitRepo pusher;
    pusher.git({"fetch", "-q", mirror().string(), "main:main"});
    pusher.git({"fast-import", "--quiet"}, history(1, 40));
    const fs::path hooks = dir_.path() / "hooks";
    zerva::testing::write_file(hooks / "reference-transaction",
                               "#!/bin/sh\n[ \"$1\" = committed ] && kill -9 $PPID\nexit 0\n");
    fs::permissions(hooks / "reference-transaction", fs::perms::owner_all);
    const auto pushed = pusher.run({"push", "-q",
                                    "--receive-pack=git -c core.hooksPath=" + hooks.string() +
                                        " -c receive.unpackLimit=1 receive-pack",
                                    mirror().string(), "main:main"});
    ASSERT_NE(pushed.status, 0) << "receive-pack was not killed";
    ASSERT_EQ(head(), pusher.git({"rev-parse", "main"}));
    ASSERT_EQ(keeps().size(), 1u);
    const fs::path killed = *keeps().begin();
    ASSERT_TRUE(zerva::testing::read_file(killed).starts_with("receive-pack ")) << zerva::testing::read_file(killed);

    // A pid no process has any more, a receive-pack that runs (waiting for its commands),
    // and a process that runs something else.
    core::Command exited{"/bin/true", {}, {}, core::Stdio::null, core::Stdio::null, core::Stdio::null};
    core::Child gone = core::Child::spawn(exited).value();
    const std::string dead = std::to_string(gone.pid());
    ASSERT_TRUE(gone.wait().has_value());
    core::Command receiving{"git", {"receive-pack", mirror().string()}, core::current_env(), core::Stdio::pipe,
                            core::Stdio::pipe, core::Stdio::null};
    core::Child receive_pack = core::Child::spawn(receiving).value();
    const std::string live = std::to_string(receive_pack.pid());
    const std::string other = std::to_string(::getpid());
    std::array<char, 256> name{};
    ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
    const std::string here(name.data());

    const auto old = fs::file_time_type::clock::now() - kUpkeepStaleAfter - std::chrono::minutes(1);
    const auto young = fs::file_time_type::clock::now();
    fs::last_write_time(killed, old);
    struct Planted {
        const char* what;
        std::string text;
        fs::file_time_type written;
        bool stays;
    };
    const std::vector<Planted> planted = {
        {"killed, not yet old", "receive-pack " + dead + " on " + here + "\n", young, true},
        {"a push still running, however old", "receive-pack " + live + " on " + here + "\n", old, true},
        {"its pid now runs another program", "receive-pack " + other + " on " + here + "\n", old, false},
        {"another host's, old", "receive-pack " + live + " on elsewhere.example\n", old, false},
        {"another host's, young", "receive-pack " + dead + " on elsewhere.example\n", young, true},
        {"kept by hand", "kept by hand\n", old, true},
        {"kept by hand, empty", "", old, true},
        {"another writer's text", "receive-pack by hand on " + here + "\n", old, true},
    };
    // Each on a pack of its own, of one unreachable blob.
    std::vector<fs::path> planted_keeps;
    for (const Planted& p : planted) {
        const std::string blob = repo_.blob(std::string("kept: ") + p.what + "\n");
        const std::string id = repo_.git({"pack-objects", "-q", (pack / "pack").string()}, blob + "\n");
        const fs::path keep = pack / ("pack-" + id + ".keep");
        zerva::testing::write_file(keep, p.text);
        fs::last_write_time(keep, p.written);
        planted_keeps.push_back(keep);
    }
    repo_.git({"prune-packed"});
    const std::set<std::string> before = all_objects();

    const UpkeepOutcome outcome = upkeep({.small_objects = 10});
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(outcome.plan.repack, Repack::geometric);
    EXPECT_FALSE(fs::exists(killed));
    // Rolled up with the mirror's pack, as no longer kept.
    EXPECT_FALSE(fs::exists(fs::path(killed).replace_extension(".pack")));
    for (std::size_t i = 0; i < planted.size(); ++i) {
        EXPECT_EQ(fs::exists(planted_keeps[i]), planted[i].stays) << planted[i].what;
        if (planted[i].stays) {
            EXPECT_TRUE(fs::exists(fs::path(planted_keeps[i]).replace_extension(".pack"))) << planted[i].what;
        }
    }
    EXPECT_EQ(all_objects(), before);
    EXPECT_EQ(count("count"), "0");
    expect_sound();
    // What stays kept is no part of the sequence: the next upkeep has nothing to repack.
    EXPECT_TRUE(upkeep({.small_objects = 10}).plan.empty());

    receive_pack.kill();
    (void)receive_pack.wait();
}

TEST_F(GitUpkeepMirror, OneUpkeepAtATimeForAsLongAsItsGitRuns) {
    add_history(4, 30);
    auto holder = [&] {
        core::UniqueFd fd(::open(upkeep_lock_path(mirror()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    };
    {
        core::UniqueFd held = holder();
        const UpkeepOutcome busy = upkeep();
        EXPECT_FALSE(busy.held);
        EXPECT_NE(count("count"), "0");
    }
    // A child reading the lock's open file as its standard input holds the lock with it,
    // after our descriptor is closed.
    std::optional<core::Child> child;
    {
        core::UniqueFd held = holder();
        core::Command sleeper{"/bin/sleep", {"600"}, {}, core::Stdio::descriptor, core::Stdio::null, core::Stdio::null};
        sleeper.in_fd = held.get();
        child.emplace(core::Child::spawn(sleeper).value());
    }
    EXPECT_FALSE(upkeep().held);
    child->kill();
    (void)child->wait();
    const UpkeepOutcome ran = upkeep();
    EXPECT_TRUE(ran.held);
    EXPECT_EQ(ran.failure, std::nullopt);
    EXPECT_EQ(count("count"), "0");
}

TEST_F(GitUpkeepMirror, AFailedStepSaysWhichAndTheLaterStepsWait) {
    add_history(4, 30);
    // An index lock that a running writer holds is no leftover to the writer's peers:
    // here a writer outside the upkeep holds the packed-refs lock, young.
    zerva::testing::write_file(mirror() / "packed-refs.lock", "");
    const UpkeepOutcome outcome = upkeep();
    ASSERT_TRUE(outcome.failure);
    EXPECT_TRUE(outcome.failure->starts_with("git pack-refs: exit status ")) << *outcome.failure;
    EXPECT_NE(outcome.failure->find("packed-refs.lock"), std::string::npos) << *outcome.failure;
    EXPECT_EQ(count("count"), "0"); // the repack before it ran
    expect_sound();
}

} // namespace
} // namespace zerva::gitbridge
