#include "core/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace zerva::core {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

std::atomic<std::uint64_t> next_wait_id{1};

} // namespace

Clock::WallTime Clock::wall_now() const { return std::chrono::system_clock::now(); }

Clock::TimePoint Clock::arm(std::uint64_t, TimePoint at, std::function<void()>) { return at; }
void Clock::disarm(std::uint64_t) {}

const std::shared_ptr<Clock>& steady_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count();
}

std::int64_t unix_seconds(const std::shared_ptr<Clock>& clock) { return unix_seconds(clock ? *clock : *steady_clock()); }

std::int64_t unix_nanos(const Clock& clock) {
    return std::chrono::floor<std::chrono::nanoseconds>(clock.wall_now()).time_since_epoch().count();
}

Clock::TimePoint saturating_add(Clock::TimePoint from, Clock::Duration d) {
    if (d <= Clock::Duration::zero()) return from;
    if (from > Clock::TimePoint::max() - d) return Clock::TimePoint::max();
    return from + d;
}

// A steered clock's wake reaches the timer through its executor: it marks the wait as
// due and cancels the steady timer under it, which would otherwise wait for ever.
struct Timer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::shared_ptr<Clock> c) : timer(std::move(ex)), clock(std::move(c)) {}

    void start() {
        if (!clock->steered()) {
            timer.expires_at(expiry);
            return;
        }
        if (id) clock->disarm(id);
        id = next_wait_id.fetch_add(1, std::memory_order_relaxed);
        due = false;
        const std::uint64_t mine = id;
        const auto until = clock->arm(mine, expiry, [weak = weak_from_this(), mine] {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->timer.get_executor(), [self, mine] {
                if (self->id != mine) return;
                self->due = true;
                self->timer.cancel();
            });
        });
        timer.expires_at(until);
    }

    // `mine`: the wait that ends, as start() numbered it. A timer set again before the end
    // of its earlier wait was delivered holds a newer wait, which that end leaves alone.
    bool finish(boost::system::error_code ec, std::uint64_t mine) {
        if (!clock->steered()) return !ec;
        if (id != mine) return false;
        const bool came = !ec || due;
        clock->disarm(id);
        id = 0;
        due = false;
        return came;
    }

    void cancel() {
        if (clock->steered() && id) {
            clock->disarm(id);
            id = 0;
        }
        timer.cancel();
    }

    asio::steady_timer timer;
    std::shared_ptr<Clock> clock;
    Clock::TimePoint expiry{};
    std::uint64_t id = 0; // the pending wait on a steered clock
    bool due = false;     // the steered clock reached the pending wait's expiry
};

Timer::Timer(asio::any_io_executor ex, std::shared_ptr<Clock> clock)
    : impl_(std::make_shared<Impl>(std::move(ex), clock ? std::move(clock) : steady_clock())) {}

// A pending callback holds the state; cancelling hands it its end now.
Timer::~Timer() { impl_->cancel(); }

Clock& Timer::clock() const { return *impl_->clock; }
Clock::TimePoint Timer::expiry() const { return impl_->expiry; }

void Timer::expires_at(Clock::TimePoint at) {
    impl_->cancel();
    impl_->expiry = at;
}

void Timer::expires_after(Clock::Duration d) { expires_at(saturating_add(impl_->clock->now(), d)); }

asio::awaitable<bool> Timer::wait() {
    auto impl = impl_;
    impl->start();
    const std::uint64_t mine = impl->id;
    auto [ec] = co_await impl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return impl->finish(ec, mine);
}

void Timer::async_wait(std::function<void(bool)> done) {
    impl_->start();
    impl_->timer.async_wait([impl = impl_, mine = impl_->id, done = std::move(done)](boost::system::error_code ec) {
        done(impl->finish(ec, mine));
    });
}

void Timer::cancel() { impl_->cancel(); }

asio::awaitable<bool> sleep_until(std::shared_ptr<Clock> clock, Clock::TimePoint at) {
    Timer timer(co_await asio::this_coro::executor, std::move(clock));
    timer.expires_at(at);
    co_return co_await timer.wait();
}

asio::awaitable<bool> sleep_for(std::shared_ptr<Clock> clock, Clock::Duration d) {
    const auto at = saturating_add((clock ? *clock : *steady_clock()).now(), d);
    co_return co_await sleep_until(std::move(clock), at);
}

} // namespace zerva::core
