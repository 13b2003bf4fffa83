#pragma once
// The TLS layers under AnyStream, for the two sources that compile their operations:
// stream.cpp (plain and TLS) and nested_tls.cpp (TLS inside the TLS of a proxy), so the
// three chains of operations compile apart and in parallel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>

#include "relay/internal/net/stream.hpp"

namespace relay::net {

namespace beast = boost::beast;

using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;

// The client's TLS handshake, with `host` sent (unless it is an address) and checked
// against the certificate.
template <class Stream>
asio::awaitable<boost::system::error_code> client_handshake(Stream& stream, const std::string& host) {
    boost::system::error_code ec;
    bool literal = !asio::ip::make_address(host, ec).is_unspecified() && !ec;
    if (!literal) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return hec;
}

// TLS inside a proxy's TLS: the rendezvous server reached through an HTTPS proxy.
class NestedTls {
public:
    static std::unique_ptr<NestedTls> make(Tls outer, asio::ssl::context& ctx);
    virtual ~NestedTls() = default;
    virtual beast::tcp_stream& tcp() = 0;
    // The client handshake of the inner TLS.
    virtual asio::awaitable<boost::system::error_code> connect(const std::string& host) = 0;
    // Handlers run on the stream's executor, as AnyStream's do.
    virtual void start_read(const MutableBuffers& buffers, AnyStream::Handler handler) = 0;
    virtual void start_write(const ConstBuffers& buffers, AnyStream::Handler handler) = 0;
};

} // namespace relay::net
