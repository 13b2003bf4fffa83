#pragma once
// The outgoing HTTP/1.1 client: the Pelm sign-in, the S3 store, the Pelm storage client
// and the hosted API's command-line client all send their requests through it.
//
//   auto client = Client::create({.request_timeout = std::chrono::seconds(10)});
//   ClientRequest req;
//   req.url = "https://pelm.example/api/user/profile";
//   req.headers.add("Authorization", "Bearer " + key);
//   CO_TRY(auto answer, co_await (*client)->send(std::move(req)));
//   if (answer.status() == 200) { CO_TRY(auto body, co_await answer.read_body(1 << 20)); ... }
//
// What it does, and what it deliberately does not:
//  - http and https URLs only. TLS verifies the server against the operating system's
//    certificate store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
//    apply), checks the host name (or IP address) against the certificate and sends the
//    name as SNI; TLS 1.2 at least.
//  - Redirects are not followed unless the client's settings ask for it
//    (`max_redirects`): a 3xx answer then leads to its Location (301, 302 and 303 turn a
//    POST into a GET without its body, 303 every method), at most that many times, and
//    the headers that carry credentials (Authorization, Cookie, Proxy-Authorization) are
//    dropped as soon as a hop goes to another scheme, host or port. A request whose body
//    streams is never redirected. No proxy is ever used (no environment variable is
//    consulted).
//  - Time limits: per client, a connect limit (name lookup, TCP connect and TLS
//    handshake) and a read limit (the longest wait for the answer's head, for each
//    further piece of its body, and for each piece of the request to be taken by the
//    server); per request, a limit on the whole exchange, from connecting to the last
//    byte of the body. Each is optional; without one there is no limit.
//  - Connections are kept alive and reused for the same scheme, host and port once an
//    answer's body has been read to its end; an answer dropped early closes its
//    connection. The idle connections of a runtime belong to that runtime and close
//    with it.
//  - Bodies stream both ways. A request body is a text held in memory (`body`) or a
//    `BodySource` pulled piece by piece while it is written (`body_stream`, sent with a
//    Content-Length when `content_length` is set, chunked otherwise), so an upload never
//    needs the whole file in memory. An answer's body is read piece by piece into the
//    caller's buffer (`read_some`), so a download can go straight into a file or a hash;
//    `read_body` collects it up to a byte limit and leaves the rest unread.
//  - Errors name what failed and where (the host and port, never the path's query, the
//    headers or the body), so that they may be logged and shown: no secret sent in a
//    header ever appears in one.
//
// A Client is shared by all tasks and threads. Requests may be cancelled (a lost race,
// a deadline); the connection they were using is then closed, not reused.
//
// This header carries no Beast or socket types; they live in core/http_client_conn.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"

namespace zerva::core {
class Clock;
class Resolver;
}

namespace zerva::core::http {

// What kind of failure a request met; the callers that retry look at it.
enum class ClientErrorKind : std::uint8_t {
    Build = 0,     // the request cannot be sent as given: bad URL, method or header
    Timeout = 1,   // a time limit ran out before the answer (or its body) arrived
    Transport = 2, // name lookup, connection, TLS, or the exchange itself failed
};

struct ClientError {
    ClientErrorKind kind = ClientErrorKind::Transport;
    Error error; // the description, possibly with causes ("connect 10.0.0.1:443: connection refused")
    // The operating system's error number behind a transport failure, when there is one.
    std::error_code os_error{};
    // Whether the failure happened while connecting (the TCP connect, not the name
    // lookup or the TLS handshake), and to which host (as a URL writes it: an IPv6
    // address in brackets) and port.
    bool connecting = false;
    std::string host{};
    std::uint16_t port = 0;

    static ClientError build(std::string message) { return {ClientErrorKind::Build, Error(std::move(message))}; }
    std::string text() const { return error.text(); }
    bool is_build() const { return kind == ClientErrorKind::Build; }
    bool is_timeout() const { return kind == ClientErrorKind::Timeout; }
};

template <class T = void>
using ClientResult = core::Expected<T, ClientError>;

// A URL as the client understands it.
struct Url {
    std::string scheme; // "http" or "https"
    std::string host;   // a lower-case name, an IPv4 address, or an IPv6 address without brackets
    std::uint16_t port = 0;
    std::string target; // the path (at least "/") and "?query" when there is one, as sent
    bool is_ipv6 = false;

