#pragma once
// The blocking pool: file-system work, and anything else that blocks, runs there so that
// it never stalls a thread of the runtime (core/runtime.hpp).

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/runtime.hpp"

namespace zerva::core {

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
// Waits until every blocking job counted against `runtime` is done with it.
void drain_blocking_jobs(asio::execution_context& runtime);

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

} // namespace zerva::core
