// One pending wake-up on a session's clock.

#include "relay/internal/mux/mux.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace relay::mux {

Alarm::Alarm(asio::any_io_executor executor, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

Alarm::~Alarm() { cancel(); }

void Alarm::at(std::chrono::steady_clock::time_point t, std::function<void()> callback) {
    after(t - clock_->now(), std::move(callback));
}

void Alarm::after(std::chrono::steady_clock::duration d, std::function<void()> callback) {
    cancel();
    // Each wait has a stop of its own: a cancelled one never runs its callback, even
    // when its time came in the same turn.
    auto stop = std::make_shared<StopSource>(executor_);
    pending_ = stop;
    asio::co_spawn(executor_, [clock = clock_, stop, d, callback = std::move(callback)]() -> asio::awaitable<void> {
        bool full = co_await clock->sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(d), *stop);
        if (full && !stop->stopped()) callback();
    }, asio::detached);
}

void Alarm::cancel() {
    if (pending_) pending_->stop();
    pending_.reset();
}

} // namespace relay::mux
