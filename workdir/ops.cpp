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
    client::ApiResult<std::string> bytes;
};

} // namespace

// What the downloads share with the stream. Each download holds it, so a download that
// outlives the stream (abandoned, finishing its cancellation) still finds its signal.
struct DownloadStream::Shared {
    asio::experimental::channel<void(boost::system::error_code, Finished)> done;
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals; // one per started download
    bool closed = false;

    Shared(const asio::any_io_executor& ex) : done(ex, kMaxBlobDownloads) {}
};

DownloadStream::DownloadStream(std::shared_ptr<const client::ApiClient> api,
                               const std::vector<client::ManifestFile>& files)
    : api_(std::move(api)), files_(files) {}

DownloadStream::~DownloadStream() {
    if (!shared_) return;
    shared_->closed = true;
    for (auto& s : shared_->signals) s->emit(asio::cancellation_type::terminal);
}

void DownloadStream::start_more(const asio::any_io_executor& ex) {
    while (!failed_ && started_ < files_.size() && started_ - finished_ < kMaxBlobDownloads) {
        const client::ManifestFile& f = files_[started_];
        shared_->signals.push_back(std::make_unique<asio::cancellation_signal>());
        auto& signal = *shared_->signals.back();
        // The arguments are copied into the download's frame; it borrows nothing.
        auto one = [](std::shared_ptr<const client::ApiClient> api, std::shared_ptr<Shared> shared, std::size_t index,
                      std::string url, std::string blob, std::int64_t size) -> core::Task<void> {
            auto bytes = co_await api->download_blob(std::move(url), std::move(blob), size);
            if (!shared->closed) (void)shared->done.try_send(boost::system::error_code{}, Finished{index, std::move(bytes)});
        };
        asio::co_spawn(ex, one(api_, shared_, started_, f.url, f.blob, f.size),
                       asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
        ++started_;
    }
}

core::Task<std::optional<core::Result<Download>>> DownloadStream::next() {
    if (failed_ || finished_ == files_.size()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    if (!shared_) shared_ = std::make_shared<Shared>(ex);
    start_more(ex);
    auto [ec, got] = co_await shared_->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        failed_ = true;
        co_return core::Result<Download>(core::fail(std::string(core::kCanceledText)));
    }
    ++finished_;
    if (!got.bytes) {
        failed_ = true;
        co_return core::Result<Download>(std::unexpect, core::Error(files_[got.index].path, got.bytes.error().error));
    }
    co_return core::Result<Download>(Download{got.index, std::move(*got.bytes)});
}

core::Task<core::Result<BlobMap>> fetch_blobs(std::shared_ptr<const client::ApiClient> api,
                                              const std::vector<client::ManifestFile>& files) {
    BlobMap blobs;
    DownloadStream stream(std::move(api), files);
    while (auto done = co_await stream.next()) {
        if (!*done) co_return std::unexpected(std::move(done->error()));
        blobs.insert_or_assign(files[(*done)->index].blob, std::move((*done)->bytes));
    }
    co_return blobs;
}

std::vector<client::ManifestFile> dedupe_by_blob(const std::vector<client::ManifestFile>& files) {
    std::vector<client::ManifestFile> out;
    std::unordered_set<std::string_view> seen;
    for (const auto& f : files)
        if (seen.insert(f.blob).second) out.push_back(f);
    return out;
}

} // namespace zerva::workdir
