#include "core/runtime.hpp"
#include "core/blocking.hpp"
#include "core/threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zerva::core {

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
    for (auto& io : contexts) detail::drain_blocking_jobs(*io);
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

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Result<> block_on_single(std::function<Task<Result<>>()> main) { return run_contexts(1, std::move(main)); }

unsigned runtime_threads() { return (usable_cores() + 1) / 2; }

Result<> block_on_multi(std::function<Task<Result<>>()> main) { return run_contexts(runtime_threads(), std::move(main)); }

asio::any_io_executor next_thread_executor(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<ThreadRing>(context)) return ex;
    return asio::use_service<ThreadRing>(context).next();
}

} // namespace zerva::core
