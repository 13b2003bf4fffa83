#pragma once
// The git bridge's spine: the handle the hosted server and git-rebuild build once, the
// per-repo mirror locks, where each mirror lives, and how every short git child is run
// (always with an emptied environment plus a fixed list, never through a shell).

#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/fifo_lock.hpp"
#include "core/log.hpp"
#include "core/git_child.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "store/records.hpp"

namespace zerva::store {
class Store;
}

namespace zerva::gitbridge {

// One byte budget that several memos share: a memo whose insert would pass it first
// empties the other memos, least recently used first, and itself last; so the memos of
// all repos together never hold more than the budget, however many repos there are.
class MemoBudget {
public:
    explicit MemoBudget(size_t bytes) : limit_(bytes) {}
    MemoBudget(const MemoBudget&) = delete;
    MemoBudget& operator=(const MemoBudget&) = delete;
    size_t limit() const { return limit_; }
    // What the memos on the budget hold now, by BoundedMemo::pair_bytes.
    size_t used() const;

private:
    friend class BoundedMemo;
    struct Slot;
    const size_t limit_;
    mutable std::mutex mu_; // taken before a memo's own
    size_t used_ = 0;
    std::list<Slot*> lru_; // the memos that hold pairs, least recently used first
};

// A map of texts that empties itself when it reaches its bound, so it never holds more
// than `bound` pairs, nor more than its share of a budget when it has one; a lookup of an
// evicted key misses and the caller recomputes. Its owner reads and writes it under the
// repo's lock, while another repo's insert may empty it from another thread at any
// moment: `find` therefore gives a copy.
class BoundedMemo {
public:
    static constexpr size_t kBound = 200000;
    BoundedMemo() : BoundedMemo(kBound) {}
    explicit BoundedMemo(size_t bound, std::shared_ptr<MemoBudget> budget = nullptr);
    ~BoundedMemo();
    BoundedMemo(BoundedMemo&&) noexcept;
    BoundedMemo& operator=(BoundedMemo&&) noexcept;

    std::optional<std::string> find(std::string_view key) const;
    bool contains(std::string_view key) const;
    void insert(std::string key, std::string value);
    size_t size() const;
    // What the memo counts against its budget.
    size_t bytes() const;

    // What one pair costs: the node of the map and its two texts, which the memo keeps in
    // blocks of its own (a 64-byte key with a 40-byte value: 168 bytes).
    static size_t pair_bytes(size_t key_size, size_t value_size);

private:
    // Makes this memo the budget's most recently used.
    void touch() const;
    std::unique_ptr<MemoBudget::Slot> slot_;
};

// What the bridge keeps about one repo between requests, under that repo's lock.
struct MirrorState {
    std::unordered_map<std::string, int32_t> landed_pushes; // by branch
    BoundedMemo blob_memo = BoundedMemo();                  // git blob id by blob SHA-256
    int64_t verified = 0;                                   // the repo id last confirmed to own the mirror
};

using MirrorLock = core::FifoLock<MirrorState>;

// A repo's mirror held against the other tasks of this process (the repo's lock) and
// against every other process that shares the bridge folder (an flock on the mirror's
// lock file, "<name>.git.lock" beside it), for as long as it lives.
class MirrorGuard {
public:
    MirrorGuard() = default;
    MirrorGuard(MirrorLock::Guard guard, core::UniqueFd file) : guard_(std::move(guard)), file_(std::move(file)) {}
    MirrorState& operator*() const { return *guard_; }
    MirrorState* operator->() const { return &*guard_; }

private:
    MirrorLock::Guard guard_;
    core::UniqueFd file_; // declared last: let go first
};

class GitBridge;
// Takes the repo's lock (`lock`, or the registry's when none is given), then its lock
// file. No thread waits: while another process holds the file, the task retries after a
// pause that grows to a few milliseconds.
core::Task<core::RepoResult<MirrorGuard>> hold_mirror(const GitBridge& bridge, const store::Repo& repo,
                                                      std::shared_ptr<MirrorLock> lock = nullptr);

class LandedHeads; // push.hpp
class Upkeeps;     // upkeep.hpp

struct GitBridgeConfig {
    std::filesystem::path dir;              // required
    std::string git;                        // empty: "git"
    std::optional<std::filesystem::path> exe; // absent or empty: the running executable
    std::shared_ptr<const store::Store> store;
    std::shared_ptr<core::Logger> logger; // null: text to standard error, from INFO
    // What the blob memos of all repos hold together, at most.
    size_t memo_bytes = kDefaultMemoBytes;
    std::shared_ptr<core::Clock> clock; // null: the process's clock; idle repos are timed on it

    static constexpr size_t kDefaultMemoBytes = size_t{32} << 20;
};

// A cheap-to-copy shared handle: an immutable record plus the lock registry.
class GitBridge {
public:
    static core::RepoResult<GitBridge> create(GitBridgeConfig config);

