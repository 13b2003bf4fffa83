#include "gitbridge/upkeep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <string_view>
#include <utility>

#include "core/blocking.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace zerva::gitbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What a failed step's text keeps of git's output.
constexpr std::size_t kOutputKept = 16384;

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The object count of a pack index: the last entry of its fan-out table (version 2 has
// an 8-byte header before it, version 1 none). Nothing when the file is unreadable.
std::optional<std::uint64_t> index_objects(const fs::path& idx) {
    std::ifstream in(idx, std::ios::binary);
    std::array<unsigned char, 8 + 256 * 4> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    const bool v2 = got >= 8 && head[0] == 0xff && head[1] == 't' && head[2] == 'O' && head[3] == 'c';
    const std::size_t at = (v2 ? 8 : 0) + 255 * 4;
    if (got < at + 4) return std::nullopt;
    return (std::uint64_t{head[at]} << 24) | (std::uint64_t{head[at + 1]} << 16) | (std::uint64_t{head[at + 2]} << 8) |
           std::uint64_t{head[at + 3]};
}

bool older_than(const fs::path& path, fs::file_time_type now) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    return !ec && now - written > kUpkeepStaleAfter;
}

void remove_file(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The mirror's upkeep lock, taken without waiting: nothing when another upkeep holds it,
// or when the mirror is gone or was replaced (the lock taken would then be the old
// mirror's).
std::optional<core::UniqueFd> take_upkeep_lock(const fs::path& mirror) {
    const fs::path path = upkeep_lock_path(mirror);
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::nullopt;
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return std::nullopt;
    struct stat held {};
    struct stat now {};
    if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino)
        return std::nullopt;
    return fd;
}

// One git command of the upkeep, its standard input the upkeep lock's open file, its
// standard output and error read together as it runs. A task dropped before git ends
// kills it.
core::Task<core::GitStepRun> run_upkeep_git(const GitBridge& bridge, const core::GitStep& step, int lock_fd) {
    core::Command command{bridge.git(), step.args, git_command_env_texts(), core::Stdio::descriptor,
                          core::Stdio::pipe, core::Stdio::to_stdout};
    command.in_fd = lock_fd;
    auto started = core::Child::spawn(command);
    if (!started) co_return core::GitStepRun{core::io_error_text(started.error()), ""};
    core::Child child = std::move(*started);
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, child.stdout_pipe().release());
    std::string output;
    std::array<char, 4096> piece{};
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (output.size() < kOutputKept) output.append(piece.data(), std::min(n, kOutputKept - output.size()));
        if (ec) break;
    }
    boost::system::error_code ignored;
    out.close(ignored);
    auto status = co_await child.async_wait();
    std::optional<std::string> failure;
    if (!status) failure = core::io_error_text(status.error());
    else if (!status->success()) failure = git_exit_status_text(*status);
    co_return core::GitStepRun{std::move(failure), std::string(core::trim_white_space(core::lossy_utf8(output)))};
}

// Who kept a pushed pack: the text "receive-pack <pid> on <host>" (and a line feed) that
// receive-pack has index-pack write into the pack's ".keep". Nothing for any other text.
struct PushKeeper {
    pid_t pid = 0;
    std::string host;
};

std::optional<PushKeeper> read_push_keeper(const fs::path& keep) {
    std::ifstream in(keep, std::ios::binary);
    std::array<char, 512> buf{}; // far longer than any such text: a host name is at most 64 bytes
    in.read(buf.data(), buf.size());
    if (!in.eof()) return std::nullopt;
    std::string_view text(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (text.ends_with('\n')) text.remove_suffix(1);
    constexpr std::string_view kHead = "receive-pack ";
    constexpr std::string_view kOn = " on ";
    if (!text.starts_with(kHead)) return std::nullopt;
    text.remove_prefix(kHead.size());
    const std::size_t on = text.find(kOn);
    if (on == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, on);
    const std::string_view host = text.substr(on + kOn.size());
    PushKeeper keeper;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), keeper.pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || keeper.pid <= 0 || host.empty() ||
        host.find('\n') != std::string_view::npos)
        return std::nullopt;
    keeper.host = host;
    return keeper;
}

