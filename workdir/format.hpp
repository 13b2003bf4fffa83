#pragma once
// The working folder's own texts and records: the state file `.zerva/state.json` (its
// records, byte layout and reader), the folder's error types, the command reports and the
// time text shown to people.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/api_records.hpp"
#include "core/error.hpp"
#include "core/pathops.hpp"
#include "core/timetext.hpp"

namespace zerva::client {
struct Failure;
}

namespace zerva::workdir {

// ---- State file records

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

// ---- Errors

struct NotFolder {};
struct NothingToCommit {};
// Main moved on since the folder's base.
struct StaleError {
    std::string base; // empty when the folder has no changeset yet
    std::string head;
};
// Conflicts of the last pull are still open.
struct ConflictError {
    std::vector<std::string> text;
    std::vector<std::string> binary;
};

std::string error_text(const NotFolder&);
std::string error_text(const NothingToCommit&);
std::string error_text(const StaleError& e);
std::string error_text(const ConflictError& e);

// Any failure of a working-folder operation. The folder's own error types stay
// distinguishable (the MCP tools word some of them their own way); file errors keep their
// operation and path, and a failed API call keeps the server's refusal with its status.
class FolderError {
public:
    // Held by pointer so that this header needs no HTTP client.
    using ApiFailure = std::shared_ptr<const client::Failure>;
    using Value =
        std::variant<core::Error, core::PathError, NotFolder, NothingToCommit, StaleError, ConflictError, ApiFailure>;

    FolderError(core::Error e) : v_(std::move(e)) {}
    FolderError(client::Failure f);
    FolderError(core::PathError e) : v_(std::move(e)) {}
    FolderError(NotFolder e) : v_(e) {}
    FolderError(NothingToCommit e) : v_(e) {}
    FolderError(StaleError e) : v_(std::move(e)) {}
    FolderError(ConflictError e) : v_(std::move(e)) {}

    template <class T>
    const T* as() const { return std::get_if<T>(&v_); }
    // The API call's failure, when the operation ended on one.
    const client::Failure* api_failure() const;

    // The message the command line prints.
    std::string text() const;
    // The developer's form: the type's name and its fields by name.
    std::string debug() const;
    core::Error to_general() const;

private:
    Value v_;
};

template <class T = void>
using FolderResult = core::Expected<T, FolderError>;

// ---- State file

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

// ---- Time text

// 2024-03-07 14:05, or with seconds 2024-03-07 14:05:09 UTC; the instant in UTC.
std::string format_time_utc(const core::DateTime& t, bool with_seconds);

// ---- Listings of the hosted API's records

// One line per changeset of the page (short id, time, author, summary, counts, the merge
// and folder marks), "no changesets" for an empty page, then the paging hint.
// `this_folder`: the full id of the folder's base, or empty.
std::string format_log_lines(const client::LogPage& page, std::string_view this_folder);

// "{n} files at {short id}", then one line per file with its size.
std::string format_tree_listing(const client::Tree& tree);

// ---- Reports

enum class ChangeKind : uint8_t { Added = 0, Modified = 1, Deleted = 2 };

struct StatusChange {
    std::string path;
    bool mode_only = false;  // content unchanged, only the executable bit differs
    bool executable = false; // the bit the path has now (false when deleted)
    ChangeKind kind = ChangeKind::Added;

    friend bool operator==(const StatusChange&, const StatusChange&) = default;
};

struct StatusReport {
    std::string repo;
    std::string base;
    std::vector<StatusChange> changes;
    std::vector<std::string> conflicts;
    std::vector<std::string> untracked;

    void fmt(std::string& out) const;
};

struct CloneReport {
    std::string repo;
    std::string folder;
    std::string changeset;
    uint64_t files = 0;

    void fmt(std::string& out) const;
};

struct CommitReport {
    client::Changeset changeset; // as the server answered it; only its id is printed
    uint64_t added = 0;
    uint64_t modified = 0;
    uint64_t deleted = 0;

    void fmt(std::string& out) const;
};

struct PullReport {
    std::string from;
    std::string to;
    std::vector<std::string> updated;
    std::vector<std::string> merged;
    std::vector<std::string> conflicts;
    std::vector<std::string> binary_conflicts;
    std::vector<std::string> kept;
    std::vector<std::string> restored;
    bool up_to_date = false;
    bool local_changes = false;

    void fmt(std::string& out) const;
};

struct CheckoutReport {
    std::string from;
    std::string to;
    std::string main;
    uint64_t changed = 0;

    void fmt(std::string& out) const;
};

struct ExportReport {
    std::string repo;
    std::string changeset; // printed whole
    uint64_t files = 0;
    int64_t bytes = 0;

    void fmt(std::string& out) const;
};

} // namespace zerva::workdir
