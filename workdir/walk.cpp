#include "workdir/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "workdir/folder_io.hpp"
#include "workdir/lock.hpp"
#include "workdir/paths.hpp"
#include "workdir/writes.hpp"

namespace zerva::workdir {

namespace {

int64_t minus_window(int64_t t) { return t < kMin + kChangeWindowNanos ? kMin : t - kChangeWindowNanos; }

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
    // The room is not cleared first: the reads fill it, and the end is cut to what they
    // gave (clearing a megabyte cost more than the parse of a small state file).
    std::string out;
    int failed = 0;
    for (size_t room = expected + 4096;; room *= 2) {
        const size_t have = out.size();
        out.resize_and_overwrite(room, [&](char* p, size_t) {
            size_t at = have;
            while (at < room) {
                const ssize_t n = ::read(fd.get(), p + at, room - at);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) failed = errno;
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            return at;
        });
        if (failed) return std::unexpected(failed);
        if (out.size() < room) return out;
    }
}

// ---- Walk

void sort_found(FoundFiles& found) {
    // A walk finds its files in path order unless a name sorts below "/" against a folder's
    // (a-b beside a/): a look that finds them in order spares the sort.
    auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(found.begin(), found.end(), by_path)) return;
    std::sort(found.begin(), found.end(), by_path);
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

// ---- Change test

namespace {

// hash_file of `name` below the folder `dir` (or AT_FDCWD); errors name the full path
// `join_repo_path(root, name)` (`name` alone for an empty root). `known_size` is the size an
// lstat just saw, or -1.
core::PathResult<FileHash> hash_file_at(int dir, std::string_view root, const std::string& name, int64_t known_size) {
    constexpr size_t kChunk = 65536;
    auto failed = [&](const char* op) { return std::unexpected(path_error(op, join_repo_path(root, name))); };
    core::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failed("open");
    core::Sha256 sha;
    // One buffer per thread: a cold scan hashes thousands of files.
    thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("read");
        if (n == 0) break;
        sha.update(buf.get(), static_cast<size_t>(n));
        // A regular file reads short only at its end: a short read that brings exactly the
        // size just seen is the end, and the read that would answer 0 is spared (a cold scan
        // hashes thousands of small files, each in one read this way).
        if (static_cast<size_t>(n) < kChunk && static_cast<int64_t>(sha.size()) == known_size) break;
    }
    const auto size = static_cast<int64_t>(sha.size());
    return FileHash{sha.hex_digest(), size};
}

} // namespace

core::PathResult<FileHash> hash_file(const std::string& path) { return hash_file_at(AT_FDCWD, "", path, -1); }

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
    // The files to hash are opened by their paths below the root, opened once when the
    // first is needed: that spares the lookup of the root's own components for each.
    std::optional<core::UniqueFd> root_fd;
    auto hash_tracked = [&](const std::string& path, int64_t size) {
        if (!root_fd) root_fd.emplace(::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (*root_fd && !path.empty() && path.front() != '/') return hash_file_at(root_fd->get(), root, path, size);
        return hash_file_at(AT_FDCWD, "", join_repo_path(root, path), size);
    };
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
        FileHash h = TRY(hash_tracked(path, file->size));
        if (h.blob != fs.blob) {
            st.changes.push_back(StatusChange{path, false, file->executable, ChangeKind::Modified});
        } else if (file->executable != fs.executable) {
            st.changes.push_back(StatusChange{path, true, file->executable, ChangeKind::Modified});
        } else if (file->mtime < now_limit) {
            st.refreshed.emplace(path, FileState{std::move(h.blob), file->size, file->mtime, file->executable});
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

} // namespace zerva::workdir
