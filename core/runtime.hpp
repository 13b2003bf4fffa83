#pragma once
// The asynchronous runtime. Tasks are Asio C++20 coroutines; file-system work that must
// not stall a server thread goes to the blocking pool (core/blocking.hpp), and a server
// waits for its shut-down signal with core/signals.hpp. Cancellation shows as the
// system's texts "context canceled" (a shutdown signal) and "context deadline exceeded"
// (a deadline). What g++ 12 gets wrong in coroutines, and the forms every task keeps
// to, are at the end of this file.
//
// The single-threaded runtime (the client's) is one io_context run by the calling
// thread. The multi-threaded runtime (the servers') is an io_context for each of its
// threads (half the usable cores: core/threads.hpp), each run by a thread of its own;
// `main` runs on the first. It is not one io_context run by every thread: there the one
// reactor is handed from thread to thread, and most completions run on another thread
// than the one that waited, each hand-over a wake-up and a switch (several per request,
// more than the request's own work).
//
// A server spreads its connections over the threads as it accepts them, in turn
// (core/threads.hpp). A connection's task then runs on its thread, and so do the
// completions of everything it waits on whose I/O object is registered with that
// thread's context: its socket, its timers, and the store's connection it has borrowed.
// The store's pool lends a task a connection whose socket that context watches already
// when one is idle, and otherwise moves the watch over (the socket is registered anew
// with the caller's reactor), so a request's statements never cross threads.
//
// Work that comes from elsewhere still crosses: a blocking job's completion, a wake-up
// by a task of another thread (a lock or a pool admission handed on), an I/O object made
// on another thread's context. State shared by tasks is used from several threads at
// once and keeps its own locks. When `main` ends every thread stops; the contexts are
// all shut down before any is destroyed, since a task dropped with one may hold what is
// registered with another.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace zerva::core {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

// Runs `main` to completion on a fresh single-threaded runtime (the calling thread). When
// `main` ends, tasks still running are dropped with the runtime, once the blocking jobs
// they wait for have finished.
Result<> block_on_single(std::function<Task<Result<>>()> main);
// Runs `main` to completion on a fresh multi-threaded runtime (see the top of this file).
Result<> block_on_multi(std::function<Task<Result<>>()> main);

} // namespace zerva::core

// What g++ 12 gets wrong in coroutines, and the forms every task keeps to (the call
// sites say "named first" or "see core/runtime.hpp" rather than repeat this):
//   - An aggregate temporary made inside a co_await expression is destroyed twice:
//     a lambda's closure and a braced aggregate (`Revision{head, ""}`). Where it owns
//     something (a capture by value of a string, vector, shared_ptr, std::function, or
//     an aggregate holding one), name it before the co_await:
//         auto job = [folder = std::move(folder)] { ... };
//         co_await core::run_blocking(std::move(job));
//     A closure that captures only references, pointers, views and numbers destroys
//     nothing and may stand inside (`co_await run_blocking([&path, fd] { ... })`), as may
//     a temporary made by a constructor (`Params{a, b}`, `Bytes(text)`): such classes get
//     constructors rather than aggregate initialisation.
//   - The array behind an std::initializer_list does not survive a suspension: build
//     the vector or string before the co_await, never `f({"a", "b"})` inside it.
//   - A co_await inside a conditional expression (`c ? co_await a : co_await b`) is
//     miscompiled: use if / else.
//   - A statement expression holding co_return crashes the compiler: CO_TRY, not TRY.
//   - A literal default argument of a coroutine fails to compile: pass a variable.
//   - The allocation of Asio's coroutine frames is reported as mismatched new/delete
//     (off for the whole build).
