/*
 * Resolves host names with getaddrinfo and returns the addresses as text. That call blocks until
 * the system answers, so the coroutine moves the host into a job, hands it to the blocking pool
 * and awaits its result.
 */
#include "core/resolver.hpp"
#include "core/blocking.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zerva::core {

namespace {

std::expected<std::vector<std::string>, IoError> lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type, and the
    // result would hold repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno, so it is read before another call can change it.
        if (rc == EAI_SYSTEM) return std::unexpected(IoError::last_os());
        return std::unexpected(IoError::other(std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
    }
    std::vector<std::string> out;
    char text[INET6_ADDRSTRLEN];
    for (auto* ai = found; ai; ai = ai->ai_next) {
        const void* raw = nullptr;
        if (ai->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        else if (ai->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        // Entries of other families are skipped, so a successful lookup can still give an empty
        // list.
        if (raw && ::inet_ntop(ai->ai_family, raw, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

class SystemResolver final : public Resolver {
public:
    Task<std::expected<std::vector<std::string>, IoError>> resolve(std::string host) const override {
        // Named, not a temporary inside the co_await: g++ 12 destroys such a closure
        // temporary twice.
        auto job = [host = std::move(host)] { return lookup(host); };
        co_return co_await run_blocking(std::move(job));
    }
};

} // namespace

const std::shared_ptr<const Resolver>& system_resolver() {
    static const std::shared_ptr<const Resolver> resolver = std::make_shared<SystemResolver>();
    return resolver;
}

} // namespace zerva::core
