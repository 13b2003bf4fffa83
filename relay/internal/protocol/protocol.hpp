#pragma once
// What the rendezvous server and the agent agree on: the header line that starts every
// stream (Dial one way, DialResp back), and credentials derived from the one shared
// secret, so the server keeps no list of devices.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/internal/base/result.hpp"

namespace relay::protocol {

// The longest header JSON a side writes, and the buffer a side reads a line through.
inline constexpr std::size_t kMaxHeader = 4096;

struct Dial {
    std::string host;
    std::int64_t port = 0;
    std::string desktop; // left out of the JSON when empty
};

struct DialResp {
    bool ok = false;
    std::string err; // left out of the JSON when empty
};

std::string encode(const Dial& d);
std::string encode(const DialResp& r);
Result<Dial> decode_dial(std::string_view json);
Result<DialResp> decode_dial_resp(std::string_view json);

// The error of an I/O failure on a stream, with end-of-data marked as such.
Error io_error(const boost::system::error_code& ec);

// Writes the JSON and a newline; JSON over kMaxHeader bytes is refused unwritten.
template <class Stream>
boost::asio::awaitable<Result<void>> write_line(Stream& stream, const std::string& json) {
    if (json.size() > kMaxHeader) co_return fail("protocol: header too large");
    std::string line = json + '\n';
    auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(line),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(io_error(ec));
    co_return Result<void>{};
}

// Reads through the first newline with `buffer` (which keeps what follows the line for
// the data phase); a line without a newline in the first kMaxHeader bytes is refused.
// Gives the line with white space trimmed. `buffer` is a dynamic buffer whose bytes are
// one piece (Beast's flat_buffer, which the callers use).
template <class Stream, class Buffer>
boost::asio::awaitable<Result<std::string>> read_line(Stream& stream, Buffer& buffer) {
    for (;;) {
        auto data = buffer.data();
        std::string_view view(static_cast<const char*>(data.data()), data.size());
        if (auto nl = view.find('\n'); nl != std::string_view::npos && nl < kMaxHeader) {
            std::string line(view.substr(0, nl));
            buffer.consume(nl + 1);
            co_return line;
        }
        if (view.size() >= kMaxHeader) co_return fail("protocol: header too large");
        auto space = buffer.prepare(kMaxHeader - view.size());
        auto [ec, n] = co_await stream.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
        buffer.commit(n);
        if (ec && n == 0) co_return fail(io_error(ec));
    }
}

template <class Stream>
boost::asio::awaitable<Result<void>> write_dial(Stream& stream, const Dial& d) {
    std::string json = encode(d);
    co_return co_await write_line(stream, json);
}
template <class Stream>
boost::asio::awaitable<Result<void>> write_dial_resp(Stream& stream, const DialResp& r) {
    std::string json = encode(r);
    co_return co_await write_line(stream, json);
}
template <class Stream, class Buffer>
boost::asio::awaitable<Result<Dial>> read_dial(Stream& stream, Buffer& buffer) {
    RELAY_CO_TRY(auto line, co_await read_line(stream, buffer));
    co_return decode_dial(line);
}
template <class Stream, class Buffer>
boost::asio::awaitable<Result<DialResp>> read_dial_resp(Stream& stream, Buffer& buffer) {
    RELAY_CO_TRY(auto line, co_await read_line(stream, buffer));
    co_return decode_dial_resp(line);
}

// Credentials: 32 lower-case hexadecimal characters each.
std::string agent_token(std::string_view secret, std::string_view device_id);
std::string desktop_secret(std::string_view secret, std::string_view device_id);
std::string admin_token(std::string_view secret);
// Same length and same bytes, in a time that does not depend on where they differ.
bool equal(std::string_view a, std::string_view b);

// The pairing code: "device:token" in unpadded base64url.
std::string encode_code(std::string_view device_id, std::string_view token);
struct Pairing {
    std::string device_id;
    std::string token;
};
Result<Pairing> decode_code(std::string_view code);

} // namespace relay::protocol
