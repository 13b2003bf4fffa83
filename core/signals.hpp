#pragma once
// A server's shut-down signals, SIGINT and SIGTERM.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/runtime.hpp"

namespace zerva::core {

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
