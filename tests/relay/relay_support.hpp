#pragma once
// Support for the relay's tests: running a task on a one-thread io_context within a
// time limit, and a pair of WebSockets joined over loopback.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "relay/internal/base/clock.hpp"
#include "relay/internal/net/socket.hpp"
#include "relay/internal/wsnet/wsnet.hpp"

namespace relay::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs `task` on `io` until it ends; a task still running after `limit` fails the test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out.emplace(std::move(v));
        done = true;
    });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    if (!done) throw std::runtime_error("task did not end in time");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void run_void(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit = 20s) {
    auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    run(io, wrapped(std::move(task)), limit);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A clock that moves only when told to. Each `sleep` is noted with its length; it
// ends once `advance` has moved the time to its end, or its stop comes.
class ManualClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }
    asio::awaitable<bool> sleep(std::chrono::nanoseconds d, StopSource& stop) override {
        requested.push_back(d);
        auto end = now_ + d;
        asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        timers_.push_back(&wake);
        StopCallback on_stop(stop, [&] { wake.cancel(); });
        while (now_ < end && !stop.stopped()) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        std::erase(timers_, &wake);
        co_return now_ >= end && !stop.stopped();
    }
    void advance(std::chrono::nanoseconds d) {
        now_ += d;
        for (auto* t : timers_) t->cancel();
    }
    std::size_t sleeping() const { return timers_.size(); }
    std::vector<std::chrono::nanoseconds> requested;

private:
    std::chrono::steady_clock::time_point now_{};
    std::vector<asio::steady_timer*> timers_;
};

// Runs `io` until `done` holds; failing to get there within `limit` fails the test.
template <class Pred>
void run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 20s) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    if (!done()) throw std::runtime_error("condition not reached in time");
}

struct WsPair {
    std::shared_ptr<wsnet::Conn> client;
    std::shared_ptr<wsnet::Conn> server;
};

// Two WebSockets joined over a loopback TCP connection.
inline asio::awaitable<WsPair> ws_pair() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    auto endpoint = acceptor.local_endpoint();
    auto joined = acceptor.async_accept(asio::use_awaitable) && client.async_connect(endpoint, asio::use_awaitable);
    tcp::socket server = co_await std::move(joined);
    auto pair = co_await wsnet::join(net::plain_stream(std::move(client)), net::plain_stream(std::move(server)));
    if (!pair) throw std::runtime_error("websocket handshake: " + pair.error().text);
    co_return WsPair{std::move(pair->first), std::move(pair->second)};
}

} // namespace relay::testing
