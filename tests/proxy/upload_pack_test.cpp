#include <gtest/gtest.h>

#include <zlib.h>

#include "core/pktline.hpp"
#include "proxy/upload_pack.hpp"
#include "tests/proxy/proxy_fixture.hpp"
#include "tests/support/deflate.hpp"

namespace zerva::proxy {
namespace {

using testing::GitUpstream;

std::string gzip(std::string_view text) { return testing::deflate_bytes(text, 16 + MAX_WBITS); }

TEST(GzipBody, DecodesTheFirstMemberUpToTheLimit) {
    const std::string text = "0014command=ls-refs\n0000";
    EXPECT_EQ(decode_gzip_body(gzip(text), 1 << 20), text);
    EXPECT_EQ(decode_gzip_body(gzip(text) + "trailing bytes", 1 << 20), text);
    EXPECT_EQ(decode_gzip_body(gzip(text), 5), text.substr(0, 5)); // cut at the limit, no error

    auto crc = gzip(text);
    crc[crc.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
    EXPECT_EQ(decode_gzip_body(crc, 1 << 20).error(), "gzip: invalid checksum");
    auto cut = gzip(std::string(5000, 'x') + text);
    EXPECT_EQ(decode_gzip_body(cut.substr(0, cut.size() / 2), 1 << 20).error(), "unexpected EOF");
    auto header = gzip(text);
    header[3] = static_cast<char>(0xe0); // reserved flag bits
    EXPECT_EQ(decode_gzip_body(header, 1 << 20).error(), "gzip: invalid header");
    auto isize = gzip(text);
    isize[isize.size() - 1] ^= 0x01; // inside the size of the trailer
    EXPECT_EQ(decode_gzip_body(isize, 1 << 20).error(), "gzip: invalid checksum"); // the trailer's check too
    auto flate = gzip(text);
    flate[10] = static_cast<char>(0xff); // a reserved block type
    EXPECT_TRUE(decode_gzip_body(flate, 1 << 20).error().starts_with("flate: ")) << decode_gzip_body(flate, 1 << 20).error();
}

TEST(UploadPackBody, ReadsWithinTheLimitAndChecksAGzipHead) {
    auto read = [](std::string bytes, bool gzip, std::uint64_t limit) {
        auto body = core::http::RequestBody::from_string(std::move(bytes));
        return testing::run(read_upload_pack_body(body, gzip, limit));
    };
    EXPECT_EQ(read("12345", false, 5), "12345");
    EXPECT_EQ(read("123456", false, 5).error(), "http: request body too large");
    EXPECT_EQ(read("", true, 100).error(), "bad gzip body: EOF");
    EXPECT_EQ(read("123456789", true, 100).error(), "bad gzip body: unexpected EOF");
    EXPECT_EQ(read("\x1f\x8b\x07" "4567890", true, 100).error(), "bad gzip body: gzip: invalid header");
    ASSERT_LT(gzip(std::string(100, 'a')).size(), 50u);
    EXPECT_EQ(read(gzip(std::string(100, 'a')), true, 50), std::string(50, 'a'));
}

class UploadPackTest : public test::ProxyFixture {
protected:
    std::string ls_refs() {
        std::string b;
        core::append_pkt_line(b, "command=ls-refs\n");
        core::append_pkt_line(b, "object-format=sha1\n");
        b += core::kPktDelim;
        core::append_pkt_line(b, "ref-prefix refs/heads/\n");
        b += core::kPktFlush;
        return b;
    }
    std::string fetch_v0(const std::string& want) {
        std::string b;
        core::append_pkt_line(b, "want " + want + " multi_ack_detailed side-band-64k ofs-delta\n");
        b += core::kPktFlush;
        core::append_pkt_line(b, "done\n");
        return b;
    }
};

TEST_F(UploadPackTest, LsRefsGoesUpstreamWithTheClientsHeadersOnly) {
    const auto auth = GitUpstream::basic(GitUpstream::kUser, GitUpstream::kPassword);
    auto a = request("POST", "/gh/private/secret.git/git-upload-pack",
                     {{"Authorization", auth},
                      {"Git-Protocol", "version=2"},
                      {"Content-Type", "application/x-git-upload-pack-request"},
                      {"Accept", "application/x-git-upload-pack-result"},
                      {"User-Agent", "git/2.39"},
                      {"X-Other", "1"}},
                     ls_refs());
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/x-git-upload-pack-result");
    EXPECT_NE(a.body.find(upstream_->main_commit() + " refs/heads/main"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("refs/tags/"), std::string::npos);
    EXPECT_EQ(state_->metrics.lsrefs_upstream.value(), 1u);
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 0u);
    const auto seen = upstream_->requests().back();
    EXPECT_TRUE(seen.starts_with("POST /private/secret.git/git-upload-pack? ")) << seen;
    EXPECT_NE(seen.find("HTTP_GIT_PROTOCOL"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("HTTP_X_OTHER"), std::string::npos) << seen;
    EXPECT_NE(seen.find("HTTP_USER_AGENT"), std::string::npos) << seen;
}

TEST_F(UploadPackTest, AFetchWhileTheMirrorIsNotReadyIsPassedThrough) {
    auto gz = gzip(fetch_v0(upstream_->main_commit()));
    auto a = request("POST", "/gh/octo/demo.git/git-upload-pack",
                     {{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-git-upload-pack-request"}}, gz);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/x-git-upload-pack-result");
    EXPECT_NE(a.body.find("PACK"), std::string::npos);
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 1u);
    EXPECT_EQ(state_->metrics.lsrefs_upstream.value(), 0u);
}

TEST_F(UploadPackTest, OnlyAColdAnswerRelayedWholeWarmsTheMirror) {
    const auto ready = cache_.path() / "cache" / "gh" / "octo" / "demo.git" / "zerva-ready";
    core::http::Request req;
    req.method = "POST";
    req.target = "/gh/octo/demo.git/git-upload-pack";
    req.headers.add("Content-Type", "application/x-git-upload-pack-request");
    req.body = core::http::RequestBody::from_string(fetch_v0(upstream_->main_commit()));
    // The client reads one piece and goes.
    testing::run([&]() -> core::Task<void> {
        auto res = co_await handle_proxy_request(req, state_, {});
        EXPECT_TRUE(res.stream);
        if (res.stream) [[maybe_unused]] auto piece = co_await res.stream->next();
    }());
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 1u);
    EXPECT_EQ(state_->metrics.warms.value(), 0u);
    EXPECT_FALSE(std::filesystem::exists(ready));

    // Read to its end, the answer starts the warm-up (which the run waits for here).
    request("POST", "/gh/octo/demo.git/git-upload-pack", {{"Content-Type", "application/x-git-upload-pack-request"}},
            fetch_v0(upstream_->main_commit()));
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 2u);
    EXPECT_EQ(state_->metrics.warms.value(), 1u);
    EXPECT_TRUE(std::filesystem::exists(ready));
}

TEST_F(UploadPackTest, WithoutTheVersionTwoHeaderAnLsRefsBodyIsAFetch) {
    request("POST", "/gh/octo/empty.git/git-upload-pack", {}, ls_refs());
    EXPECT_EQ(state_->metrics.lsrefs_upstream.value(), 0u);
    EXPECT_EQ(state_->metrics.cold_passthrough.value(), 1u);
}

TEST_F(UploadPackTest, RefusalsAndFailuresAnswerTheirTexts) {
    ProxyConfig small;
    small.max_body_bytes = 8;
    auto limited = make_state({{"gh", upstream_->base_url()}}, small);
    auto big = request("POST", "/gh/octo/demo.git/git-upload-pack", {}, "0123456789", limited);
    EXPECT_EQ(big.status, 400u);
    EXPECT_EQ(big.body, "zerva: http: request body too large\n");

    // A body of exactly the limit is read; the parse then judges it.
    auto exact = request("POST", "/gh/octo/demo.git/git-upload-pack", {}, "00zzzzzz", limited);
    EXPECT_EQ(exact.body, "zerva: pktline: bad length \"00zz\"\n");

    // Malformed pkt-lines and broken gzip bodies get their own texts, before anything
    // reaches the upstream or git.
    const int upstream_posts = upstream_->count_requests("POST /octo/demo.git/git-upload-pack");
    auto bad_crc = gzip(ls_refs());
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    const std::pair<std::string, std::string> faults[] = {
        {"00", "zerva: pktline: short header: unexpected EOF\n"},
        {"0003", "zerva: pktline: invalid length 3\n"},
        {"00zz", "zerva: pktline: bad length \"00zz\"\n"},
        {"0009want", "zerva: pktline: short payload: unexpected EOF\n"},
        {"0010", "zerva: pktline: short payload: EOF\n"},
    };
    for (const auto& [body, text] : faults) {
        auto a = request("POST", "/gh/octo/demo.git/git-upload-pack", {}, body);
        EXPECT_EQ(a.status, 400u) << body;
        EXPECT_EQ(a.body, text) << body;
    }
    auto crc = request("POST", "/gh/octo/demo.git/git-upload-pack", {{"Content-Encoding", "gzip"}}, bad_crc);
    EXPECT_EQ(crc.status, 400u);
    EXPECT_EQ(crc.body, "zerva: gzip: invalid checksum\n");
    EXPECT_EQ(upstream_->count_requests("POST /octo/demo.git/git-upload-pack"), upstream_posts);

    auto x_gzip = request("POST", "/gh/octo/demo.git/git-upload-pack", {{"Content-Encoding", "x-gzip"}},
                          gzip(ls_refs()));
    EXPECT_EQ(x_gzip.status, 400u);
    EXPECT_TRUE(x_gzip.body.starts_with("zerva: pktline: bad length ")) << x_gzip.body;

    auto denied = request("POST", "/gh/private/secret.git/git-upload-pack", {{"Git-Protocol", "version=2"}}, ls_refs());
    EXPECT_EQ(denied.status, 401u);
    EXPECT_EQ(denied.body, "zerva: upstream said 401\n");

    // The upstream fails after authorising (a recent success stands in during the
    // outage): no mirror, so 502 for the step.
    upstream_->set_outage(false);
    request("GET", "/gh/octo/demo.git/info/refs?service=git-upload-pack");
    upstream_->set_outage(true);
    log_.clear();
    auto lsrefs = request("POST", "/gh/octo/demo.git/git-upload-pack", {{"Git-Protocol", "version=2"}}, ls_refs());
    EXPECT_EQ(lsrefs.status, 502u);
    EXPECT_EQ(lsrefs.body, "zerva: ls-refs upstream failed\n");
    EXPECT_NE(log_.text().find("\"msg\":\"ls-refs upstream failing\",\"repo\":\"gh/octo/demo\",\"status\":503"),
              std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find("\"step\":\"ls-refs upstream\",\"err\":\"upstream unreachable and no mirror yet\""),
              std::string::npos);
    auto cold = request("POST", "/gh/octo/demo.git/git-upload-pack", {}, fetch_v0(upstream_->main_commit()));
    EXPECT_EQ(cold.status, 502u);
    EXPECT_EQ(cold.body, "zerva: upstream failed\n");
}

} // namespace
} // namespace zerva::proxy
