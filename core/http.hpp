#pragma once
// The HTTP interface between a server's connections and its request handler.
//
// A server has one `Router`: a cheap-to-copy handle to its one handler,
// `Task<Response>(Request&)`, shared by every connection and request. A handler never
// fails: every problem becomes a Response.
//
// Bodies stream both ways, so neither side ever holds a large body whole:
//  - `Request::body` reads from the connection only as the handler asks for bytes; it
//    may be moved into another task, which can go on reading while the connection writes
//    the response (the connection's socket work is serialised internally).
//  - `Response::stream` is a `BodySource` that the connection pulls piece by piece while
//    it writes them; dropping the Response (or the client going away) destroys it.
//
// This header carries no Beast or socket types; the connection code lives in
// core/http_server.cpp and the accept loop's declarations in core/http_server.hpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zerva::core::http {

// The piece size the server reads and writes bodies in.
inline constexpr std::size_t kChunkSize = 64 * 1024;

// One header line. Names are compared without regard to ASCII case; values are bytes.
struct Field {
    std::string name;
    std::string value;
};

// The header fields of a request or a response, in order, repeats kept.
class Headers {
public:
    using const_iterator = std::vector<Field>::const_iterator;

    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    // Removes every field of that name; returns how many there were.
    std::size_t erase(std::string_view name);

    // The first value of the name, or null.
    const std::string* find(std::string_view name) const;
    // The first value of the name, or the empty text.
    std::string_view get(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// ASCII case-insensitive equality, the comparison of header names and tokens.
bool iequals(std::string_view a, std::string_view b);

// A method or header name: one or more of the characters HTTP allows in a token.
bool is_token(std::string_view s);
// A header value that cannot end the line or the head early, nor carry a byte peers
// refuse: no control bytes but the tab (so no CR, LF or NUL), no DEL. The client sends
// no header that breaks it and the server writes none.
bool is_header_value(std::string_view s);

// The body of a request. Move-only; an empty one (default) has ended already.
class RequestBody {
public:
    // What a body reads from. The server supplies one per request; `from_string` makes
    // one over bytes held in memory (handlers called in-process, tests).
    class Source {
    public:
        virtual ~Source() = default;
        // Reads at most buf.size() (> 0) bytes into buf; 0 means the end of the body.
        virtual Task<Result<std::size_t>> read_some(std::span<char> buf) = 0;
        // True once the body is known to have ended.
        virtual bool at_end() const = 0;
        // The bytes still to come, when the sender declared a length.
        virtual std::optional<std::uint64_t> size_hint() const = 0;
    };

    RequestBody() = default;
    explicit RequestBody(std::unique_ptr<Source> source) : source_(std::move(source)) {}
    static RequestBody from_string(std::string bytes);

    RequestBody(RequestBody&&) noexcept = default;
    RequestBody& operator=(RequestBody&&) noexcept = default;

    // Reads at most buf.size() bytes into buf: 0 means the body has ended, and every later
    // read gives 0 again. A failure (the client went away, a broken chunked encoding)
    // stays: every later read fails the same way. Only one read at a time.
    Task<Result<std::size_t>> read_some(std::span<char> buf);
    // The next piece of at most `max` bytes; the empty text at the end of the body.
    Task<Result<std::string>> next_chunk(std::size_t max = kChunkSize);
    bool at_end() const { return !source_ || source_->at_end(); }
    std::optional<std::uint64_t> size_hint() const {
        return source_ ? source_->size_hint() : std::optional<std::uint64_t>(0);
    }

private:
    std::unique_ptr<Source> source_;
};

// Values that request handling attaches to a request on its way (the caller's identity
// after the access check, for instance), one per type.
class Extensions {
public:
    template <class T>
    void insert(T value) {
        auto holder = std::make_shared<T>(std::move(value));
        for (auto& [type, item] : items_)
            if (type == std::type_index(typeid(T))) {
                item = std::move(holder);
                return;
            }
        items_.emplace_back(std::type_index(typeid(T)), std::move(holder));
    }
    template <class T>
    const T* get() const {
        for (const auto& [type, item] : items_)
            if (type == std::type_index(typeid(T))) return static_cast<const T*>(item.get());
        return nullptr;
    }

private:
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

struct Request {
    std::string method; // as sent: "GET", "POST", or an extension method
    std::string target; // the request target as sent: path and query, or an absolute URL
    unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    RequestBody body;
    Extensions extensions;
};

// A response body produced piece by piece while the connection writes it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece, valid until the next call; the empty view ends the body. A failure
    // cuts the answer short: the connection is closed without completing the body, so
    // the client sees a truncated answer rather than a complete wrong one.
    virtual Task<Result<std::string_view>> next() = 0;
};

// The raw connection after a 101 Switching Protocols answer: the bytes the client sent
// after its request head first, then the socket. Use it from the task that received it.
class Upgraded {
public:
    struct Impl;
    explicit Upgraded(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // At most buf.size() bytes; 0 when the peer closed its side.
    Task<Result<std::size_t>> read_some(std::span<char> buf);
    Task<Result<>> write(std::string_view bytes);
    void close();

private:
    std::shared_ptr<Impl> impl_;
};

using UpgradeHandler = std::function<Task<void>(Upgraded)>;

// An answer. Framing is the server's: a text body gets its Content-Length; a streamed
// body keeps a Content-Length the handler set (and is cut short, closing the connection,
// when the source ends early) or is sent chunked. A `Date` header is added when missing.
struct Response {
    Response() = default;
    explicit Response(unsigned code, std::string text = {}) : status(code), body(std::move(text)) {}

    unsigned status = 200;
    Headers headers;
    std::string body;                   // the body, unless `stream` is set
    std::unique_ptr<BodySource> stream; // a streamed body
    // With status 101: called with the raw connection once the answer is written; the
    // connection then belongs to it and is no longer served as HTTP.
    UpgradeHandler on_upgrade;
};

using Handler = std::function<Task<Response>(Request&)>;

// A server's request handler, shared by all its connections (copies share one handler).
class Router {
public:
    Router() = default;
    explicit Router(Handler handler) : handler_(std::make_shared<const Handler>(std::move(handler))) {}

    Task<Response> operator()(Request& request) const { return (*handler_)(request); }
    explicit operator bool() const { return handler_ && *handler_; }

private:
    std::shared_ptr<const Handler> handler_;
};

} // namespace zerva::core::http
