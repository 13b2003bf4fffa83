#pragma once
// Small helpers of the store tests: running a coroutine to completion, and a scope in
// which the PostgreSQL environment variables are exactly what the test sets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace zerva::store::testing {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void run(asio::awaitable<void> task) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

// Clears every variable the connection settings read (PG*, USER, LOGNAME, HOME,
// SSL_CERT_*) for the scope, and restores them afterwards.
class ScopedEnv {
public:
    ScopedEnv() {
        for (const char* v : kVars) {
            if (const char* old = std::getenv(v)) saved_[v] = old;
            else saved_[v] = std::nullopt;
            ::unsetenv(v);
        }
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    ScopedEnv& set(const char* name, const std::string& value) {
        if (!saved_.count(name)) saved_[name] = std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
        ::setenv(name, value.c_str(), 1);
        return *this;
    }

private:
    static constexpr const char* kVars[] = {
        "PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGPASSFILE", "PGAPPNAME", "PGCONNECT_TIMEOUT",
        "PGSSLMODE", "PGSSLKEY", "PGSSLCERT", "PGSSLSNI", "PGSSLROOTCERT", "PGSSLPASSWORD", "PGSSLNEGOTIATION",
        "PGTARGETSESSIONATTRS", "PGSERVICE", "PGSERVICEFILE", "PGTZ", "PGOPTIONS", "PGMINPROTOCOLVERSION",
        "PGMAXPROTOCOLVERSION", "USER", "LOGNAME", "HOME", "SSL_CERT_FILE", "SSL_CERT_DIR"};
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace zerva::store::testing
