#pragma once
// The rendezvous server: agents keep their tunnels here, registered by device id, and
// desktops use it as an HTTP proxy whose connections leave through their device's
// agent. It stores no credentials: each one is derived again from the shared secret.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "relay/internal/base/log.hpp"
#include "relay/internal/base/result.hpp"
#include "relay/internal/mux/mux.hpp"
#include "relay/internal/net/http_server.hpp"

namespace relay::rendezvous {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Config {
    std::string secret;
    Logger logger; // empty: the process logger
};

struct DeviceSession {
    std::string device_id;
    std::string name;
    std::shared_ptr<mux::Session> session;
    std::chrono::system_clock::time_point since;
};

struct Auth {
    std::string device_id;
    std::string label;
};

// host and port of a proxy target; the default port when the address has none or its
// port is no decimal number.
struct Target {
    std::string host;
    std::int64_t port = 0;
};
Target split_target(std::string_view address, std::int64_t default_port);

class Server : public std::enable_shared_from_this<Server> {
public:
    explicit Server(Config config);
    // The handler of every request.
    net::Handler handler();
    std::shared_ptr<DeviceSession> lookup(const std::string& device_id) const;
    // The credentials of a Proxy-Authorization header.
    Result<Auth> parse_auth(std::string_view header) const;

private:
    // The opened stream and the buffer that holds what was read past the answer line.
    struct Opened {
        std::shared_ptr<mux::Stream> stream;
        std::unique_ptr<boost::beast::flat_buffer> buffer;
    };

    boost::asio::awaitable<void> handle(net::Exchange& ex);
    boost::asio::awaitable<void> handle_agent(net::Exchange& ex);
    boost::asio::awaitable<void> handle_devices(net::Exchange& ex);
    boost::asio::awaitable<void> handle_health(net::Exchange& ex);
    boost::asio::awaitable<void> handle_connect(net::Exchange& ex);
    boost::asio::awaitable<void> handle_absolute(net::Exchange& ex);
    boost::asio::awaitable<Result<Opened>> open_stream(const Auth& auth, const Target& target);
    boost::asio::awaitable<void> refuse_auth(net::Exchange& ex, const Error& error);

    Config cfg_;
    Logger log_;
    // All tasks of the server run on one thread: the registry needs no lock.
    std::map<std::string, std::shared_ptr<DeviceSession>> sessions_;
};

} // namespace relay::rendezvous
