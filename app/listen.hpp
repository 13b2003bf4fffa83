#pragma once
// Listen addresses: a server's `listen` setting (host:port) turned into a listening TCP
// socket. The forms are those of the program's other address texts: host and port joined
// by a colon, an IPv6 host in square brackets, a service name for the port. Every refusal
// has a fixed text, which reaches the operator after "zerva: ". Nothing is kept between
// calls: each parses, resolves and binds afresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_server.hpp"
#include "core/ioerror.hpp"
#include "core/resolver.hpp"
#include "core/runtime.hpp"

namespace zerva::app {

// Parses, resolves and binds the address; an empty one is ":http". The only waits are the
// host lookup (the system resolver's runs on the blocking pool) and the bind. Failures
// carry one message: "listen tcp: ..." for the address and the lookup, "listen tcp {}:
// bind: {}" for the bind.
core::Task<core::Result<core::http::Listener>> listen_tcp(std::string address,
                                                          std::shared_ptr<const core::Resolver> resolver);
inline core::Task<core::Result<core::http::Listener>> listen_tcp(std::string address) {
    return listen_tcp(std::move(address), core::system_resolver());
}

// Binds the wildcard address with the port: [::] first (which on an ordinary Linux host
// also takes IPv4), else 0.0.0.0; when both fail, the error of the IPv6 attempt.
core::Task<std::expected<core::http::Listener, core::IoError>> bind_addr(std::uint16_t port);

// "listen tcp: {}" with the message.
core::Error listen_error(std::string_view message);
// "listen tcp {}: bind: {}" with the address text and the cause's text.
core::Error bind_error(std::string_view address, const core::IoError& cause);

// The steps of listen_tcp before the lookup, each failing with its listen_error.
struct HostPort {
    std::string host; // empty: no host
    std::string port; // the text after the last colon, possibly empty
};
core::Result<HostPort> split_listen_address(std::string_view address);
// The port of a port text: a decimal number (with an optional sign) or a service name
// looked up in the services file, read afresh at each call.
core::Result<std::uint16_t> listen_port(std::string_view port_text,
                                        const std::filesystem::path& services_file = "/etc/services");

} // namespace zerva::app
