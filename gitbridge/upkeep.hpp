#pragma once
// Upkeep of a mirror: once requests have added objects to it, the mirror is brought back
// to the shape a well-kept git server keeps its repositories in, by git's own commands.
// Loose objects (the export writes them, receive-pack explodes small pushes into them)
// are packed once they are as many as git's receive-pack would keep as a pack; packs are
// kept few as a geometric sequence, each at least twice the objects of the next smaller
// one, so that a repack reads what was added and the small packs it rolls up, not the
// whole history; a small mirror, or one whose packs have grown many, is packed whole
// instead. Each repack writes a multi-pack index with its reachability bitmap; then the
// commit-graph gets a new layer (with changed-path filters) and the refs are packed. The
// mirror's own settings keep git from doing any of this by itself.
//
// Where it runs. The request that added objects marks its mirror (the ref sync that
// exported, a push that landed); at the end of a push, or of a fetch whose answer carried
// a pack (over protocol v2 a clone first lists the refs in a request of its own), once the
// answer's last bytes are written, a mirror so marked gets its upkeep as a task of its
// own, so no client waits for it. A mark that comes while that mirror's upkeep runs has
// it looked at once more when it ends.
//
// Locks. The upkeep never takes the repo's lock, so no clone's ref sync waits behind a
// repack: git's repack, multi-pack index, commit-graph and pack-refs are made to run
// beside readers and writers of the same repository. What must not run twice at once is
// the upkeep itself: it holds a flock on "zerva-upkeep.lock" in the mirror, taken without
// waiting (a mirror whose upkeep runs in another process is marked again and left to the
// next request), and each git it runs reads that same open file as its standard input,
// so the lock lasts as long as any of them does, even past a server killed meanwhile.
// Holding it, the upkeep knows that git's lock files of the index and commit-graph
// writers are left over from a killed run and removes them. A mirror being displaced
// waits for its upkeep to end (mirror.cpp).
//
// Nothing lost. No step drops an object: a geometric repack keeps every object of the
// packs it rolls up, a whole repack keeps the unreachable ones ("--keep-unreachable"),
// the loose objects a repack deletes are those now in a pack, and nothing prunes. So the
// objects an export wrote before its ref update, a push's quarantine moved in before
// receive-pack's ref update, or an upload-pack is reading all stay.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/git_steps.hpp"
#include "core/runtime.hpp"
#include "gitbridge/lib.hpp"
#include "store/records.hpp"

