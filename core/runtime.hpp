#pragma once
// The asynchronous runtime: one io_context, run by the main thread (single-threaded
// runtime) or by one thread per core (multi-threaded runtime), and the blocking pool
// for file-system work that must not stall a server thread.
//
// Tasks are Asio C++20 coroutines. Cancellation shows as the system's texts
// "context canceled" (a shutdown signal) and "context deadline exceeded" (a deadline).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace zerva::core {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

// The process's one blocking pool (created on first use, joined at exit).
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's
// result. `fn` must not throw.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto initiate = [&fn](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                     work = std::move(work)]() mutable {
            // The work guard travels with the completion and is released on the caller's
            // executor: released here, after the dispatch, it could touch a runtime that
            // the resumed caller has already finished and destroyed.
            auto ex = work.get_executor();
            if constexpr (std::is_void_v<R>) {
                fn();
                asio::dispatch(ex, [handler = std::move(handler), work = std::move(work)]() mutable {
                    std::move(handler)();
                });
            } else {
                asio::dispatch(ex, [handler = std::move(handler), work = std::move(work), r = fn()]() mutable {
                    std::move(handler)(std::move(r));
                });
            }
        });
    };
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    } else {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiate,
                                                                                       asio::use_awaitable);
    }
}

// Runs `main` to completion on a fresh single-threaded runtime (the calling thread).
Result<> block_on_single(std::function<Task<Result<>>()> main);
// Runs `main` to completion on a fresh multi-threaded runtime (one thread per core).
Result<> block_on_multi(std::function<Task<Result<>>()> main);

// Races `work` against SIGINT and SIGTERM: a signal first cancels the work and gives the
// error "context canceled".
Task<Result<>> until_shutdown_signal(Task<Result<>> work);

// Waits for SIGINT or SIGTERM.
Task<void> shutdown_signal();

// SIGINT and SIGTERM, registered once at the start of a server's task so that a signal
// that arrives before the first wait (or between two waits) is not lost. From the
// registration on, the two signals no longer end the process by themselves.
class ShutdownSignals {
public:
    explicit ShutdownSignals(asio::any_io_executor executor);
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // Completes once SIGINT or SIGTERM has been delivered since the registration (and not
    // yet taken by an earlier wait). Which signal is looked at first is chosen at random
    // on every wait, so neither is favoured when both are pending. A signal whose
    // registration failed never completes the wait; the other one still does. The wait
    // may be cancelled (a lost race) and started again.
    Task<void> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Races `work` against a deadline: the deadline first cancels the work and gives the
// error "context deadline exceeded".
Task<Result<>> with_deadline(std::chrono::steady_clock::duration limit, Task<Result<>> work);

} // namespace zerva::core
