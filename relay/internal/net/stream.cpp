/*
 * Holds a connection as one of three layerings and swaps the layering in place as TLS is added:
 * plain becomes TLS, and TLS becomes TLS within TLS. Reads and writes are dispatched to the
 * current layer, while closing, time limits and addresses go straight to the TCP stream at the
 * bottom. The connection object stays put on the heap when its AnyStream is moved, which is how a
 * Closer keeps track of it. The address helpers at the end split and join "host:port" text and
 * open listening sockets from it.
 */
#include "relay/internal/net/stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <charconv>
#include <variant>

#include "relay/internal/net/socket.hpp"
#include "relay/internal/net/tls_stream.hpp"

namespace relay::net {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Merges several lambdas into one visitor. The lambda that names unique_ptr is preferred to the
// generic one, so the nested case gets its own branch and plain and TLS share the other.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

} // namespace

class AnyStream::Impl {
public:
    explicit Impl(Plain s) : v(std::move(s)) {}
    beast::tcp_stream& tcp() {
        return std::visit(Overload{[](std::unique_ptr<NestedTls>& s) -> beast::tcp_stream& { return s->tcp(); },
                                   [](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }},
                          v);
    }
    std::variant<Plain, Tls, std::unique_ptr<NestedTls>> v;
};

// The executor is read through the member, since the parameter is already empty by then; this
// relies on impl_ being declared before executor_.
AnyStream::AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), executor_(impl_->tcp().get_executor()) {}
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream plain_stream(tcp::socket socket) { return AnyStream(std::make_unique<AnyStream::Impl>(Plain(std::move(socket)))); }

// Tells which layer is in place, not whether its handshake succeeded: the TLS layer is installed
// before the handshake, so this is true during it and after a failed one.
bool AnyStream::encrypted() const { return impl_ && !std::holds_alternative<Plain>(impl_->v); }

// The handlers run on the stream's executor: the type-erased handler's own executor
// cannot say "never blocking", which the TCP stream's time limit asks of it. Everything
// of one connection runs on one thread, so that executor is the handler's too.
void AnyStream::start_read(const MutableBuffers& buffers, Handler handler) {
    std::visit(Overload{[&](std::unique_ptr<NestedTls>& s) { s->start_read(buffers, std::move(handler)); },
                        [&](auto& s) { s.async_read_some(buffers, asio::bind_executor(executor_, std::move(handler))); }},
               impl_->v);
}

void AnyStream::start_write(const ConstBuffers& buffers, Handler handler) {
    std::visit(Overload{[&](std::unique_ptr<NestedTls>& s) { s->start_write(buffers, std::move(handler)); },
                        [&](auto& s) { s.async_write_some(buffers, asio::bind_executor(executor_, std::move(handler))); }},
               impl_->v);
}

// Operations still pending on the socket complete with an error. The close error is dropped, so a
// second call does no harm, and a moved-from stream is left alone.
void AnyStream::close() {
    if (!impl_) return;
    boost::system::error_code ec;
    impl_->tcp().socket().close(ec);
}

void AnyStream::Closer::close() const {
    // The lock keeps the connection alive for the length of the close; when its stream is already
    // gone, nothing happens.
    if (auto impl = impl_.lock()) {
        boost::system::error_code ec;
        impl->tcp().socket().close(ec);
    }
}

void AnyStream::shutdown_send() {
    if (!impl_) return;
    boost::system::error_code ec;
    if (encrypted()) impl_->tcp().socket().close(ec);
    else impl_->tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
}

// From here to the addresses there is no null check as in close, so a stream that was moved from
// must not be used with these calls.
void AnyStream::expires_after(std::chrono::steady_clock::duration d) { impl_->tcp().expires_after(d); }
void AnyStream::expires_never() { impl_->tcp().expires_never(); }

void AnyStream::set_no_delay() {
    boost::system::error_code ec;
    impl_->tcp().socket().set_option(tcp::no_delay(true), ec);
}

std::string AnyStream::local_address() const {
    boost::system::error_code ec;
    auto e = impl_->tcp().socket().local_endpoint(ec);
    return ec ? std::string() : endpoint_text(e);
}

std::string AnyStream::remote_address() const {
    boost::system::error_code ec;
    // Fails when the socket is closed or no longer connected, hence the empty text; a caller that
    // needs the address later should take it early.
    auto e = impl_->tcp().socket().remote_endpoint(ec);
    return ec ? std::string() : endpoint_text(e);
}

