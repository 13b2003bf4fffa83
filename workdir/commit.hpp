#pragma once
// Committing a working folder: its changes go to the server in one commit request, with
// the contents of only the blobs the server says it lacks, and the state file is replaced
// once the server has taken the commit.
//
//   CO_TRY(auto report, co_await commit_folder(folder, api, "fix the login page"));

#include <cstdint>
#include <string>
#include <vector>

#include "client/api.hpp"
#include "core/runtime.hpp"
#include "workdir/format.hpp"

namespace zerva::workdir {

inline constexpr int64_t kMaxRepoFiles = 5000;
inline constexpr int64_t kMaxFileBytes = 50 << 20;
inline constexpr int64_t kMaxCommitContentBytes = 200 << 20;
inline constexpr std::size_t kMaxMissingQueryIds = 5000;

// One change of a commit request: a deletion, a blob the server holds, or new content.
struct ChangeRequest {
    std::string path;
    std::string blob;    // empty when the content is sent
    std::string content; // the file's bytes, for a blob the server lacks
    bool is_delete = false;
    bool executable = false;
};

struct CommitRequest {
    std::string base; // empty: the repo's first commit
    std::vector<ChangeRequest> changes;
    std::string message;
    std::string ref = "main";
};

// The request bodies: compact JSON, keys in the order the server's decoder documents.
std::string missing_query_body(const std::vector<std::string>& blobs, std::size_t first, std::size_t count);
std::string commit_request_body(const CommitRequest& request);

// Which of the blobs the server lacks, asked in batches of at most 5000 ids, one after the other.
core::Task<client::ApiResult<std::vector<std::string>>> find_missing_blobs(const client::ApiClient& api,
                                                                           std::string repo,
                                                                           std::vector<std::string> blobs);
// Sends the commit; the answer's changeset.
core::Task<client::ApiResult<client::Changeset>> post_commit(const client::ApiClient& api, std::string repo,
                                                             const CommitRequest& request);

// Commits every change of the folder on main. The folder lock is held from after the
// message check until the end, whichever way it ends; nothing in the folder changes
// unless the server took the commit.
core::Task<FolderResult<CommitReport>> commit_folder(WorkingFolder& folder, const client::ApiClient& api,
                                                     std::string message);

// "the server sent a bad path: {}" around a path error.
core::Error wrap_bad_server_path(core::Error err);

} // namespace zerva::workdir
