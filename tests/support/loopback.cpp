/*
 * Opens, probes and connects TCP sockets on the IPv4 loopback address. Both the listening and the
 * connecting side build their address with loopback_address, and the port finders are built on
 * listen_on_loopback. Descriptors returned to the caller are the caller's to close; those opened
 * only to find a port are closed here.
 */
#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace zerva::testing {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding to port 0 lets the system choose, and getsockname then overwrites the address with the
// port chosen. The steps stop at the first failure, and port is written only on success.
int listen_on_loopback(std::uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

std::uint16_t free_port() {
    std::uint16_t port = 0;
    const int fd = listen_on_loopback(port, 1);
    if (fd < 0) throw std::runtime_error("no free port on 127.0.0.1");
    ::close(fd);
    return port;
}

void start_on_free_ports(std::size_t count, const std::function<bool(const std::vector<std::uint16_t>&)>& start,
                         int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Held open together, so that the ports differ from each other.
        std::vector<int> fds;
        std::vector<std::uint16_t> ports;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t port = 0;
            const int fd = listen_on_loopback(port, 1);
            // Failing to get a socket at all is not a taken port, so it throws at once instead of
            // using up another attempt.
            if (fd < 0) {
                for (int f : fds) ::close(f);
                throw std::runtime_error("no free port on 127.0.0.1");
            }
            fds.push_back(fd);
            ports.push_back(port);
        }
        // The sockets must be closed before start runs, since the peer binds these same ports.
        for (int f : fds) ::close(f);
        if (start(ports)) return;
    }
    throw std::runtime_error("every port tried on 127.0.0.1 was taken (" + std::to_string(attempts) + " attempts)");
}

int connect_to_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

} // namespace zerva::testing
