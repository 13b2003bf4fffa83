#pragma once
// An HTTP server on 127.0.0.1 for the stand-in peers of tests: it serves one router on a
// port the system picks, on threads of its own, from construction until it is dropped.
// Its listening socket is closed on exec, so the programs a test starts neither hold it
// open nor pass for its listener.

#include <cstdint>
#include <memory>
#include <string>

#include "core/http.hpp"

namespace zerva::testing {

class LoopbackServer {
public:
    explicit LoopbackServer(core::http::Router router, int threads = 4);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva::testing
