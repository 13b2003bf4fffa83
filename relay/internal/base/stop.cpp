/*
 * Shared state holds the flag, the callbacks and a timer whose cancellation wakes the waiters.
 */
#include "relay/internal/base/stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay {

namespace asio = boost::asio;

StopSource::StopSource(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {
    // Set never to expire in practice, so a wait ends by cancellation.
    state_->timer.expires_at(asio::steady_timer::time_point::max());
}

void StopSource::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    state_->timer.cancel();
    // Moved out first, so callbacks may register or forget others without changing the map being
    // walked.
    auto callbacks = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& [id, callback] : callbacks) callback();
}

std::uint64_t StopSource::on_stop(std::function<void()> callback) {
    std::uint64_t id = ++state_->next_id;
    if (state_->stopped) {
        callback();
        return id;
    }
    state_->callbacks.emplace(id, std::move(callback));
    return id;
}

void StopSource::forget(std::uint64_t id) { state_->callbacks.erase(id); }

asio::awaitable<void> StopSource::wait() {
    // This copy keeps the state alive across the wait even if the StopSource goes.
    auto state = state_;
    while (!state->stopped) co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

} // namespace relay
