#include "proxy/mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/temp_entry.hpp"
#include "proxy/exec.hpp"

namespace zerva::proxy {

namespace {

// The settings every new mirror gets: clients may want any object and filter, never a
// ref by name; no reflogs, and no automatic gc or maintenance (maintenance is ours).
constexpr std::pair<const char*, const char*> kMirrorConfig[] = {
    {"uploadpack.allowFilter", "true"}, {"uploadpack.allowAnySHA1InWant", "true"},
    {"uploadpack.allowRefInWant", "false"}, {"core.logAllRefUpdates", "false"},
    {"gc.auto", "0"},                     {"maintenance.auto", "false"},
};

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Builds the bare repository of a mirror in a fresh .init-<n> folder and renames it into
// place, so that a half-built mirror is never found under the final name.
core::Task<core::Expected<void, std::string>> build_mirror(const Mirror& mirror) {
    const std::string parent = core::dir_path(mirror.folder);
    if (auto made = core::mkdir_all(parent, 0777); !made)
        co_return std::unexpected(path_op_error("mkdir", parent, made.error().err));
    auto temp = make_temp_dir(parent, ".init-");
    if (!temp) co_return std::unexpected(std::move(temp.error()));

    std::optional<std::string> failure;
    std::vector<std::string> init{"init", "--bare", "--quiet", *temp};
    MirrorGitOutput ran = co_await run_mirror_git(mirror.git, std::move(init));
    if (ran.failure) failure = "git init: " + *ran.failure + ": " + core::lossy_utf8(ran.output);
    for (std::size_t i = 0; !failure && i < std::size(kMirrorConfig); ++i) {
        const auto& [key, value] = kMirrorConfig[i];
        std::vector<std::string> args{"--git-dir", *temp, "config", key, value};
        MirrorGitOutput set = co_await run_mirror_git(mirror.git, std::move(args));
        if (set.failure)
            failure = "git config " + std::string(key) + ": " + *set.failure + ": " + core::lossy_utf8(set.output);
    }
    if (!failure) {
        if (auto moved = core::rename_path(*temp, mirror.folder); !moved) failure = moved.error().text();
    }
    std::error_code ignored;
    std::filesystem::remove_all(*temp, ignored);
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return core::Expected<void, std::string>{};
}

} // namespace

MirrorRegistry::MirrorRegistry(std::string cache_dir, std::string git)
    : cache_dir_(std::move(cache_dir)), git_(git.empty() ? std::string("git") : std::move(git)) {}

std::shared_ptr<MirrorRegistry> MirrorRegistry::create(std::string cache_dir, std::string git) {
    return std::make_shared<MirrorRegistry>(std::move(cache_dir), std::move(git));
}

void MirrorUse::release() {
    if (!mirror_) return;
    registry_->locked([&](MirrorRegistry::Map&) { --mirror_->in_use; });
    mirror_.reset();
    registry_.reset();
}

MirrorUse& MirrorUse::operator=(MirrorUse&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        mirror_ = std::move(other.mirror_);
        registry_ = std::move(other.registry_);
    }
    return *this;
}

core::Task<core::Expected<MirrorUse, std::string>> open_mirror(std::shared_ptr<MirrorRegistry> registry,
                                                               std::string key) {
    std::shared_ptr<Mirror> mirror = registry->locked([&](MirrorRegistry::Map& map) {
        auto& slot = map[key];
        if (!slot) slot = std::make_shared<Mirror>(core::join_path(registry->cache_dir(), key + ".git"), registry->git());
        ++slot->in_use;
        return slot;
    });
    MirrorUse use(std::move(key), mirror, std::move(registry));
    touch_access_marker(*mirror);

    // A ready mirror is opened without its lock, so that no request waits behind a sync,
    // a fetch or a maintenance that holds it: it can answer as it stands (only a rename
    // puts HEAD in place, and eviction leaves a mirror in use alone). A mirror being
    // built or first synced is waited for.
    if (path_exists(mirror->folder + "/HEAD") && mirror_is_ready(*mirror)) co_return std::move(use);
    auto held = co_await mirror->lock->lock();
    if (!held) co_return std::unexpected(held.error().text());
    if (path_exists(mirror->folder + "/HEAD")) co_return std::move(use);
    auto built = co_await build_mirror(*mirror);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return std::move(use);
}

bool mirror_is_ready(const Mirror& mirror) { return path_exists(mirror.folder + "/zerva-ready"); }

void touch_access_marker(Mirror& mirror, const core::Clock& clock) {
    const std::int64_t now = std::max<std::int64_t>(core::unix_seconds(clock), 0); // 0 before 1970
    mirror.last_use.exchange(now);
    if (now - mirror.marker_touched.load() < 60) return;
    mirror.marker_touched.store(now);
    const std::string marker = mirror.folder + "/zerva-access";
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    bool touched = false;
    if (fd >= 0) {
        touched = ::futimens(fd, nullptr) == 0;
        ::close(fd);
    }
    if (!touched) (void)core::write_file(marker, "", 0666);
}

MirrorUse touch_mirror(const MirrorUse& use) {
    use.registry()->locked([&](MirrorRegistry::Map&) { ++use.mirror().in_use; });
    return MirrorUse(use.key(), use.shared(), use.registry());
}

std::string path_op_error(std::string_view op, std::string_view path, const core::IoError& error) {
    return core::PathError(std::string(op), std::string(path), error).text();
}

std::string mkdirtemp_error(std::string_view path, const core::IoError& error) {
    return path_op_error("mkdirtemp", path, error);
}

core::Expected<std::string, std::string> make_temp_dir(std::string_view dir, std::string_view pattern) {
    // A decimal suffix, as the proxy's folders have always been named.
    auto suffix = [] {
        thread_local std::mt19937 random{std::random_device{}()};
        return std::to_string(static_cast<std::uint32_t>(random()));
    };
    auto made = core::create_unique(std::string(dir), {.kind = core::EntryKind::folder,
                                                       .prefix = pattern,
                                                       .mode = 0777,
                                                       .tries = 10000,
                                                       .suffix = suffix});
    if (made) return core::join_path(dir, made->path.filename().string());
    return std::unexpected(mkdirtemp_error(core::join_path(dir, std::string(pattern) + "*"), made.error().error));
}

} // namespace zerva::proxy
