#include "gitbridge/lib.hpp"

#include <sys/file.h>
#include <sys/mman.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <new>
#include <random>
#include <system_error>

#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/git_child.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "gitbridge/push.hpp"
#include "gitbridge/upkeep.hpp"

namespace zerva::gitbridge {

namespace {

core::RepoError bridge_error(std::string text) { return core::RepoError::internal("gitbridge: " + text); }

std::string joined_args(std::span<const std::string> args) {
    std::string s;
    for (const std::string& a : args) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

std::string trimmed_text(std::string_view bytes) {
    return std::string(core::trim_white_space(core::lossy_utf8(bytes)));
}

} // namespace

namespace {

// The memory of one memo's pairs, apart from the heap the requests use: blocks that go
// back to the system whole when the memo empties. From the common heap, a memo's small
// blocks lay scattered among those of the export that made them, and once another
// repo's insert had emptied the memo, the holes they left stayed resident for good, the
// pages around them still in use; across a server's threads that came to several times
// the budget.
class PairArena final : public std::pmr::memory_resource {
public:
    PairArena() = default;
    PairArena(const PairArena&) = delete;
    PairArena& operator=(const PairArena&) = delete;
    ~PairArena() override {
        for (const Block& b : blocks_) release(b.at, b.size);
    }

    // A copy of the bytes that lives as long as the arena.
    char* copy(std::string_view a, std::string_view b) {
        const size_t size = a.size() + b.size();
        char* at = static_cast<char*>(size > kSmall ? own_block(size) : bump(size, 1));
        std::memcpy(at, a.data(), a.size());
        std::memcpy(at + a.size(), b.data(), b.size());
        return at;
    }

private:
    struct Block {
        void* at;
        size_t size;
    };
    // Blocks this large and larger are mapped, so that their release always unmaps them;
    // the few smaller first ones of a memo come from the heap.
    static constexpr size_t kMapped = 64 << 10;
    static constexpr size_t kFirstBlock = 4 << 10;
    static constexpr size_t kLastBlock = 1 << 20;
    // Larger requests (a map's bucket arrays) get memory of their own, given back when
    // the map lets go of them; the nodes and texts are bumped from the blocks.
    static constexpr size_t kSmall = 4 << 10;

    static void* obtain(size_t size) {
        if (size < kMapped) return ::operator new(size);
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        return at;
    }
    static void release(void* at, size_t size) {
        if (size < kMapped) ::operator delete(at, size);
        else ::munmap(at, size);
    }
    static size_t pages(size_t size) { return size < kMapped ? size : (size + 4095) / 4096 * 4096; }

    void* own_block(size_t size) {
        size = pages(size);
        void* at = obtain(size);
        blocks_.push_back({at, size});
        return at;
    }

    void* bump(size_t size, size_t align) {
        size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
        if (next_ == nullptr || pad + size > left_) {
            // Each block as large as all before it, so a memo of n pairs takes a few blocks.
            const size_t block = std::clamp(held_, kFirstBlock, kLastBlock);
            next_ = static_cast<char*>(own_block(block));
            left_ = blocks_.back().size;
            held_ += left_;
            pad = 0;
        }
        void* at = next_ + pad;
        next_ += pad + size;
        left_ -= pad + size;
        return at;
    }

    void* do_allocate(size_t bytes, size_t align) override {
        if (bytes > kSmall) return obtain(pages(bytes));
        return bump(bytes, align);
    }
    // What was bumped stays until the arena goes (a map gives back only its small first
    // bucket arrays, a few KiB).
    void do_deallocate(void* at, size_t bytes, size_t) override {
        if (bytes > kSmall) release(at, pages(bytes));
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    std::vector<Block> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
    size_t held_ = 0; // in the blocks bumped from
};

size_t round_up(size_t size, size_t step) { return (size + step - 1) / step * step; }

} // namespace

struct MemoBudget::Slot {
    // Seeded per map, so that keys chosen to collide in one process do not collide in all.
    struct Hash {
        size_t seed;
        size_t operator()(std::string_view key) const { return std::_Hash_bytes(key.data(), key.size(), seed); }
    };
    // Views of the key and value bytes, which the arena holds together.
    using Map = std::pmr::unordered_map<std::string_view, std::string_view, Hash>;
    struct Pairs {
        PairArena arena;
        Map map{0, Hash{std::random_device{}()}, std::equal_to<std::string_view>(), &arena};
    };

