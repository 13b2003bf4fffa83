#pragma once
// The asynchronous runtime, and the blocking pool for file-system work that must not
// stall a server thread. Tasks are Asio C++20 coroutines. Cancellation shows as the
// system's texts "context canceled" (a shutdown signal) and "context deadline exceeded"
// (a deadline). What g++ 12 gets wrong in coroutines, and the forms every task keeps
// to, are at the end of this file.
//
// The single-threaded runtime (the client's) is one io_context run by the calling
// thread. The multi-threaded runtime (the servers') is an io_context per usable core,
// each run by a thread of its own; `main` runs on the first. It is not one io_context
// run by every thread: there the one reactor is handed from thread to thread, and most
// completions run on another thread than the one that waited, each hand-over a wake-up
// and a switch (several per request, more than the request's own work).
//
// A server spreads its connections over the threads as it accepts them, in turn
// (core/threads.hpp). A connection's task then runs on its thread, and so do the
// completions of everything it waits on whose I/O object is registered with that
// thread's context: its socket, its timers, and the store's connection it has borrowed.
// The store's pool lends a task a connection whose socket that context watches already
// when one is idle, and otherwise moves the watch over (the socket is registered anew
// with the caller's reactor), so a request's statements never cross threads.
//
// Work that comes from elsewhere still crosses: a blocking job's completion, a wake-up
// by a task of another thread (a lock or a pool admission handed on), an I/O object made
// on another thread's context. State shared by tasks is used from several threads at
// once and keeps its own locks. When `main` ends every thread stops; the contexts are
// all shut down before any is destroyed, since a task dropped with one may hold what is
// registered with another.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace zerva::core {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

// The process's one blocking pool (created on first use, joined at exit), and the
// number of its threads.
asio::thread_pool& blocking_pool();
std::size_t blocking_pool_threads();

namespace detail {

class BlockingJobs;

// A blocking job counted against the runtime that waits for it, from its start until
// the pool thread is done with everything of that runtime (its completion handed over,
// its executors dropped). A runtime is torn down only once its count is back to zero,
// so a job never reaches into a runtime that is gone.
class BlockingJobTicket {
public:
    explicit BlockingJobTicket(asio::execution_context& runtime);
    BlockingJobTicket(BlockingJobTicket&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
    BlockingJobTicket& operator=(BlockingJobTicket&&) = delete;
    ~BlockingJobTicket();

private:
    BlockingJobs* jobs_;
};

// "internal error: <what>", or "internal error" for an exception that is not a
// std::exception.
std::string internal_error_text(std::exception_ptr e);

// The error type of a std::expected, or of a type made on one (core::Expected).
template <class T, class E>
E expected_error_of(const std::expected<T, E>*);
template <class R>
struct ExpectedError {};
template <class R>
    requires requires { expected_error_of(static_cast<const R*>(nullptr)); }
struct ExpectedError<R> {
    using type = decltype(expected_error_of(static_cast<const R*>(nullptr)));
};

// An error type that can be made from a message: constructed from the text, or made by
// its `other` factory (the errors that carry a message of their own).
template <class E>
concept MessageError = std::constructible_from<E, std::string> || requires(std::string m) {
    { E::other(std::move(m)) } -> std::convertible_to<E>;
};

// An expected whose error can say that a job threw.
template <class R>
concept ExpectedWithMessageError = requires { typename ExpectedError<R>::type; } &&
                                   MessageError<typename ExpectedError<R>::type>;

template <class E>
E error_from_message(std::string message) {
    if constexpr (std::constructible_from<E, std::string>) return E(std::move(message));
    else return E::other(std::move(message));
}

} // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's
// result. When fn throws and its result is a std::expected whose error can be made from
// a message (core::Result, ObjectResult, IoError results, ...), the result is that error
// with the text "internal error: <what>"; for any other result the exception is thrown
// again in the awaiting task. A runtime that ends while the job runs waits for it before
// it is torn down (the task that waited is then dropped, never resumed), so `fn` must
// not wait for its own runtime.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // What travels back: nothing for a void job, else its result (never default-made).
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
    auto initiate = [&fn](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        using Handler = decltype(handler);
        using Work = decltype(asio::make_work_guard(ex));
        // The ticket is the first member, so it is released last: after the handler, the
        // work guard and fn, whatever they hold of the runtime.
        struct Job {
            detail::BlockingJobTicket ticket;
            Handler handler;
            Work work;
            F fn;
        };
        std::unique_ptr<Job> job(new Job{detail::BlockingJobTicket(asio::query(ex, asio::execution::context)),
                                         std::move(handler), asio::make_work_guard(ex), std::move(fn)});
        asio::post(blocking_pool(), [job = std::move(job)]() mutable {
            std::exception_ptr thrown;
            Value value;
            try {
                if constexpr (std::is_void_v<R>) job->fn();
                else value.emplace(job->fn());
            } catch (...) {
                if constexpr (detail::ExpectedWithMessageError<R>) {
                    using E = typename detail::ExpectedError<R>::type;
                    value.emplace(std::unexpect,
                                  detail::error_from_message<E>(detail::internal_error_text(std::current_exception())));
                } else {
                    thrown = std::current_exception();
                }
            }
            {
                // The work guard travels with the completion and is released on the
                // caller's executor: released here, it could be the last work of a
                // runtime whose thread then finishes and destroys it under us.
                auto caller = job->work.get_executor();
                asio::dispatch(caller, [handler = std::move(job->handler), work = std::move(job->work), thrown,
                                    value = std::move(value)]() mutable {
                    if constexpr (std::is_void_v<R>) std::move(handler)(thrown);
                    else std::move(handler)(thrown, std::move(value));
                });
            }
            job.reset();
        });
    };
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiate,
                                                                                             asio::use_awaitable);
    } else {
        auto value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Value)>(
            initiate, asio::use_awaitable);
        co_return std::move(*value);
    }
}

