#pragma once
// A value sent once, from any thread, to the one task that waits for it: how a task run
// on its own hands its result to whoever waits (a detached task that a waiter going away
// must not cut short, a name lookup that cannot be cancelled). The wait can be cancelled
// (a lost race); the value then stays unread, and the sender never blocks.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/event.hpp"
#include "core/runtime.hpp"

namespace zerva::core {

template <class T>
class Oneshot {
public:
    // The wait resumes on `ex`.
    explicit Oneshot(asio::any_io_executor ex) : sent_(std::move(ex)) {}
    Oneshot(const Oneshot&) = delete;
    Oneshot& operator=(const Oneshot&) = delete;

    // The first value stays; a later one is dropped.
    void send(T value) {
        {
            std::lock_guard lock(mu_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        sent_.signal();
    }

    // The value once it was sent; none when the wait is cancelled.
    Task<std::optional<T>> receive() {
        if (!co_await sent_.wait()) co_return std::nullopt;
        std::lock_guard lock(mu_);
        co_return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mu_;
    std::optional<T> value_;
    Event sent_;
};

// Runs `work` as a task of its own on `ex` (detached: a waiter that goes away leaves it
// running) and gives the one-shot its result is sent through.
template <class T>
std::shared_ptr<Oneshot<T>> spawn_oneshot(asio::any_io_executor ex, Task<T> work) {
    auto out = std::make_shared<Oneshot<T>>(ex);
    auto run = [](std::shared_ptr<Oneshot<T>> to, Task<T> job) -> Task<void> { to->send(co_await std::move(job)); };
    asio::co_spawn(ex, run(out, std::move(work)), asio::detached);
    return out;
}

} // namespace zerva::core
