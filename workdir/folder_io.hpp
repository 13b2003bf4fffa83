#pragma once
// What the walk, the writes and the lock of a working folder share: file times as
// nanoseconds, the record of a file from its stat, the error of a failed call on a path.
// Only their own files include this.

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/pathops.hpp"
#include "workdir/walk.hpp"

namespace zerva::workdir {

inline constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

inline int64_t nanos_of(const struct timespec& ts) {
    const int64_t s = ts.tv_sec, ns = ts.tv_nsec;
    if (s > (kMax - ns) / 1'000'000'000) return kMax;
    if (s < (kMin + 999'999'999) / 1'000'000'000) return kMin;
    return s * 1'000'000'000 + ns;
}

inline FolderFile folder_file_of(const struct stat& st) {
    return FolderFile{static_cast<int64_t>(st.st_size), nanos_of(st.st_mtim), (st.st_mode & 0111) != 0};
}

inline core::PathError path_error(std::string op, std::string path) {
    return core::PathError(std::move(op), std::move(path), core::IoError::last_os());
}

// A tracked file the walk did not reach (an ignored one, one in a nested working folder),
// looked up without following a link on the way: a folder replaced by a link holds
// nothing of this folder's, so what lies behind the link is never read or sent.
std::optional<FolderFile> stat_unwalked_file(std::string_view root, std::string_view rel);

} // namespace zerva::workdir