    bool tls() const { return scheme == "https"; }
    // The host (an IPv6 address in brackets) and ":port" unless it is the scheme's default:
    // what the Host header carries.
    std::string authority() const;
    // scheme "://" authority target: the form in which the client reports an answer's URL.
    std::string text() const;
};

// Parses an absolute http or https URL. User information ("user:pass@") is refused
// rather than sent, and a fragment is dropped. A host is an IPv4 address only when the
// whole of it is one: 127.0.0.1.example is a name, looked up when connecting. Errors are
// Build errors.
ClientResult<Url> parse_url(std::string_view text);

// Whether an IP address literal is a loopback address of this machine: none when the
// text is no literal, that is neither four decimal numbers of 0 to 255 joined by dots
// (no leading zeros, nothing around them) nor an IPv6 address without brackets or zone;
// else whether it is in 127.0.0.0/8, is ::1, or is ::ffff: and an address in 127.0.0.0/8.
std::optional<bool> is_loopback_ip(std::string_view text);

// Whether a host, as a URL writes it, is this machine by its text alone: exactly
// "localhost" (callers whose parser lower-cases names hand it over lower-cased), a
// loopback IP literal (is_loopback_ip), or an IPv6 one in brackets. No name is looked
// up, since the address a name gives can change by the time a request connects: so
// localhost., 127.0.0.1.example, and 2130706433, 0x7f.0.0.1 or 0177.0.0.1 (which some
// resolvers read as addresses) are names, not this machine; so is 127.000.000.001. A
// port or user information is no part of a host: a text holding one is not this machine.
bool is_loopback_host(std::string_view host);

struct ClientSettings {
    using Duration = std::chrono::steady_clock::duration;
    std::optional<Duration> connect_timeout = std::nullopt;
    std::optional<Duration> read_timeout = std::nullopt;
    std::optional<Duration> request_timeout = std::nullopt;
    // Idle connections kept per scheme, host and port; 0 keeps none.
    std::size_t max_idle_per_host = 16;
    // An idle connection older than this is closed instead of reused.
    Duration idle_timeout = std::chrono::seconds(90);
    // TCP keep-alive probes after this much silence; none leaves the system's setting.
    std::optional<std::chrono::seconds> tcp_keepalive = std::nullopt;
    // Redirects followed for one request; 0 hands every 3xx answer back as it is.
    int max_redirects = 0;
    // Looks up the host names of requests; none: the system resolver.
    std::shared_ptr<const Resolver> resolver = nullptr;
    // The time of the limits above and of how long a connection of this client has been
    // idle; none: the process's clock.
    std::shared_ptr<Clock> clock = nullptr;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    // Sent in order after Host. Host, Content-Length and Transfer-Encoding are the
    // client's own and may not be given here.
    Headers headers;
    // The body, unless `body_stream` is set. Sent with a Content-Length when it is not
    // empty or when the method usually carries a body (POST, PUT, PATCH).
    std::string body;
    // A streamed body. With `content_length` the source must yield exactly that many
    // bytes (else the request fails and the connection is closed); without it the body
    // is sent chunked.
    std::unique_ptr<BodySource> body_stream;
    std::optional<std::uint64_t> content_length;
    // Replaces the client's request_timeout for this request.
    std::optional<std::chrono::steady_clock::duration> timeout;
};

// An answer whose head has arrived. Its body is read from the connection on demand.
// Move-only; dropping it before the body's end closes the connection.
class ClientResponse {
public:
    struct Impl;

    ClientResponse();
    ClientResponse(ClientResponse&&) noexcept;
    ClientResponse& operator=(ClientResponse&&) noexcept;
    ~ClientResponse();

    unsigned status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const Headers& headers() const { return headers_; }
    // The URL that answered, as parse_url made it: the request's, or the last
    // redirect's.
    const std::string& url() const { return url_; }

    // Reads at most buf.size() bytes of the body into buf; 0 at the body's end (and on
    // every later call). A failure stays: later reads fail the same way.
    Task<ClientResult<std::size_t>> read_some(std::span<char> buf);
    // Collects the body until its end or until `limit` bytes are held, whichever comes
    // first; what lies beyond the limit is not read.
    Task<ClientResult<std::string>> read_body(std::size_t limit = std::numeric_limits<std::size_t>::max());
    // True once the whole body has been read.
    bool body_complete() const;

private:
    friend class Client;
    unsigned status_ = 0;
    std::string reason_;
    Headers headers_;
    std::string url_;
    std::unique_ptr<Impl> impl_;
};

class Client {
public:
    // The TLS context (and with it the system's certificate store) is built by the first
    // https:// request; a failure there is that request's, and every later one's.
    static Result<std::shared_ptr<const Client>> create(ClientSettings settings = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientSettings& settings() const { return settings_; }

    // Sends one request and waits for the head of its answer (skipping interim 1xx
    // answers). Every answer, whatever its status, is a success here.
    Task<ClientResult<ClientResponse>> send(ClientRequest request) const;

    struct State;

private:
    explicit Client(ClientSettings settings);
    // One exchange, without following redirects.
    Task<ClientResult<ClientResponse>> send_once(ClientRequest& request) const;
    ClientSettings settings_;
    std::unique_ptr<State> state_;
};

} // namespace zerva::core::http