// This host's name as git writes it into a keep, or nothing.
std::optional<std::string> host_name() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name.data());
}

// Whether the process `pid` of this host is a git receive-pack: an argument
// "receive-pack" ("git receive-pack", "git -c ... receive-pack") or a program named
// "git-receive-pack". A process whose arguments cannot be read counts as one; a pid that
// no process has, or a zombie (empty arguments: its work is over), does not.
bool receive_pack_runs(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno != ENOENT && errno != ESRCH;
    std::string args;
    std::array<char, 4096> piece{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != ESRCH;
        if (n == 0) break;
        args.append(piece.data(), static_cast<std::size_t>(n));
    }
    std::string_view rest = args;
    for (bool first = true; !rest.empty(); first = false) {
        const std::size_t nul = rest.find('\0');
        const std::string_view arg = rest.substr(0, nul);
        if (arg == "receive-pack") return true;
        if (first && (arg == "git-receive-pack" || arg.ends_with("/git-receive-pack"))) return true;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return false;
}

std::string_view repack_name(Repack repack) {
    switch (repack) {
    case Repack::geometric: return "geometric";
    case Repack::full: return "full";
    case Repack::none: break;
    }
    return "none";
}

std::string repo_key(const store::Repo& repo) { return repo.workspace + "/" + repo.name; }

} // namespace

UpkeepPlan plan_upkeep(const MirrorShape& shape, const UpkeepLimits& limits) {
    std::vector<std::uint64_t> packs = shape.packs;
    std::sort(packs.begin(), packs.end());
    // git's geometric repack rolls up every pack below the largest one that is not at
    // least twice the one below it.
    auto broken = [](const std::vector<std::uint64_t>& sorted) {
        for (std::size_t i = 1; i < sorted.size(); ++i)
            if (sorted[i] < 2 * sorted[i - 1]) return true;
        return false;
    };
    const bool sequence_broken = broken(packs);
    std::uint64_t objects = shape.loose_objects;
    for (std::uint64_t n : packs) objects += n;

    UpkeepPlan plan;
    if (shape.loose_objects >= limits.loose_objects || sequence_broken) plan.repack = Repack::geometric;
    if (plan.repack != Repack::none && objects < limits.small_objects) plan.repack = Repack::full;
    if (packs.size() > limits.packs) plan.repack = Repack::full;
    if (plan.repack == Repack::geometric && shape.loose_objects > 0 && !packs.empty()) {
        // An unbroken sequence is left as it is, the loose objects' pack beside it.
        std::vector<std::uint64_t> with_loose = packs;
        with_loose.insert(std::upper_bound(with_loose.begin(), with_loose.end(), shape.loose_objects),
                          shape.loose_objects);
        plan.pack_loose_first = sequence_broken || broken(with_loose);
    }
    plan.commit_graph = plan.repack != Repack::none;
    plan.pack_refs = shape.loose_refs >= limits.loose_refs || (plan.repack != Repack::none && shape.loose_refs > 0);
    return plan;
}

std::vector<core::GitStep> upkeep_steps(const fs::path& mirror, const UpkeepPlan& plan) {
    const std::string dir = mirror.string();
    std::vector<core::GitStep> steps;
    // Every loose object, reachable or not, into a pack of its own; the repack's "-d" then
    // removes the loose copies. "--stdin-packs" reads the names of packs to add from the
    // standard input, the upkeep lock's file, which is empty: none.
    if (plan.pack_loose_first)
        steps.push_back({"pack-objects",
                         {"--git-dir", dir, "pack-objects", "--quiet", "--delta-base-offset", "--non-empty",
                          "--stdin-packs", "--unpacked", (mirror / "objects" / "pack" / "pack").string()}});
    switch (plan.repack) {
    case Repack::geometric:
        steps.push_back({"repack",
                         {"--git-dir", dir, "repack", "--geometric=2", "-d", "--write-midx", "--write-bitmap-index",
                          "--quiet"}});
        break;
    case Repack::full:
        // Never "-a -d" alone: that drops the unreachable objects of the packs it replaces.
        steps.push_back({"repack",
                         {"--git-dir", dir, "repack", "-a", "-d", "--keep-unreachable", "--write-midx",
                          "--write-bitmap-index", "--quiet"}});
        break;
    case Repack::none: break;
    }
    if (plan.commit_graph)
        steps.push_back(
            {"commit-graph", {"--git-dir", dir, "commit-graph", "write", "--reachable", "--changed-paths", "--split"}});
    if (plan.pack_refs) steps.push_back({"pack-refs", {"--git-dir", dir, "pack-refs", "--all"}});
    return steps;
}

