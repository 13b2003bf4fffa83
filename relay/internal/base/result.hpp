#pragma once
// Errors of the relay as values: `Result<T>` and the CO_TRY unwrapping macro.
//
// An error carries its text and the kind of failure underneath, which survives wrapping:
// the LAN guard's refusal words and the tunnel's clean ends are told apart by kind, not
// by parsing texts.

#include <expected>
#include <string>
#include <utility>

namespace relay {

enum class ErrorKind {
    other,
    eof,        // the peer ended its data
    shutdown,   // the multiplexer's session was closed
    timeout,    // a deadline passed
    dns,        // a name did not resolve
    blocked,    // the LAN guard refused the target
    cancelled,  // the operation was abandoned locally
    overload,   // the peer sent more than it took of what it was owed
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::other;

    // "prefix: text", keeping the kind.
    Error wrap(std::string_view prefix) const { return Error{std::string(prefix) + ": " + text, kind}; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
    return std::unexpected(Error{std::move(text), kind});
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

} // namespace relay

#define RELAY_CAT2(a, b) a##b
#define RELAY_CAT(a, b) RELAY_CAT2(a, b)

// RELAY_CO_TRY(decl, expr): `RELAY_CO_TRY(auto v, co_await f());` declares `v` from the
// value, or co_returns the error.
#define RELAY_CO_TRY_IMPL(tmp, decl, ...)                                                  \
    auto tmp = (__VA_ARGS__);                                                              \
    if (!tmp) co_return ::std::unexpected(::std::move(tmp).error());                      \
    decl = ::std::move(tmp).value()
#define RELAY_CO_TRY(decl, ...) RELAY_CO_TRY_IMPL(RELAY_CAT(relay_co_try_, __COUNTER__), decl, __VA_ARGS__)
// RELAY_CO_TRYV(expr): for a Result<void> (or to drop the value).
#define RELAY_CO_TRYV_IMPL(tmp, ...)                                                       \
    auto tmp = (__VA_ARGS__);                                                              \
    if (!tmp) co_return ::std::unexpected(::std::move(tmp).error())
#define RELAY_CO_TRYV(...) RELAY_CO_TRYV_IMPL(RELAY_CAT(relay_co_tryv_, __COUNTER__), __VA_ARGS__)
