#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "relay/internal/base/text.hpp"
#include "relay/internal/protocol/protocol.hpp"
#include "tests/relay/relay_support.hpp"
#include "tests/support/deep_json.hpp"

namespace relay::testing {
namespace beast = boost::beast;
namespace {

using local = asio::local::stream_protocol;

TEST(RelayProtocol, DialAndAnswerEncodeCompactWithOptionalKeys) {
    EXPECT_EQ(protocol::encode(protocol::Dial{"example.com", 443, ""}), R"({"host":"example.com","port":443})");
    EXPECT_EQ(protocol::encode(protocol::Dial{"example.com", 443, "ci"}), R"({"host":"example.com","port":443,"desktop":"ci"})");
    EXPECT_EQ(protocol::encode(protocol::Dial{"a<b>&", 1, ""}), R"({"host":"a\u003cb\u003e\u0026","port":1})");
    EXPECT_EQ(protocol::encode(protocol::DialResp{true, ""}), R"({"ok":true})");
    EXPECT_EQ(protocol::encode(protocol::DialResp{false, "paused"}), R"({"ok":false,"err":"paused"})");
}

// Writes `bytes` into one end of a socket pair, closes it, and reads one header line
// from the other end; the line's JSON decoded as a Dial, or the error text.
std::string read_dial_from(const std::string& bytes, std::string* rest = nullptr) {
    asio::io_context io;
    return run(io, [&]() -> asio::awaitable<std::string> {
        local::socket a(io), b(io);
        asio::local::connect_pair(a, b);
        co_await asio::async_write(a, asio::buffer(bytes), asio::use_awaitable);
        a.close();
        beast::flat_buffer buffer(protocol::kMaxHeader);
        auto dial = co_await protocol::read_dial(b, buffer);
        if (rest) *rest = beast::buffers_to_string(buffer.data());
        if (!dial) co_return "error: " + dial.error().text;
        co_return dial->host + ":" + std::to_string(dial->port) + ":" + dial->desktop;
    }());
}

TEST(RelayProtocol, ReadLineLimitsAndShapes) {
    // JSON of exactly 4096 bytes (4097 with the newline) is refused; 4095 passes.
    auto sized = [](std::size_t json_size) {
        std::string prefix = R"({"host":")", suffix = R"(","port":1})";
        return prefix + std::string(json_size - prefix.size() - suffix.size(), 'h') + suffix;
    };
    EXPECT_EQ(read_dial_from(sized(4096) + "\n"), "error: protocol: header too large");
    std::string at_limit = read_dial_from(sized(4095) + "\n");
    EXPECT_TRUE(at_limit.ends_with("hh:1:")) << at_limit.substr(0, 40);
    struct Case {
        std::string input, want;
    } cases[] = {
        {"  {\"host\":\"h\",\"port\":2}  \n", "h:2:"},
        {"{}\n", ":0:"},
        {"{\"host\":\"h\",\"port\":2,\"extra\":true}\n", "h:2:"},
        {"\n", "error"},
        {"{} {}\n", "error"},
        {"{\"host\":\"h\"", "error: EOF"},
    };
    for (const auto& c : cases) {
        std::string got = read_dial_from(c.input);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.input;
    }
    // Bytes behind the line stay in the buffer for the data phase.
    std::string rest;
    EXPECT_EQ(read_dial_from("{\"host\":\"h\",\"port\":3}\nGET / HTTP/1.1\r\n", &rest), "h:3:");
    EXPECT_EQ(rest, "GET / HTTP/1.1\r\n");
}

// A header nested a million levels deep is refused by the line limit on the wire, and by
// the decoder's depth limit when handed whole; so is a line of it that fits the limit.
TEST(RelayProtocol, DeepNestingIsRefused) {
    const zerva::testing::DeepJson deep;
    const std::string texts[] = {deep.brackets, deep.closed_brackets, deep.braces, deep.closed_braces};
    for (const std::string& text : texts) {
        const std::string what = text.substr(0, 12);
        // The reader takes 4096 bytes at most: the first 64 KiB stand for the whole on the
        // socket, which holds them without a reader.
        EXPECT_EQ(read_dial_from(text.substr(0, 65536)), "error: protocol: header too large") << what;
        auto dial = protocol::decode_dial(text);
        ASSERT_FALSE(dial) << what;
        EXPECT_TRUE(dial.error().text.starts_with("protocol: ")) << what << ": " << dial.error().text;
        auto answer = protocol::decode_dial_resp(text);
        ASSERT_FALSE(answer) << what;
        EXPECT_TRUE(answer.error().text.starts_with("protocol: ")) << what << ": " << answer.error().text;
        // As much of it as fits on one line.
        const std::string line = text.substr(0, protocol::kMaxHeader - 1) + "\n";
        EXPECT_TRUE(read_dial_from(line).starts_with("error: protocol: ")) << what;
    }
}

TEST(RelayProtocol, WriterRefusesOversizedHeaderUnwritten) {
    asio::io_context io;
    std::string got = run(io, [&]() -> asio::awaitable<std::string> {
        local::socket a(io), b(io);
        asio::local::connect_pair(a, b);
        protocol::Dial big{std::string(5000, 'x'), 1, ""};
        auto w = co_await protocol::write_dial(a, big);
        co_return w ? "written" : w.error().text;
    }());
    EXPECT_EQ(got, "protocol: header too large");
}

TEST(RelayProtocol, CredentialsAreStableDistinctAndKeyed) {
    auto agent = protocol::agent_token("s", "dev_1");
    EXPECT_EQ(agent, protocol::agent_token("s", "dev_1"));
    EXPECT_EQ(agent.size(), 32u);
    EXPECT_EQ(agent.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(agent, protocol::desktop_secret("s", "dev_1"));
    EXPECT_NE(agent, protocol::agent_token("t", "dev_1"));
    EXPECT_NE(protocol::desktop_secret("s", "dev_1"), protocol::desktop_secret("t", "dev_1"));
    EXPECT_NE(protocol::admin_token("s"), protocol::admin_token("t"));
    EXPECT_NE(agent, protocol::agent_token("s", "dev_2"));

    EXPECT_TRUE(protocol::equal(agent, protocol::agent_token("s", "dev_1")));
    std::string last = agent;
    last.back() = last.back() == '0' ? '1' : '0';
    EXPECT_FALSE(protocol::equal(agent, last));
    EXPECT_FALSE(protocol::equal(agent, agent.substr(0, 31)));
}

// Every credential ever handed out depends on the role words, the separator and the
// version in the derivation: the expected values were computed apart from this code
// (HMAC-SHA256 over role, version and device id), so a change to any of them fails here.
TEST(RelayProtocol, CredentialsMatchFixedVectors) {
    struct Case {
        std::string secret, device, agent, desktop, admin;
    } cases[] = {
        {"s", "dev_1", "9c505360af1ecfcb5937e27a307be8f9", "ca167ec26f98a20977d059f48727885f", "cb73c535d97d3f00023af55ca35859fa"},
        {"s", "dev_0123456789abcdef", "b6b49dcb5b87fec2205f28c4caf81596", "6831d6ec52999a323fa000e4b33ee60d",
         "cb73c535d97d3f00023af55ca35859fa"},
        // The secret is used as given: its final newline is part of the key.
        {"a shared secret\n", "dev_1", "b4965d22cdf878944907e2c087b50ab9", "b24e2387a9444ade8dec9b205eb96a8d",
         "4e5c1d3f533793ed8ba1b8788eb4bdb5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocol::agent_token(c.secret, c.device), c.agent) << c.device;
        EXPECT_EQ(protocol::desktop_secret(c.secret, c.device), c.desktop) << c.device;
        EXPECT_EQ(protocol::admin_token(c.secret), c.admin);
    }
    EXPECT_EQ(protocol::encode_code("dev_1", "9c505360af1ecfcb5937e27a307be8f9"), "ZGV2XzE6OWM1MDUzNjBhZjFlY2ZjYjU5MzdlMjdhMzA3YmU4Zjk");
}

TEST(RelayProtocol, PairingCodeRoundTripsAndRefusesMalformed) {
    auto code = protocol::encode_code("dev_1", "tok");
    EXPECT_EQ(code.find('='), std::string::npos);
    auto back = protocol::decode_code(code);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_id, "dev_1");
    EXPECT_EQ(back->token, "tok");
    auto spaced = protocol::decode_code("  " + code + "\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->token, "tok");
    // A colon in the device id: the id ends before it, the token takes the rest.
    auto colon = protocol::decode_code(protocol::encode_code("a:b", "tok"));
    ASSERT_TRUE(colon);
    EXPECT_EQ(colon->device_id, "a");
    EXPECT_EQ(colon->token, "b:tok");

    auto padded = protocol::decode_code(protocol::encode_code("dev_1", "t") + "=");
    ASSERT_FALSE(padded);
    EXPECT_TRUE(padded.error().text.starts_with("malformed pairing code: illegal base64 data at input byte ")) << padded.error().text;
    auto bad_char = protocol::decode_code("ab$d");
    ASSERT_FALSE(bad_char);
    EXPECT_EQ(bad_char.error().text, "malformed pairing code: illegal base64 data at input byte 2");
    for (std::string plain : {"nocolon", ":tok", "dev:"}) {
        auto r = protocol::decode_code(relay::base64_encode(plain, true, false));
        ASSERT_FALSE(r) << plain;
        EXPECT_EQ(r.error().text, "malformed pairing code");
    }
}

} // namespace
} // namespace relay::testing
