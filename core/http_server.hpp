#pragma once
// The servers' HTTP/1 frame: the accept loop and the serving of one connection.
//
// Each accepted connection is served as HTTP/1.1 (keep-alive, upgrades) by a task of its
// own that hands every request to the server's Router. Connection tasks are not told
// about a shutdown: when the accept loop ends they go on until they end by themselves or
// the runtime is shut down. Errors of a connection end that connection only and are not
// reported anywhere.
//
// Only the servers' start-up code includes this header (it brings in Asio's TCP types);
// handlers need core/http.hpp alone.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "core/backoff.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "core/signals.hpp"

namespace zerva::core::http {

// A bound, listening TCP socket registered with the runtime.
using Listener = asio::ip::tcp::acceptor;

struct ConnectionSettings {
    // How long a request head (request line and headers) may take to arrive, counted from
    // when the connection starts waiting for it: on accept, and after each response.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
    // After the head: how long a read of the request body or a write of the answer may
    // wait without a byte moving before the connection is closed (the pending read or
    // write then fails). Counted only while the connection waits on the client, so a
    // slow handler is never cut, and any progress starts it again, so a slow but
    // steady transfer is never cut either.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
    // Whether a client that leaves while its request is handled cancels the handler (and
    // ends the connection). For servers whose handlers relay work that is useless once
    // nobody waits (the caching proxy's upstream requests and git runs). Off for servers
    // whose handlers store things: a write the client stopped waiting for still runs to its
    // end, whole or not at all, instead of being cut in the middle of its transaction.
    bool cancel_when_client_leaves = false;
    // The clock of both limits and of the accept loop's back-off; none: the steady clock.
    std::shared_ptr<Clock> clock;
};

// Largest request head the server reads; a larger one is refused (431) and the
// connection closed.
inline constexpr std::size_t kMaxHeadBytes = 417792;

// Serves one accepted connection until the client closes it, an I/O or protocol error
// occurs, a request head takes too long, the client stalls a body or an answer, or the
// connection is handed to an upgrade.
// Meant to be started as a task of its own; completes without a result.
Task<void> serve_connection(asio::ip::tcp::socket stream, Router router, ConnectionSettings settings = {});

// The waits after consecutive accept errors: 5 ms, then twice the previous wait, at most
// 1 s; an accepted connection starts again from 5 ms.
const Backoff& accept_backoff();

// The server's accept loop: accepts connections and starts `serve_connection` for each as
// a detached task, until `shutdown` completes (a ShutdownSignals wait, say). Then the
// listener is closed and the loop returns; that is the server's successful end. Accept
// errors are not reported: the loop waits `accept_backoff` and tries again.
Task<void> serve_listener(Listener listener, Router router, Task<void> shutdown, ConnectionSettings settings = {});

} // namespace zerva::core::http
