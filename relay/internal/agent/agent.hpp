#pragma once
// The agent on the user's computer: it keeps one multiplexed WebSocket tunnel to the
// rendezvous server and, for every stream the server opens, dials the named target
// through the LAN guard and carries the bytes both ways.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/internal/agent/guard.hpp"
#include "relay/internal/base/clock.hpp"
#include "relay/internal/base/log.hpp"
#include "relay/internal/base/result.hpp"
#include "relay/internal/base/stop.hpp"
#include "relay/internal/mux/mux.hpp"

namespace relay::agent {

struct Config {
    std::string rendezvous; // base URL of the rendezvous server
    std::string device_id;
    std::string token;      // the agent token
    std::string name;       // shown in the device list, may be empty
    bool allow_lan = false;
    std::string control_addr;
    Logger logger;          // empty: the process logger
    // The time the reconnect waits take (empty: the steady clock), and the random part
    // of each wait: a duration in [0, bound) (empty: drawn uniformly).
    std::shared_ptr<Clock> clock;
    std::function<std::chrono::nanoseconds(std::chrono::nanoseconds bound)> jitter;
};

struct Status {
    std::string version;
    std::string device_id;
    std::string name;
    bool connected = false;
    bool paused = false;
    bool allow_lan = false;
    std::optional<std::chrono::system_clock::time_point> since;
    std::string last_error;
    std::int64_t bytes_up = 0;
    std::int64_t bytes_down = 0;
    std::int64_t active_conns = 0;
    std::int64_t total_conns = 0;
    std::int64_t blocked = 0;
    std::vector<std::string> recent;
};
std::string to_json(const Status& s);

class Agent : public std::enable_shared_from_this<Agent> {
public:
    explicit Agent(Config config);

    // Keeps a tunnel up, retrying with growing delays, until `stop`; then gives the
    // context's end ("context canceled").
    boost::asio::awaitable<Error> run(StopSource& stop);
    // One tunnel from dial to end; success when it ended cleanly.
    boost::asio::awaitable<Result<void>> serve_once(StopSource& stop);
    Result<std::string> endpoint_url() const;

    Status status() const;
    void pause(bool on) { paused_ = on; }
    bool paused() const { return paused_; }

private:
    boost::asio::awaitable<void> handle(StopSource& stop, std::shared_ptr<mux::Stream> stream);
    void note(const std::string& address);
    void set_connected(bool on, std::string error);

    Config cfg_;
    Logger log_;
    std::shared_ptr<Clock> clock_;
    Guard guard_;
    // The agent's tasks all run on one thread; nothing here needs a lock.
    bool paused_ = false;
    std::int64_t bytes_up_ = 0, bytes_down_ = 0, active_conns_ = 0, total_conns_ = 0, blocked_ = 0;
    bool connected_ = false;
    std::optional<std::chrono::system_clock::time_point> since_;
    std::string last_err_;
    std::deque<std::string> recent_;
};

// The WebSocket URL of the agent endpoint for a rendezvous base URL.
Result<std::string> agent_endpoint(std::string_view rendezvous, std::string_view device_id, std::string_view name);

} // namespace relay::agent
