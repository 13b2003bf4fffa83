// The watch on a libpq socket (SocketWatch in conn.hpp), and the closing of a context's
// watches when that context shuts down.

#include "store/pg/conn.hpp"

#include <boost/asio/strand.hpp>

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "core/unique_fd.hpp"

namespace zerva::store::detail {

// A watch stays with its connection, idle in the pool too, and so may outlive the
// context whose reactor it is registered with (a runtime that ends while the store
// lives on). The context's watches are closed when it shuts down, before its reactor
// goes; a closed watch is made afresh on its next use.
struct WatchSet {
    std::mutex mutex;
    std::unordered_set<SocketWatch*> watches;
};

class WatchService final : public asio::execution_context::service {
public:
    using key_type = WatchService;
    static inline asio::execution_context::id id;

    explicit WatchService(asio::execution_context& context)
        : asio::execution_context::service(context), set(std::make_shared<WatchSet>()) {}

    void shutdown() override {
        std::lock_guard lock(set->mutex);
        for (SocketWatch* w : set->watches) w->drop_locked();
        set->watches.clear();
    }

    const std::shared_ptr<WatchSet> set;
};

std::optional<DbError> SocketWatch::watch(const asio::any_io_executor& ex, int fd) {
    auto& context = asio::query(ex, asio::execution::context);
    int kept = -1; // the copy, taken from another context's reactor for this one
    if (set_) {
        std::lock_guard lock(set_->mutex);
        if (d_ && fd_ == fd && context_ == &context) return std::nullopt;
        if (d_ && fd_ == fd) {
            kept = d_->release();
            drop_locked();
        }
    }
    close();
    core::UniqueFd copy(kept >= 0 ? kept : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return DbError{boost::system::error_code(errno, boost::system::system_category()).message(), {}};
    // The next user is another task, on another strand: the watch keeps the executor
    // under the caller's strand (completions go to each awaiting task's own executor).
    asio::any_io_executor base = ex;
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) base = strand->get_inner_executor();
    asio::posix::stream_descriptor d(base);
    boost::system::error_code ec;
    d.assign(copy.get(), ec);
    if (ec) return DbError{ec.message(), {}};
    copy.release(); // the stream descriptor owns it now
    // The service after the descriptor, so that it is the newer of the two and shuts
    // down first, while the reactor still stands.
    set_ = asio::use_service<WatchService>(context).set;
    std::lock_guard lock(set_->mutex);
    d_.emplace(std::move(d));
    fd_ = fd;
    context_ = &context;
    set_->watches.insert(this);
    return std::nullopt;
}

void SocketWatch::drop_locked() {
    if (d_) {
        boost::system::error_code ignored;
        d_->close(ignored);
        d_.reset();
    }
    fd_ = -1;
    context_ = nullptr;
}

void SocketWatch::close() {
    if (!set_) return;
    {
        std::lock_guard lock(set_->mutex);
        set_->watches.erase(this);
        drop_locked();
    }
    set_.reset();
}

} // namespace zerva::store::detail
