#include "core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <variant>
#include <vector>

namespace zerva::core {

using namespace asio::experimental::awaitable_operators;

namespace {

// The cores this process may run on: a process held to a few of the machine's cores
// (taskset, a container's cpuset) that ran a thread per core of the machine had its
// threads queue for those few, each hand-off between them a wake-up and a switch.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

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

} // namespace detail

namespace {

Result<> run_on(asio::io_context& io, std::function<Task<Result<>>()> main, unsigned threads) {
    std::optional<Result<>> outcome;
    std::exception_ptr thrown;
    asio::co_spawn(io, main(), [&](std::exception_ptr e, Result<> r) {
        if (e) thrown = e;
        else outcome = std::move(r);
        io.stop();
    });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : workers) t.join();
    // Before any of the runtime's services is shut down: the jobs still hand their
    // completions to it (where they are dropped with the tasks that wait for them).
    asio::use_service<detail::BlockingJobs>(io).drain();
    if (thrown) return fail(detail::internal_error_text(thrown));
    if (!outcome) return fail(std::string(kCanceledText));
    return std::move(*outcome);
}

} // namespace

Result<> block_on_single(std::function<Task<Result<>>()> main) {
    asio::io_context io(1);
    return run_on(io, std::move(main), 1);
}

Result<> block_on_multi(std::function<Task<Result<>>()> main) {
    const unsigned threads = usable_cores();
    asio::io_context io(static_cast<int>(threads));
    return run_on(io, std::move(main), threads);
}

void ShutdownSignals::keep_caught() {
    // A registration of its own that is never dropped, on a context that is never run:
    // the signals stay with the runtime's handler, which only notes them.
    static asio::signal_set* const kept = [] {
        auto* context = new asio::io_context();
        return new asio::signal_set(*context, SIGINT, SIGTERM);
    }();
    (void)kept;
}

Task<void> shutdown_signal() {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct ShutdownSignals::Impl {
    std::unique_ptr<asio::signal_set> interrupt; // null when the registration failed
    std::unique_ptr<asio::signal_set> terminate;
    asio::steady_timer never;

    explicit Impl(asio::any_io_executor ex)
        : interrupt(registration(ex, SIGINT)), terminate(registration(ex, SIGTERM)),
          never(ex, asio::steady_timer::time_point::max()) {}

    static std::unique_ptr<asio::signal_set> registration(asio::any_io_executor ex, int signal) {
        auto set = std::make_unique<asio::signal_set>(ex);
        boost::system::error_code ec;
        set->add(signal, ec);
        if (ec) return nullptr;
        return set;
    }
};

ShutdownSignals::ShutdownSignals(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(executor)) {}
ShutdownSignals::~ShutdownSignals() = default;

Task<void> ShutdownSignals::wait() {
    auto& a = impl_->interrupt;
    auto& b = impl_->terminate;
    auto wait_on = [](asio::signal_set& set) -> Task<void> {
        co_await set.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    if (a && b) {
        thread_local std::minstd_rand bits(std::random_device{}());
        if (bits() & 1) co_await (wait_on(*a) || wait_on(*b));
        else co_await (wait_on(*b) || wait_on(*a));
    } else if (a || b) {
        co_await wait_on(a ? *a : *b);
    } else {
        co_await impl_->never.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

Task<Result<>> until_shutdown_signal(Task<Result<>> work) {
    auto outcome = co_await (std::move(work) || shutdown_signal());
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return fail(std::string(kCanceledText));
}

Task<Result<>> with_deadline(std::chrono::steady_clock::duration limit, Task<Result<>> work) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return fail(std::string(kDeadlineText));
}

} // namespace zerva::core
