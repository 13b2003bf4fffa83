#pragma once
// File operations whose errors all have one shape, PathError (the operation, the path
// and the cause, shown "open /a/b: no such file or directory"), and lexical path
// arithmetic that never touches the file system.

#include <sys/types.h>

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/ioerror.hpp"

namespace zerva::core {

struct PathError {
    std::string op;   // "open", "write", "remove", "mkdir", "lstat", "rename", "chmod", "stat"
    std::string path; // bytes as given; for "rename" the old path, a blank and the new path
    IoError err;

    PathError(std::string operation, std::string given, IoError cause)
        : op(std::move(operation)), path(std::move(given)), err(std::move(cause)) {}

    // "{op} {path}: {cause}": the path with invalid UTF-8 replaced by U+FFFD, the cause as
    // io_error_text gives it.
    std::string text() const;
    // PathError { op: "open", path: "/a", err: Os { code: 2, message: "..." } }
    std::string debug() const;
    // The general error of commands and servers, from the display text.
    Error to_general() const { return Error(text()); }

    friend bool operator==(const PathError&, const PathError&) = default;
};

template <class T = void>
using PathResult = core::Expected<T, PathError>;

// --- Lexical ---------------------------------------------------------------------

// The shortest path naming the same file by lexical rules: "" gives ".", a//b/./c/.. gives
// a/b, /../a gives /a, a/../.. gives "..".
std::string clean_path(std::string_view path);

// Joins from the first non-empty part on with "/" and cleans the result; the empty text
// when every part is empty.
std::string join_path(std::string_view a, std::string_view b);
std::string join_path_parts(std::string_view a, std::string_view b, std::string_view c);
std::string join_path_parts(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
std::string join_path_list(std::span<const std::string_view> parts);
std::string join_path_list(std::initializer_list<std::string_view> parts);

// The folder part, cleaned: a/b gives a, a gives ".", /a gives "/".
std::string dir_path(std::string_view path);

// --- File system -----------------------------------------------------------------

// Creates or truncates the file (with `perm` under the umask, close-on-exec) and writes
// all the bytes. Errors: "open" (also for a path holding NUL), "write".
PathResult<> write_file(std::string_view path, std::string_view bytes, mode_t perm);

// Reads the whole file. Errors: "open" (also for a failed read, and a path holding NUL).
PathResult<std::string> read_file(std::string_view path);

// Removes a file, or an empty folder. Error: "remove".
PathResult<> remove_file(std::string_view path);

// Renames (replacing the target where the system allows). Error: "rename", with the
// path "{old} {new}".
PathResult<> rename_path(std::string_view old_path, std::string_view new_path);

// Creates the folder and any missing parents (`perm` under the umask). An existing
// folder is success; an existing non-folder is "mkdir" with "not a directory".
PathResult<> mkdir_all(std::string_view path, mode_t perm);

// The current folder: PWD when it is absolute and names the same file as ".", else the
// system's getcwd.
std::expected<std::string, IoError> getwd();

// The absolute, cleaned form of a path, relative ones against getwd().
std::expected<std::string, IoError> abs_path(std::string_view path);

// Who besides the real user could learn or replace a secret file (a token or a key).
enum class SecretExposure {
    none,    // a private file: only the user can read or change it
    read,    // others may read it, or it is no regular file of the user's (a link, a folder, another's file)
    changed, // others may write it, or replace it in its folder
};

// How exposed a secret file is. Private: a regular file (not a link) owned by the real
// user that group and others cannot write, in a folder that only the user (or root) may
// change (no group or other write bit, unless sticky), and either not readable by group
// or others or inside a folder of the user's that has no group or other permission bits.
// Error: "lstat" (of the file or its folder), or "stat" of a folder that is a link.
PathResult<SecretExposure> secret_file_exposure(std::string_view path);

// Whether a secret file may be trusted: secret_file_exposure is none.
PathResult<bool> is_private_file(std::string_view path);

} // namespace zerva::core