asio::awaitable<boost::system::error_code> AnyStream::tls_accept(asio::ssl::context& ctx) {
    // Each layer is made in place: a Closer and the time limit reach the socket throughout.
    auto* plain = std::get_if<Plain>(&impl_->v);
    // The server side goes over a plain stream alone; a stream that has TLS already is refused and
    // left unchanged.
    if (!plain) co_return asio::error::operation_not_supported;
    // The old layer has to be moved out first: emplace destroys it before building the new one,
    // and `plain` dangles from then on.
    Plain below = std::move(*plain);
    auto& tls = impl_->v.emplace<Tls>(std::move(below), ctx);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    co_return ec;
}

// Each call adds one layer: the first on a plain stream gives TLS, a second gives TLS inside it,
// and a third is refused. `host` is held by reference across the handshake, so the caller must
// keep it alive until the result is there.
asio::awaitable<boost::system::error_code> AnyStream::tls_connect(asio::ssl::context& ctx, const std::string& host) {
    if (auto* plain = std::get_if<Plain>(&impl_->v)) {
        Plain below = std::move(*plain);
        co_return co_await client_handshake(impl_->v.emplace<Tls>(std::move(below), ctx), host);
    }
    if (auto* outer = std::get_if<Tls>(&impl_->v)) {
        Tls below = std::move(*outer);
        auto& nested = impl_->v.emplace<std::unique_ptr<NestedTls>>(NestedTls::make(std::move(below), ctx));
        co_return co_await nested->connect(host);
    }
    co_return asio::error::operation_not_supported;
}

Result<HostPort> split_host_port(std::string_view a) {
    auto missing = [&](std::string_view why) { return fail("address " + std::string(a) + ": " + std::string(why)); };
    std::string_view host, port;
    if (!a.empty() && a.front() == '[') {
        auto end = a.find(']');
        if (end == std::string_view::npos) return missing("missing ']' in address");
        if (end + 1 == a.size()) return missing("missing port in address");
        if (a[end + 1] != ':') return missing("missing port in address");
        host = a.substr(1, end - 1);
        port = a.substr(end + 2);
        if (host.find_first_of("[]") != std::string_view::npos) return missing("unexpected '[' in address");
    } else {
        // The last colon splits, so a bare IPv6 address such as "::1" leaves a colon in the host
        // and is refused instead of being cut wrongly. An empty host or port passes, as in ":80"
        // or "host:", and the port is not checked to be a number.
        auto colon = a.rfind(':');
        if (colon == std::string_view::npos) return missing("missing port in address");
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return missing("too many colons in address");
        if (host.find_first_of("[]") != std::string_view::npos) return missing("unexpected '[' in address");
    }
    if (port.find_first_of("[]") != std::string_view::npos) return missing("unexpected ']' in address");
    return HostPort{std::string(host), std::string(port)};
}

// Takes the host bare: "::1" and "80" give "[::1]:80", while a host already in brackets would get
// a second pair.
std::string join_host_port(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

Result<tcp::acceptor> listen(asio::any_io_executor ex, std::string_view address) {
    auto hp = split_host_port(address);
    if (!hp) return fail(hp.error().wrap("listen tcp " + std::string(address)));
    // Port 0, also the meaning of an empty port, lets the system choose one. The whole text must
    // be a number up to 65535, so "80x", "http" and "65536" are refused.
    unsigned port = 0;
    if (!hp->port.empty()) {
        auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535)
            return fail("listen tcp " + std::string(address) + ": unknown port");
    }
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    if (hp->host.empty()) {
        // IPv6 comes first because that socket takes IPv4 clients too once v6_only is off; plain
        // IPv4 is the fallback where IPv6 cannot be opened or bound.
        endpoints.emplace_back(tcp::v6(), static_cast<std::uint16_t>(port));
        endpoints.emplace_back(tcp::v4(), static_cast<std::uint16_t>(port));
    } else {
        tcp::resolver resolver(ex);
        // This lookup blocks the calling thread until it is answered.
        auto results = resolver.resolve(hp->host, hp->port.empty() ? "0" : hp->port, tcp::resolver::passive, ec);
        if (ec) return fail("listen tcp " + std::string(address) + ": " + ec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    std::string last = "no address";
    for (const auto& e : endpoints) {
        tcp::acceptor acceptor(ex);
        acceptor.open(e.protocol(), ec);
        if (ec) {
            last = ec.message();
            continue;
        }
        // Lets a restarted server bind while old connections on the port linger. This and v6_only
        // must be set before the bind; their own errors are overwritten by its result.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (e.address().is_v6() && e.address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.bind(e, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            last = ec.message();
            continue;
        }
        // The first endpoint that listens wins, and the rest are not tried. If none does, the
        // error reports the last failure.
        return acceptor;
    }
    return fail("listen tcp " + std::string(address) + ": " + last);
}

std::string endpoint_text(const tcp::endpoint& e) {
    return join_host_port(e.address().to_string(), std::to_string(e.port()));
}

} // namespace relay::net
