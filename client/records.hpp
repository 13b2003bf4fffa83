#pragma once
// Readers of the record fields that accept more than one JSON form: times as RFC 3339
// text or Unix numbers, file counts as numbers or lists of paths, repo ids as strings or
// numbers; the key reader of the file-entry record; and the type-mismatch text every
// record reader uses ("invalid type: string \"x\", expected struct Repo").
//
// The readers take the parsed Boost.JSON value of the field. Their errors are the
// message alone; the caller adds where in the input it was.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_reader.hpp"
#include "core/timetext.hpp"

namespace zerva::client {

// No time, or an instant in UTC (offset 0). 0001-01-01T00:00:00Z reads as no time.
using OptionalTime = std::optional<core::DateTime>;

// What each record reader names after ", expected ".
namespace expecting {
inline constexpr std::string_view kFileState = "struct FileState";
inline constexpr std::string_view kConflict = "struct Conflict";
inline constexpr std::string_view kState = "struct State";
inline constexpr std::string_view kRepo = "struct Repo";
inline constexpr std::string_view kRef = "struct Ref";
inline constexpr std::string_view kAuthor = "struct Author";
inline constexpr std::string_view kChangeset = "struct Changeset";
inline constexpr std::string_view kChanges = "struct Changes";
inline constexpr std::string_view kLogEntry = "struct LogEntry";
inline constexpr std::string_view kLogPage = "struct LogPage";
inline constexpr std::string_view kFileChange = "struct FileChange";
inline constexpr std::string_view kChangesetDetail = "struct ChangesetDetail";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kTreeFile = "struct TreeFile";
inline constexpr std::string_view kTree = "struct Tree";
inline constexpr std::string_view kManifestFile = "struct ManifestFile";
inline constexpr std::string_view kManifest = "struct Manifest";
inline constexpr std::string_view kFile = "struct File";
inline constexpr std::string_view kDiffFile = "struct DiffFile";
inline constexpr std::string_view kAnswer = "struct Answer";
inline constexpr std::string_view kTreeEntry = "struct TreeEntry";
inline constexpr std::string_view kTime = "an RFC 3339 time or a Unix time in milliseconds";
inline constexpr std::string_view kFileCount = "a number of files or a list of paths";
inline constexpr std::string_view kRepoId = "a repo id, a string or a number";
} // namespace expecting

using core::invalid_type_error;
using core::unexpected_text;

// A time field: an RFC 3339 string, a Unix number (seconds below 1e11, else
// milliseconds), or null or the empty string (no time).
core::Result<OptionalTime> deserialize_time(const boost::json::value& v);

// A time field that may be absent (nullptr) or null.
core::Result<OptionalTime> deserialize_optional_time(const boost::json::value* v);

// A Unix time: seconds below 1e11, milliseconds from 1e11 on; the range error outside
// the years -9999 to 9999.
core::Result<OptionalTime> time_from_unix(double x);

// "time {}: out of range" with the shortest decimal text of x, without exponent.
core::Error time_out_of_range_error(double x);

// The value of a count field.
struct FileCount {
    std::vector<std::string> paths; // empty unless a list was given
    uint64_t count = 0;

    friend bool operator==(const FileCount&, const FileCount&) = default;
};

// A count field: a non-negative integer, a list of path strings (a null element is an
// empty path), or null (0).
core::Result<FileCount> deserialize_file_count(const boost::json::value& v);

// A repo id field: a string, a number's decimal text, or null (the empty text).
core::Result<std::string> deserialize_repo_id(const boost::json::value& v);

// The fields of the file-entry record shared with a tree entry; any other key is ignored.
enum class FileField { Path = 0, Blob = 1, Size = 2, Executable = 3, Ignored };
FileField visit_file_field(std::string_view key);

} // namespace zerva::client
