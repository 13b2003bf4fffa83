#pragma once
// The folder lock: one command at a time changes a working folder.

#include <cstdint>
#include <string>
#include <utility>

#include "workdir/state_file.hpp"

namespace zerva::workdir {

// The taken folder lock; removes the lock file when dropped.
class FolderLock {
public:
    explicit FolderLock(std::string path) : path_(std::move(path)) {}
    FolderLock(FolderLock&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    ~FolderLock();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A lock file older than this is taken over.
inline constexpr int64_t kStaleLockNanos = 600'000'000'000;

FolderResult<FolderLock> lock_folder(const WorkingFolder& folder);

} // namespace zerva::workdir
