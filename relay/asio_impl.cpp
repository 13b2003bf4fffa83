// pelm-relay's own compiled Asio and Beast (every other file includes only their
// declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

// The WebSocket mask is applied to every byte the agent sends and the rendezvous server
// receives; Beast's own loop goes a byte at a time, so the program brings word-wise
// definitions of the two functions Beast declares for it (and skips Beast's).
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

#include <cstring>

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
    prepared[0] = static_cast<unsigned char>(key >> 0);
    prepared[1] = static_cast<unsigned char>(key >> 8);
    prepared[2] = static_cast<unsigned char>(key >> 16);
    prepared[3] = static_cast<unsigned char>(key >> 24);
}

// XORs `b` with the key, whose first byte applies to the buffer's first byte, and
// rotates the key so the next buffer goes on where this one ended.
void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
    auto* p = static_cast<unsigned char*>(b.data());
    std::size_t n = b.size();
    const prepared_key k = key;
    std::uint32_t k4;
    std::memcpy(&k4, k.data(), 4);
    const std::uint64_t k8 = (std::uint64_t(k4) << 32) | k4; // byte order does not matter: the pattern repeats
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, 32);
        w[0] ^= k8;
        w[1] ^= k8;
        w[2] ^= k8;
        w[3] ^= k8;
        std::memcpy(p + i, w, 32);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= k8;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) p[i] ^= k[i % 4];
    for (std::size_t j = 0; j < 4; ++j) key[j] = k[(j + n) % 4];
}

} // namespace boost::beast::websocket::detail
