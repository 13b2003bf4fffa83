/*
 * Checks how a request is turned into an upstream one and how the answer comes back. The
 * PassthroughText tests call the text helpers directly, for escaping, query rebuilding, header
 * stripping and log stamps. The PassthroughTest cases send whole requests through the fixture's
 * handler to a loopback git host, then read both the answer and the host's own record of what
 * arrived. That record is what proves which headers and which path went up.
 */
#include <gtest/gtest.h>

#include "proxy/passthrough.hpp"
#include "tests/proxy/proxy_fixture.hpp"

namespace zerva::proxy {
namespace {

TEST(PassthroughText, EscapesPathsAndQueries) {
    EXPECT_EQ(escape_upstream_path("/owner/repo/a b/c"), "/owner/repo/a%20b/c");
    EXPECT_EQ(escape_upstream_path("/x-._~$&+,/:;=@"), "/x-._~$&+,/:;=@");
    // Escaping starts from a decoded path, so a percent sign is itself escaped, as %25.
    EXPECT_EQ(escape_upstream_path("%?#!'()*"), "%25%3F%23%21%27%28%29%2A");
    EXPECT_EQ(escape_upstream_path("\xEF\xBF\xBD\x01"), "%EF%BF%BD%01");
    EXPECT_EQ(escape_upstream_query("a b/c~"), "a+b%2Fc~");

    EXPECT_EQ(build_upstream_url("service=git-receive-pack"), "service=git-receive-pack");
    EXPECT_EQ(build_upstream_url("a=1&b=%2F"), "a=1&b=%2F");
    EXPECT_EQ(build_upstream_url("a=1;b=2"), "");
    // A query with a malformed pair is rebuilt from the good ones: "b=2;x" falls to its semicolon
    // and "a=%zz" to its bad escape, while the bare "c" gains an equals sign.
    EXPECT_EQ(build_upstream_url("b=2;x&a=%zz&a=1&c"), "a=1&c=");
    EXPECT_EQ(build_upstream_url("z=%2&a=x y"), "a=x+y");
}

TEST(PassthroughText, StripsHopByHopHeadersAndWhatConnectionNames) {
    core::http::Headers h;
    // The names listed here must go as well, whatever their case, and the empty item after the
    // last comma must do no harm.
    h.add("Connection", "keep-alive, X-Custom ,");
    h.add("connection", "x-other");
    h.add("X-Custom", "1");
    h.add("X-Other", "1");
    h.add("Te", "trailers");
    h.add("Keep-Alive", "timeout=5");
    h.add("Transfer-Encoding", "chunked");
    h.add("Upgrade", "websocket");
    h.add("Proxy-Authorization", "Basic x");
    h.add("Authorization", "Basic y");
    h.add("Git-Protocol", "version=2");
    strip_hop_headers(h);
    std::vector<std::string> left;
    for (const auto& f : h) left.push_back(f.name);
    EXPECT_EQ(left, (std::vector<std::string>{"Authorization", "Git-Protocol"}));
}

TEST(PassthroughText, StampsLinesInTheStatesLocalTime) {
    ProxyConfig config;
    config.cache_dir = "/nonexistent";
    auto state = ProxyState::create(config);
    ASSERT_TRUE(state);
    (*state)->local_offset = {2, 30, 0};
    // The time is 00:05:01 UTC, and two and a half hours more give 02:35:01.
    EXPECT_EQ(std_line_stamp(**state, 1797206701), "2026/12/14 02:35:01");
    (*state)->local_offset = {-1, 0, 0};
    // A negative offset at time zero must carry back over midnight, month and year.
    EXPECT_EQ(std_line_stamp(**state, 0), "1969/12/31 23:00:00");
}

using PassthroughTest = test::ProxyFixture;

TEST_F(PassthroughTest, RelaysStatusHeadersAndBody) {
    auto a = request("GET", "/gh/octo/push.git/info/refs?service=git-receive-pack",
                     {{"X-Forwarded-For", "10.1.1.1"}, {"Forwarded", "for=x"}, {"Te", "trailers"}});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/x-git-receive-pack-advertisement");
    // 0x001f is 31: four length digits and the 27 bytes of the service line.
    EXPECT_TRUE(a.body.starts_with("001f# service=git-receive-pack\n0000")) << a.body.substr(0, 60);
    const auto seen = upstream_->requests();
    ASSERT_FALSE(seen.empty());
    // The leading "/gh" only selects the upstream and is not part of the path sent to it.
    EXPECT_TRUE(seen.back().starts_with("GET /octo/push.git/info/refs?service=git-receive-pack ")) << seen.back();
    // The forwarding and hop-by-hop headers stay behind; Accept is added.
    EXPECT_EQ(seen.back().find("FORWARDED"), std::string::npos) << seen.back();
    EXPECT_EQ(seen.back().find("HTTP_TE"), std::string::npos) << seen.back();
    EXPECT_NE(seen.back().find("HTTP_ACCEPT "), std::string::npos) << seen.back();

    // The decoded path is escaped anew: a blank goes up as %20, an escaped slash as "/".
    request("GET", "/gh/octo/demo.git/a%20b%2Fc");
    // The host records the path decoded, so the blank and the slash appear here as themselves.
    EXPECT_EQ(upstream_->count_requests("GET /octo/demo.git/a b/c?"), 1);

    auto missing = request("GET", "/gh/octo/nothing.git/info/refs?service=git-upload-pack&x=1;y");
    EXPECT_EQ(missing.status, 404u);
}

TEST_F(PassthroughTest, AFailedExchangeIsABare502) {
    // This state replaces the fixture's own for one request and points "gh" at an address where
    // the connection fails.
    auto state = make_state({{"gh", upstream_->closed_base_url()}});
    auto a = request("GET", "/gh/octo/demo.git/info/refs?service=git-receive-pack", {}, {}, state);
    EXPECT_EQ(a.status, 502u);
    EXPECT_TRUE(a.body.empty());
    EXPECT_FALSE(a.headers.contains("Content-Type"));
}

TEST_F(PassthroughTest, StreamsARequestBodyUp) {
    // A receive-pack POST with a pack that updates nothing is answered by git itself.
    auto a = request("POST", "/gh/octo/push.git/git-receive-pack",
                     {{"Content-Type", "application/x-git-receive-pack-request"}}, "0000");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/x-git-receive-pack-result");
    EXPECT_EQ(upstream_->count_requests("POST /octo/push.git/git-receive-pack?"), 1);
}

} // namespace
} // namespace zerva::proxy
