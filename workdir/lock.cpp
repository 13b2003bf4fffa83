#include "workdir/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/timetext.hpp"
#include "workdir/folder_io.hpp"
#include "workdir/paths.hpp"

namespace zerva::workdir {

FolderLock::~FolderLock() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

// A lock whose file is more than the stale age old is left by a command that died;
// one whose time cannot be read, or lies ahead, is respected.
bool remove_if_stale(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    const int64_t mtime = nanos_of(st.st_mtim), now = now_nanos();
    if (mtime > now || now - mtime <= kStaleLockNanos) return false;
    ::unlink(path.c_str());
    return true;
}

} // namespace

FolderResult<FolderLock> lock_folder(const WorkingFolder& folder) {
    const std::string path = join_repo_path(folder.root, ".zerva/lock");
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string line = std::to_string(::getpid()) + " ";
            core::append_date_time(line, core::DateTime::now_utc());
            core::append_zone_offset(line, 0);
            line += '\n';
            [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size()); // the lock holds without it
            ::close(fd);
            return FolderLock(path);
        }
        if (errno != EEXIST) return std::unexpected(FolderError(path_error("open", path)));
        if (!remove_if_stale(path) || attempt == 1)
            return core::fail("another zerva command is changing this folder (if none is, delete " + path + ")");
    }
}

} // namespace zerva::workdir
