/*
 * Lets a server task wait for SIGINT or SIGTERM through Asio signal sets. The free coroutine
 * registers both signals for a single wait and is raced against the work, while the class
 * registers each signal in its own set at construction and keeps both sets across waits.
 */
#include "core/signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <memory>
#include <random>
#include <string>

namespace zerva::core {

using namespace asio::experimental::awaitable_operators;

void ShutdownSignals::keep_caught() {
    // A registration of its own that is never dropped, on a context that is never run:
    // the signals stay with the runtime's handler, which only notes them.
    static asio::signal_set* const kept = [] {
        // Neither object is deleted, as destroying the set would remove its registration. The
        // static's initialiser runs once, so further calls register nothing more.
        auto* context = new asio::io_context();
        return new asio::signal_set(*context, SIGINT, SIGTERM);
    }();
    (void)kept;
}

Task<void> shutdown_signal() {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    // as_tuple returns the error code as a value, so a cancelled wait ends normally instead of
    // throwing.
    co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct ShutdownSignals::Impl {
    std::unique_ptr<asio::signal_set> interrupt; // null when the registration failed
    std::unique_ptr<asio::signal_set> terminate;
    // Expires at the latest time the clock can express, so in practice only cancellation ends a
    // wait on it.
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
    // The coroutine refers to a set that impl_ owns, so the ShutdownSignals object must outlive a
    // wait in progress.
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
    // The variant follows operand order: index 0 holds what the work returned, an error included,
    // and index 1 means a signal. The operator returns only after the losing side has ended too.
    auto outcome = co_await (std::move(work) || shutdown_signal());
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return fail(std::string(kCanceledText));
}

} // namespace zerva::core
