#pragma once
// The server end of a push's pre-receive hook. Every push gets a private folder (mode
// 0700) holding a "pre-receive" script and a Unix socket "s"; receive-pack runs with the
// folder as its hooks folder, so git runs the script, which runs this program again as
// the hook client. The hook server accepts one connection from a process of this
// server's own user, reads the ref update, checks the push rules under the repo's lock,
// lands the push (gitbridge/push.hpp) and answers with one reply line.
//
// After receive-pack has ended, the session's finish stops the hook server, removes the
// folder and the push's record, lowers the landed count of the branch and syncs the
// mirror with the store, so a push's answer ends only once the mirror shows what the
// store holds.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "auth/auth.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/lib.hpp"
#include "store/records.hpp"

namespace zerva::gitbridge {

// How long reading the hook's request, the landing before its write, and writing the
// reply may each take. A landing past it is refused before it writes anything, so a
// stuck landing cannot hold the repo's lock (and every fetch of the repo) for ever.
inline constexpr std::chrono::seconds kHookDeadline{900};

// What pushes of a server killed mid-push left: push folders in the temporary folder
// whose server no longer runs (or, unmarked, that are older than any push can be), and
// git's incoming quarantines in the mirrors below `git_dir` that no running push can use.
// Each push keeps a record in its mirror, locked while its server runs, that names the
// quarantines made in the mirror meanwhile and then, from the hook, its own. A quarantine
// goes when it is an ended push's own; when an ended push that never learnt its own saw
// it made and no push of the mirror (of any server sharing the folder) may still run; or
// when it is older than any push can be. Run at start-up; a failure leaves the thing
// where it is.
void remove_stale_push_leftovers(const std::filesystem::path& git_dir);

// The branches landed by the pushes into `mirror` that still run, in this process or any
// other sharing the mirror, as their records tell: their receive-pack has yet to move them.
// Blocking; the caller holds the mirror (hold_mirror), under which every landing writes.
std::vector<std::string> branches_landed_by_running_pushes(const std::filesystem::path& mirror);

// "zerva: the push failed on the server"
std::string push_failed_message();

// One hook conversation on an accepted connection; gives the branch it landed. `record`
// is the push's record in its mirror, open for appending, where git's quarantine is named
// (-1: none). `deadline_after` is kHookDeadline but for tests.
core::Task<std::optional<std::string>> answer_hook(boost::asio::local::stream_protocol::socket connection,
                                                   GitBridge bridge, store::Repo repo,
                                                   std::shared_ptr<MirrorLock> lock,
                                                   std::optional<auth::Principal> caller, int record = -1,
                                                   std::chrono::steady_clock::duration deadline_after = kHookDeadline);

class PushSession {
public:
    struct State;
    // Makes the folder with its script and socket and the push's record in the mirror,
    // and starts the hook server. The error carries the I/O failure; nothing is left
    // behind then.
    static core::Task<core::RepoResult<std::shared_ptr<PushSession>>> start(GitBridge bridge, store::Repo repo,
                                                                            std::optional<auth::Principal> caller);
    PushSession(const PushSession&) = delete;
    PushSession& operator=(const PushSession&) = delete;
    // Removes the folder and the record and stops the hook server when finish never ran.
    ~PushSession();

    const std::string& folder() const { return folder_; }
    // After receive-pack has ended: see the header's comment. Runs once.
    core::Task<void> finish();

    explicit PushSession(std::shared_ptr<State> state, std::string folder, GitBridge bridge, store::Repo repo);

private:
    std::shared_ptr<State> state_;
    std::string folder_;
    GitBridge bridge_;
    store::Repo repo_;
    bool finished_ = false;
};

// The script text for a socket path and the program to run.
std::string hook_script(std::string_view socket_path, std::string_view exe);

} // namespace zerva::gitbridge
