#include "tests/support/async.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <thread>

namespace zerva::testing {

void run_void_on(asio::io_context& io, core::Task<void> task) {
    std::exception_ptr thrown;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { thrown = e; });
    io.restart();
    io.run();
    if (thrown) std::rethrow_exception(thrown);
}

void run_void(core::Task<void> task, int threads) {
    asio::io_context io;
    std::exception_ptr thrown;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { thrown = e; });
    // The calling thread is one of the runtime's: a thread costs a clone and a join,
    // which thousands of one-thread runs in a table test would pay for nothing.
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    if (thrown) std::rethrow_exception(thrown);
}

struct CapturedLog::Writer final : core::LogWriter {
    explicit Writer(CapturedLog* owner) : log(owner) {}
    CapturedLog* log;
    bool write_all(std::string_view bytes) override {
        std::lock_guard lock(log->mu_);
        log->lines_.emplace_back(bytes);
        return true;
    }
};

CapturedLog::CapturedLog() {
    logger_ = core::Logger::create(core::LogFormat::Json, core::Level::Debug, std::make_unique<Writer>(this));
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::string CapturedLog::text() const {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
}

void CapturedLog::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

} // namespace zerva::testing
