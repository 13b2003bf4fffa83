#pragma once
// A push's record in its mirror, and what the hook server and the sweep of leftovers
// share about it: its name, the age past which no push can still be running, git's
// quarantine names, and the reading of an ended push's record. Included only by the hook
// server's own sources.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ioerror.hpp"
#include "core/unique_fd.hpp"
#include "gitbridge/hook_protocol.hpp"
#include "gitbridge/hooksrv.hpp"

namespace zerva::gitbridge {

// The name of a push's folder and of its record begin so.
inline constexpr std::string_view kPushFolderPrefix = "zerva-push-";
// Older than this, no push can still be using a folder or a quarantine: the hook's
// deadline twice over, for the upload before it and the sync after it.
inline constexpr std::chrono::seconds kStaleAfter = 2 * kHookDeadline;

bool older_than_stale(const std::filesystem::path& path);

// git's name for a push's quarantine in the mirror's objects folder ("incoming-" before
// git 2.11): a prefix and mkdtemp's letters and digits.
bool is_quarantine_name(std::string_view name);

// Every byte to `fd`; the failure when a write fails.
std::optional<core::IoError> write_whole(int fd, std::string_view bytes);

// The push's record in its mirror, "zerva-push-" and 6 random characters beside HEAD
// (git minds no file there): locked for as long as this server may run the push, it holds
// the server's mark, then the quarantines made in the mirror while the push runs and,
// once the hook has told it, the push's own. A start that can take the lock of a record
// knows that its push has ended, however its server ended, and what it may have left. It
// is in place before receive-pack starts.
std::expected<std::pair<std::filesystem::path, core::UniqueFd>, core::IoError>
make_push_record(const std::filesystem::path& mirror);

// Names git's quarantine in the push's record, so that a start after this server was
// killed removes it at once rather than once it is old. Git removes the quarantine itself
// whenever the push ends; a name that cannot be written leaves it to the age rule.
void note_quarantine(int record, const HookRequest& request, const std::filesystem::path& mirror);
// Names a quarantine made in the mirror while the push runs (its own or another push's).
void note_seen_quarantine(int record, std::string_view name);
// Names a branch the push has landed, written under the repo's lock: until the push's
// receive-pack has moved it, every server's ref sync leaves it alone.
void note_landed(int record, const std::string& branch);

// A push record (make_push_record) whose push has ended, held locked while what it left is
// removed.
struct EndedPush {
    std::filesystem::path record;
    core::UniqueFd held;
    std::optional<std::string> own;  // its quarantine, when its hook gave it
    std::vector<std::string> seen;   // the quarantines made in the mirror while it ran
};

// The record's ended push, or none when its push may still run: its lock is held, it is
// still being made, or it cannot be judged and is not old. `may_run` is set then.
std::optional<EndedPush> ended_push(const std::filesystem::path& record, bool& may_run);

} // namespace zerva::gitbridge
