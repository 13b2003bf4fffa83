/*
 * Runs a router on a loopback port with its own io_context and threads. The constructor binds,
 * records the port, queues the serving coroutine and only then starts the threads; the destructor
 * stops the context and joins them. The coroutine and the threads reach the shared state through a
 * raw pointer to Impl, so Impl must outlive both.
 */
#include "tests/support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>

#include <thread>
#include <vector>

#include "core/http_server.hpp"

namespace zerva::testing {

namespace asio = boost::asio;
namespace http = core::http;
using tcp = asio::ip::tcp;

struct LoopbackServer::Impl {
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
    asio::steady_timer stop{strand};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    // Serves as the stop signal of serve_listener. The expiry is set to the maximum, so the wait
    // does not end by itself, and as_tuple hands back a cancellation as a value instead of an
    // exception.
    core::Task<void> wait_for_stop() { co_await stop.async_wait(asio::as_tuple(asio::use_awaitable)); }
};

LoopbackServer::LoopbackServer(http::Router router, int threads) : impl_(std::make_unique<Impl>()) {
    Impl* raw = impl_.get();
    http::Listener listener(raw->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int fd = listener.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // Read before the listener is moved into the coroutine; port() and base_url() use this copy
    // afterwards.
    raw->port = listener.local_endpoint().port();
    raw->stop.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(
        raw->strand,
        [raw, listener = std::move(listener), router = std::move(router)]() mutable -> core::Task<void> {
            co_await http::serve_listener(std::move(listener), router, raw->wait_for_stop());
        },
        asio::detached);
    // Started after co_spawn, because run() returns at once on a context that has no work.
    for (int i = 0; i < threads; ++i) raw->threads.emplace_back([raw] { raw->io.run(); });
}

// stop() makes each run() return without waiting for open connections, though a handler already
// running finishes first. The joins must come before impl_ is destroyed, as the threads still use
// its io_context.
LoopbackServer::~LoopbackServer() {
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

} // namespace zerva::testing
