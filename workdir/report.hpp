#pragma once
// The command reports, the listings of the hosted API's records and the time text shown
// to people.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_records.hpp"
#include "core/timetext.hpp"

namespace zerva::workdir {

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
