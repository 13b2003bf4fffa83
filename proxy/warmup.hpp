#pragma once
// Building mirrors in the background, so that no git client waits for one: a warm-up
// opens (building if need be), syncs with the client's credentials and maintains a
// mirror, all within `warm_timeout`; at most one runs per repository at a time. The
// maintenance task that a query refresh starts opens and maintains within the same limit.
// Both are detached: nobody waits for them, and a shutdown abandons them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "proxy/mirror.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `start` + `limit`, or none when that cannot be represented.
Deadline deadline_after(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds limit);

namespace detail {
template <class R>
core::Task<void> store_result(core::Task<R> op, std::optional<R>& out) {
    out.emplace(co_await std::move(op));
}

// Nothing when the deadline came first. (An optional, since what co_spawn gives back must
// be default-constructible and a MirrorUse is not.)
template <class T>
core::Task<std::optional<core::Expected<T, std::string>>> race_deadline(
    std::shared_ptr<core::Clock> clock, core::Clock::TimePoint deadline, core::Task<core::Expected<T, std::string>> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::optional<core::Expected<T, std::string>> out;
    auto outcome =
        co_await (detail::store_result(std::move(op), out) || core::sleep_until(std::move(clock), deadline));
    if (outcome.index() == 0) co_return std::move(out);
    co_return std::nullopt;
}
} // namespace detail

// The operation's result, or the error "context deadline exceeded" when the deadline
// passes first on `clock`; the operation is then dropped (a lock it waited for is given up, its git
// child killed). No deadline: the operation runs to its end. The race runs on a strand
// of its own (Asio's parallel groups are not safe across threads); the caller's own
// cancellation is not passed on: the warm-up tasks are detached.
template <class T>
core::Task<core::Expected<T, std::string>> before_deadline(std::shared_ptr<core::Clock> clock, Deadline deadline,
                                                           core::Task<core::Expected<T, std::string>> op) {
    namespace asio = boost::asio;
    if (!deadline) co_return co_await std::move(op);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::optional<core::Expected<T, std::string>> done = co_await asio::co_spawn(
        strand, detail::race_deadline<T>(std::move(clock), *deadline, std::move(op)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (done) co_return std::move(*done);
    co_return std::unexpected(std::string(core::kDeadlineText));
}

core::Task<core::Expected<MirrorUse, std::string>> open_mirror_with_deadline(std::shared_ptr<core::Clock> clock,
                                                                             Deadline deadline,
                                                                             std::shared_ptr<MirrorRegistry> registry,
                                                                             std::string key);
core::Task<core::Expected<void, std::string>> maintain_mirror_with_deadline(std::shared_ptr<core::Clock> clock,
                                                                            Deadline deadline,
                                                                            std::shared_ptr<Mirror> mirror);

// Starts a warm-up of the repository on `ex` unless one is running.
void spawn_warm(const boost::asio::any_io_executor& ex, std::shared_ptr<ProxyState> state, RepoPath repo,
                std::string authorization);

// The warm-up itself; logs its outcome and counts a success in zerva_warms_total.
core::Task<void> warm_mirror(std::shared_ptr<ProxyState> state, RepoPath repo, std::string authorization);

// Opens and maintains the mirror of `key` within warm_timeout; logs a failed maintenance.
core::Task<void> run_maintain_task(std::shared_ptr<ProxyState> state, std::string key);

} // namespace zerva::proxy
