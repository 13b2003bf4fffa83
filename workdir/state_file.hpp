#pragma once
// The state file `.zerva/state.json`: its records, byte layout and reader, and the
// working folder that holds it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "workdir/errors.hpp"

namespace zerva::workdir {

// One tracked file as last recorded. An mtime of 0 means no trustworthy time: the next
// scan hashes the file.
struct FileState {
    std::string blob;
    int64_t size = 0;
    int64_t mtime = 0; // nanoseconds since the Unix epoch
    bool executable = false;

    friend bool operator==(const FileState&, const FileState&) = default;
};

// A conflict the last pull left open; `binary`: main's version lies beside the file as
// `<path>.theirs`.
struct Conflict {
    std::string path;
    bool binary = false;

    friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct State {
    std::string repo;
    std::string workspace; // empty: none
    std::string base;      // empty while the folder has no changeset
    std::map<std::string, FileState> files; // std::string's order is the byte order of the paths
    std::vector<Conflict> conflicts;
    int64_t written_at = 0; // nanoseconds since the Unix epoch, set by write_state alone

    friend bool operator==(const State&, const State&) = default;
};

struct WorkingFolder {
    std::string root; // absolute and cleaned
    State state;
};

// The file's bytes: the fixed layout, keys in record order, HTML-safe string escapes, a
// final line feed.
std::string render_state(const State& state);

// Reads the file's bytes. The error is the reader's message with " at line {} column {}".
core::Result<State> parse_state(std::string_view bytes);

// The absolute, cleaned form of a path; "getwd: {}" when the current folder is unknown.
core::Result<std::string> absolute_path(std::string_view path);

// The folder at `folder` (made absolute) with the state its file holds.
FolderResult<WorkingFolder> open_working_folder(std::string_view folder);
// The working folder that holds `start` (made absolute): the first folder, from `start`
// itself upwards, whose .zerva/state.json exists; NotFolder at the root. `start` need
// not exist.
FolderResult<WorkingFolder> find_working_folder(std::string_view start);
// Reads the state file again; on failure the state is left as it was.
FolderResult<> read_state(WorkingFolder& folder);
// Stamps written_at, sorts the conflicts by path and replaces the file whole.
FolderResult<> write_state(WorkingFolder& folder);

// Every path a state file tracks passes the repo path rule (".zerva/state.json is
// damaged: {}" otherwise), so that no command reads, writes or removes outside the
// folder on a tampered file's word. The reader itself takes any key.
core::Result<> check_state_paths(const State& state);

// The current time in UTC nanoseconds, the largest value when it does not fit.
int64_t now_nanos();

} // namespace zerva::workdir
