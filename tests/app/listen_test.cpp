// Listen addresses: the parsing tables with their exact texts, the services file, and real
// binds on loopback addresses only.

#include "app/listen.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <optional>

#include "tests/support/process.hpp"
#include "tests/support/table_resolver.hpp"

namespace zerva::app {
namespace {

using core::http::Listener;

// Follows a listen address through its stages: splitting into host and port text, turning the port
// into a number, looking up the host, and binding. The first tests call the splitting, port and
// error-text functions directly; the `ListenTcp` fixture runs the whole of `listen_tcp` on its own
// event loop and inspects the socket or the error. Binds use port 0 to get a free port, and names
// other than localhost are answered by a table, so results do not depend on outside name service.
// `error_text` gives an empty string for success, which makes an unexpected success fail the
// comparison with a refusal text.
std::string error_text(const core::Result<HostPort>& r) { return r ? "" : r.error().text(); }

TEST(ListenAddress, SplitRefusalsHaveTheirTexts) {
    struct Case {
        std::string address, text;
    };
    // The text quotes the whole address as given. What follows the closing bracket decides between
    // two refusals: `[::1]x:80` has no colon right after it and lacks a port, while `[a]:b:80` has
    // one colon too many. A stray bracket is reported even inside the port, as in `host:8]0`.
    const std::vector<Case> cases = {
        {"1.2.3.4", "listen tcp: address 1.2.3.4: missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"[::1]80", "listen tcp: address [::1]80: missing port in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
        {"[a]:b:80", "listen tcp: address [a]:b:80: too many colons in address"},
        {"[a]]:80", "listen tcp: address [a]]:80: missing port in address"},
        {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
        {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
        {"a[:80", "listen tcp: address a[:80: unexpected '[' in address"},
        {"[a[b]:80", "listen tcp: address [a[b]:80: unexpected '[' in address"},
        {"host:8]0", "listen tcp: address host:8]0: unexpected ']' in address"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(split_listen_address(c.address)), c.text) << c.address;
}

TEST(ListenAddress, SplitTakesTheHostAndThePortAfterTheLastColon) {
    struct Case {
        std::string address, host, port;
    };
    // Brackets are removed from the host and a zone such as `%lo` stays. An empty host or port is
    // accepted, and `http` comes back as text, because splitting does not judge the port.
    const std::vector<Case> cases = {
        {"127.0.0.1:7979", "127.0.0.1", "7979"}, {"[::1]:8080", "::1", "8080"}, {"[]:80", "", "80"},
        {":0", "", "0"},                         {"host:", "host", ""},        {":http", "", "http"},
        {"[fe80::1%lo]:80", "fe80::1%lo", "80"},
    };
    for (const auto& c : cases) {
        auto r = split_listen_address(c.address);
        // The assertion leaves the test on a refusal, so the lines below never dereference a
        // result without a value.
        ASSERT_TRUE(r) << c.address << ": " << r.error().text();
        EXPECT_EQ(r->host, c.host) << c.address;
        EXPECT_EQ(r->port, c.port) << c.address;
    }
}

TEST(ListenAddress, NumericPorts) {
    testing::TempDir dir;
    const auto services = dir / "none"; // numbers never look at the file
    struct Case {
        std::string port;
        int value; // -1: refused
    };
    // An empty port or a lone sign counts as 0, and a leading plus or zeros are allowed. The range
    // ends at 65535. The value 4294967296 is 2 to the 32nd and would wrap to 0 in 32 bits, and the
    // twenty nines do not fit in 64 bits, so both check that overflow is refused.
    const std::vector<Case> cases = {
        {"", 0},   {"80", 80},    {"+80", 80},    {"-0", 0},     {"-", 0},    {"+", 0},
        {"0080", 80}, {"65535", 65535}, {"-1", -1}, {"65536", -1}, {"4294967296", -1},
        {"99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        auto r = listen_port(c.port, services);
        if (c.value < 0) {
            ASSERT_FALSE(r) << c.port;
            // Here the text quotes the port alone, since `listen_port` is not given the host.
            EXPECT_EQ(r.error().text(), "listen tcp: address " + c.port + ": invalid port");
        } else {
            ASSERT_TRUE(r) << c.port << ": " << r.error().text();
            EXPECT_EQ(*r, c.value) << c.port;
        }
    }
}

TEST(ListenAddress, ServiceNamesComeFromTheTcpLinesOfTheServicesFile) {
    testing::TempDir dir;
    const auto services = dir / "services";
    // The lines mix good entries with ones that must be passed over: a missing protocol, a lone
    // name, another protocol or letter case, a port that is not a number. The last line has no
    // newline and must still be read.
    testing::write_file(services, "# name port/proto aliases\n"
                                  "http\t\t80/tcp\t\twww www-http\t# web\n"
                                  "http 8080/udp\n"
                                  "Caps 81/tcp\n"
                                  "big 70000/tcp\n"
                                  "largest 16777214/tcp\n"
                                  "ceiling 16777215/tcp\n"
                                  "zero 0/tcp\n"
                                  "nodigits x/tcp\n"
                                  "six 90/tcp6\n"
                                  "upper 91/TCP\n"
                                  "slash 92/\n"
                                  "bare 93\n"
                                  "later 94/tcp\r\n"
                                  "later 95/tcp\n"
                                  "alone\n"
                                  "abcdefghijklmnopqrstuvwxyz 96/tcp\n"
                                  "abcdefghijklmnopqrstuvwxy 97/tcp");
    struct Case {
        std::string port, outcome; // a number, or the error text
    };
    // The asked name is lowered before the search, so `HTTP` finds `http`. `later` gives 95, not
    // 94, because the carriage return makes the first line's protocol differ from `tcp`. Ports too
    // big for TCP are found but invalid up to 16777214; from 16777215 the entry counts as unknown,
    // as does port 0. A name of 25 letters is found and one of 26 is not.
    const std::vector<Case> cases = {
        {"http", "80"},
        {"HTTP", "80"},
        {"www-http", "80"},
        {"later", "95"},
        {"abcdefghijklmnopqrstuvwxy", "97"},
        {"Caps", "listen tcp: lookup tcp/Caps: unknown port"}, // the name is kept as written, the text lowered
        {"big", "listen tcp: address big: invalid port"},
        {"largest", "listen tcp: address largest: invalid port"},
        {"ceiling", "listen tcp: lookup tcp/ceiling: unknown port"},
        {"zero", "listen tcp: lookup tcp/zero: unknown port"},
        {"six", "listen tcp: lookup tcp/six: unknown port"},
        {"upper", "listen tcp: lookup tcp/upper: unknown port"},
        {"slash", "listen tcp: lookup tcp/slash: unknown port"},
        {"bare", "listen tcp: lookup tcp/bare: unknown port"},
        {"abcdefghijklmnopqrstuvwxyz", "listen tcp: lookup tcp/abcdefghijklmnopqrstuvwxyz: unknown port"},
        {"8o", "listen tcp: lookup tcp/8o: unknown port"},
    };
    for (const auto& c : cases) {
        auto r = listen_port(c.port, services);
        // Number and error share one string column, so a wrong outcome of either kind shows in the
        // failure message.
        EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.outcome) << c.port;
    }

    // A file without a single tcp line gives the same answer as a missing file: the network is
    // unknown, not just the port.
    testing::write_file(dir / "udp-only", "http 80/udp\ndomain 53/udp\n");
    for (const auto& file : {dir / "udp-only", dir / "missing"}) {
        auto r = listen_port("http", file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "listen tcp: lookup tcp/http: unknown network");
    }
}

TEST(ListenAddress, BindErrorTexts) {
    // The address is placed in the text as passed, and the reason is this program's own wording,
    // not the C library's "Address already in use".
    EXPECT_EQ(bind_error(":7979", core::IoError::os(EADDRINUSE)).text(), "listen tcp :7979: bind: address in use");
    EXPECT_EQ(bind_error(":80", core::IoError::os(EACCES)).text(), "listen tcp :80: bind: permission denied");
    EXPECT_EQ(listen_error("lookup x: no such host").text(), "listen tcp: lookup x: no such host");
}

// ---- real binds

class ListenTcp : public ::testing::Test {
protected:
    // Through the system resolver (only `localhost` is ever looked up there), or the table's.
    core::Result<Listener> listen(std::string address, std::shared_ptr<const core::Resolver> resolver = nullptr) {
        if (!resolver) resolver = core::system_resolver();
        // Starts empty because the result only exists once the coroutine has finished; if it ended
        // without one, `value()` below would throw.
        std::optional<core::Result<Listener>> out;
        boost::asio::co_spawn(
            io_,
            [&]() -> core::Task<void> { out.emplace(co_await listen_tcp(std::move(address), std::move(resolver))); },
            boost::asio::detached);
        io_.run();
        // A context that has run out of work is stopped, and a later `run()` would return at once;
        // restarting lets one test call `listen` several times.
        io_.restart();
        return std::move(out.value());
    }
    // Reads the port from the socket itself, which is how a test learns the one the system chose
    // for port 0.
    static std::uint16_t port_of(const Listener& l) { return l.local_endpoint().port(); }
    static std::string address_of(const Listener& l) { return l.local_endpoint().address().to_string(); }

    // Tests hold their listeners as locals of the test body, so these are destroyed before the
    // fixture and this context.
    boost::asio::io_context io_;
};

TEST_F(ListenTcp, LiteralsAndNamesBindThatAddress) {
    struct Case {
        std::string address, bound;
    };
    // An IPv4 address written in IPv6 form is bound as plain IPv4, and `localhost` must give the
    // IPv4 loopback.
    const std::vector<Case> cases = {
        {"127.0.0.1:0", "127.0.0.1"},
        {"[::ffff:127.0.0.1]:0", "127.0.0.1"},
        {"localhost:0", "127.0.0.1"},
        {"[::1]:0", "::1"},
    };
    for (const auto& c : cases) {
        auto l = listen(c.address);
        ASSERT_TRUE(l) << c.address << ": " << l.error().text();
        EXPECT_EQ(address_of(*l), c.bound) << c.address;
        EXPECT_NE(port_of(*l), 0) << c.address;
        int fd = l->native_handle();
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << c.address;
        // With close-on-exec set, a child program started by the server does not inherit the
        // listening socket.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.address;
        // Starts at 0 so that a failed `getsockopt`, whose result is not checked, still fails the
        // comparison with 1.
        int reuse = 0;
        socklen_t len = sizeof reuse;
        getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
        EXPECT_EQ(reuse, 1) << c.address;
        int listening = 0;
        // `getsockopt` writes the returned size into `len`, so it is set again before the second
        // call.
        len = sizeof listening;
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        EXPECT_EQ(listening, 1) << c.address;
    }
}

TEST_F(ListenTcp, APortInUseGivesTheBindErrorWithTheAddressText) {
    // This listener has to stay alive to the end of the test: it holds the port that the cases
    // below try to take.
    auto taken = listen("127.0.0.1:0");
    ASSERT_TRUE(taken) << taken.error().text();
    const auto port = std::to_string(port_of(*taken));
    // The wildcard forms are refused too (the loopback listener holds the port), so no
    // test socket ever listens beyond loopback.
    struct Case {
        std::string address, text;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address in use"},
        {"[::ffff:127.0.0.1]:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address in use"},
        {":" + port, "listen tcp :" + port + ": bind: address in use"},
        {"[]:" + port, "listen tcp :" + port + ": bind: address in use"},
        {"0.0.0.0:" + port, "listen tcp 0.0.0.0:" + port + ": bind: address in use"},
        {"[::]:" + port, "listen tcp 0.0.0.0:" + port + ": bind: address in use"},
    };
    for (const auto& c : cases) {
        auto l = listen(c.address);
        // The message is evaluated only when the assertion fails, which is when `l` holds a
        // listener, so dereferencing it there is valid.
        ASSERT_FALSE(l) << c.address << " bound " << address_of(*l);
        EXPECT_EQ(l.error().text(), c.text);
    }

    auto v6 = listen("[::1]:0");
    ASSERT_TRUE(v6) << v6.error().text();
    const auto port6 = std::to_string(port_of(*v6));
    auto again = listen("[::1]:" + port6);
    ASSERT_FALSE(again);
    // An IPv6 host gets its brackets back in the text, which keeps its colons apart from the port.
    EXPECT_EQ(again.error().text(), "listen tcp [::1]:" + port6 + ": bind: address in use");
}

// Names other than localhost are answered by a table.
std::shared_ptr<testing::TableResolver> name_table() {
    // `both.test` lists the IPv6 address first, so taking simply the first entry would give the
    // wrong answer; `empty.test` is a known name without addresses.
    return testing::TableResolver::create({
        {"both.test", {"::1", "127.0.0.1"}},
        {"six.test", {"::1"}},
        {"mapped.test", {"::ffff:127.0.0.1"}},
        {"empty.test", {}},
    });
}

TEST_F(ListenTcp, ANameBindsItsFirstIpv4AddressElseItsFirst) {
    struct Case {
        std::string address, bound;
    };
    const std::vector<Case> cases = {
        {"both.test:0", "127.0.0.1"},
        {"six.test:0", "::1"},
        {"mapped.test:0", "127.0.0.1"},
    };
    auto table = name_table();
    for (const auto& c : cases) {
        auto l = listen(c.address, table);
        ASSERT_TRUE(l) << c.address << ": " << l.error().text();
        EXPECT_EQ(address_of(*l), c.bound) << c.address;
    }
}

TEST_F(ListenTcp, RefusalsBeforeTheBind) {
    // A lookup that fails in words other than the four for a missing name.
    class Broken final : public core::Resolver {
    public:
        core::Task<std::expected<std::vector<std::string>, core::IoError>> resolve(std::string) const override {
            // Fails for whatever name is asked, so the case that uses it checks that the
            // resolver's own words reach the error text.
            co_return std::unexpected(core::IoError::other("failed to lookup address information: Temporary failure in name resolution"));
        }
    };
    struct Case {
        std::string address, text;
        std::shared_ptr<const core::Resolver> resolver;
    };
    // Shared by the cases so that its record of asked names can be checked at the end;
    // `flaky.test` is missing there because it goes to `Broken`.
    auto table = name_table();
    // An unknown name and a name without addresses both read "no such host". A bad port is refused
    // before any lookup and quoted without its host, and a missing port is refused at the split.
    const std::vector<Case> cases = {
        {"no-such-host.invalid:80", "listen tcp: lookup no-such-host.invalid: no such host", table},
        {"empty.test:80", "listen tcp: lookup empty.test: no such host", table},
        {"flaky.test:80",
         "listen tcp: lookup flaky.test: failed to lookup address information: Temporary failure in name resolution",
         std::make_shared<Broken>()},
        {"127.0.0.1:65536", "listen tcp: address 65536: invalid port", table},
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address", table},
    };
    for (const auto& c : cases) {
        auto l = listen(c.address, c.resolver);
        ASSERT_FALSE(l) << c.address;
        EXPECT_EQ(l.error().text(), c.text) << c.address;
    }
    // Literals and refusals before the lookup ask nobody.
    EXPECT_EQ(table->asked(), (std::vector<std::string>{"no-such-host.invalid", "empty.test"}));
}

} // namespace
} // namespace zerva::app
