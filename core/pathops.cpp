/*
 * Normalises slash-separated paths as plain text and wraps POSIX file calls so that a failure
 * comes back as a value with its cause. The path helpers lead into one cleaning routine: joining
 * glues the parts first, taking the folder cuts at the last slash first. The wrappers that take a
 * path and call the system first turn the view into a terminated string, refusing an embedded NUL,
 * and read errno before another call can overwrite it. The exposure check at the end combines both
 * halves, deriving the folder by text and then reading the modes and owners of file and folder.
 */
#include "core/pathops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::core {

namespace {

// The path as a C string; nullopt when it holds a NUL byte (the system would see a
// different, shorter path).
std::optional<std::string> c_path(std::string_view path) {
    // A view may hold a NUL in its middle, but the system stops at the first one: "a\0b" would act
    // on "a".
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(path);
}

IoError nul_in_path() { return IoError::other("file name contained an unexpected NUL byte"); }

} // namespace

std::string PathError::text() const {
    std::string out = op;
    out += ' ';
    // The stored path keeps its raw bytes; invalid UTF-8 is replaced only while the message is
    // built.
    out += lossy_utf8_subparts(path);
    out += ": ";
    out += err.text();
    return out;
}

std::string PathError::debug() const {
    std::string out = "PathError { op: ";
    append_debug_string(out, op);
    out += ", path: ";
    append_debug_string(out, lossy_utf8_subparts(path));
    out += ", err: ";
    out += err.debug();
    out += " }";
    return out;
}

// --- Lexical ---------------------------------------------------------------------

std::string clean_path(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    const size_t n = path.size();
    // Elements are copied into `out` as they are read; `dotdot` is where a ".." may no
    // longer back up (after the root, or after leading ".." of a relative path).
    std::string out;
    // Each byte kept, separators included, has a counterpart in the input, so the result never
    // outgrows n.
    out.reserve(n);
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out.push_back('/');
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            // A lone final "." went to the branch above, so reading path[r + 1] in this condition
            // stays in range.
            r += 2;
            if (out.size() > dotdot) {
                // Backs up over the last element and its slash: "a/b/c" is cut to "a/b". Stopping
                // at dotdot keeps the root, so "/a" becomes "/", and keeps leading ".." elements,
                // so "../../a" becomes "../..".
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                // Nothing is left to back up over, so a relative path keeps the ".." and moves
                // dotdot past it. A rooted path reaches neither branch and drops it, as the root
                // has no parent.
                if (!out.empty()) out.push_back('/');
                out.append("..");
                dotdot = out.size();
            }
        } else {
            // The root already ends in a slash, so a separator is added only once an element is
            // present.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
            while (r < n && path[r] != '/') out.push_back(path[r++]);
        }
    }
    // Reached when the elements cancel out, as in "a/..".
    if (out.empty()) return std::string(1, '.');
    return out;
}

std::string join_path_list(std::span<const std::string_view> parts) {
    // Leading empty parts are skipped because joining "" and "a" would otherwise give "/a",
    // turning a relative path into a rooted one. Later empty parts only add slashes, which
    // cleaning removes.
    size_t first = 0;
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) return {};
    std::string joined;
    for (size_t k = first; k < parts.size(); ++k) {
        if (k > first) joined += '/';
        joined.append(parts[k]);
    }
    return clean_path(joined);
}

