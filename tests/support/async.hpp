#pragma once
// Running a task to its end on a real multi-threaded runtime, and a logger whose lines
// the test reads back.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zerva::testing {

namespace asio = boost::asio;

// Runs `task` to its end on `io` (restarted first); rethrows what it threw.
void run_void_on(asio::io_context& io, core::Task<void> task);
// Runs `task` to its end on a fresh runtime of `threads` threads; rethrows what it threw.
void run_void(core::Task<void> task, int threads);

namespace detail {
// The value travels through an optional: T need not be default-constructible.
template <class T>
core::Task<void> keep_value(core::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
} // namespace detail

// Runs one task to its end on `io` and gives its value (or rethrows what it threw).
template <class T>
T run_on(asio::io_context& io, core::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        run_void_on(io, std::move(task));
    } else {
        std::optional<T> out;
        run_void_on(io, detail::keep_value(std::move(task), out));
        return std::move(*out);
    }
}

// Runs a task to its end on a fresh runtime of `threads` threads.
template <class T>
T run(core::Task<T> task, int threads = 4) {
    if constexpr (std::is_void_v<T>) {
        run_void(std::move(task), threads);
    } else {
        std::optional<T> out;
        run_void(detail::keep_value(std::move(task), out), threads);
        return std::move(*out);
    }
}

// A task's pause of real time (for a wait on a real peer, where the clock cannot be
// steered): the steady clock's sleep_for.
inline core::Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    co_await core::sleep_for(core::steady_clock(), d);
}

// A logger whose lines (JSON) are kept for the test to read.
class CapturedLog {
public:
    CapturedLog();
    const std::shared_ptr<core::Logger>& logger() const { return logger_; }
    std::vector<std::string> lines() const;
    std::string text() const;
    void clear();

private:
    struct Writer;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::shared_ptr<core::Logger> logger_;
};

} // namespace zerva::testing
