#include "workdir/writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/check.hpp"
#include "core/unique_fd.hpp"
#include "workdir/folder_io.hpp"
#include "workdir/paths.hpp"

namespace zerva::workdir {

namespace {

// The folders on the way to a repo path, each opened below the one before without
// following a link. A link or a file where a folder should be means that the path no
// longer lies in the working folder.
struct ParentChain {
    std::vector<core::UniqueFd> fds; // fds[0] is the root, fds.back() the file's own folder
    std::vector<std::string> segs;   // fds[i + 1] is segs[i] in fds[i]
    std::string name;                // the file's name in fds.back()
};

enum class ChainFailure { Missing, NotFolder, Other };

struct ChainError {
    ChainFailure kind;
    std::string parent; // the repo path of the folder that failed
    core::PathError error;
};

// The folder `seg` in the open folder `at`, made first (0755) when `create`, opened without
// following a link; `parent` is its repo path below `root`, for the messages.
std::expected<core::UniqueFd, ChainError> open_folder_in(int at, const std::string& seg, std::string_view root,
                                                         std::string_view parent, bool create) {
    if (create && ::mkdirat(at, seg.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(
            ChainError{ChainFailure::Other, std::string(parent), path_error("mkdir", join_repo_path(root, parent))});
    core::UniqueFd next(::openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
        const int err = errno;
        const ChainFailure kind = err == ENOENT                      ? ChainFailure::Missing
                                  : err == ELOOP || err == ENOTDIR ? ChainFailure::NotFolder
                                                                    : ChainFailure::Other;
        return std::unexpected(ChainError{kind, std::string(parent),
                                          core::PathError("open", join_repo_path(root, parent),
                                                          core::IoError::os(err))});
    }
    return next;
}

// The root of a write, made first when `create`: the user's folder, wherever its own path
// leads.
std::expected<core::UniqueFd, ChainError> open_root(const std::string& root, bool create) {
    if (create) {
        if (auto made = core::mkdir_all(root, 0755); !made)
            return std::unexpected(ChainError{ChainFailure::Other, "", std::move(made.error())});
    }
    core::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::unexpected(ChainError{ChainFailure::Other, "", path_error("open", root)});
    return top;
}

std::expected<ParentChain, ChainError> open_parents(std::string_view root, std::string_view rel, bool create) {
    ParentChain chain;
    auto top = open_root(std::string(root), create);
    if (!top) return std::unexpected(std::move(top.error()));
    chain.fds.push_back(std::move(*top));
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
        std::string seg(rel.substr(start, slash - start));
        auto next = open_folder_in(chain.fds.back().get(), seg, root, rel.substr(0, slash), create);
        if (!next) return std::unexpected(std::move(next.error()));
        chain.fds.push_back(std::move(*next));
        chain.segs.push_back(std::move(seg));
    }
    chain.name = std::string(rel.substr(start));
    return chain;
}

// The atomic write inside an open folder; `full` is the target's path for messages.
core::PathResult<> write_atomically_at(int dir, const std::string& name, const std::string& full,
                                       std::string_view bytes, mode_t mode) {
    const std::string suffix = std::string(kTempMarker) + std::to_string(::getpid());
    const std::string tmp_name = name + suffix, tmp_full = full + suffix;
    auto failed = [&](core::PathError e) -> core::PathResult<> {
        ::unlinkat(dir, tmp_name.c_str(), 0);
        return std::unexpected(std::move(e));
    };
    {
        core::UniqueFd fd(::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) return failed(path_error("open", tmp_full));
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(path_error("write", tmp_full));
            done += static_cast<size_t>(n);
        }
        if (::fchmod(fd.get(), mode) != 0) return failed(path_error("chmod", tmp_full));
    }
    if (::renameat(dir, tmp_name.c_str(), dir, name.c_str()) != 0)
        return failed(path_error("rename", tmp_full + " " + full));
    return {};
}

} // namespace

core::PathResult<> write_file_atomically(const std::string& target, std::string_view bytes, mode_t mode) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(path_error("open", target + std::string(kTempMarker) + std::to_string(::getpid())));
    return write_atomically_at(fd.get(), name, target, bytes, mode);
}

namespace {

// The error of a write or re-mode of `rel` whose folder chain failed.
FolderError change_refused(std::string_view rel, ChainError e) {
    if (e.kind == ChainFailure::NotFolder)
        return core::Error(std::string(rel) + ": " + e.parent +
                           " is a link or a file in the working folder, so nothing is written through it");
    return std::move(e.error);
}

// The existing folder chain of a repo path that is about to be re-moded, or why not.
FolderResult<ParentChain> parents_for_change(std::string_view root, std::string_view rel) {
    TRY(check_repo_path(rel));
    auto chain = open_parents(root, rel, false);
    if (!chain) return std::unexpected(change_refused(rel, std::move(chain.error())));
    return std::move(*chain);
}

// The written file's record, from its folder.
FolderResult<FolderFile> written_file(int dir, const std::string& name, const std::string& full) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, 0) != 0) return std::unexpected(path_error("stat", full));
    return folder_file_of(st);
}

} // namespace

FolderResult<FolderFile> write_folder_file(std::string_view root, std::string_view rel, std::string_view bytes,
                                           bool executable) {
    return FolderWriter(std::string(root)).write(rel, bytes, executable);
}

FolderWriter::FolderWriter(std::string root) : root_(std::move(root)), pid_(std::to_string(::getpid())) {}

FolderWriter::~FolderWriter() = default;

