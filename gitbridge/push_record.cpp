// A push's record in its mirror: made and locked, the lines written into it while the
// push runs, and read again, by a later start once the push has ended and by the ref
// sync while it runs.

#include "gitbridge/push_record.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "core/temp_entry.hpp"
#include "gitbridge/lib.hpp"

namespace zerva::gitbridge {

namespace fs = std::filesystem;

namespace {

// The lines of a push's record after the server's mark: a quarantine made in the mirror
// while the push ran (its own or another push's), and the push's own, as its hook gave it.
constexpr std::string_view kSeenLine = "seen ";
constexpr std::string_view kOwnLine = "quarantine ";
// A branch the push has landed.
constexpr std::string_view kLandedLine = "landed ";

} // namespace

bool older_than_stale(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    return !ec && fs::file_time_type::clock::now() - written > kStaleAfter;
}

bool is_quarantine_name(std::string_view name) {
    if (!name.starts_with("tmp_objdir-incoming-") && !name.starts_with("incoming-")) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

std::optional<core::IoError> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::IoError::last_os();
        if (n == 0) return core::IoError::other("failed to write whole buffer");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

std::expected<std::pair<fs::path, core::UniqueFd>, core::IoError> make_push_record(const fs::path& mirror) {
    auto made = core::create_unique(mirror, {.prefix = kPushFolderPrefix, .flags = O_WRONLY | O_APPEND});
    if (!made && made.error().exhausted) return std::unexpected(core::IoError::other("too many temporary files exist"));
    if (!made) return std::unexpected(std::move(made).error().error);
    core::UniqueFd fd = std::move(made->fd);
    fs::path path = std::move(made->path);
    // Locked before it holds a byte: one that holds bytes and can be locked is an ended push's.
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {}
    auto failed = locked != 0 ? std::optional(core::IoError::last_os())
                              : write_whole(fd.get(), core::own_process_mark() + "\n");
    if (failed) {
        ::unlink(path.c_str());
        return std::unexpected(std::move(*failed));
    }
    return std::pair{std::move(path), std::move(fd)};
}

void note_quarantine(int record, const HookRequest& request, const fs::path& mirror) {
    auto it = std::find_if(request.env.begin(), request.env.end(),
                           [](const auto& kv) { return kv.first == "GIT_QUARANTINE_PATH"; });
    if (it == request.env.end() || it->second.empty()) return;
    fs::path path(it->second);
    if (path.is_relative()) path = mirror / path;
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(path, ec);
    if (ec) return;
    const fs::path objects = fs::weakly_canonical(mirror / "objects", ec);
    const std::string name = full.filename().string();
    if (ec || full.parent_path() != objects || !is_quarantine_name(name)) return;
    (void)write_whole(record, std::string(kOwnLine) + name + "\n");
}

void note_seen_quarantine(int record, std::string_view name) {
    (void)write_whole(record, std::string(kSeenLine) + std::string(name) + "\n");
}

void note_landed(int record, const std::string& branch) {
    (void)write_whole(record, std::string(kLandedLine) + branch + "\n");
}

std::optional<EndedPush> ended_push(const fs::path& record, bool& may_run) {
    auto unjudged = [&]() -> std::optional<EndedPush> {
        if (!older_than_stale(record)) may_run = true;
        return std::nullopt;
    };
    core::UniqueFd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return unjudged();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return unjudged();
        may_run = true;
        return std::nullopt;
    }
    std::string text(4096, '\0');
    size_t got = 0;
    for (ssize_t n; got < text.size() && (n = ::read(fd.get(), text.data() + got, text.size() - got)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unjudged();
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    // Not locked yet by the server making it, unless that server died before it could.
    if (text.empty() && !older_than_stale(record)) {
        may_run = true;
        return std::nullopt;
    }
    EndedPush ended{record, std::move(fd), std::nullopt, {}};
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line); // the server's mark
    while (std::getline(lines, line)) {
        std::string_view rest = line;
        if (rest.starts_with(kOwnLine) && is_quarantine_name(rest.substr(kOwnLine.size())))
            ended.own = std::string(rest.substr(kOwnLine.size()));
        else if (rest.starts_with(kSeenLine) && is_quarantine_name(rest.substr(kSeenLine.size())))
            ended.seen.emplace_back(rest.substr(kSeenLine.size()));
    }
    return ended;
}

std::vector<std::string> branches_landed_by_running_pushes(const fs::path& mirror) {
    std::vector<std::string> branches;
    std::error_code ec;
    for (auto r = fs::directory_iterator(mirror, ec); !ec && r != fs::directory_iterator(); r.increment(ec)) {
        if (!r->path().filename().string().starts_with(kPushFolderPrefix)) continue;
        core::UniqueFd fd(::open(r->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) continue;
        // One that can be locked belongs to a push that has ended (or is still being
        // made, before it could land anything).
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) continue;
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(kLandedLine) && is_branch_name(std::string_view(line).substr(kLandedLine.size())))
                branches.push_back(line.substr(kLandedLine.size()));
    }
    return branches;
}

} // namespace zerva::gitbridge
