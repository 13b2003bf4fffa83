/*
 * Downloads the blobs of a list of manifest files, several at a time, and hands the results to one
 * consumer. Each download is its own coroutine that posts a Finished into the channel in Shared;
 * next() tops up the running downloads, waits on that channel and returns one outcome. With a
 * writer the bytes go straight into files; without one they stay in memory, which is how
 * fetch_blobs builds its map. The counters started_ and finished_ bound the work and tell when the
 * stream has ended.
 */
#include "workdir/ops.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/as_tuple.hpp>

#include <unordered_set>

#include "core/check.hpp"

namespace zerva::workdir {

namespace asio = core::asio;

namespace {

struct Finished {
    std::size_t index = 0;
    core::Result<Download> outcome; // a download's failure with its path in front
};

core::Error with_path(const std::string& path, const client::Failure& f) { return core::Error(path, f.error); }

// One download into the file it makes, begun when its first bytes arrive.
core::Task<core::Result<Download>> download_into_file(const client::ApiClient& api, FolderWriter& writer,
                                                      std::size_t index, const client::ManifestFile& f) {
    std::optional<IncomingFile> incoming;
    std::optional<core::Error> write_failure;
    auto start = [&]() -> bool {
        auto begun = writer.begin(f.path, f.executable);
        if (!begun) write_failure = std::move(begun.error()).to_general();
        else incoming.emplace(std::move(*begun));
        return incoming.has_value();
    };
    // Answers false once a write has failed; the cause is kept in write_failure because the
    // callback can only say yes or no.
    const client::ApiClient::BlobPieces pieces = [&](std::string_view piece) {
        if (!incoming && !start()) return false;
        auto written = incoming->append(piece);
        if (!written) write_failure = std::move(written.error()).to_general();
        return written.has_value();
    };
    auto got = co_await api.download_blob_into(f.url, f.blob, f.size, pieces);
    // The write's error is looked at first: a refused piece may also make the download itself
    // fail, and that error would hide the cause.
    if (write_failure) co_return std::unexpected(std::move(*write_failure));
    if (!got) co_return std::unexpected(with_path(f.path, got.error()));
    if (!incoming && !start()) co_return std::unexpected(std::move(*write_failure)); // an empty file
    auto file = incoming->commit();
    if (!file) co_return std::unexpected(std::move(file.error()).to_general());
    co_return Download{index, {}, *file};
}

} // namespace

// What the downloads share with the stream. Each download holds it, so a download that
// outlives the stream (abandoned, finishing its cancellation) still finds its signal.
struct DownloadStream::Shared {
    asio::experimental::channel<void(boost::system::error_code, Finished)> done;
    // Held by pointer because each slot refers to its signal, whose address must stay put while
    // the vector grows.
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals; // one per started download
    bool closed = false;

    // One buffer place for each download that may be running. start_more counts a result against
    // that limit until next() hands it out, so try_send finds room.
    Shared(const asio::any_io_executor& ex) : done(ex, kMaxBlobDownloads) {}
};

DownloadStream::DownloadStream(std::shared_ptr<const client::ApiClient> api,
                               const std::vector<client::ManifestFile>& files, std::shared_ptr<FolderWriter> writer)
    : api_(std::move(api)), files_(files), writer_(std::move(writer)) {}

DownloadStream::~DownloadStream() {
    if (!shared_) return;
    // Set before the signals fire, so a download that ends from here on skips its send.
    shared_->closed = true;
    for (auto& s : shared_->signals) s->emit(asio::cancellation_type::terminal);
}

void DownloadStream::start_more(const asio::any_io_executor& ex) {
    // With 20 files the first call starts indexes 0 to 7 and stops at 8 - 0 = 8; once one result
    // is handed out, 8 - 1 = 7 lets the next call start index 8.
    while (!failed_ && started_ < files_.size() && started_ - finished_ < kMaxBlobDownloads) {
        const client::ManifestFile& f = files_[started_];
        shared_->signals.push_back(std::make_unique<asio::cancellation_signal>());
        auto& signal = *shared_->signals.back();
        // The arguments are copied into the download's frame; it borrows nothing.
        auto one = [](std::shared_ptr<const client::ApiClient> api, std::shared_ptr<Shared> shared,
                      std::shared_ptr<FolderWriter> writer, std::size_t index,
                      client::ManifestFile file) -> core::Task<void> {
            Finished done{index, {}};
            if (writer) {
                done.outcome = co_await download_into_file(*api, *writer, index, file);
            } else {
                auto bytes = co_await api->download_blob(file.url, file.blob, file.size);
                if (bytes) done.outcome = Download{index, std::move(*bytes), {}};
                else done.outcome = std::unexpected(with_path(file.path, bytes.error()));
            }
            if (!shared->closed) (void)shared->done.try_send(boost::system::error_code{}, std::move(done));
        };
        asio::co_spawn(ex, one(api_, shared_, writer_, started_, f),
                       asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
        ++started_;
    }
}

core::Task<std::optional<core::Result<Download>>> DownloadStream::next() {
    if (failed_ || finished_ == files_.size()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    // Made on the first call, since the channel needs the executor of the running coroutine.
    if (!shared_) shared_ = std::make_shared<Shared>(ex);
    start_more(ex);
    // as_tuple turns a canceled wait into an error code instead of an exception.
    auto [ec, got] = co_await shared_->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        failed_ = true;
        co_return core::Result<Download>(core::fail(std::string(core::kCanceledText)));
    }
    ++finished_;
    if (!got.outcome) failed_ = true;
    co_return std::move(got.outcome);
}

core::Task<core::Result<BlobMap>> fetch_blobs(std::shared_ptr<const client::ApiClient> api,
                                              const std::vector<client::ManifestFile>& files) {
    BlobMap blobs;
    DownloadStream stream(std::move(api), files);
    while (auto done = co_await stream.next()) {
        // Returning destroys the stream, which cancels the downloads still running.
        if (!*done) co_return std::unexpected(std::move(done->error()));
        blobs.insert_or_assign(files[(*done)->index].blob, std::move((*done)->bytes));
    }
    co_return blobs;
}

std::vector<client::ManifestFile> dedupe_by_blob(const std::vector<client::ManifestFile>& files) {
    std::vector<client::ManifestFile> out;
    // The views point into the caller's list, which outlives this set and isn't changed here.
    std::unordered_set<std::string_view> seen;
    for (const auto& f : files)
        if (seen.insert(f.blob).second) out.push_back(f);
    return out;
}

} // namespace zerva::workdir
