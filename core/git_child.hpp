#pragma once
// What every caller that runs git does the same way: the environment a git child starts
// from, where a bare program name is found, the start without the start call's own
// search, and the names of the signals that end a child. The texts made of a failure
// differ from caller to caller, so they stay with the callers; this gives them the
// pieces (ExitStatus, signal_name, the not-found error) to write them from.
//
// Environment. A git child never sees our environment as a whole: it starts from a
// fixed set that keeps git away from the terminal and from the system's and the user's
// configuration (HOME is the temporary folder), and receives only those of our
// variables that the caller names.
//
// Program. A bare name is looked up along a PATH value here, and the child is then
// started by path: never by posix_spawnp, whose search (the current folder for an empty
// entry, a default PATH when ours is unset) is not the caller's. A bare name that the
// caller's search did not find fails as not found (ENOENT), with no second search.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/process.hpp"

namespace zerva::core {

// Which of our environment's values a caller passes on.
enum class EnvValues {
    any,  // every value
    utf8, // only valid UTF-8; a value that is not counts as unset
};

// Our variable `name`, or nothing when it is unset (or refused by `values`).
std::optional<std::string_view> own_env(const char* name, EnvValues values);

// A child's temporary folder: our TMPDIR when it is set and not empty, else "/tmp".
std::string child_temp_dir(EnvValues values);

// The start of a git child's environment: GIT_TERMINAL_PROMPT=0, GIT_CONFIG_NOSYSTEM=1,
// GIT_CONFIG_GLOBAL=/dev/null, HOME=child_temp_dir, then each variable of `passed`, in
// that order, that is set in ours (an empty value is passed as empty). "NAME=value"
// texts, as Command::env holds them.
std::vector<std::string> git_child_env(std::span<const char* const> passed, EnvValues values);

// How a bare program name is looked up along PATH.
enum class PathRule {
    // Every entry, an empty one meaning the current folder (the relative candidate
    // "./name"); a candidate is anything but a folder that has an execute bit.
    shell,
    // Only entries that begin with '/': neither the current folder nor any folder
    // relative to it is searched. A candidate is a regular file with an execute bit.
    absolute,
};

// Why a file cannot serve as a program.
struct NotExecutable {
    enum Kind {
        no_status,      // reading its status (following links) failed: `error`
        directory,      // a folder
        no_execute_bit, // none of the three execute bits is set
        not_regular,    // PathRule::absolute only: a device, socket, fifo
    };
    Kind kind;
    IoError error{};
};

// Whether `path` may be run under `rule`. No access test for the current user is made:
// the execute bit of anybody will do.
Expected<void, NotExecutable> check_executable(const std::string& path, PathRule rule);

// The program that `name` stands for: a name holding a '/' as it is, unchecked; a bare
// name joined with the first entry of `path` (a PATH value, split at ':') under which
// check_executable passes, the entry kept as written. Nothing when no entry has it.
std::optional<std::string> find_program(std::string_view name, std::string_view path, PathRule rule);

// find_program with PathRule::shell along our own PATH, or the system's default search
// path (confstr's _CS_PATH) when ours is unset: the programs that the start call's own
// search would find. The name itself when none is found.
std::string find_on_own_path(std::string_view name);

// Child::spawn for a command whose program was looked up with find_program: a program
// that is still a bare name was not found, and fails so (ENOENT) without being searched.
Expected<Child, IoError> spawn_found(const Command& command);

// A command run to its end (`communicate`), and whether it started at all: when it did
// not, `output.status` is the failure to start.
struct ChildRun {
    bool started = false;
    Child::Output output;
};
// Starts the command with spawn_found and runs it to its end. Blocks the calling thread.
ChildRun run_found(const Command& command, std::string_view input = {});

// The signals a git child is commonly ended by, with their names: 1 to 15 but for 7, 10
// and 12.
std::span<const SignalName> signal_names();
// The name of `number` from signal_names, or empty when it names none.
std::string_view signal_name(int number);

} // namespace zerva::core