// Runs `main` to completion on a fresh single-threaded runtime (the calling thread). When
// `main` ends, tasks still running are dropped with the runtime, once the blocking jobs
// they wait for have finished.
Result<> block_on_single(std::function<Task<Result<>>()> main);
// Runs `main` to completion on a fresh multi-threaded runtime (see the top of this file).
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

    // Keeps SIGINT and SIGTERM from ending the process for the rest of its life, also
    // once every ShutdownSignals is gone: a second Ctrl-C, or a supervisor's TERM during a
    // clean shut-down, must not turn it into a death by signal. (Dropping the last
    // registration gives a signal its default action back, so ignoring it afterwards
    // would leave a moment in which it kills.) Idempotent.
    static void keep_caught();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva::core

// What g++ 12 gets wrong in coroutines, and the forms every task keeps to (the call
// sites say "named first" or "see core/runtime.hpp" rather than repeat this):
//   - An aggregate temporary made inside a co_await expression is destroyed twice:
//     a lambda's closure and a braced aggregate (`Revision{head, ""}`). Where it owns
//     something (a capture by value of a string, vector, shared_ptr, std::function, or
//     an aggregate holding one), name it before the co_await:
//         auto job = [folder = std::move(folder)] { ... };
//         co_await core::run_blocking(std::move(job));
//     A closure that captures only references, pointers, views and numbers destroys
//     nothing and may stand inside (`co_await run_blocking([&path, fd] { ... })`), as may
//     a temporary made by a constructor (`Params{a, b}`, `Bytes(text)`): such classes get
//     constructors rather than aggregate initialisation.
//   - The array behind an std::initializer_list does not survive a suspension: build
//     the vector or string before the co_await, never `f({"a", "b"})` inside it.
//   - A co_await inside a conditional expression (`c ? co_await a : co_await b`) is
//     miscompiled: use if / else.
//   - A statement expression holding co_return crashes the compiler: CO_TRY, not TRY.
//   - A literal default argument of a coroutine fails to compile: pass a variable.
//   - The allocation of Asio's coroutine frames is reported as mismatched new/delete
//     (off for the whole build).
