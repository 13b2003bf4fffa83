#include "workdir/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace zerva::workdir {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t minus_window(int64_t t) { return t < kMin + kChangeWindowNanos ? kMin : t - kChangeWindowNanos; }

int64_t nanos_of(const struct timespec& ts) {
    const int64_t s = ts.tv_sec, ns = ts.tv_nsec;
    if (s > (kMax - ns) / 1'000'000'000) return kMax;
    if (s < (kMin + 999'999'999) / 1'000'000'000) return kMin;
    return s * 1'000'000'000 + ns;
}

FolderFile folder_file_of(const struct stat& st) {
    return FolderFile{static_cast<int64_t>(st.st_size), nanos_of(st.st_mtim), (st.st_mode & 0111) != 0};
}

core::PathError path_error(std::string op, std::string path) {
    return core::PathError(std::move(op), std::move(path), core::IoError::last_os());
}

bool all_ascii_space(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

struct DirEntry {
    std::string name;
    unsigned char type;
};

core::PathResult<std::vector<DirEntry>> list_folder(int fd, const std::string& full) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) return std::unexpected(path_error("open", full));
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            const int err = errno;
            ::closedir(dir);
            if (err) return std::unexpected(core::PathError("readdirent", full, core::IoError::os(err)));
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(DirEntry{std::string(name), e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

} // namespace

std::expected<std::string, int> read_whole_file_at(int dir, const char* name) {
    core::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    // Read straight into a string of the file's size (and a little more, to see the end
    // without another allocation): a state file of thousands of entries is most of a
    // megabyte, and growing the string chunk by chunk copied it over and over.
    struct stat st;
    const size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    std::string out(expected + 4096, '\0');
    size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
}

// ---- Paths

std::string join_repo_path(std::string_view first, std::string_view second) {
    if (first.empty()) return std::string(second);
    std::string out;
    out.reserve(first.size() + 1 + second.size());
    out += first;
    out += '/';
    out += second;
    return out;
}

std::string qualified_repo_name(const State& state) {
    return state.workspace.empty() ? state.repo : state.workspace + "/" + state.repo;
}

core::Result<> check_repo_path(std::string_view path) {
    const std::string p(path);
    if (path.empty()) return core::fail("empty path");
    if (path.size() > 512) return core::fail(p + ": paths are at most 512 characters");
    if (path.front() == '/') return core::fail(p + ": paths are relative");
    if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
        return core::fail(p + ": paths can't hold a backslash or a NUL");
    auto iequals = [](std::string_view seg, std::string_view word) {
        return seg.size() == word.size() && std::equal(seg.begin(), seg.end(), word.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
    };
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return core::fail(p + ": bad path");
        if (iequals(seg, ".git")) return core::fail(p + ": .git folders are not allowed");
        if (iequals(seg, ".zerva")) return core::fail(p + ": .zerva/ is never committed");
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

core::Result<std::string> folder_relative_path(const WorkingFolder& folder, std::string_view arg) {
    if (arg.empty()) return std::string();
    const std::string abs = TRY(absolute_path(arg));
    const std::string& root = folder.root;
    std::string_view rest;
    if (abs == root) return std::string();
    if (root == "/") rest = std::string_view(abs).substr(1);
    else if (abs.size() > root.size() && abs.starts_with(root) && abs[root.size()] == '/')
        rest = std::string_view(abs).substr(root.size() + 1);
    else return core::fail(std::string(arg) + " is outside the working folder " + root);
    return core::lossy_utf8_subparts(rest);
}

// ---- Walk

void sort_found(FoundFiles& found) {
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

core::PathResult<> walk_folder(std::string_view root, std::string_view rel, const IgnoreStack& stack,
                               FoundFiles& found, std::vector<std::string>& untracked) {
    const std::string full = rel.empty() ? std::string(root) : join_repo_path(root, rel);
    const int raw_fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw_fd < 0) return std::unexpected(path_error("open", full));
    // The listing owns raw_fd; a duplicate stays open for the lookups by name.
    core::UniqueFd dirfd(::fcntl(raw_fd, F_DUPFD_CLOEXEC, 0));
    if (!dirfd) {
        auto err = path_error("open", full);
        ::close(raw_fd);
        return std::unexpected(std::move(err));
    }

    IgnoreStack with_own;
    const IgnoreStack* rules = &stack;
    if (auto text = read_whole_file_at(dirfd.get(), ".zervaignore"); text && !all_ascii_space(*text)) {
        with_own = stack;
        with_own.push_back(compile_ignore_file(std::string(rel), core::lossy_utf8(*text)));
        rules = &with_own;
    }

    auto entries = TRY(list_folder(raw_fd, full));
    for (const DirEntry& e : entries) {
        if (!core::is_valid_utf8(e.name)) {
            untracked.push_back(join_repo_path(rel, core::lossy_utf8_subparts(e.name)));
            continue;
        }
        if (rel.empty() && e.name == ".zerva") continue;
        if (e.name.find(kTempMarker) != std::string::npos) continue;
        std::string path = join_repo_path(rel, e.name);

        enum { Special, Folder, File } kind;
        switch (e.type) {
        case DT_DIR: kind = Folder; break;
        case DT_REG: kind = File; break;
        case DT_FIFO:
        case DT_CHR:
        case DT_BLK:
        case DT_LNK:
        case DT_SOCK: kind = Special; break;
        default: {
            struct stat st;
            if (::fstatat(dirfd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            kind = S_ISDIR(st.st_mode) ? Folder : S_ISREG(st.st_mode) ? File : Special;
        }
        }

        if (kind == Special) {
            if (!is_ignored(*rules, path, false)) untracked.push_back(std::move(path));
        } else if (kind == Folder) {
            struct stat st;
            const std::string nested = e.name + "/.zerva/state.json";
            if (::fstatat(dirfd.get(), nested.c_str(), &st, 0) == 0) continue; // another working folder
            if (is_ignored(*rules, path, true)) continue;
            TRY(walk_folder(root, path, *rules, found, untracked));
        } else {
            if (is_ignored(*rules, path, false)) continue;
            struct stat st;
            if (::fstatat(dirfd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return std::unexpected(path_error("lstat", join_repo_path(root, path)));
            }
            found.emplace_back(std::move(path), folder_file_of(st));
        }
    }
    return {};
}

// A tracked file the walk did not reach (an ignored one, one in a nested working folder),
// looked up without following a link on the way: a folder replaced by a link holds
// nothing of this folder's, so what lies behind the link is never read or sent.
std::optional<FolderFile> stat_unwalked_file(std::string_view root, std::string_view rel);

// ---- Change test

core::PathResult<FileHash> hash_file(const std::string& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(path_error("open", path));
    core::Sha256 sha;
    // One buffer per thread: a cold scan hashes thousands of files.
    thread_local std::unique_ptr<char[]> buf(new char[65536]);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.get(), 65536);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(path_error("read", path));
        if (n == 0) break;
        sha.update(buf.get(), static_cast<size_t>(n));
    }
    const auto size = static_cast<int64_t>(sha.size());
    return FileHash{sha.hex_digest(), size};
}

core::PathResult<FolderStatus> scan_changes(std::string_view root, const State& state) {
    FoundFiles found;
    found.reserve(state.files.size() + 64); // most of what the walk finds is tracked
    FolderStatus st;
    TRY(walk_folder(root, "", {}, found, st.untracked));
    // Both lists in path order: one pass matches the tracked files with what the walk
    // found, and what is left over comes out as added.
    sort_found(found);
    const int64_t written_limit = minus_window(state.written_at);
    const int64_t now_limit = minus_window(now_nanos());
    auto next = found.begin();
    auto added = [&](const std::pair<std::string, FolderFile>& f) {
        st.changes.push_back(StatusChange{f.first, false, f.second.executable, ChangeKind::Added});
    };

    for (const auto& [path, fs] : state.files) {
        while (next != found.end() && next->first < path) added(*next++);
        std::optional<FolderFile> file;
        if (next != found.end() && next->first == path) {
            file = next++->second;
        } else {
            file = stat_unwalked_file(root, path);
        }
        if (!file) {
            st.changes.push_back(StatusChange{path, false, false, ChangeKind::Deleted});
            continue;
        }
        if (file->size != fs.size) {
            st.changes.push_back(StatusChange{path, false, file->executable, ChangeKind::Modified});
            continue;
        }
        if (file->mtime == fs.mtime && fs.mtime != 0 && file->mtime < written_limit &&
            file->executable == fs.executable)
            continue;
        const FileHash h = TRY(hash_file(join_repo_path(root, path)));
        if (h.blob != fs.blob) {
            st.changes.push_back(StatusChange{path, false, file->executable, ChangeKind::Modified});
        } else if (file->executable != fs.executable) {
            st.changes.push_back(StatusChange{path, true, file->executable, ChangeKind::Modified});
        } else if (file->mtime < now_limit) {
            st.refreshed.emplace(path, FileState{h.blob, file->size, file->mtime, file->executable});
        }
    }
    std::for_each(next, found.end(), added);
    std::sort(st.changes.begin(), st.changes.end(),
              [](const StatusChange& a, const StatusChange& b) { return a.path < b.path; });
    std::sort(st.untracked.begin(), st.untracked.end());
    st.conflicts = still_conflicted(root, state.conflicts);
    st.repo = state.repo;
    st.base = state.base;
    return st;
}

FileState make_file_state(const core::TreeEntry& entry, const FolderFile& file) {
    const int64_t mtime = file.mtime > minus_window(now_nanos()) ? 0 : file.mtime;
    return FileState{entry.blob, entry.size, mtime, entry.executable};
}

FolderResult<StatusReport> folder_status(WorkingFolder& folder) {
    TRY(check_state_paths(folder.state));
    FolderStatus st = TRY(scan_changes(folder.root, folder.state));
    if (!st.refreshed.empty()) {
        // Saving the new modification times only spares later scans some reading: any
        // failure here leaves the status as it is.
        if (auto lock = lock_folder(folder); lock && read_state(folder) && folder.state.base == st.base) {
            for (auto& [path, fs] : st.refreshed) {
                auto it = folder.state.files.find(path);
                if (it != folder.state.files.end() && it->second.blob == fs.blob) it->second = fs;
            }
            (void)write_state(folder);
        }
    }
    return StatusReport{std::move(st.repo), std::move(st.base), std::move(st.changes), std::move(st.conflicts),
                        std::move(st.untracked)};
}

namespace {

// Whether a text file still holds a marker line of the last pull. What cannot be read
// counts as resolved.
bool holds_conflict_markers(const std::string& path) {
    constexpr std::string_view kOurs = "<<<<<<< yours", kTheirs = ">>>>>>> theirs";
    constexpr size_t kMaxLine = 64u << 20;
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string head; // the start of the current line, as much as a marker needs
    size_t line_len = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (const char c : std::string_view(buf, static_cast<size_t>(n))) {
            if (c == '\n') {
                head.clear();
                line_len = 0;
                continue;
            }
            if (++line_len >= kMaxLine) return false;
            if (head.size() < kTheirs.size()) {
                head += c;
                if (head == kOurs || head == kTheirs) return true;
            }
        }
    }
}

} // namespace

std::vector<std::string> still_conflicted(std::string_view root, const std::vector<Conflict>& conflicts) {
    std::vector<std::string> open;
    for (const auto& c : conflicts) {
        const std::string full = join_repo_path(root, c.path);
        struct stat st;
        const bool unresolved =
            c.binary ? ::lstat((full + ".theirs").c_str(), &st) == 0 : holds_conflict_markers(full);
        if (unresolved) open.push_back(c.path);
    }
    return open;
}

std::optional<ConflictError> unresolved_conflicts(const WorkingFolder& folder) {
    const auto open = still_conflicted(folder.root, folder.state.conflicts);
    if (open.empty()) return std::nullopt;
    ConflictError err;
    for (const auto& c : folder.state.conflicts) {
        if (std::find(open.begin(), open.end(), c.path) == open.end()) continue;
        (c.binary ? err.binary : err.text).push_back(c.path);
    }
    return err;
}

core::PathResult<bool> file_differs_from_blob(const WorkingFolder& folder, std::string_view rel,
                                              std::string_view blob) {
    const std::string full = join_repo_path(folder.root, rel);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return true;
    const FileHash h = TRY(hash_file(full));
    return h.blob != blob;
}

// ---- Writing and removing without leaving the folder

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

std::expected<ParentChain, ChainError> open_parents(std::string_view root, std::string_view rel, bool create) {
    ParentChain chain;
    const std::string root_s(root);
    // The root itself is the user's folder, wherever its own path leads.
    if (create) {
        if (auto made = core::mkdir_all(root_s, 0755); !made)
            return std::unexpected(ChainError{ChainFailure::Other, "", std::move(made.error())});
    }
    core::UniqueFd top(::open(root_s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::unexpected(ChainError{ChainFailure::Other, "", path_error("open", root_s)});
    chain.fds.push_back(std::move(top));
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
        const std::string seg(rel.substr(start, slash - start));
        const std::string parent(rel.substr(0, slash));
        const int at = chain.fds.back().get();
        if (create && ::mkdirat(at, seg.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(
                ChainError{ChainFailure::Other, parent, path_error("mkdir", join_repo_path(root, parent))});
        core::UniqueFd next(::openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int err = errno;
            const ChainFailure kind = err == ENOENT                      ? ChainFailure::Missing
                                      : err == ELOOP || err == ENOTDIR ? ChainFailure::NotFolder
                                                                        : ChainFailure::Other;
            return std::unexpected(ChainError{kind, parent,
                                              core::PathError("open", join_repo_path(root, parent),
                                                              core::IoError::os(err))});
        }
        chain.fds.push_back(std::move(next));
        chain.segs.push_back(seg);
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

// The folder chain of a repo path that is about to be written or re-moded, or why not.
FolderResult<ParentChain> parents_for_change(std::string_view root, std::string_view rel, bool create) {
    TRY(check_repo_path(rel));
    auto chain = open_parents(root, rel, create);
    if (!chain) {
        if (chain.error().kind == ChainFailure::NotFolder)
            return core::fail(std::string(rel) + ": " + chain.error().parent +
                              " is a link or a file in the working folder, so nothing is written through it");
        return std::unexpected(std::move(chain.error().error));
    }
    return std::move(*chain);
}

} // namespace

FolderResult<FolderFile> write_folder_file(std::string_view root, std::string_view rel, std::string_view bytes,
                                           bool executable) {
    auto chain = TRY(parents_for_change(root, rel, true));
    const std::string full = join_repo_path(root, rel);
    const int dir = chain.fds.back().get();
    TRY(write_atomically_at(dir, chain.name, full, bytes, executable ? 0755 : 0644));
    struct stat st;
    if (::fstatat(dir, chain.name.c_str(), &st, 0) != 0) return std::unexpected(path_error("stat", full));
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
    auto chain = TRY(parents_for_change(root, rel, false));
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

// ---- Lock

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