    size_t bound = 0;
    std::shared_ptr<MemoBudget> budget;
    mutable std::mutex mu; // the map; held for one lookup or insert
    std::unique_ptr<Pairs> pairs = std::make_unique<Pairs>();
    // Under the budget's mutex when there is a budget, else under `mu`.
    size_t bytes = 0;
    bool listed = false;
    std::list<Slot*>::iterator at;

    // The pairs, replaced by none with a fresh seed, for the caller to free once it has
    // let go of the mutexes. Both mutexes are held (only `mu` without a budget).
    std::unique_ptr<Pairs> take() {
        if (budget) {
            budget->used_ -= bytes;
            if (listed) budget->lru_.erase(at);
            listed = false;
        }
        bytes = 0;
        return std::exchange(pairs, std::make_unique<Pairs>());
    }

    // The pair in, or its value replaced: in place when the new one fits, else with new
    // bytes; the old ones stay in the arena until the memo empties, and count until then
    // (`left_behind`).
    static size_t left_behind(const Map::value_type* held, std::string_view value) {
        return held && value.size() > held->second.size() ? held->second.size() : 0;
    }
    void put(std::string_view key, std::string_view value) {
        auto it = pairs->map.find(key);
        if (it == pairs->map.end()) {
            const char* text = pairs->arena.copy(key, value);
            pairs->map.emplace(std::string_view(text, key.size()), std::string_view(text + key.size(), value.size()));
        } else if (value.size() <= it->second.size()) {
            char* text = const_cast<char*>(it->second.data());
            std::memcpy(text, value.data(), value.size());
            it->second = std::string_view(text, value.size());
        } else {
            const char* text = pairs->arena.copy(value, {});
            it->second = std::string_view(text, value.size());
        }
    }
};

size_t MemoBudget::used() const {
    std::lock_guard g(mu_);
    return used_;
}

size_t BoundedMemo::pair_bytes(size_t key_size, size_t value_size) {
    // The node (the two views, the cached hash and the link: 48 bytes), the key and value
    // bytes side by side, up to the next node's alignment, and a bucket's share at the
    // map's load.
    return 48 + round_up(key_size + value_size, 8) + 16;
}

BoundedMemo::BoundedMemo(size_t bound, std::shared_ptr<MemoBudget> budget) : slot_(std::make_unique<MemoBudget::Slot>()) {
    slot_->bound = bound;
    slot_->budget = std::move(budget);
}

BoundedMemo::~BoundedMemo() {
    if (!slot_ || !slot_->budget) return;
    MemoBudget& budget = *slot_->budget;
    std::lock_guard g(budget.mu_);
    budget.used_ -= slot_->bytes;
    if (slot_->listed) budget.lru_.erase(slot_->at);
    slot_->listed = false;
}

BoundedMemo::BoundedMemo(BoundedMemo&& other) noexcept = default;

BoundedMemo& BoundedMemo::operator=(BoundedMemo&& other) noexcept {
    if (this != &other) {
        BoundedMemo gone(std::move(*this));
        slot_ = std::move(other.slot_);
    }
    return *this;
}

std::optional<std::string> BoundedMemo::find(std::string_view key) const {
    std::optional<std::string> found;
    {
        std::lock_guard g(slot_->mu);
        auto it = slot_->pairs->map.find(key);
        if (it == slot_->pairs->map.end()) return std::nullopt;
        found.emplace(it->second);
    }
    touch();
    return found;
}

bool BoundedMemo::contains(std::string_view key) const {
    {
        std::lock_guard g(slot_->mu);
        if (!slot_->pairs->map.contains(key)) return false;
    }
    touch();
    return true;
}

void BoundedMemo::touch() const {
    if (!slot_->budget) return;
    MemoBudget& budget = *slot_->budget;
    std::lock_guard g(budget.mu_);
    if (slot_->listed) budget.lru_.splice(budget.lru_.end(), budget.lru_, slot_->at);
}

void BoundedMemo::insert(std::string key, std::string value) {
    MemoBudget::Slot& own = *slot_;
    const size_t cost = pair_bytes(key.size(), value.size());
    std::vector<std::unique_ptr<MemoBudget::Slot::Pairs>> emptied; // freed once the mutexes are let go
    // What the pair held costs now, less what a new value leaves behind in the arena.
    auto held_cost = [&] {
        auto it = own.pairs->map.find(key);
        if (it == own.pairs->map.end()) return size_t{0};
        return pair_bytes(it->first.size(), it->second.size()) - MemoBudget::Slot::left_behind(&*it, value);
    };
    if (!own.budget) {
        std::lock_guard g(own.mu);
        if (own.pairs->map.size() >= own.bound) emptied.push_back(own.take());
        own.bytes += cost - held_cost();
        own.put(key, value);
        return;
    }
    MemoBudget& budget = *own.budget;
    std::lock_guard budget_guard(budget.mu_);
    std::lock_guard own_guard(own.mu);
    if (own.pairs->map.size() >= own.bound) emptied.push_back(own.take());
    size_t old = held_cost();
    auto over = [&] { return budget.used_ - old + cost > budget.limit_; };
    // Other repos' memos first, the least recently used first; this one last.
    for (auto at = budget.lru_.begin(); over() && at != budget.lru_.end();) {
        MemoBudget::Slot* victim = *at++;
        if (victim == &own) continue;
        std::lock_guard theirs(victim->mu);
        emptied.push_back(victim->take());
    }
    if (over()) {
        emptied.push_back(own.take());
        old = 0;
        if (cost > budget.limit_) return;
    }
    own.put(key, value);
    own.bytes += cost - old;
    budget.used_ += cost - old;
    if (own.listed) budget.lru_.splice(budget.lru_.end(), budget.lru_, own.at);
    else own.at = budget.lru_.insert(budget.lru_.end(), &own);
    own.listed = true;
}

size_t BoundedMemo::size() const {
    std::lock_guard g(slot_->mu);
    return slot_->pairs->map.size();
}

size_t BoundedMemo::bytes() const {
    if (!slot_->budget) {
        std::lock_guard g(slot_->mu);
        return slot_->bytes;
    }
    std::lock_guard g(slot_->budget->mu_);
    return slot_->bytes;
}

std::filesystem::path mirror_path(const std::filesystem::path& dir, std::string_view workspace, std::string_view name) {
    return dir / std::string(workspace) / (std::string(name) + ".git");
}

core::Expected<void, std::string> find_executable(const std::filesystem::path& path) {
    auto ok = core::check_executable(path.string(), core::PathRule::shell);
    if (ok) return {};
    switch (ok.error().kind) {
    case core::NotExecutable::directory: return std::unexpected(std::string("is a directory"));
    case core::NotExecutable::no_execute_bit: return std::unexpected(std::string("permission denied"));
    default: return std::unexpected("stat " + path.string() + ": " + core::io_error_text(ok.error().error));
    }
}

core::RepoResult<std::string> resolve_git(std::string_view configured) {
    const std::string name = configured.empty() ? std::string("git") : std::string(configured);
    if (name.find('/') != std::string::npos) {
        if (auto ok = find_executable(name); !ok)
            return std::unexpected(bridge_error("exec: " + core::quote_text(name) + ": " + ok.error()));
        return name;
    }
    const std::string_view path = core::own_env("PATH", core::EnvValues::utf8).value_or("");
    if (auto found = core::find_program(name, path, core::PathRule::shell)) return std::move(*found);
    return std::unexpected(bridge_error(core::exec_not_found_text(name)));
}

core::RepoResult<GitBridge> GitBridge::create(GitBridgeConfig config) {
    if (config.dir.empty()) return std::unexpected(bridge_error("directory required"));
    auto impl = std::make_shared<Impl>();
    impl->dir = config.dir;
    impl->git = TRY(resolve_git(config.git));
    if (config.exe && !config.exe->empty()) {
        impl->exe = *config.exe;
    } else {
        std::error_code ec;
        impl->exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(bridge_error(core::io_error_text(ec)));
    }
    std::error_code ec;
    std::filesystem::create_directories(config.dir, ec);
    if (ec)
        return std::unexpected(
            core::RepoError::internal("mkdir " + config.dir.string() + ": " + core::io_error_text(ec)));
    impl->store = std::move(config.store);
    impl->landed_heads = std::make_shared<LandedHeads>();
    impl->upkeeps = std::make_shared<Upkeeps>();
    impl->clock = config.clock ? std::move(config.clock) : core::steady_clock();
    impl->swept = impl->clock->now();
    impl->memo_budget = std::make_shared<MemoBudget>(config.memo_bytes);
    impl->logger = config.logger ? std::move(config.logger)
                                 : core::Logger::create(core::LogFormat::Text, core::Level::Info, core::stderr_writer());
    return GitBridge(std::move(impl));
}

std::filesystem::path GitBridge::mirror_path(const store::Repo& repo) const {
    return gitbridge::mirror_path(dir(), repo.workspace, repo.name);
}

namespace {

std::string lock_key(std::string_view workspace, std::string_view name) {
    return std::string(workspace) + "/" + std::string(name);
}

// Nobody but the registry holds the lock: no guard, no waiter and no caller between
// repo_lock and its wait has a reference, and none can get one but from the registry.
template <class Entry>
bool unheld(const Entry& entry) {
    return entry.lock.use_count() == 1;
}

} // namespace

std::shared_ptr<MirrorLock> GitBridge::repo_lock(std::string_view workspace, std::string_view name) const {
    std::string key = lock_key(workspace, name);
    std::vector<std::shared_ptr<MirrorLock>> dropped; // destroyed after the mutex is let go
    std::lock_guard g(impl_->mu);
    const core::Clock::TimePoint now = impl_->clock->now();
    std::erase_if(impl_->forgotten, [&](const std::string& gone) {
        auto it = impl_->locks.find(gone);
        if (it == impl_->locks.end()) return true;
        if (!unheld(it->second)) return false;
        dropped.push_back(std::move(it->second.lock));
        impl_->locks.erase(it);
        return true;
    });
    if (now - impl_->swept >= kIdleStateAfter) {
        impl_->swept = now;
        std::erase_if(impl_->locks, [&](auto& entry) {
            if (now - entry.second.asked < kIdleStateAfter || !unheld(entry.second)) return false;
            dropped.push_back(std::move(entry.second.lock));
            return true;
        });
    }
    auto [it, inserted] = impl_->locks.try_emplace(std::move(key));
    if (inserted)
        it->second.lock = MirrorLock::create(MirrorState{{}, BoundedMemo(BoundedMemo::kBound, impl_->memo_budget), 0});
    it->second.asked = now;
    return it->second.lock;
}

void GitBridge::forget_repo(std::string_view workspace, std::string_view name) const {
    std::string key = lock_key(workspace, name);
    std::shared_ptr<MirrorLock> dropped; // destroyed after the mutex is let go
    std::lock_guard g(impl_->mu);
    auto it = impl_->locks.find(key);
    if (it == impl_->locks.end()) return;
    if (unheld(it->second)) {
        dropped = std::move(it->second.lock);
        impl_->locks.erase(it);
    } else if (std::find(impl_->forgotten.begin(), impl_->forgotten.end(), key) == impl_->forgotten.end()) {
        impl_->forgotten.push_back(std::move(key));
    }
}

size_t GitBridge::repo_states() const {
    std::lock_guard g(impl_->mu);
    return impl_->locks.size();
}

namespace {

// The mirror's lock file, opened (made, with its workspace folder, when missing).
core::Expected<core::UniqueFd, core::IoError> open_lock_file(const std::filesystem::path& mirror) {
    std::filesystem::path path = mirror;
    path += ".lock";
    for (int attempt = 0;; ++attempt) {
        core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (fd) return fd;
        if (errno != ENOENT || attempt > 0) return std::unexpected(core::IoError::last_os());
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(core::IoError::from(ec));
    }
}

} // namespace

core::Task<core::RepoResult<MirrorGuard>> hold_mirror(const GitBridge& bridge, const store::Repo& repo,
                                                      std::shared_ptr<MirrorLock> lock) {
    if (!lock) lock = bridge.repo_lock(repo.workspace, repo.name);
    auto guard = co_await lock->lock();
    if (!guard) co_return std::unexpected(core::RepoError::internal(guard.error().text()));
    auto file = open_lock_file(bridge.mirror_path(repo));
    if (!file) co_return std::unexpected(io_repo_error(file.error()));
    // Held for a sync or a landing (milliseconds to seconds): a short pause between tries
    // keeps the wait near the holder's end without a thread blocked in flock.
    std::chrono::microseconds pause(200);
    while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) co_return std::unexpected(io_repo_error(core::IoError::last_os()));
        if (!co_await core::sleep_for(core::steady_clock(), pause))
            co_return std::unexpected(core::RepoError::internal(std::string(core::kCanceledText)));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    co_return MirrorGuard(std::move(*guard), std::move(*file));
}

std::string bridge_temp_dir() { return core::child_temp_dir(core::EnvValues::utf8); }

std::vector<std::pair<std::string, std::string>> git_command_env(std::span<const std::string> extra) {
    static constexpr const char* kPassed[] = {"PATH", "TMPDIR", "LANG"};
    std::vector<std::pair<std::string, std::string>> env;
    auto add = [&env](std::string_view text) {
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos) env.emplace_back(text, "");
        else env.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    };
    for (const std::string& text : core::git_child_env(kPassed, core::EnvValues::utf8)) add(text);
    for (const std::string& text : extra) add(text);
    return env;
}

std::vector<std::string> git_command_env_texts(std::span<const std::string> extra) {
    std::vector<std::string> texts;
    for (auto& [name, value] : git_command_env(extra)) texts.push_back(name + "=" + value);
    return texts;
}

std::string git_exit_status_text(core::ExitStatus status) {
    static constexpr core::SignalName kNames[] = {{1, "hangup"},  {2, "interrupt"},           {6, "aborted"},
                                                  {9, "killed"},  {11, "segmentation fault"}, {13, "broken pipe"},
                                                  {15, "terminated"}};
    return core::exit_status_text(status, kNames);
}

std::string git_failure_text(std::span<const std::string> args, std::string_view cause, std::string_view stderr_bytes) {
    return "git " + joined_args(args) + ": " + std::string(cause) + ": " + trimmed_text(stderr_bytes);
}

core::Task<GitRun> run_git_child(const GitBridge& bridge, std::vector<std::string> args,
                                 std::optional<std::string> input, std::vector<std::string> extra_env) {
    core::Command command{bridge.git(), std::move(args), git_command_env_texts(extra_env),
                          input ? core::Stdio::pipe : core::Stdio::null, core::Stdio::pipe, core::Stdio::pipe};
    // The job owns the child: a caller that stops waiting leaves it running to its end.
    // (Built outside the co_await: g++ 12 mishandles captures made inside one.)
    auto job = [cmd = std::move(command), in = std::move(input)]() -> GitRun {
        return core::run_found(cmd, in.value_or(""));
    };
    auto run = co_await core::run_blocking(std::move(job));
    co_return run;
}

core::RepoResult<std::string> git_run_result(std::span<const std::string> args, GitRun run) {
    if (!run.started)
        return std::unexpected(core::RepoError::internal("git " + joined_args(args) + ": " +
                                                         core::io_error_text(run.output.status.error()) + ": "));
    if (!run.output.status) return std::unexpected(core::RepoError::internal(run.output.status.error().display()));
    std::string output = std::move(run.output.out);
    output += run.output.err;
    if (!run.output.status->success())
        return std::unexpected(
            core::RepoError::internal(git_failure_text(args, git_exit_status_text(*run.output.status), output)));
    return output;
}

core::Task<core::RepoResult<std::string>> run_git(const GitBridge& bridge, std::vector<std::string> args,
                                                  std::optional<std::string> input) {
    GitRun run = co_await run_git_child(bridge, args, std::move(input));
    co_return git_run_result(args, std::move(run));
}

core::RepoError io_repo_error(const core::IoError& error) {
    return core::RepoError::internal_carrying(core::Error(error.display()), error);
}

void log_git_request_failure(const GitBridge& bridge, std::string_view method, std::string_view path,
                             std::string_view err) {
    bridge.logger().warn("git request failed", {{"method", method}, {"path", path}, {"err", err}});
}

bool is_branch_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (word(c)) continue;
        if (c != '-' && c != '.' && c != '/') return false;
        if (i == 0 || !word(name[i - 1])) return false;
    }
    if (!word(name.back())) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = name.find('/', start);
        if (name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start).ends_with(".lock"))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

} // namespace zerva::gitbridge
