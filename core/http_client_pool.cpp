// The client's idle connections: kept per client, scheme, host and port in a service of
// each runtime, the most recently used taken first, the old ones closed as others come
// back.

#include "core/http_client_conn.hpp"

#include <poll.h>

namespace zerva::core::http::detail {

asio::execution_context::id IdlePool::id;

std::unique_ptr<Connection> IdlePool::take(const std::string& origin, Duration idle_timeout) {
    std::vector<std::unique_ptr<Connection>> dropped; // closed outside the lock
    std::unique_ptr<Connection> found;
    {
        std::lock_guard lock(mu_);
        auto it = idle_.find(origin);
        if (it == idle_.end()) return nullptr;
        auto& list = it->second;
        while (!list.empty()) {
            auto c = std::move(list.back()); // the most recently used first
            list.pop_back();
            if (c->now() - c->idle_since < idle_timeout && still_open(*c)) {
                found = std::move(c);
                break;
            }
            dropped.push_back(std::move(c));
        }
        if (list.empty()) idle_.erase(it);
    }
    return found;
}

void IdlePool::give(std::string origin, std::unique_ptr<Connection> c, std::size_t max_idle, Duration idle_timeout) {
    std::vector<std::unique_ptr<Connection>> dropped;
    {
        std::lock_guard lock(mu_);
        c->idle_since = c->now();
        // Old entries of every host go now, so that a client that is gone (or a host
        // asked once) leaves nothing open for long.
        for (auto it = idle_.begin(); it != idle_.end();) {
            auto& list = it->second;
            while (!list.empty() && list.front()->now() - list.front()->idle_since >= idle_timeout) {
                dropped.push_back(std::move(list.front()));
                list.pop_front();
            }
            if (list.empty()) it = idle_.erase(it);
            else ++it;
        }
        auto& list = idle_[std::move(origin)];
        list.push_back(std::move(c));
        while (list.size() > max_idle) {
            dropped.push_back(std::move(list.front()));
            list.pop_front();
        }
    }
}

void IdlePool::shutdown() {
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> all;
    {
        std::lock_guard lock(mu_);
        all.swap(idle_);
    }
}

bool IdlePool::still_open(Connection& c) {
    auto& sock = c.lowest().socket();
    if (!sock.is_open()) return false;
    pollfd p{sock.native_handle(), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    return r == 0;
}

} // namespace zerva::core::http::detail
