#pragma once
// Host names to addresses. Every name the program looks up (a listen address, the host
// of an HTTP request, a database host) goes through a Resolver: the system's in
// production, a table of answers where a test checks what a name that fails, or one that
// resolves, leads to, without asking the network.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/ioerror.hpp"
#include "core/runtime.hpp"

namespace zerva::core {

class Resolver {
public:
    virtual ~Resolver() = default;
    // The TCP addresses of `host` in the resolver's order, as address texts ("127.0.0.1",
    // "::1", without a scope id). A name without addresses is an empty list; a failed
    // lookup is its I/O error: "failed to lookup address information: " and the
    // resolver's message, or the operating system's error when the resolver reports one.
    virtual Task<std::expected<std::vector<std::string>, IoError>> resolve(std::string host) const = 0;
};

// The system resolver (getaddrinfo), run on the blocking pool. A caller that stops
// waiting does not stop the lookup: it runs to its end and its answer is dropped.
const std::shared_ptr<const Resolver>& system_resolver();

} // namespace zerva::core
