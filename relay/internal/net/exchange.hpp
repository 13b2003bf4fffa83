#pragma once
// One request the HTTP server is answering, with Beast's request and response types:
// included by the sources that handle requests (the server's header knows only the name).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

#include "relay/internal/base/result.hpp"
#include "relay/internal/net/stream.hpp"

namespace relay::net {

namespace beast = boost::beast;
namespace http = beast::http;

// One request being answered.
class Exchange {
public:
    Exchange(AnyStream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser)
        : stream_(&stream), buffer_(buffer), parser_(parser), keep_alive_(parser.get().keep_alive()) {}

    const http::request<http::empty_body>& request() const { return parser_.get(); }
    // Header fields every answer carries, set before the answer is made.
    http::fields& headers() { return headers_; }
    // An answer of `status` with the headers above.
    http::response<http::string_body> make_response(http::status status) const;
    asio::awaitable<Result<void>> write(http::response<http::string_body>& res);
    // Plain-text error answer: the text and a newline, with nosniff.
    asio::awaitable<Result<void>> plain_error(http::status status, std::string_view text);
    // The body, of which at most `limit` bytes are kept; more closes the connection after
    // the answer.
    asio::awaitable<Result<std::string>> read_body(std::size_t limit);

    // Taking the connection over: the stream and the bytes read past the header.
    AnyStream& stream() { return *stream_; }
    beast::flat_buffer& buffer() { return buffer_; }
    http::request_parser<http::empty_body>& parser() { return parser_; }
    // The caller owns the connection from now on; the server forgets it.
    AnyStream take_over();
    bool taken_over() const { return taken_; }
    // The body has been read to its end by the handler (the parser was moved out).
    void body_consumed() { body_state_ = Body::consumed; }
    void close_after() { keep_alive_ = false; }
    bool keep_alive() const { return keep_alive_; }
    bool reusable() const;

private:
    enum class Body { untouched, consumed, abandoned };
    AnyStream* stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::empty_body>& parser_;
    http::fields headers_;
    bool keep_alive_;
    bool taken_ = false;
    Body body_state_ = Body::untouched;
};

} // namespace relay::net
