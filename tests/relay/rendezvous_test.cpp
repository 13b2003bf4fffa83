// The rendezvous server's pieces that need no tunnel: proxy targets and credentials.

#include "relay/internal/base/text.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "relay/internal/rendezvous/rendezvous.hpp"
#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace beast = boost::beast;
namespace {

// The host and port come back as written, minus any brackets. "+81" is read as 81 and "-1" passes
// through as -1, while a port that is no number, as in "example.com:http", gives the default 80
// with the host still cut at its colon. Two colons outside brackets leave "a:b:c" whole as the
// host.
TEST(RelayRendezvous, ProxyTargets) {
    struct Case {
        const char* address;
        std::int64_t default_port;
        const char* host;
        std::int64_t port;
    } cases[] = {
        {"[2001:db8::1]:8443", 443, "2001:db8::1", 8443},
        {"192.0.2.1", 443, "192.0.2.1", 443},
        {"192.0.2.1:8080", 443, "192.0.2.1", 8080},
        {"example.com:+81", 80, "example.com", 81},
        {"example.com:-1", 80, "example.com", -1},
        {"example.com:http", 80, "example.com", 80},
        {"a:b:c", 443, "a:b:c", 443},
        {"[fe80::1%eth0]:22", 443, "fe80::1%eth0", 22},
    };
    for (const auto& c : cases) {
        auto t = rendezvous::split_target(c.address, c.default_port);
        EXPECT_EQ(t.host, c.host) << c.address;
        EXPECT_EQ(t.port, c.port) << c.address;
    }
}

TEST(RelayRendezvous, ProxyCredentialsNameDeviceAndLabel) {
    auto server = std::make_shared<rendezvous::Server>(rendezvous::Config{"s", [](std::string_view) {}});
    auto auth_of = [&](const std::string& user) {
        // The password belongs to the device id alone, so the name is cut at its first tilde.
        // Without one, find gives npos and substr keeps the whole name.
        return server->parse_auth("Basic " + base64_encode(user + ":" + protocol::desktop_secret("s", user.substr(0, user.find('~')))));
    };
    struct Case {
        const char* user;
        const char* device;
        const char* label;
    } cases[] = {{"dev_1", "dev_1", ""}, {"dev_1~ci", "dev_1", "ci"}, {"dev_1~a~b", "dev_1", "a~b"}, {"dev_1~", "dev_1", ""}};
    for (const auto& c : cases) {
        auto a = auth_of(c.user);
        ASSERT_TRUE(a) << c.user << ": " << a.error().text;
        EXPECT_EQ(a->device_id, c.device);
        EXPECT_EQ(a->label, c.label);
    }
    // The password matches the empty device id it is derived for, so what is refused here is the
    // name.
    auto empty_device = auth_of("~ci");
    ASSERT_FALSE(empty_device);
    EXPECT_EQ(empty_device.error().text, "malformed proxy credentials");
}

} // namespace
} // namespace relay::testing