MirrorShape read_mirror_shape(const fs::path& mirror) {
    MirrorShape shape;
    const fs::path objects = mirror / "objects";
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::error_code ec;
    for (char high : kHex) {
        for (char low : kHex) {
            const char name[] = {high, low, '\0'};
            for (auto it = fs::directory_iterator(objects / name, ec); !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                const std::string file = it->path().filename().string();
                if (file.size() == 38 && is_hex(file)) ++shape.loose_objects;
            }
            ec.clear();
        }
    }
    for (auto it = fs::directory_iterator(objects / "pack", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& idx = it->path();
        if (idx.extension() != ".idx" || !idx.filename().string().starts_with("pack-")) continue;
        std::error_code missing;
        if (!fs::exists(fs::path(idx).replace_extension(".pack"), missing)) continue;
        // No repack rolls up a kept pack, so it is no part of the sequence: counted, it
        // could have every upkeep plan a repack that leaves it as it was.
        if (fs::exists(fs::path(idx).replace_extension(".keep"), missing)) continue;
        if (auto n = index_objects(idx)) shape.packs.push_back(*n);
    }
    ec.clear();
    for (auto it = fs::recursive_directory_iterator(mirror / "refs", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code unread;
        if (it->is_regular_file(unread) && it->path().extension() != ".lock") ++shape.loose_refs;
    }
    return shape;
}

void clear_upkeep_leftovers(const fs::path& mirror) {
    const fs::path objects = mirror / "objects";
    for (const char* lock :
         {"pack/multi-pack-index.lock", "info/commit-graph.lock", "info/commit-graphs/commit-graph-chain.lock"})
        remove_file(objects / lock);
    const auto now = fs::file_time_type::clock::now();
    auto clear_old = [&](const fs::path& dir, std::initializer_list<std::string_view> prefixes) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const bool temporary = std::any_of(prefixes.begin(), prefixes.end(),
                                               [&](std::string_view prefix) { return name.starts_with(prefix); });
            if (temporary && older_than(it->path(), now)) remove_file(it->path());
        }
    };
    clear_old(objects / "pack", {"tmp_", ".tmp-"});
    clear_packs_without_index(objects / "pack");
    clear_dead_push_keeps(objects / "pack");
    clear_old(objects / "info" / "commit-graphs", {"tmp_"});
    clear_old(objects, {"bitmap-ref-tips_"});
    if (older_than(mirror / "packed-refs.lock", now)) remove_file(mirror / "packed-refs.lock");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mirror / "refs", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".lock" && older_than(it->path(), now)) remove_file(it->path());
}

void clear_packs_without_index(const fs::path& pack_folder) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (auto it = fs::directory_iterator(pack_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // "pack-<id>.pack" and the files that go with it (".rev", ".bitmap", ".keep", ...),
        // which are nothing without the index; and an index whose pack never came.
        if (!path.filename().string().starts_with("pack-")) continue;
        const bool index = path.extension() == ".idx";
        std::error_code unread;
        if (fs::exists(fs::path(path).replace_extension(index ? ".pack" : ".idx"), unread) || unread) continue;
        if (older_than(path, now)) remove_file(path);
    }
}

