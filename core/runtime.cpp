#include "core/runtime.hpp"
#include "core/threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <memory>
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

// The threads' contexts of a multi-threaded runtime, known to each of them.
class ThreadRing final : public asio::execution_context::service {
public:
    using key_type = ThreadRing;
    static inline asio::execution_context::id id;

    struct Ring {
        std::vector<asio::io_context::executor_type> contexts;
        std::atomic<std::size_t> next{0};
    };

    explicit ThreadRing(asio::execution_context& context) : service(context) {}

    // Set before the threads start.
    void join(std::shared_ptr<Ring> ring) { ring_ = std::move(ring); }

    asio::any_io_executor next() {
        const auto i = ring_->next.fetch_add(1, std::memory_order_relaxed);
        return ring_->contexts[i % ring_->contexts.size()];
    }

private:
    void shutdown() override {}
    std::shared_ptr<Ring> ring_;
};

// An io_context whose services can be shut down before it is destroyed: the contexts of
// one runtime are all shut down first, so that a task dropped with one of them can still
// close what it holds of another (a socket registered with another thread's reactor).
class ThreadContext : public asio::io_context {
public:
    ThreadContext() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
};

// Runs `main` on the first of the contexts, each context on a thread of its own (the
// first on the calling one), until main ends.
Result<> run_on(std::vector<std::unique_ptr<ThreadContext>>& contexts, std::function<Task<Result<>>()> main) {
    std::optional<Result<>> outcome;
    std::exception_ptr thrown;
    asio::io_context& first = *contexts.front();
    // The other threads have nothing to do until a connection comes their way.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    for (std::size_t i = 1; i < contexts.size(); ++i) idle.push_back(asio::make_work_guard(*contexts[i]));
    asio::co_spawn(first, main(), [&](std::exception_ptr e, Result<> r) {
        if (e) thrown = e;
        else outcome = std::move(r);
        for (auto& io : contexts) io->stop();
    });
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < contexts.size(); ++i) workers.emplace_back([io = contexts[i].get()] { io->run(); });
    first.run();
    for (auto& t : workers) t.join();
    idle.clear();
    // Before any of the runtime's services is shut down: the jobs still hand their
    // completions to it (where they are dropped with the tasks that wait for them).
    for (auto& io : contexts) asio::use_service<detail::BlockingJobs>(*io).drain();
    for (auto& io : contexts) io->shut_down();
    if (thrown) return fail(detail::internal_error_text(thrown));
    if (!outcome) return fail(std::string(kCanceledText));
    return std::move(*outcome);
}

Result<> run_contexts(std::size_t threads, std::function<Task<Result<>>()> main) {
    std::vector<std::unique_ptr<ThreadContext>> contexts;
    for (std::size_t i = 0; i < threads; ++i) contexts.push_back(std::make_unique<ThreadContext>());
    if (threads > 1) {
        auto ring = std::make_shared<ThreadRing::Ring>();
        for (auto& io : contexts) ring->contexts.push_back(io->get_executor());
        for (auto& io : contexts) asio::make_service<ThreadRing>(*io).join(ring);
    }
    auto result = run_on(contexts, std::move(main));
    // The last first, the context of main's task after all the others.
    while (!contexts.empty()) contexts.pop_back();
    return result;
}

} // namespace

Result<> block_on_single(std::function<Task<Result<>>()> main) { return run_contexts(1, std::move(main)); }

Result<> block_on_multi(std::function<Task<Result<>>()> main) { return run_contexts(usable_cores(), std::move(main)); }

asio::any_io_executor next_thread_executor(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<ThreadRing>(context)) return ex;
    return asio::use_service<ThreadRing>(context).next();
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

} // namespace zerva::core
