/*
 * Runs one TLS session inside another over a single TCP socket: what is sent is encrypted by the
 * inner layer, goes as payload into the outer one and is encrypted again there, and reads take the
 * reverse path. An adapter makes the outer stream usable as the inner one's next layer, and the
 * factory hands the pair out behind the NestedTls interface. The outer handshake has to be done
 * before the inner one starts, and the inner one before data flows.
 */
#include <boost/asio/bind_executor.hpp>

#include "relay/internal/net/tls_stream.hpp"

namespace relay::net {

namespace {

// A TLS stream as the layer below another TLS stream (which wants the lowest layer
// named).
class TlsLink {
public:
    using executor_type = asio::any_io_executor;
    using next_layer_type = Tls;
    using lowest_layer_type = asio::ip::tcp::socket;

    explicit TlsLink(next_layer_type s) : s_(std::move(s)) {}
    TlsLink(TlsLink&&) = default;
    TlsLink& operator=(TlsLink&&) = default;

    executor_type get_executor() { return s_.get_executor(); }
    // Beast finds the TCP stream by following next_layer from layer to layer; without this, tcp()
    // below could not get through to it.
    next_layer_type& next_layer() { return s_; }
    lowest_layer_type& lowest_layer() { return beast::get_lowest_layer(s_).socket(); }
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return s_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return s_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    next_layer_type s_;
};

class TlsInTls final : public NestedTls {
public:
    TlsInTls(Tls outer, asio::ssl::context& ctx) : s_(TlsLink(std::move(outer)), ctx) {}
    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(s_); }
    asio::awaitable<boost::system::error_code> connect(const std::string& host) override { return client_handshake(s_, host); }
    void start_read(const MutableBuffers& buffers, AnyStream::Handler handler) override {
        // The executor comes from the TCP stream at the bottom, the same one AnyStream binds its
        // handlers to.
        auto ex = tcp().get_executor();
        s_.async_read_some(buffers, asio::bind_executor(ex, std::move(handler)));
    }
    void start_write(const ConstBuffers& buffers, AnyStream::Handler handler) override {
        auto ex = tcp().get_executor();
        s_.async_write_some(buffers, asio::bind_executor(ex, std::move(handler)));
    }

private:
    beast::ssl_stream<TlsLink> s_;
};

} // namespace

std::unique_ptr<NestedTls> NestedTls::make(Tls outer, asio::ssl::context& ctx) { return std::make_unique<TlsInTls>(std::move(outer), ctx); }

} // namespace relay::net
