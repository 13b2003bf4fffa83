#pragma once
// The general error of commands and servers, and the TRY / CO_TRY unwrapping macros.
//
// Errors are values: fallible functions return `Result<T>` (std::expected). Each layer
// adds its context as a prefix, so a failure deep down reads "hosted: store: connect: ...".
// Component error types (RepoError, ObjectError, PathError, ...) convert to `Error` when
// they reach a command or a server.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zerva::core {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // This layer's own words, without the causes.
    const std::string& message() const noexcept { return message_; }
    // The next error down the chain, or null.
    const Error* cause() const noexcept { return cause_.get(); }
    // The whole chain joined by ": " ("a: b: c"), as the command line prints it.
    std::string text() const;

    // Wraps this error under a new message: `err.context("store")` shows "store: <err>".
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }
    Error context(std::string message) const& { return Error(std::move(message), *this); }

    friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_; // immutable, so sharing on copy is safe across threads
};

// std::expected that may not be dropped unread: every result type of the system is one.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    Expected(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}
};

template <class T = void>
using Result = Expected<T, Error>;

// `return fail("what went wrong");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

} // namespace zerva::core

#define ZERVA_CAT2(a, b) a##b
#define ZERVA_CAT(a, b) ZERVA_CAT2(a, b)

// TRY(expr): the value of an expected, or return its error from the enclosing function.
// Works for expected<void, E> too (as a statement). Not usable in coroutines: g++ 12
// crashes on a statement expression holding co_return; use CO_TRY there.
// (Each use has a name of its own, so that one TRY inside another hides nothing.)
#define TRY(...) ZERVA_TRY_IMPL(ZERVA_CAT(zerva_try_result_, __COUNTER__), __VA_ARGS__)
#define ZERVA_TRY_IMPL(tmp, ...)                                                           \
    ({                                                                                     \
        auto&& tmp = (__VA_ARGS__);                                                        \
        if (!tmp) return ::std::unexpected(::std::forward<decltype(tmp)>(tmp).error());   \
        ::std::forward<decltype(tmp)>(tmp).value();                                        \
    })

// CO_TRY(decl, expr): `CO_TRY(auto rows, co_await query(...));` declares `rows` from the
// expected's value or co_returns its error.
#define ZERVA_CO_TRY_IMPL(tmp, decl, ...)                                                  \
    auto tmp = (__VA_ARGS__);                                                              \
    if (!tmp) co_return ::std::unexpected(::std::move(tmp).error());                       \
    decl = ::std::move(tmp).value()
#define CO_TRY(decl, ...) ZERVA_CO_TRY_IMPL(ZERVA_CAT(zerva_co_try_, __COUNTER__), decl, __VA_ARGS__)

// CO_TRYV(expr): for an expected<void, E> (or to drop the value) inside a coroutine.
#define ZERVA_CO_TRYV_IMPL(tmp, ...)                                                       \
    auto tmp = (__VA_ARGS__);                                                              \
    if (!tmp) co_return ::std::unexpected(::std::move(tmp).error())
#define CO_TRYV(...) ZERVA_CO_TRYV_IMPL(ZERVA_CAT(zerva_co_tryv_, __COUNTER__), __VA_ARGS__)