namespace zerva::gitbridge {

struct UpkeepLimits {
    // Loose objects packed once they are this many: the count from which receive-pack
    // keeps a push as a pack (its unpack limit), as each loose object costs every clone.
    std::uint64_t loose_objects = 100;
    // More packs than this are packed whole (git's own auto pack limit).
    std::size_t packs = 50;
    // A mirror of fewer objects is packed whole whenever it is packed: cheap, and one pack.
    std::uint64_t small_objects = 2048;
    // Loose refs packed even without a repack once this many.
    std::uint64_t loose_refs = 64;
};

// What the upkeep looks at: the mirror's loose objects, the object count of each pack
// that is not kept (git's repacks leave a pack with a ".keep" as it is) and its loose
// refs.
struct MirrorShape {
    std::uint64_t loose_objects = 0;
    std::vector<std::uint64_t> packs;
    std::uint64_t loose_refs = 0;
};

enum class Repack : std::uint8_t { none, geometric, full };

struct UpkeepPlan {
    Repack repack = Repack::none;
    bool commit_graph = false;
    bool pack_refs = false;
    // Before a geometric repack, the loose objects packed alone (see plan_upkeep).
    bool pack_loose_first = false;
    bool empty() const { return repack == Repack::none && !commit_graph && !pack_refs; }
    friend bool operator==(const UpkeepPlan&, const UpkeepPlan&) = default;
};

// Limits under which any mirror is packed whole, its commit-graph written and its refs
// packed: for a mirror that was written whole at once.
inline constexpr UpkeepLimits kWholeUpkeep{.loose_objects = 0, .small_objects = UINT64_MAX};

// What a mirror of this shape needs. A geometric repack puts the loose objects into its
// new pack but judges the sequence by the packs alone, so a pack of loose objects that
// would not be at least twice the next smaller pack and at most half the next larger one
// would break the sequence it was to keep, and the next upkeep would repack again for it.
// Such loose objects (and any beside a broken sequence, whose rolled-up pack they would
// swell) are packed alone first, so that the one geometric repack rolls their pack up with
// the packs it breaks.
UpkeepPlan plan_upkeep(const MirrorShape& shape, const UpkeepLimits& limits = {});

// The git commands of a plan, in the order they run.
std::vector<core::GitStep> upkeep_steps(const std::filesystem::path& mirror, const UpkeepPlan& plan);

// The mirror's shape as its folders show it. Blocking.
MirrorShape read_mirror_shape(const std::filesystem::path& mirror);

// Temporary files and ref locks that no writer has touched for this long are left over.
inline constexpr std::chrono::minutes kUpkeepStaleAfter{30};

// Removes what a killed upkeep may have left, for the holder of the mirror's upkeep lock:
// the lock files of the multi-pack index and commit-graph writers, which only the
// upkeep's git runs, whatever their age; and temporary files of the pack and commit-graph
// writers, the packed-refs lock and ref locks, only once older than kUpkeepStaleAfter
// (other writers take those too, and hold them briefly); packs without their index and
// the keeps of killed pushes (below). Blocking.
void clear_upkeep_leftovers(const std::filesystem::path& mirror);

// Removes the ".keep" of each pushed pack in the folder whose receive-pack is gone: a keep
// reading "receive-pack <pid> on <host>" (receive-pack has its packs kept so, and removes
// the keep once the push's refs are updated) that is older than kUpkeepStaleAfter and
// whose pid no receive-pack runs as on this host, or whose host is another. Git's repacks
// never roll up a kept pack, so a receive-pack killed before that removal would leave its
// pack outside the geometric sequence for good. A keep of any other text was set by hand
// and stays. Blocking.
void clear_dead_push_keeps(const std::filesystem::path& pack_folder);

// Removes the files of each pack in the folder that has no index, once older than
// kUpkeepStaleAfter: what a pack writer (the export's, receive-pack's, a repack) killed
// between naming its pack and its index left. Git finds packs by their index, so no
// reader ever used them; of git's own commands only a whole repack drops them, and a
// large mirror's upkeep repacks geometrically. An index without its pack goes too: the
// export's writer names its index first, and git passes over such an index. Blocking.
void clear_packs_without_index(const std::filesystem::path& pack_folder);

// The upkeep lock of a mirror: its file, and the open file that holds the flock.
std::filesystem::path upkeep_lock_path(const std::filesystem::path& mirror);

struct UpkeepOutcome {
    bool held = false;                  // false: another upkeep holds the mirror, or it is gone
    MirrorShape before;                 // what it found
    UpkeepPlan plan;                    // what it ran (or began to)
    std::optional<std::string> failure; // the failed step: "git repack: exit status 128: ..."
};

// One upkeep of the mirror now, in the calling task: the upkeep lock without waiting, the
// leftovers cleared, the shape read and the plan's git commands run.
core::Task<UpkeepOutcome> upkeep_mirror(GitBridge bridge, std::filesystem::path mirror, UpkeepLimits limits = {});

// Which mirrors of a bridge are due for upkeep and whose upkeep runs in this process.
class Upkeeps {
public:
    explicit Upkeeps(UpkeepLimits limits = {}) : limits_(limits) {}

    // The repo's mirror took objects.
    void mark_due(const store::Repo& repo);
    // Starts the repo's upkeep as a task of its own on `ex` when its mirror is due and no
    // upkeep of it runs here; returns at once. The task logs "git upkeep" (INFO) after a
    // run that did something, "git upkeep failed" (WARN) after one that failed.
    void start_if_due(const GitBridge& bridge, const store::Repo& repo, boost::asio::any_io_executor ex);

private:
    struct Slot {
        bool due = false;
        bool running = false;
    };
    core::Task<void> run(GitBridge bridge, store::Repo repo);

    UpkeepLimits limits_;
    std::mutex mu_; // held for one look at a slot, never across a wait
    std::unordered_map<std::string, Slot> slots_;
};

} // namespace zerva::gitbridge