FolderResult<std::shared_ptr<const core::UniqueFd>> FolderWriter::folder(std::string_view parent,
                                                                         std::string_view rel) {
    if (auto it = folders_.find(std::string(parent)); it != folders_.end()) return it->second;
    std::expected<core::UniqueFd, ChainError> opened;
    if (parent.empty()) {
        opened = open_root(root_, true);
    } else {
        const size_t slash = parent.rfind('/');
        const auto at = TRY(folder(slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash), rel));
        opened = open_folder_in(at->get(), std::string(parent.substr(slash + 1)), root_, parent, true);
    }
    if (!opened) return std::unexpected(change_refused(rel, std::move(opened.error())));
    auto fd = std::make_shared<const core::UniqueFd>(std::move(*opened));
    folders_.emplace(std::string(parent), fd);
    return fd;
}

FolderResult<std::pair<std::shared_ptr<const core::UniqueFd>, std::string>> FolderWriter::parent_of(
    std::string_view rel) {
    TRY(check_repo_path(rel));
    // Bounded, so a tree of many folders never runs out of descriptors; a folder dropped
    // here is opened again when a later file needs it.
    if (folders_.size() >= kOpenFolders) folders_.clear();
    const size_t slash = rel.rfind('/');
    auto dir = TRY(folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), rel));
    return std::pair{std::move(dir), std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1))};
}

FolderResult<FolderFile> FolderWriter::write(std::string_view rel, std::string_view bytes, bool executable) {
    auto [dir, name] = TRY(parent_of(rel));
    const std::string full = join_repo_path(root_, rel);
    TRY(write_atomically_at(dir->get(), name, full, bytes, executable ? 0755 : 0644));
    return written_file(dir->get(), name, full);
}

FolderResult<IncomingFile> FolderWriter::begin(std::string_view rel, bool executable) {
    auto [dir, name] = TRY(parent_of(rel));
    IncomingFile f;
    f.full_ = join_repo_path(root_, rel);
    f.mode_ = executable ? 0755 : 0644;
    f.tmp_name_ = name + std::string(kTempMarker) + pid_ + "-" + std::to_string(++begun_);
    f.fd_ = core::UniqueFd(
        ::openat(dir->get(), f.tmp_name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, f.mode_));
    if (!f.fd_) return std::unexpected(path_error("open", f.full_ + f.tmp_name_.substr(name.size())));
    f.name_ = std::move(name);
    f.dir_ = std::move(dir);
    return f;
}

IncomingFile::~IncomingFile() {
    if (!dir_ || tmp_name_.empty()) return;
    fd_.reset();
    ::unlinkat(dir_->get(), tmp_name_.c_str(), 0);
}

FolderResult<> IncomingFile::append(std::string_view piece) {
    while (!piece.empty()) {
        const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(path_error("write", full_ + tmp_name_.substr(name_.size())));
        piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

FolderResult<FolderFile> IncomingFile::commit() {
    const std::string tmp_full = full_ + tmp_name_.substr(name_.size());
    // The record from the open file: the rename changes neither its size nor its times.
    // The mode is set only when the umask took bits of it: a clone writes thousands of
    // files, and a call for each that changes nothing is a tenth of their calls.
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(path_error("stat", full_));
    if ((st.st_mode & 07777) != mode_) {
        // Again after the change, which moves the file's change time as well.
        if (::fchmod(fd_.get(), mode_) != 0) return std::unexpected(path_error("chmod", tmp_full));
        if (::fstat(fd_.get(), &st) != 0) return std::unexpected(path_error("stat", full_));
    }
    fd_.reset();
    if (::renameat(dir_->get(), tmp_name_.c_str(), dir_->get(), name_.c_str()) != 0)
        return std::unexpected(path_error("rename", tmp_full + " " + full_));
    tmp_name_.clear();
    return folder_file_of(st);
}

std::optional<FolderFile> stat_unwalked_file(std::string_view root, std::string_view rel) {
    auto chain = open_parents(root, rel, false);
    if (!chain) return std::nullopt;
    struct stat sb;
    if (::fstatat(chain->fds.back().get(), chain->name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(sb.st_mode))
        return std::nullopt;
    return folder_file_of(sb);
}

FolderResult<> set_folder_file_mode(std::string_view root, std::string_view rel, bool executable) {
    auto chain = TRY(parents_for_change(root, rel));
    const std::string full = join_repo_path(root, rel);
    core::UniqueFd fd(::openat(chain.fds.back().get(), chain.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), executable ? 0755 : 0644) != 0) return std::unexpected(path_error("chmod", full));
    return {};
}

FolderResult<> remove_folder_file(const WorkingFolder& folder, std::string_view rel) {
    if (auto ok = core::check_path(rel); !ok)
        return core::fail(".zerva/state.json is damaged: " + ok.error().text());
    auto chain = open_parents(folder.root, rel, false);
    if (!chain) {
        // A missing parent, or a link where the folder was: nothing of the folder's own
        // lies at that path any more.
        if (chain.error().kind != ChainFailure::Other) return {};
        return std::unexpected(std::move(chain.error().error));
    }
    if (::unlinkat(chain->fds.back().get(), chain->name.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(path_error("remove", join_repo_path(folder.root, rel)));
    // The emptied parents, innermost first, each removed from the folder above it.
    while (!chain->segs.empty()) {
        chain->fds.pop_back();
        if (::unlinkat(chain->fds.back().get(), chain->segs.back().c_str(), AT_REMOVEDIR) != 0) break;
        chain->segs.pop_back();
    }
    return {};
}

core::PathResult<DirState> check_dir_empty(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return DirState::Missing;
        return std::unexpected(path_error("open", path));
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        auto err = path_error("open", path);
        ::close(fd);
        return std::unexpected(std::move(err));
    }
    DirState state = DirState::Empty;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno) state = DirState::NotEmpty;
            break;
        }
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            state = DirState::NotEmpty;
            break;
        }
    }
    ::closedir(dir);
    return state;
}

} // namespace zerva::workdir
