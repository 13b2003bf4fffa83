#include "workdir/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/threads.hpp"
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

// The entries of the open folder `fd`, sorted by name, read straight from the kernel
// into `buf`, which the walk reuses: the C library's directory stream cost three more
// calls per folder (a stat and two fcntl), and a copy of the descriptor for it to own.
core::PathResult<std::vector<DirEntry>> list_folder(int fd, const std::string& full, std::vector<char>& buf) {
    std::vector<DirEntry> entries;
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(core::PathError("readdirent", full, core::IoError::os(errno)));
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            entries.push_back(DirEntry{std::string(name), e->d_type});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

} // namespace

std::expected<std::string, int> read_whole_file_at(int dir, const char* name) {
    core::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return read_rest_of_file(fd.get());
}

std::expected<std::string, int> read_rest_of_file(int fd) {
    // Read straight into a string of the file's size (and a little more, to see the end
    // without another allocation): a state file of thousands of entries is most of a
    // megabyte, and growing the string chunk by chunk copied it over and over.
    struct stat st;
    const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // The room is not cleared first: the reads fill it, and the end is cut to what they
    // gave (clearing a megabyte cost more than the parse of a small state file).
    std::string out;
    int failed = 0;
    for (size_t room = expected + 4096;; room *= 2) {
        const size_t have = out.size();
        out.resize_and_overwrite(room, [&](char* p, size_t) {
            size_t at = have;
            while (at < room) {
                const ssize_t n = ::read(fd, p + at, room - at);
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

namespace {

// Regular files are looked at once their folder's listing is done, the calls of many
// folders together: on a large folder those lstat calls are most of a scan, and spread
// over a few threads they take a fraction of the time. The folders whose files wait keep
// their descriptors open until then, at most kKeptFolders of them.
constexpr std::size_t kKeptFolders = 256;
// A thread for each run of this many files (fewer are looked at on the walking thread:
// starting a thread costs more), up to the cores this process may use: a 5,000-file
// folder's lookups on eight cores took measurably less than on four.
constexpr std::size_t kFilesPerThread = 500;
constexpr unsigned kMaxThreads = 8;

class Walk {
public:
    Walk(std::string_view root, FoundFiles& found, std::vector<std::string>& untracked)
        : root_(root), found_(found), untracked_(untracked) {}

    // Lists `rel` and what lies below it; its regular files wait in `pending_`. A failure
    // is settled where it happens, while the folders whose files wait are still open.
    core::PathResult<> folder(std::string_view rel, const IgnoreStack& stack);

    // Looks at every waiting file: fills its record, drops it when it is gone, and fails
    // with the first other failure in walk order. `failure`, a failure of the walk after
    // them, is given back when none of them failed.
    core::PathResult<> settle(core::PathResult<> failure = {});

private:
    struct Pending {
        std::size_t at;       // the file's place in found_
        int dir;              // its folder's descriptor
        std::uint32_t name;   // where its name begins in its path
        int error = 0;        // the lstat's errno, 0 when it succeeded
    };

    void look(Pending& p) {
        struct stat st;
        auto& [path, file] = found_[p.at];
        if (::fstatat(p.dir, path.c_str() + p.name, &st, AT_SYMLINK_NOFOLLOW) != 0) p.error = errno;
        else file = folder_file_of(st);
    }
    void look_at_all();

    std::string_view root_;
    FoundFiles& found_;
    std::vector<std::string>& untracked_;
    std::vector<Pending> pending_;
    std::vector<core::UniqueFd> kept_; // listed folders whose files wait
    std::vector<char> listing_ = std::vector<char>(32768); // a folder's listing as the kernel gives it
};

core::PathResult<> Walk::folder(std::string_view rel, const IgnoreStack& stack) {
    const std::string full = rel.empty() ? std::string(root_) : join_repo_path(root_, rel);
    const int raw_fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw_fd < 0) return settle(std::unexpected(path_error("open", full)));
    // Listed, the folder stays open for the lookups by name.
    core::UniqueFd dirfd(raw_fd);
    auto listed = list_folder(dirfd.get(), full, listing_);
    if (!listed) return settle(std::unexpected(std::move(listed.error())));
    const std::vector<DirEntry>& entries = *listed;

    IgnoreStack with_own;
    const IgnoreStack* rules = &stack;
    // Only a folder whose listing names an ignore file has one to read.
    constexpr std::string_view kIgnoreFile = ".zervaignore";
    const auto own = std::lower_bound(entries.begin(), entries.end(), kIgnoreFile,
                                      [](const DirEntry& e, std::string_view name) { return e.name < name; });
    if (own != entries.end() && own->name == kIgnoreFile) {
        if (auto text = read_whole_file_at(dirfd.get(), own->name.c_str()); text && !all_ascii_space(*text)) {
            with_own = stack;
            with_own.push_back(compile_ignore_file(std::string(rel), core::lossy_utf8(*text)));
            rules = &with_own;
        }
    }

    bool waiting = false;
    for (const DirEntry& e : entries) {
        if (!core::is_valid_utf8(e.name)) {
            untracked_.push_back(join_repo_path(rel, core::lossy_utf8_subparts(e.name)));
            continue;
        }
        if (rel.empty() && e.name == ".zerva") continue;
        if (e.name.find(kTempMarker) != std::string::npos) continue;
        std::string path = join_repo_path(rel, e.name);

        enum { Special, Folder, File } kind;
        std::optional<FolderFile> known; // a file whose type only a stat told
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
            if (kind == File) known = folder_file_of(st);
        }
        }

        if (kind == Special) {
            if (!is_ignored(*rules, path, false)) untracked_.push_back(std::move(path));
        } else if (kind == Folder) {
            struct stat st;
            const std::string nested = e.name + "/.zerva/state.json";
            if (::fstatat(dirfd.get(), nested.c_str(), &st, 0) == 0) continue; // another working folder
            if (is_ignored(*rules, path, true)) continue;
            if (auto below = folder(path, *rules); !below) return below;
        } else {
            if (is_ignored(*rules, path, false)) continue;
            if (known) {
                found_.emplace_back(std::move(path), *known);
                continue;
            }
            const auto name = static_cast<std::uint32_t>(path.size() - e.name.size());
            pending_.push_back(Pending{found_.size(), dirfd.get(), name});
            found_.emplace_back(std::move(path), FolderFile{});
            waiting = true;
        }
    }
    if (waiting) {
        kept_.push_back(std::move(dirfd));
        if (kept_.size() >= kKeptFolders) TRY(settle());
    }
    return {};
}

void Walk::look_at_all() {
    const std::size_t n = pending_.size();
    unsigned threads = static_cast<unsigned>(std::min<std::size_t>(kMaxThreads, n / kFilesPerThread));
    if (threads >= 2) threads = std::min(threads, core::usable_cores());
    if (threads < 2) {
        for (Pending& p : pending_) look(p);
        return;
    }
    // Each thread takes the next run of files until none is left; the records they fill
    // are apart from each other's.
    constexpr std::size_t kRun = 64;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(kRun)) < n;)
            for (std::size_t j = i; j < std::min(n, i + kRun); ++j) look(pending_[j]);
    };
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: this thread and those started take the runs left.
    }
    work();
}

core::PathResult<> Walk::settle(core::PathResult<> failure) {
    if (pending_.empty()) return failure;
    look_at_all();
    // Files gone since the listing are dropped, as the walk drops them.
    std::size_t out = pending_.front().at;
    std::size_t p = 0;
    std::optional<core::PathError> first_failure;
    for (std::size_t i = out; i < found_.size(); ++i) {
        if (p < pending_.size() && pending_[p].at == i) {
            const int error = pending_[p++].error;
            if (error == ENOENT) continue;
            if (error != 0 && !first_failure)
                first_failure.emplace("lstat", join_repo_path(root_, found_[i].first), core::IoError::os(error));
        }
        if (out != i) found_[out] = std::move(found_[i]);
        ++out;
    }
    found_.resize(out);
    pending_.clear();
    kept_.clear();
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return failure;
}

} // namespace

core::PathResult<> walk_folder(std::string_view root, std::string_view rel, const IgnoreStack& stack,
                               FoundFiles& found, std::vector<std::string>& untracked) {
    Walk walk(root, found, untracked);
    return walk.settle(walk.folder(rel, stack));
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
