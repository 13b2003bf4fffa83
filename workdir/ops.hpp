#pragma once
// Blob downloads for the commands that put a changeset's files on disk: a stream of
// downloads with at most eight requests in flight, all on the command's own thread, and
// the whole-set fetch that checkout uses before it touches the folder.
//
//   DownloadStream stream(api, manifest.files);
//   while (auto done = co_await stream.next()) { if (!*done) ...; write (*done)->bytes }

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/api.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "workdir/format.hpp"
#include "workdir/writes.hpp"

namespace zerva::workdir {

inline constexpr std::size_t kMaxBlobDownloads = 8;

struct Download {
    std::size_t index = 0; // of the file in the list the stream was given
    std::string bytes;     // proven by size and SHA-256 (a stream without a writer)
    FolderFile file;       // the file as written (a stream with a writer)
};

// Downloads the files of a list (borrowed for the stream's life), at most
// kMaxBlobDownloads at once, handing each out as it finishes. Dropping the stream
// abandons the downloads still in flight; they hold the client themselves, so they may
// finish their cancellation after the command is gone.
//
// Given a writer, each download goes into its file below the writer's root as its bytes
// arrive (FolderWriter::begin), and is handed out once its checks passed and the file is
// in place: one download holds one read's bytes, not its file. A failed write reads as the
// write's own error; a failed or abandoned download leaves no temporary file.
class DownloadStream {
public:
    DownloadStream(std::shared_ptr<const client::ApiClient> api, const std::vector<client::ManifestFile>& files,
                   std::shared_ptr<FolderWriter> writer = nullptr);
    ~DownloadStream();
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    // The next download to finish; a failure reads "{path}: {download error}". Nothing
    // once every file has been handed out. After a failure nothing more is started.
    core::Task<std::optional<core::Result<Download>>> next();

private:
    struct Shared;
    void start_more(const core::asio::any_io_executor& ex);

    std::shared_ptr<const client::ApiClient> api_;
    const std::vector<client::ManifestFile>& files_;
    std::shared_ptr<FolderWriter> writer_;
    std::shared_ptr<Shared> shared_;
    std::size_t started_ = 0;
    std::size_t finished_ = 0;
    bool failed_ = false;
};

using BlobMap = std::unordered_map<std::string, std::string>; // blob id to bytes

// Every file's blob, or the first failure (with its path) and nothing else.
core::Task<core::Result<BlobMap>> fetch_blobs(std::shared_ptr<const client::ApiClient> api,
                                              const std::vector<client::ManifestFile>& files);

// The first record of each distinct blob, in the list's order.
std::vector<client::ManifestFile> dedupe_by_blob(const std::vector<client::ManifestFile>& files);

} // namespace zerva::workdir