    const std::filesystem::path& dir() const { return impl_->dir; }
    const std::string& git() const { return impl_->git; }
    const std::filesystem::path& exe() const { return impl_->exe; }
    const std::shared_ptr<const store::Store>& store() const { return impl_->store; }
    core::Logger& logger() const { return *impl_->logger; }

    std::filesystem::path mirror_path(const store::Repo& repo) const;
    // The repo's lock, made on first use; the same key gives the same lock for as long as
    // anybody holds a reference to it. Never waits for the lock itself. A repo's lock with
    // its state is dropped once nobody holds it and no request asked for it for
    // kIdleStateAfter (looked at by a later call, at most once in that time): the next
    // request starts from a fresh state, as after a restart.
    std::shared_ptr<MirrorLock> repo_lock(std::string_view workspace, std::string_view name) const;
    // A deleted repo's state goes as soon as nobody holds its lock.
    void forget_repo(std::string_view workspace, std::string_view name) const;
    // How many repos have a state now (for tests).
    size_t repo_states() const;
    const MemoBudget& memo_budget() const { return *impl_->memo_budget; }

    static constexpr core::Clock::Duration kIdleStateAfter = std::chrono::minutes(10);
    // What the last landed pushes converted, for pushes that start from their heads.
    LandedHeads& landed_heads() const { return *impl_->landed_heads; }
    // Which mirrors took objects since their last upkeep, and whose upkeep runs.
    Upkeeps& upkeeps() const { return *impl_->upkeeps; }

private:
    struct Impl {
        std::filesystem::path dir;
        std::string git;
        std::filesystem::path exe;
        std::shared_ptr<const store::Store> store;
        std::shared_ptr<core::Logger> logger;
        std::shared_ptr<core::Clock> clock;
        std::shared_ptr<MemoBudget> memo_budget;
        struct Entry {
            std::shared_ptr<MirrorLock> lock;
            core::Clock::TimePoint asked; // the last repo_lock call for it
        };
        mutable std::mutex mu; // held for one lookup or insert (or a sweep), never across a wait
        mutable std::unordered_map<std::string, Entry> locks;
        mutable core::Clock::TimePoint swept;
        mutable std::vector<std::string> forgotten; // deleted repos whose lock was held
        std::shared_ptr<LandedHeads> landed_heads;
        std::shared_ptr<Upkeeps> upkeeps;
    };

    explicit GitBridge(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// <dir>/<workspace>/<name>.git
std::filesystem::path mirror_path(const std::filesystem::path& dir, std::string_view workspace, std::string_view name);

// Whether a candidate program file may be run: it exists (links followed), is no folder
// and has an execute bit for somebody. The error is the text to show.
core::Expected<void, std::string> find_executable(const std::filesystem::path& path);

// The git program to run for a configured name, found as the bridge finds it (a name
// with "/" as it is; otherwise along PATH, an empty element meaning ".").
core::RepoResult<std::string> resolve_git(std::string_view configured);

// $TMPDIR when set, UTF-8 and not empty; otherwise "/tmp".
std::string bridge_temp_dir();

// The whole environment of a git child: git's fixed variables, PATH, TMPDIR and LANG
// copied from ours, then each extra "NAME=value" in order.
std::vector<std::pair<std::string, std::string>> git_command_env(std::span<const std::string> extra = {});
// The same as "NAME=value" texts, as a child is given them.
std::vector<std::string> git_command_env_texts(std::span<const std::string> extra = {});

// "exit status N", or "signal: <name>" for a signal.
std::string git_exit_status_text(core::ExitStatus status);
// "git <args>: <cause>: <trimmed standard error>"
std::string git_failure_text(std::span<const std::string> args, std::string_view cause, std::string_view stderr_bytes);

// One git child run to its end on the blocking pool with the bridge's child environment:
// whether it started, and what communicate collected (a start failure is the status).
using GitRun = core::ChildRun;
core::Task<GitRun> run_git_child(const GitBridge& bridge, std::vector<std::string> args,
                                 std::optional<std::string> input = std::nullopt,
                                 std::vector<std::string> extra_env = {});

// What run_git makes of a run: the output, or the failure text of a start, a wait or an
// unsuccessful end.
core::RepoResult<std::string> git_run_result(std::span<const std::string> args, GitRun run);

// Runs one short git command to its end (on the blocking pool, so no server thread
// waits) and gives standard output followed by standard error. Stopping to wait does not
// kill the child: it runs to its end.
core::Task<core::RepoResult<std::string>> run_git(const GitBridge& bridge, std::vector<std::string> args,
                                                  std::optional<std::string> input = std::nullopt);

// An I/O failure as an internal error that keeps it (and its "... (os error N)" text).
core::RepoError io_repo_error(const core::IoError& error);

// One "git request failed" line at WARN.
void log_git_request_failure(const GitBridge& bridge, std::string_view method, std::string_view path,
                             std::string_view err);

// The branch names the bridge accepts: 1 to 128 bytes of letters, digits, "_", "-", "."
// and "/"; "-", "." and "/" each after a letter, digit or "_"; ending in one of those;
// no part ending in ".lock".
bool is_branch_name(std::string_view name);

} // namespace zerva::gitbridge
