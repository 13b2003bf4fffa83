/*
 * Keeps a tunnel to the rendezvous server alive and serves the streams that arrive on it. run
 * loops over serve_once, which dials, accepts streams and starts a detached handle task for each;
 * handle reads the dial request, connects through the guard, answers, then copies bytes in both
 * directions. The tasks share plain counters and flags, which status copies into a snapshot, so
 * everything here must stay on one thread. The coroutines take the stop source by reference, so it
 * must outlive them, and they hold the agent through shared_from_this, so the agent must be owned
 * by a shared_ptr.
 */
#include "relay/internal/agent/agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <random>

#include "relay/internal/agent/dialer.hpp"
#include "relay/internal/base/memory.hpp"
#include "relay/internal/base/text.hpp"
#include "relay/internal/base/version.hpp"
#include "relay/internal/net/copy.hpp"
#include "relay/internal/net/query.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "relay/internal/wsnet/wsnet.hpp"

namespace relay::agent {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

std::string to_json(const Status& s) {
    std::string out = "{\"version\":" + json_quote(s.version) + ",\"deviceId\":" + json_quote(s.device_id) +
                      ",\"name\":" + json_quote(s.name) + ",\"connected\":" + (s.connected ? "true" : "false") +
                      ",\"paused\":" + (s.paused ? "true" : "false") + ",\"allowLan\":" + (s.allow_lan ? "true" : "false") +
                      ",\"since\":" + json_quote(rfc3339(s.since));
    if (!s.last_error.empty()) out += ",\"lastError\":" + json_quote(s.last_error);
    out += ",\"bytesUp\":" + std::to_string(s.bytes_up) + ",\"bytesDown\":" + std::to_string(s.bytes_down) +
           ",\"activeConns\":" + std::to_string(s.active_conns) + ",\"totalConns\":" + std::to_string(s.total_conns) +
           ",\"blocked\":" + std::to_string(s.blocked) + ",\"recent\":";
    // An empty list is written as null rather than [], so readers must accept both.
    if (s.recent.empty()) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t i = 0; i < s.recent.size(); ++i) out += (i ? "," : "") + json_quote(s.recent[i]);
        out += ']';
    }
    out += '}';
    return out;
}

// The later initialisers read cfg_, not the moved-from parameter; this relies on cfg_ being
// declared first in the class.
Agent::Agent(Config config)
    : cfg_(std::move(config)), log_(cfg_.logger ? cfg_.logger : process_logger()),
      clock_(cfg_.clock ? cfg_.clock : steady_clock()), guard_{cfg_.allow_lan, std::chrono::seconds(15)} {}

Status Agent::status() const {
    Status s;
    s.version = std::string(kVersion);
    s.device_id = cfg_.device_id;
    s.name = cfg_.name;
    s.connected = connected_;
    s.since = since_;
    s.last_error = last_err_;
    s.recent.assign(recent_.begin(), recent_.end());
    s.paused = paused_;
    s.allow_lan = cfg_.allow_lan;
    s.bytes_up = bytes_up_;
    s.bytes_down = bytes_down_;
    s.active_conns = active_conns_;
    s.total_conns = total_conns_;
    s.blocked = blocked_;
    return s;
}

void Agent::note(const std::string& address) {
    // Newest first, at most 12 entries; an address dialled twice appears twice.
    recent_.push_front(address);
    while (recent_.size() > 12) recent_.pop_back();
}

void Agent::set_connected(bool on, std::string error) {
    connected_ = on;
    last_err_ = std::move(error);
    // Going down leaves since_ alone, so it keeps the time of the last successful connection.
    if (on) since_ = clock_->wall_now();
}

// Builds the URL from the base's scheme, authority and query; the base's own path is dropped in
// favour of the fixed endpoint path. A relative reference parses, but its empty scheme is then
// refused.
Result<std::string> agent_endpoint(std::string_view rendezvous, std::string_view device_id, std::string_view name) {
    auto parsed = boost::urls::parse_uri_reference(rendezvous);
    if (!parsed) return fail("bad rendezvous url: " + parsed.error().message());
    boost::urls::url_view u = *parsed;
    std::string scheme(u.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http") scheme = "ws";
    else if (scheme == "https") scheme = "wss";
    else if (scheme != "ws" && scheme != "wss") return fail("bad rendezvous scheme " + json_quote(scheme));
    std::map<std::string, std::vector<std::string>> values;
    for (auto& [k, v] : net::parse_query(u.encoded_query())) values[k].push_back(v);
    // Assignment replaces any device or v already in the base query, while other parameters
    // survive. A name in the base query is replaced only when the agent has one of its own.
    values["device"] = {std::string(device_id)};
    values["v"] = {std::to_string(kProtocolVersion)};
    if (!name.empty()) values["name"] = {std::string(name)};
    std::string out = scheme + ":";
    if (u.has_authority()) out += "//" + std::string(u.encoded_authority());
    out += "/v1/agent?" + net::encode_query(values);
    return out;
}

Result<std::string> Agent::endpoint_url() const { return agent_endpoint(cfg_.rendezvous, cfg_.device_id, cfg_.name); }

asio::awaitable<Error> Agent::run(StopSource& stop) {
    auto self = shared_from_this();
    std::chrono::nanoseconds delay = std::chrono::seconds(1);
    std::mt19937_64 rng(std::random_device{}());
    auto jitter = cfg_.jitter;
    if (!jitter)
        jitter = [&rng](std::chrono::nanoseconds bound) {
            // The distribution includes both ends, hence the minus one for a range of [0, bound).
            // The bound must be positive; the smallest one passed below is half a second.
            std::uniform_int_distribution<std::int64_t> draw(0, bound.count() - 1);
            return std::chrono::nanoseconds(draw(rng));
        };
    while (!stop.stopped()) {
        auto r = co_await serve_once(stop);
        // What the tunnel held is freed once its tasks have seen the end.
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        release_free_memory();
        if (stop.stopped()) break;
        // The half second rounds to the nearest whole second. The logged figure leaves out the
        // jitter, so the real wait can be longer.
        auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay + std::chrono::milliseconds(500)).count()) + "s";
        if (!r) {
            set_connected(false, r.error().text);
            log_("tunnel down: " + r.error().text + " (retry in " + secs + ")");
        } else {
            set_connected(false, "");
            log_("tunnel closed (retry in " + secs + ")");
        }
        // With the default jitter the first wait is from 1 s to just under 1.5 s. The base then
        // doubles through 2, 4, 8 and 16 to 32 s and stays there, so the longest wait is just
        // under 48 s.
        bool full = co_await clock_->sleep(delay + jitter(delay / 2), stop);
        if (!full || stop.stopped()) break;
        if (delay < std::chrono::seconds(30)) delay *= 2;
    }
    co_return Error{"context canceled", ErrorKind::cancelled};
}

