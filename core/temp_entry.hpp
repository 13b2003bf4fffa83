#pragma once
// Files and folders made under a name of their own (a prefix and random characters), and
// the owner mark that lets a later start tell what a process that no longer runs left
// behind from what a running one (of this or another server) still uses.
//
// A mark names one process among every process that ever ran where the entry lies: its
// id, its start time and the run of the system it belongs to (the boot and the process-id
// namespace), so that a pid used again, another container or another machine sharing the
// folder is never taken for the owner. A folder keeps its mark in a file "owner" inside;
// a file keeps it in its extended attribute "user.zerva.owner", and is unmarked on a file
// system that keeps none (it is then judged by its age alone).

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/unique_fd.hpp"

namespace zerva::core {

// The 62 ASCII letters and digits random name parts are drawn from.
inline constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `n` characters of kNameAlphabet from a per-thread generator: rare collisions only (they
// are drawn again), nothing secret.
std::string random_letters(std::size_t n);

// "<pid> <start time in clock ticks since boot> <boot id>:<pid namespace>" of the process
// `pid`, empty when /proc cannot tell.
std::string process_mark(int pid);
// This process's mark, read once.
const std::string& own_process_mark();

enum class Owner {
    runs,     // the process the mark names still runs
    gone,     // it does not
    unmarked, // no mark, or one that cannot be judged here (another system's)
};
// Judges a mark text (a mark without the system part, as older versions wrote, is judged
// by pid and start time alone).
Owner mark_owner(std::string_view mark);

enum class EntryKind { file, folder };

struct NewEntry {
    std::filesystem::path path;
    UniqueFd fd; // a file's, open as asked; none for a folder
};

struct NewEntryError {
    IoError error;
    std::filesystem::path path; // the name the failing attempt tried
    bool exhausted = false;     // every name drawn was taken (error is then EEXIST)
};

struct EntrySpec {
    EntryKind kind = EntryKind::file;
    std::string_view prefix;
    mode_t mode = 0600;   // before the umask
    int flags = O_RDWR;   // a file's access flags; O_CREAT, O_EXCL and O_CLOEXEC are added
    int tries = 65536;    // names drawn before giving up
    bool mark = false;    // carry this process's owner mark
    // The random part of a name; none: six characters of kNameAlphabet.
    std::function<std::string()> suffix = {};
};

// A new file or folder in `dir`, named `prefix` and a suffix drawn anew while the name is
// taken. A mark that cannot be written removes a folder again and fails; a file the file
// system cannot mark stays unmarked.
Expected<NewEntry, NewEntryError> create_unique(const std::filesystem::path& dir, const EntrySpec& entry);

// The name of a folder's owner file.
inline constexpr std::string_view kOwnerFile = "owner";

// Drops the mark of an entry that becomes something lasting (a folder's owner file, a
// file's attribute), so that none is kept with it.
void drop_mark(const std::filesystem::path& path, EntryKind kind);

// The owner an entry's mark names (Owner::unmarked for one without).
Owner entry_owner(const std::filesystem::path& path, EntryKind kind);

// Whether a start may remove what `path` holds: a plain file or folder (no link) of this
// user whose owner no longer runs, or, unmarked, one last written over `unmarked_after`
// ago (never, when that is absent).
bool is_leftover(const std::filesystem::path& path, EntryKind kind,
                 std::optional<std::chrono::seconds> unmarked_after);

} // namespace zerva::core
