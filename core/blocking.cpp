#include "core/blocking.hpp"
#include "core/threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

namespace zerva::core {

std::size_t blocking_pool_threads() { return std::max(4u, usable_cores() * 2); }

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(blocking_pool_threads());
    return pool;
}

namespace detail {

// The count of a runtime's blocking jobs, kept with the runtime itself.
class BlockingJobs final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit BlockingJobs(asio::execution_context& runtime) : service(runtime) {}

    void started() {
        std::lock_guard hold(mu_);
        ++count_;
    }
    void finished() {
        // Notified under the lock: the waiter may destroy this service as soon as it
        // sees the count at zero.
        std::lock_guard hold(mu_);
        if (--count_ == 0) idle_.notify_all();
    }
    void drain() {
        std::unique_lock hold(mu_);
        idle_.wait(hold, [this] { return count_ == 0; });
    }

private:
    // A runtime torn down other than by block_on (an io_context of its own) still waits
    // here, before its scheduler goes.
    void shutdown() override { drain(); }

    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

asio::execution_context::id BlockingJobs::id;

BlockingJobTicket::BlockingJobTicket(asio::execution_context& runtime) : jobs_(&asio::use_service<BlockingJobs>(runtime)) {
    jobs_->started();
}

BlockingJobTicket::~BlockingJobTicket() {
    if (jobs_) jobs_->finished();
}

std::string internal_error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("internal error: ") + ex.what();
    } catch (...) {
        return "internal error";
    }
}

void drain_blocking_jobs(asio::execution_context& runtime) { asio::use_service<BlockingJobs>(runtime).drain(); }

} // namespace detail

} // namespace zerva::core