asio::awaitable<Result<void>> Agent::serve_once(StopSource& stop) {
    auto self = shared_from_this();
    RELAY_CO_TRY(auto url, endpoint_url());
    DialOptions options;
    options.headers = {{"Authorization", "Bearer " + cfg_.token}, {"User-Agent", "pelm-relay/" + std::string(kVersion)}};
    options.handshake_timeout = std::chrono::seconds(20);
    RELAY_CO_TRY(auto conn, co_await dial_websocket(stop, url, options));
    auto session = mux::Session::server(conn, wsnet::tunnel_settings());
    set_connected(true, "");
    log_("connected to " + without_credentials(cfg_.rendezvous) + " as device " + cfg_.device_id);
    // Closes the session on stop, since the accept loop below does not check the stop source
    // itself. The callback holds its own reference to the session.
    StopCallback watcher(stop, [session] { session->close(); });
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await session->accept();
        if (!stream) {
            session->close();
            // These two kinds count as a clean end, which run logs without an error text; other
            // kinds become the last error.
            if (stream.error().kind == ErrorKind::eof || stream.error().kind == ErrorKind::shutdown) co_return Result<void>{};
            co_return fail(stream.error());
        }
        // Detached, so a slow dial or a long transfer does not hold up the next accept.
        asio::co_spawn(ex, handle(stop, std::move(*stream)), asio::detached);
    }
}

asio::awaitable<void> Agent::handle(StopSource& stop, std::shared_ptr<mux::Stream> stream) {
    auto self = shared_from_this();
    // This buffer is also given to the upward copy below, so bytes read along with the dial header
    // still reach the target.
    boost::beast::flat_buffer buffer(protocol::kMaxHeader);
    stream->set_read_deadline(stream->clock().now() + std::chrono::seconds(30));
    auto dial = co_await protocol::read_dial(*stream, buffer);
    if (!dial) {
        stream->close();
        co_return;
    }
    // The 30 seconds cover only the dial request; an open connection may then stay idle for
    // longer.
    stream->set_read_deadline(std::nullopt);
    // An IPv6 host needs brackets to keep its colons apart from the port: ::1 and 443 give
    // [::1]:443.
    std::string address = (dial->host.find(':') != std::string::npos ? "[" + dial->host + "]" : dial->host) + ":" +
                          std::to_string(dial->port);
    // Checked once per stream, so pausing refuses new connections and leaves running ones alone.
    if (paused_) {
        protocol::DialResp refusal{false, "paused"};
        auto w = co_await protocol::write_dial_resp(*stream, refusal);
        (void)w;
        stream->close();
        co_return;
    }
    auto target = co_await guard_.dial(stop, dial->host, dial->port);
    if (!target) {
        std::string why = reason(target.error());
        // Only the guard's refusals are counted and logged; other dial failures are just reported
        // to the peer.
        if (why == "blocked") {
            ++blocked_;
            log_("blocked " + address + " (private address)");
        }
        protocol::DialResp refusal{false, why};
        auto w = co_await protocol::write_dial_resp(*stream, refusal);
        (void)w;
        stream->close();
        co_return;
    }
    tcp::socket socket = std::move(*target);
    protocol::DialResp reached{true, ""};
    // The answer must go out before any target data, as both travel on the same stream. If it
    // can't be written, the connection is dropped before it is counted.
    if (auto w = co_await protocol::write_dial_resp(*stream, reached); !w) {
        boost::system::error_code ec;
        socket.close(ec);
        stream->close();
        co_return;
    }
    ++total_conns_;
    ++active_conns_;
    note(address);

    auto up = [&]() -> asio::awaitable<void> {
        auto copied = co_await net::copy_stream(*stream, &buffer, socket);
        // Added when this direction ends, so the status does not include the bytes of a transfer
        // still running.
        bytes_up_ += copied.bytes;
        boost::system::error_code ec;
        // Closes only the sending half: the target learns that the input is over and can still
        // finish its reply.
        socket.shutdown(tcp::socket::shutdown_send, ec);
    };
    auto down = [&]() -> asio::awaitable<void> {
        auto copied = co_await net::copy_stream(socket, nullptr, *stream);
        bytes_down_ += copied.bytes;
        // The desktop sees the end of the target's data at once.
        stream->close_write();
    };
    // Waits for both directions, so the end of one does not cut off the other. The lambdas are
    // named locals because their coroutines use the captures until they finish.
    co_await (up() && down());
    --active_conns_;
    boost::system::error_code ec;
    socket.close(ec);
    stream->close();
}

} // namespace relay::agent