std::string join_path_list(std::initializer_list<std::string_view> parts) {
    return join_path_list(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string join_path(std::string_view a, std::string_view b) { return join_path_list({a, b}); }

std::string join_path_parts(std::string_view a, std::string_view b, std::string_view c) {
    return join_path_list({a, b, c});
}

std::string join_path_parts(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return join_path_list({a, b, c, d});
}

std::string dir_path(std::string_view path) {
    const size_t slash = path.rfind('/');
    // The slash stays in the cut so that "/a" yields "/" and not the empty text, which would clean
    // to ".". A trailing slash counts as the last one: "a/b/" gives "a/b".
    return clean_path(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// --- File system -----------------------------------------------------------------

PathResult<std::string> read_file(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(PathError("open", std::string(path), nul_in_path()));
    const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", std::string(path), IoError::last_os()));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close, which may change errno.
            auto err = IoError::last_os();
            ::close(fd);
            return std::unexpected(PathError("open", std::string(path), std::move(err)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

PathResult<> write_file(std::string_view path, std::string_view bytes, mode_t perm) {
    auto p = c_path(path);
    if (!p) return std::unexpected(PathError("open", std::string(path), nul_in_path()));
    // The mode applies only when the file is created; an existing one keeps its permissions. Old
    // content is gone from here on, so a failed write leaves a partial file.
    const int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return std::unexpected(PathError("open", std::string(path), IoError::last_os()));
    const char* data = bytes.data();
    size_t left = bytes.size();
    std::optional<IoError> failure;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = IoError::last_os();
            break;
        }
        if (n == 0) {
            failure = IoError::other("failed to write whole buffer");
            break;
        }
        // A write may take fewer bytes than asked; the loop goes on with the rest.
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    if (failure) return std::unexpected(PathError("write", std::string(path), std::move(*failure)));
    return {};
}

PathResult<> remove_file(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(PathError("remove", std::string(path), nul_in_path()));
    struct stat st;
    // lstat does not follow links, so a link to a folder is unlinked itself and its target stays.
    // If lstat fails, unlink runs and supplies the error.
    const bool is_dir = ::lstat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const int rc = is_dir ? ::rmdir(p->c_str()) : ::unlink(p->c_str());
    if (rc != 0) return std::unexpected(PathError("remove", std::string(path), IoError::last_os()));
    return {};
}

PathResult<> rename_path(std::string_view old_path, std::string_view new_path) {
    auto label = [&] {
        std::string s(old_path);
        s += ' ';
        s.append(new_path);
        return s;
    };
    auto o = c_path(old_path);
    auto n = c_path(new_path);
    if (!o || !n) return std::unexpected(PathError("rename", label(), nul_in_path()));
    if (::rename(o->c_str(), n->c_str()) != 0) return std::unexpected(PathError("rename", label(), IoError::last_os()));
    return {};
}

PathResult<> mkdir_all(std::string_view path, mode_t perm) {
    auto p = c_path(path);
    if (!p) return std::unexpected(PathError("mkdir", std::string(path), nul_in_path()));
    struct stat st;
    // stat follows links, so a link to an existing folder counts as that folder.
    if (::stat(p->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(PathError("mkdir", std::string(path), IoError::os(ENOTDIR)));
    }
    // The parent: drop trailing slashes, then the last element.
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    while (end > 0 && path[end - 1] != '/') --end;
    // For "/a/b/" end is now 3, and the recursion gets "/a". For "/a" it is 1 and for "a" it is 0,
    // so the recursion stops at the root or at the first relative element. A parent's failure is
    // returned with the parent's path.
    if (end > 1) {
        // path[end - 1] is the slash before the last element.
        if (auto r = mkdir_all(path.substr(0, end - 1), perm); !r) return r;
    }
    if (::mkdir(p->c_str(), perm) != 0) {
        // Saved before lstat can overwrite errno. Another process may have created the folder
        // since the first check, and that still counts as success.
        const IoError err = IoError::last_os();
        if (::lstat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(PathError("mkdir", std::string(path), err));
    }
    return {};
}

std::expected<std::string, IoError> getwd() {
    struct stat dot;
    if (::stat(".", &dot) != 0) return std::unexpected(IoError::last_os());
    if (const char* pwd = std::getenv("PWD"); pwd && pwd[0] == '/') {
        struct stat st;
        // Equal device and inode numbers prove that PWD is not stale. Its spelling is returned as
        // it stands, including links that getcwd would resolve.
        if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) return std::string(pwd);
    }
    std::string buf(256, '\0');
    while (true) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::char_traits<char>::length(buf.data()));
            return buf;
        }
        if (errno != ERANGE) return std::unexpected(IoError::last_os());
        // ERANGE means the buffer was too short, so it doubles: 256, 512, 1024.
        buf.resize(buf.size() * 2);
    }
}

std::expected<std::string, IoError> abs_path(std::string_view path) {
    // An absolute path never needs the current folder, so it works even where getwd would fail. An
    // empty path yields the current folder.
    if (!path.empty() && path.front() == '/') return clean_path(path);
    auto wd = getwd();
    if (!wd) return std::unexpected(std::move(wd).error());
    return join_path(*wd, path);
}

PathResult<SecretExposure> secret_file_exposure(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(PathError("lstat", std::string(path), nul_in_path()));
    struct stat st;
    if (::lstat(p->c_str(), &st) != 0) return std::unexpected(PathError("lstat", std::string(path), IoError::last_os()));
    const uid_t me = ::getuid();
    // With lstat a link is seen as a link, so it stops here whatever it points to.
    if (!S_ISREG(st.st_mode) || st.st_uid != me) return SecretExposure::read;
    if ((st.st_mode & 022) != 0) return SecretExposure::changed;
    const std::string dir = dir_path(path);
    struct stat dst;
    if (::lstat(dir.c_str(), &dst) != 0) return std::unexpected(PathError("lstat", dir, IoError::last_os()));
    // Whoever may change the folder's entries can put a file of their own making in this
    // one's place (a sticky folder lets only an entry's owner rename or remove it).
    struct stat real = dst;
    // The permissions that decide who may replace entries are those of the folder itself, so a
    // link is followed for this test, while dst keeps describing the link.
    if (S_ISLNK(dst.st_mode) && ::stat(dir.c_str(), &real) != 0)
        return std::unexpected(PathError("stat", dir, IoError::last_os()));
    const bool sticky = (real.st_mode & S_ISVTX) != 0;
    // A root-owned folder of mode 1777 passes because of the sticky bit; the same folder with mode
    // 0777 does not.
    if ((real.st_uid != me && real.st_uid != 0) || ((real.st_mode & 022) != 0 && !sticky))
        return SecretExposure::changed;
    if ((st.st_mode & 044) == 0) return SecretExposure::none;
    // A 0644 file is still private inside the user's own 0700 folder, since others cannot reach
    // it, but is readable in a 0755 one. This tests dst, so a folder reached through a link does
    // not count as closed.
    return S_ISDIR(dst.st_mode) && dst.st_uid == me && (dst.st_mode & 077) == 0 ? SecretExposure::none
                                                                                : SecretExposure::read;
}

PathResult<bool> is_private_file(std::string_view path) {
    auto exposure = secret_file_exposure(path);
    if (!exposure) return std::unexpected(std::move(exposure.error()));
    return *exposure == SecretExposure::none;
}

} // namespace zerva::core
