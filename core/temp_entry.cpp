/*
 * Creates uniquely named temporary files and folders, and later tells whether one was left behind
 * by a process that has ended. A new entry can carry a mark made of the process id, its start time
 * and, where readable, the boot and process-id namespace. Files hold it in an extended attribute,
 * folders in a file inside them. The leftover check compares the mark with what /proc says now,
 * and falls back to the modification time when there is no usable mark.
 */
#include "core/temp_entry.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

namespace zerva::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnerAttribute = "user.zerva.owner";

std::string read_small_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The start time of a process in clock ticks since boot (the 22nd field of its stat),
// empty when unreadable.
std::string start_time(int pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')'); // the command name may hold spaces and ")"
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first word after the last ")" is field 3, so the count starts there. In "7 (a) b) S 1
    // ..." that word is S.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;
    return {};
}

// This run of the system as a process sees it: the boot and the process-id namespace.
std::string system_part() {
    std::string boot = read_small_file("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    struct stat st{};
    if (boot.empty() || ::stat("/proc/self/ns/pid", &st) != 0) return {};
    // The inode number tells process-id namespaces apart, since the same pid can name different
    // processes in two of them.
    return boot + ":" + std::to_string(st.st_ino);
}

const std::string& own_system_part() {
    static const std::string part = system_part();
    return part;
}

// A write may take only part of the bytes, so the loop drops what was taken and goes on. An
// interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
// spinning.
bool write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

// Each thread seeds its own generator once, so calls need no lock. The letters can repeat:
// create_unique relies on exclusive creation for uniqueness, not on them.
std::string random_letters(std::size_t n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kNameAlphabet.size() - 1);
    std::string s(n, '\0');
    for (char& c : s) c = kNameAlphabet[pick(rng)];
    return s;
}

// Gives a text like "812 40555 boot:namespace". The start time tells this process from a later one
// that reuses its pid. The result is empty when the start time cannot be read.
std::string process_mark(int pid) {
    const std::string started = start_time(pid);
    if (started.empty()) return {};
    std::string mark = std::to_string(pid) + " " + started;
    if (const std::string& part = own_system_part(); !part.empty()) mark += " " + part;
    return mark;
}

const std::string& own_process_mark() {
    static const std::string mark = process_mark(static_cast<int>(::getpid()));
    return mark;
}

Owner mark_owner(std::string_view mark) {
    std::istringstream in{std::string(mark)};
    std::string pid, started, system;
    // Nine digits at most keep the std::stoi below in range, as 999999999 fits in an int.
    if (!(in >> pid >> started) || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9)
        return Owner::unmarked;
    // A pid from another boot or namespace says nothing about the processes seen here. A mark
    // without a system part skips this test and is judged by pid and start time alone.
    if (in >> system && system != own_system_part()) return Owner::unmarked;
    // With the mark "812 40555", a pid 812 that now shows 90210 is a different process, so the
    // owner is gone. A pid that no longer exists gives an empty text, which cannot equal the
    // non-empty start time.
    return start_time(std::stoi(pid)) == started ? Owner::runs : Owner::gone;
}

Expected<NewEntry, NewEntryError> create_unique(const fs::path& dir, const EntrySpec& entry) {
    fs::path path;
    for (int attempt = 0; attempt < entry.tries; ++attempt) {
        path = dir / (std::string(entry.prefix) + (entry.suffix ? entry.suffix() : random_letters(6)));
        NewEntry made{path, {}};
        bool created;
        if (entry.kind == EntryKind::folder) {
            created = ::mkdir(path.c_str(), entry.mode) == 0;
        } else {
            // O_EXCL makes the check for an existing name and the creation one step, so two
            // processes cannot both create the same file. mkdir gives folders the same guarantee.
            made.fd = UniqueFd(::open(path.c_str(), entry.flags | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode));
            created = static_cast<bool>(made.fd);
        }
        if (!created) {
            // A taken name or an interrupted call uses up one attempt and gets a new name. Other
            // errors, such as a missing parent folder, end the loop at once.
            if (errno == EEXIST || errno == EINTR) continue;
            return std::unexpected(NewEntryError{IoError::last_os(), std::move(path)});
        }
        if (!entry.mark) return made;
        const std::string& mark = own_process_mark();
        if (entry.kind == EntryKind::file) {
            // Best kept: a file without its mark is still judged by its age.
            (void)::fsetxattr(made.fd.get(), kOwnerAttribute, mark.data(), mark.size(), 0);
            return made;
        }
        UniqueFd owner(::open((path / kOwnerFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // Stands for a failed write, and a failed open replaces it with its own error. An empty
        // mark counts as written, and entry_owner later reads the empty file as unmarked.
        IoError failed = IoError::other("failed to write whole buffer");
        if (!owner) failed = IoError::last_os();
        else if (write_whole(owner.get(), mark)) return made;
        // The error is already stored, so the clean-up cannot change what is reported.
        std::error_code ignored;
        fs::remove_all(path, ignored);
        return std::unexpected(NewEntryError{std::move(failed), std::move(path)});
    }
    // Reached when the attempts run out. If tries is zero or less, nothing was attempted and the
    // path is empty.
    return std::unexpected(NewEntryError{IoError::os(EEXIST), std::move(path), true});
}

// Without its mark the entry counts as unmarked, so is_leftover can then go only by its age.
void drop_mark(const fs::path& path, EntryKind kind) {
    if (kind == EntryKind::folder) ::unlink((path / kOwnerFile).c_str());
    else ::removexattr(path.c_str(), kOwnerAttribute);
}

Owner entry_owner(const fs::path& path, EntryKind kind) {
    if (kind == EntryKind::folder) {
        // O_NOFOLLOW refuses a symbolic link in the mark's place, and the folder then counts as
        // unmarked.
        UniqueFd fd(::open((path / kOwnerFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return Owner::unmarked;
        char text[256];
        const ssize_t n = ::read(fd.get(), text, sizeof text);
        return n > 0 ? mark_owner(std::string_view(text, static_cast<size_t>(n))) : Owner::unmarked;
    }
    char text[256];
    // Reads the attribute of a link itself, not of its target. A value longer than the buffer
    // makes the call fail, which counts as unmarked.
    const ssize_t n = ::lgetxattr(path.c_str(), kOwnerAttribute, text, sizeof text);
    return n > 0 ? mark_owner(std::string_view(text, static_cast<size_t>(n))) : Owner::unmarked;
}

bool is_leftover(const fs::path& path, EntryKind kind, std::optional<std::chrono::seconds> unmarked_after) {
    struct stat st{};
    // lstat does not follow links, so a symbolic link fails the type test below whatever it points
    // to.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    if (kind == EntryKind::folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    switch (entry_owner(path, kind)) {
    case Owner::runs: return false;
    case Owner::gone: return true;
    case Owner::unmarked: break;
    }
    // Without a limit an unmarked entry is not a leftover. With a limit of 3600 seconds at time
    // 10000, a modification time of 6399 qualifies and 6400 does not.
    return unmarked_after && st.st_mtim.tv_sec < ::time(nullptr) - unmarked_after->count();
}

} // namespace zerva::core
