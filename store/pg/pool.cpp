// The pool: its admissions, the lines its tasks wait in, one per context, and the lending
// of idle connections (the policy is told at Pool in conn.hpp).

#include "store/pg/conn.hpp"
#include "store/pg/libpq.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

#include "core/wait_queue.hpp"

namespace zerva::store::detail {

// An admission handed to a waiting task, with the connection given back with it (none
// when that one was not reusable); an empty one when the pool closed. One whose task went
// before it took it passes on, connection and all.
struct Pool::Grant {
    Grant() = default;
    Grant(std::unique_ptr<Slot> s, std::unique_ptr<PgConn> c, bool handed) : slot(std::move(s)), conn(std::move(c)), handed_on(handed) {}
    Grant(Grant&&) noexcept = default;
    ~Grant() {
        if (!slot || !slot->pool) return;
        auto pool = std::move(slot->pool);
        pool->release(std::move(conn), slot->home);
    }
    std::unique_ptr<Slot> slot;
    std::unique_ptr<PgConn> conn;
    bool handed_on = false; // by a task that gave it back, not free when asked for
};

// A waiting task's place in the order of arrival over all contexts.
struct Pool::Ticket {
    uint64_t order = 0;
    size_t passed = 0; // times a later waiter was served first
};

struct Pool::Home {
    using Line = core::WaitQueue<Grant, Ticket>;
    Home(const asio::execution_context* c, std::mutex& mu) : context(c), waiters(mu) {}
    const asio::execution_context* context;
    std::deque<std::unique_ptr<PgConn>> idle; // in the order they came back
    Line waiters;                             // in arrival order
    size_t lent = 0;                          // admissions its tasks hold
};

Slot::~Slot() {
    if (pool) pool->release(nullptr, home);
}

Pool::Pool(PgConfig cfg) : cfg_(std::move(cfg)) {}
Pool::~Pool() = default;

Pool::Home& Pool::home_locked(const asio::execution_context* context) {
    for (auto& h : homes_)
        if (h->context == context) return *h;
    return *homes_.emplace_back(std::make_unique<Home>(context, mutex_));
}

void Pool::prune_locked(const asio::execution_context* context) {
    auto at = std::find_if(homes_.begin(), homes_.end(), [&](const auto& h) { return h->context == context; });
    if (at != homes_.end() && (*at)->idle.empty() && (*at)->waiters.empty() && (*at)->lent == 0) homes_.erase(at);
}

std::unique_ptr<PgConn> Pool::take_idle_locked(const asio::execution_context* here) {
    Home* from = nullptr;
    for (auto& h : homes_) {
        if (h->idle.empty()) continue;
        if (h->context == here) {
            from = h.get();
            break;
        }
        if (!from || h->idle.front()->idle_order < from->idle.front()->idle_order) from = h.get();
    }
    if (!from) return nullptr;
    // Of the caller's own, the one back last: its server process, and what both sides
    // keep of it, are the likeliest still in the caches, where a turn through all of
    // them would leave each cold. Of another context's, the one that has waited longest.
    std::unique_ptr<PgConn> conn;
    if (from->context == here) {
        conn = std::move(from->idle.back());
        from->idle.pop_back();
    } else {
        conn = std::move(from->idle.front());
        from->idle.pop_front();
    }
    prune_locked(from->context);
    return conn;
}

std::unique_ptr<Slot> Pool::slot_locked(const asio::execution_context* home) {
    auto slot = std::make_unique<Slot>();
    slot->pool = shared_from_this();
    slot->home = home;
    ++home_locked(home).lent;
    return slot;
}

Pool::Home* Pool::next_home_locked(const asio::execution_context* from) {
    if (waiting_ == 0) return nullptr;
    // The next of the connection's own context; but a task of a context that holds no
    // connection, and has waited longer, first. With neither, the longest waiter. And
    // the longest waiter once it has been passed over as often as there are connections:
    // its own context's may be held for long.
    Home* pick = nullptr;
    Home* oldest = nullptr;
    for (auto& h : homes_) {
        if (h->waiters.empty()) continue;
        const uint64_t ticket = h->waiters.front().order;
        if ((h->context == from || h->lent == 0) && (!pick || ticket < pick->waiters.front().order)) pick = h.get();
        if (!oldest || ticket < oldest->waiters.front().order) oldest = h.get();
    }
    if (!pick || (pick != oldest && ++oldest->waiters.front().passed >= cfg_.pool_max_conns)) pick = oldest;
    return pick;
}

void Pool::release(std::unique_ptr<PgConn> conn, const asio::execution_context* borrower) {
    // Wakes its task after the lock is let go: waking can take a system call, which other
    // tasks would wait out for the lock. A task that gives up meanwhile still finds its
    // admission granted and passes it on.
    Home::Line::Wake next;
    {
        std::lock_guard lock(mutex_);
        --home_locked(borrower).lent;
        if (closed_) {
            --used_;
        } else {
            // Where the connection is watched (none yet: where it was made).
            const asio::execution_context* where = conn && conn->home ? conn->home : borrower;
            if (Home* to = next_home_locked(where)) {
                --waiting_;
                // The admission passes on with it.
                next = to->waiters.serve_front(Grant(slot_locked(to->context), std::move(conn), true));
            } else {
                --used_;
                if (conn) {
                    conn->idle_order = next_idle_++;
                    home_locked(where).idle.push_back(std::move(conn));
                }
            }
        }
        prune_locked(borrower);
    }
    next.wake();
    // A connection that is neither idle nor handed on closes here, outside the lock
    // (PQfinish ends the server's side and any transaction with it).
}

std::optional<Pool::Grant> Pool::admit_now_locked(const asio::execution_context* here) {
    if (closed_) return Grant();
    if (waiting_ > 0 || used_ >= cfg_.pool_max_conns) return std::nullopt;
    ++used_;
    auto slot = slot_locked(here);
    return Grant(std::move(slot), take_idle_locked(here), false);
}

Task<std::expected<std::unique_ptr<Slot>, PoolError>> Pool::admit(const asio::any_io_executor& ex,
                                                                  std::unique_ptr<PgConn>& handed) {
    const asio::execution_context* here = &asio::query(ex, asio::execution::context);
    auto now = [&] { return admit_now_locked(here); };
    auto join = [&](Home::Line::Waiter& waiter) {
        home_locked(here).waiters.push(waiter, Ticket{next_ticket_++}, [this, here] {
            --waiting_;
            prune_locked(here);
        });
        ++waiting_;
    };
    auto self = shared_from_this(); // for `join`'s hook, which runs as long as the wait
    auto grant = co_await Home::Line::take(mutex_, ex, now, join);
    if (!grant) co_return std::unexpected(PoolError{PoolError::Canceled, {}});
    // Closed after the grant, before this task came to take it: the admission goes back
    // with the grant.
    if (!grant->slot || (grant->handed_on && closed())) co_return std::unexpected(PoolError{PoolError::Closed, {}});
    handed = std::move(grant->conn);
    co_return std::move(grant->slot);
}

Task<std::expected<PooledConnection, PoolError>> Pool::acquire() {
    std::unique_ptr<PgConn> conn; // comes with the admission: given back, or idle
    CO_TRY(auto slot, co_await admit(co_await asio::this_coro::executor, conn));
    co_return co_await lend(std::move(slot), std::move(conn));
}

Task<std::optional<std::expected<PooledConnection, PoolError>>> Pool::try_acquire() {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<Grant> grant = [&] {
        std::lock_guard lock(mutex_);
        return admit_now_locked(&asio::query(ex, asio::execution::context));
    }();
    if (!grant) co_return std::nullopt;
    if (!grant->slot) co_return std::unexpected(PoolError{PoolError::Closed, {}});
    co_return co_await lend(std::move(grant->slot), std::move(grant->conn));
}

size_t Pool::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

Task<std::expected<PooledConnection, PoolError>> Pool::lend(std::unique_ptr<Slot> slot, std::unique_ptr<PgConn> conn) {
    for (;;) {
        if (!conn) {
            std::lock_guard lock(mutex_);
            if (closed_) co_return std::unexpected(PoolError{PoolError::Closed, {}});
            conn = take_idle_locked(slot->home);
        }
        if (!conn) break;
        // Checked once per lending, here, by the task that takes it (on its own thread,
        // outside the lock): a connection the server closed since it was given back
        // (while idle, or while it was lent to the task before) is dropped; the next one
        // is tried.
        if (!conn->alive_when_idle()) {
            conn.reset();
            continue;
        }
        if (conn->rollback_pending) {
            Session s(std::move(conn));
            if (!co_await s.settle()) continue;
            conn = s.take();
        }
        co_return PooledConnection(shared_from_this(), std::move(conn), std::move(slot));
    }
    auto made = co_await PgConn::connect(cfg_);
    if (!made) co_return std::unexpected(PoolError{PoolError::Backend, std::move(made.error())});
    co_return PooledConnection(shared_from_this(), std::move(*made), std::move(slot));
}

void Pool::give_back(std::unique_ptr<PgConn> conn, std::unique_ptr<Slot> slot) {
    const asio::execution_context* borrower = slot->home;
    slot->pool.reset(); // the admission goes on with release() below
    if (conn) {
        // Whether the server has closed it meanwhile is asked when it is next lent: asked
        // here as well, it would cost a system call per lending for nothing.
        bool reuse = !conn->busy && !conn->broken();
        if (reuse && !conn->rollback_pending) {
            switch (PQtransactionStatus(conn->raw())) {
            case PQTRANS_IDLE: break;
            case PQTRANS_INTRANS:
            case PQTRANS_INERROR:
                conn->send_rollback();
                reuse = conn->rollback_pending;
                break;
            default: reuse = false; break;
            }
        }
        if (!reuse) conn.reset();
    }
    release(std::move(conn), borrower);
}

void Pool::close() {
    std::vector<std::unique_ptr<PgConn>> dropped;
    std::vector<Home::Line::Wake> woken;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& h : homes_) {
            for (auto& c : h->idle) dropped.push_back(std::move(c));
            h->idle.clear();
            while (!h->waiters.empty()) woken.push_back(h->waiters.serve_front(Grant()));
        }
        waiting_ = 0;
        std::erase_if(homes_, [](const auto& h) { return h->lent == 0; });
    }
}

bool Pool::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

size_t Pool::idle_count() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& h : homes_) n += h->idle.size();
    return n;
}

} // namespace zerva::store::detail
