#pragma once
// Running a task to its end on a real multi-threaded runtime, and a logger whose lines
// the test reads back.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zerva::testing {

namespace asio = boost::asio;

// Runs one task to its end on `io` and gives its value (or rethrows what it threw). The
// value travels through an optional: asio would need a default-constructible T.
template <class T>
T run_on(asio::io_context& io, core::Task<T> task) {
    std::optional<T> out;
    std::exception_ptr thrown;
    asio::co_spawn(
        io, [](core::Task<T> t, std::optional<T>& out) -> core::Task<void> { out.emplace(co_await std::move(t)); }(
                std::move(task), out),
        [&](std::exception_ptr e) { thrown = e; });
    io.restart();
    io.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
}

// Runs a task to its end on a fresh runtime of `threads` threads.
template <class T>
T run(core::Task<T> task, int threads = 4) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    return fut.get();
}

// A logger whose lines (JSON) are kept for the test to read.
class CapturedLog {
public:
    CapturedLog() {
        auto writer = std::make_unique<Writer>(this);
        logger_ = core::Logger::create(core::LogFormat::Json, core::Level::Debug, std::move(writer));
    }
    const std::shared_ptr<core::Logger>& logger() const { return logger_; }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::string text() const {
        std::string all;
        for (const auto& l : lines()) all += l;
        return all;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    struct Writer final : core::LogWriter {
        explicit Writer(CapturedLog* log) : log(log) {}
        CapturedLog* log;
        bool write_all(std::string_view bytes) override {
            std::lock_guard lock(log->mu_);
            log->lines_.emplace_back(bytes);
            return true;
        }
    };
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::shared_ptr<core::Logger> logger_;
};

} // namespace zerva::testing
