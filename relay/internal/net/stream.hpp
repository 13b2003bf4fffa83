#pragma once
// One TCP connection, plain, TLS, or TLS inside the TLS of a proxy, behind a single
// type: the HTTP server, the WebSocket layer and the agent's dialer handle all alike.
// The socket and TLS types live in stream.cpp (and the TLS inside a proxy's TLS in
// nested_tls.cpp, compiled apart); each read or write here is one call
// through the type-erased stream, so users do not instantiate three TLS chains of
// operations per handler.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay/internal/base/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace relay::net {

namespace asio = boost::asio;

// Up to kMaxBuffers buffers of a sequence, by value (operations keep their buffer
// sequence until they complete): a write of a header and its payload stays one
// system call. Buffers past the limit wait for the next read or write, as a short
// count allows; empty ones take no place.
template <class Buffer>
class BufferList {
public:
    static constexpr std::size_t kMaxBuffers = 16;
    using value_type = Buffer;
    using const_iterator = const Buffer*;

    BufferList() = default;
    template <class Sequence>
    explicit BufferList(const Sequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n_ < kMaxBuffers; ++it) {
            Buffer b(*it);
            if (b.size() > 0) list_[n_++] = b;
        }
    }
    const Buffer* begin() const { return list_.data(); }
    const Buffer* end() const { return list_.data() + n_; }

private:
    std::array<Buffer, kMaxBuffers> list_{};
    std::size_t n_ = 0;
};
using MutableBuffers = BufferList<asio::mutable_buffer>;
using ConstBuffers = BufferList<asio::const_buffer>;

class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    class Impl; // the connection itself, in stream.cpp

    explicit AnyStream(std::unique_ptr<Impl> impl);
    AnyStream(AnyStream&&) noexcept;
    AnyStream& operator=(AnyStream&&) noexcept;
    ~AnyStream();

    executor_type get_executor() const { return executor_; }
    bool encrypted() const;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) { start_read(b, Handler(std::move(handler))); }, token,
            MutableBuffers(buffers));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) { start_write(b, Handler(std::move(handler))); }, token,
            ConstBuffers(buffers));
    }

    // Closes the socket at once (no TLS close notification).
    void close();
    // Ends the sending side: a TCP half-close (TLS has none, there it closes).
    void shutdown_send();
    // A time limit over every operation until the next call (the socket is closed when
    // it passes), and none.
    void expires_after(std::chrono::steady_clock::duration d);
    void expires_never();
    // Small writes go out at once.
    void set_no_delay();
    // "host:port" of either end; empty when the socket has none.
    std::string local_address() const;
    std::string remote_address() const;

    // TLS over what the stream is now (plain, or the TLS of a proxy): the server side
    // with `ctx`, and the client side with `host` sent (unless it is an address) and
    // checked against the certificate.
    asio::awaitable<boost::system::error_code> tls_accept(asio::ssl::context& ctx);
    asio::awaitable<boost::system::error_code> tls_connect(asio::ssl::context& ctx, const std::string& host);

    // Closes the connection wherever the stream has been moved to, while it lives.
    class Closer {
    public:
        Closer() = default;
        void close() const;

    private:
        friend class AnyStream;
        explicit Closer(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
        std::weak_ptr<Impl> impl_;
    };
    Closer closer() const { return Closer(impl_); }

private:
    void start_read(const MutableBuffers& buffers, Handler handler);
    void start_write(const ConstBuffers& buffers, Handler handler);

    std::shared_ptr<Impl> impl_; // owned alone; shared only so a Closer can watch it
    executor_type executor_;
};

struct HostPort {
    std::string host;
    std::string port;
};
// host:port, with an IPv6 host in brackets (which may hold a "%" zone); the error of
// a missing port or stray colons or brackets.
Result<HostPort> split_host_port(std::string_view address);
// "host:port", the host in brackets when it holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);

} // namespace relay::net