// Why no push still running loses its pack to this. Its receive-pack has index-pack
// write the keep inside the push's quarantine folder (which this never looks at), moves
// it into the pack folder before the pack and its index, and removes it right after the
// refs are updated; from then on the refs hold the pack's objects, and any repack keeps
// every object a ref reaches. So a keep here belongs to a receive-pack that either runs
// now, between the quarantine's move and its ref update, or was killed. One that runs
// names its own pid and this host, and its pid shows it running receive-pack: that keep
// stays however old. And a slow push does come with an old keep: the keep's time is
// index-pack's, from before the pre-receive hook, whose landing may wait for the repo
// lock and write many changesets for longer than the age bound. A dead pid never runs
// again, and a pid taken over by another receive-pack only keeps the keep longer. The
// age bound alone guards a push on another host, whose pid cannot be looked at here.
// And were a keep ever taken from a live push, its pack would at worst be rolled up into
// a new one, not dropped: no upkeep step drops an object, reachable or not (upkeep.hpp).
void clear_dead_push_keeps(const fs::path& pack_folder) {
    const auto now = fs::file_time_type::clock::now();
    const std::optional<std::string> here = host_name();
    std::error_code ec;
    for (auto it = fs::directory_iterator(pack_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".keep" || !path.filename().string().starts_with("pack-")) continue;
        const std::optional<PushKeeper> keeper = read_push_keeper(path);
        if (!keeper || !older_than(path, now)) continue;
        const bool this_host = !here || keeper->host == *here;
        if (this_host && receive_pack_runs(keeper->pid)) continue;
        remove_file(path);
    }
}

fs::path upkeep_lock_path(const fs::path& mirror) { return mirror / "zerva-upkeep.lock"; }

core::Task<UpkeepOutcome> upkeep_mirror(GitBridge bridge, fs::path mirror, UpkeepLimits limits) {
    struct Held {
        core::UniqueFd lock;
        MirrorShape shape;
    };
    auto look = [mirror]() -> std::optional<Held> {
        auto lock = take_upkeep_lock(mirror);
        if (!lock) return std::nullopt;
        clear_upkeep_leftovers(mirror);
        return Held{std::move(*lock), read_mirror_shape(mirror)};
    };
    std::optional<Held> held = co_await core::run_blocking(std::move(look));
    UpkeepOutcome outcome;
    if (!held) co_return outcome;
    outcome.held = true;
    outcome.before = held->shape;
    outcome.plan = plan_upkeep(held->shape, limits);
    const std::vector<core::GitStep> steps = upkeep_steps(mirror, outcome.plan);
    const int lock_fd = held->lock.get();
    core::GitStepRunner run = [&bridge, lock_fd](const core::GitStep& step) -> core::Task<core::GitStepRun> {
        return run_upkeep_git(bridge, step, lock_fd);
    };
    auto ran = co_await core::run_git_steps(steps, std::move(run));
    if (!ran) outcome.failure = std::move(ran).error();
    co_return outcome;
}

void Upkeeps::mark_due(const store::Repo& repo) {
    std::lock_guard g(mu_);
    slots_[repo_key(repo)].due = true;
}

void Upkeeps::start_if_due(const GitBridge& bridge, const store::Repo& repo, asio::any_io_executor ex) {
    {
        std::lock_guard g(mu_);
        auto it = slots_.find(repo_key(repo));
        if (it == slots_.end() || !it->second.due || it->second.running) return;
        it->second.due = false;
        it->second.running = true;
    }
    asio::co_spawn(ex, run(bridge, repo), asio::detached);
}

core::Task<void> Upkeeps::run(GitBridge bridge, store::Repo repo) {
    const fs::path mirror = bridge.mirror_path(repo);
    const std::string key = repo_key(repo);
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        UpkeepOutcome outcome;
        try {
            outcome = co_await upkeep_mirror(bridge, mirror, limits_);
        } catch (const std::exception& e) {
            outcome.held = true;
            outcome.failure = std::string("upkeep failed: ") + e.what();
        }
        if (outcome.failure) {
            bridge.logger().warn("git upkeep failed", {{"repo", repo.name}, {"err", *outcome.failure}});
        } else if (outcome.held && !outcome.plan.empty()) {
            bridge.logger().info("git upkeep", {{"repo", repo.name},
                                                {"repack", repack_name(outcome.plan.repack)},
                                                {"loose", outcome.before.loose_objects},
                                                {"packs", static_cast<std::uint64_t>(outcome.before.packs.size())},
                                                {"took", std::chrono::steady_clock::now() - start}});
        }
        std::lock_guard g(mu_);
        Slot& slot = slots_[key];
        // Held elsewhere: the next request that ends on this mirror tries again.
        if (!outcome.held) slot.due = true;
        if (!outcome.held || !slot.due) {
            slot.running = false;
            co_return;
        }
        slot.due = false;
    }
}

} // namespace zerva::gitbridge
