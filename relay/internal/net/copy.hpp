#pragma once
// Copying bytes from one stream to another until the source ends or a side fails.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

namespace relay::net {

// The largest buffer of one copy direction: the multiplexer's window.
inline constexpr std::size_t kMaxCopyChunk = 256 * 1024;

// Writes all of `buffers` in write_some calls as large as the destination takes:
// asio::async_write's own conditions cap each call at 64 KiB, which would cut a window's
// worth of tunnel data into a WebSocket message per 64 KiB and a system call each.
template <class To, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(To& to, const Buffers& buffers) {
    namespace asio = boost::asio;
    const std::size_t size = asio::buffer_size(buffers);
    auto rest = [size](const boost::system::error_code& ec, std::size_t done) -> std::size_t { return ec ? 0 : size - done; };
    co_return co_await asio::async_write(to, buffers, rest, asio::as_tuple(asio::use_awaitable));
}

struct Copied {
    std::int64_t bytes = 0;   // written to the destination
    bool source_ended = false; // the source's data ended; false: a side failed
};

// Copies everything `from` gives to `to`, counting on from `out`.
template <class From, class To>
boost::asio::awaitable<Copied> copy_rest(From& from, To& to, Copied out) {
    namespace asio = boost::asio;
    // The buffer starts small and doubles each time a read fills it: a bulk transfer
    // moves a window per read and write, and a quiet connection holds little.
    std::vector<char> chunk(16 * 1024);
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        bool filled = n == chunk.size();
        if (n > 0) {
            auto [wec, w] = co_await write_all(to, asio::buffer(chunk.data(), n));
            out.bytes += static_cast<std::int64_t>(w);
            if (wec) co_return out;
        }
        if (filled && chunk.size() < kMaxCopyChunk) chunk.resize(chunk.size() * 2);
        if (rec) {
            out.source_ended = rec == asio::error::eof;
            co_return out;
        }
    }
}

// Copies `pending` (bytes already read from `from` through a buffer: a dynamic buffer,
// Beast's flat_buffer at the callers) and then everything `from` gives to `to`.
template <class From, class Buffer, class To>
boost::asio::awaitable<Copied> copy_stream(From& from, Buffer* pending, To& to) {
    Copied out;
    if (pending && pending->size() > 0) {
        auto [ec, n] = co_await write_all(to, pending->data());
        pending->consume(pending->size());
        out.bytes += static_cast<std::int64_t>(n);
        if (ec) co_return out;
    }
    co_return co_await copy_rest(from, to, out);
}

// Copies everything `from` gives to `to`, nothing having been read ahead.
template <class From, class To>
boost::asio::awaitable<Copied> copy_stream(From& from, std::nullptr_t, To& to) {
    co_return co_await copy_rest(from, to, Copied{});
}

} // namespace relay::net
