#include "proxy/upload_pack.hpp"

#include <zlib.h>

#include "core/http_client.hpp"
#include "core/pktline.hpp"
#include "core/version.hpp"
#include "proxy/auth.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {
namespace {

using core::http::BodySource;
using core::http::Request;
using core::http::Response;

// The whole of a shared buffer as one piece.
class SharedBodySource final : public BodySource {
public:
    explicit SharedBodySource(SharedBody body) : body_(std::move(body)) {}
    core::Task<core::Result<std::string_view>> next() override {
        if (sent_) co_return std::string_view();
        sent_ = true;
        co_return std::string_view(*body_);
    }

private:
    SharedBody body_;
    bool sent_ = false;
};

// The upstream's answer body relayed unchanged; at its end `on_end` runs once, then the
// guard goes. Dropped early, neither runs.
class RelayBody final : public BodySource {
public:
    RelayBody(core::http::ClientResponse answer, RelayEnd on_end, std::optional<MirrorUse> guard)
        : answer_(std::move(answer)), on_end_(std::move(on_end)), guard_(std::move(guard)),
          buf_(core::http::kChunkSize) {}
    core::Task<core::Result<std::string_view>> next() override {
        auto n = co_await answer_.read_some(buf_);
        if (!n) co_return core::fail(n.error().error);
        if (*n == 0) {
            if (auto end = std::exchange(on_end_, nullptr)) end();
            guard_.reset();
        }
        co_return std::string_view(buf_.data(), *n);
    }

private:
    core::http::ClientResponse answer_;
    RelayEnd on_end_;
    std::optional<MirrorUse> guard_;
    std::vector<char> buf_;
};

std::string gzip_error_text(int code, const z_stream& z) {
    const std::string message = z.msg ? z.msg : "";
    if (code == Z_BUF_ERROR || (code == Z_OK && z.avail_in == 0)) return "unexpected EOF";
    if (message.find("header") != std::string::npos) return "gzip: invalid header";
    if (message.find("check") != std::string::npos || message.find("crc") != std::string::npos)
        return "gzip: invalid checksum";
    return "flate: " + (message.empty() ? std::string(zError(code)) : message);
}

} // namespace

core::Expected<std::string, std::string> decode_gzip_body(std::string_view bytes, std::uint64_t limit) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected("flate: cannot start the decoder");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
    std::string out;
    char chunk[64 * 1024];
    int code = Z_OK;
    while (out.size() < limit) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        const std::uint64_t room = std::min<std::uint64_t>(sizeof chunk, limit - out.size());
        z.avail_out = static_cast<uInt>(room);
        code = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, room - z.avail_out);
        if (code == Z_STREAM_END) break;
        if (code != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
            std::string error = gzip_error_text(code, z);
            inflateEnd(&z);
            return std::unexpected(std::move(error));
        }
    }
    inflateEnd(&z);
    return out;
}

core::Task<core::Expected<std::string, std::string>> read_upload_pack_body(core::http::RequestBody& body, bool gzip,
                                                                           std::uint64_t limit) {
    std::string buf;
    while (true) {
        auto piece = co_await body.next_chunk();
        if (!piece) co_return std::unexpected(piece.error().text());
        if (piece->empty()) break;
        if (buf.size() + piece->size() > limit) co_return std::unexpected("http: request body too large");
        buf.append(*piece);
    }
    if (!gzip) co_return buf;
    if (buf.empty()) co_return std::unexpected("bad gzip body: EOF");
    if (buf.size() < 10) co_return std::unexpected("bad gzip body: unexpected EOF");
    if (static_cast<unsigned char>(buf[0]) != 0x1f || static_cast<unsigned char>(buf[1]) != 0x8b ||
        static_cast<unsigned char>(buf[2]) != 0x08)
        co_return std::unexpected("bad gzip body: gzip: invalid header");
    auto decoded = co_await core::run_blocking(
        [compressed = std::move(buf), limit]() -> core::Result<core::Expected<std::string, std::string>> {
            return decode_gzip_body(compressed, limit);
        });
    if (!decoded) co_return std::unexpected(decoded.error().text());
    co_return std::move(*decoded);
}

core::Task<std::optional<Response>> send_upstream_upload_pack(const std::shared_ptr<ProxyState>& state,
                                                              const RepoPath& repo,
                                                              const core::http::Headers& request_headers,
                                                              SharedBody body, std::optional<MirrorUse> guard,
                                                              RelayEnd on_end) {
    core::http::ClientRequest out;
    out.method = "POST";
    out.url = upstream_repo_url(*state, repo) + "/git-upload-pack";
    if (!core::http::parse_url(out.url)) co_return std::nullopt;
    for (std::string_view name : {"authorization", "git-protocol", "content-type", "accept"})
        if (const std::string* value = request_headers.find(name)) out.headers.add(std::string(name), *value);
    out.headers.add("User-Agent", "zerva/" + std::string(core::kProgramVersion));
    if (!out.headers.contains("Accept")) out.headers.add("Accept", "*/*");
    out.content_length = body->size();
    out.body_stream = std::make_unique<SharedBodySource>(std::move(body));

    auto answer = co_await state->client->send(std::move(out));
    if (!answer) {
        state->logger->warn("ls-refs upstream unreachable", {{"repo", repo.key}, {"err", answer.error().text()}});
        co_return std::nullopt;
    }
    if (answer->status() >= 500) {
        state->logger->warn("ls-refs upstream failing", {{"repo", repo.key}, {"status", answer->status()}});
        co_return std::nullopt;
    }
    Response res(answer->status());
    for (std::string_view name : {"Content-Type", "Cache-Control", "WWW-Authenticate"})
        if (const std::string* value = answer->headers().find(name)) res.headers.add(std::string(name), *value);
    res.stream = std::make_unique<RelayBody>(std::move(*answer), std::move(on_end), std::move(guard));
    co_return res;
}

core::Task<Response> handle_upload_pack(Request& request, std::shared_ptr<ProxyState> state, RepoPath repo) {
    const std::string authorization = request_header_text(request, "Authorization");
    const std::string protocol = request_header_text(request, "Git-Protocol");
    const std::string* encoding = request.headers.find("Content-Encoding");
    const bool gzip = encoding && *encoding == "gzip";
    const std::uint64_t limit = state->config.max_body_bytes;

    auto read = co_await read_upload_pack_body(request.body, gzip, limit);
    if (!read) co_return plain_text_error(400, "zerva: " + read.error());
    auto body = std::make_shared<const std::string>(std::move(*read));

    auto refusal = co_await authorize_upstream(state, repo, authorization);
    if (refusal) co_return std::move(*refusal);

    auto fetch = core::parse_fetch_request(*body);
    if (!fetch) co_return plain_text_error(400, "zerva: " + fetch.error().text());

    auto use = co_await open_mirror(state->mirrors, repo.key);
    if (!use) co_return log_request_failure(*state, repo.key, "open mirror", use.error());

    if (git_protocol_version(protocol) && fetch->command == "ls-refs") {
        state->metrics.lsrefs_upstream.raise();
        auto answer = co_await send_upstream_upload_pack(state, repo, request.headers, body, touch_mirror(*use));
        if (answer) co_return std::move(*answer);
        co_return log_step_failure(*state, repo.key, "ls-refs upstream");
    }

    state->metrics.cold_passthrough.raise();
    auto answer = co_await send_upstream_upload_pack(state, repo, request.headers, body, touch_mirror(*use));
    if (answer) co_return std::move(*answer);
    co_return log_step_failure(*state, repo.key, "upstream");
}

} // namespace zerva::proxy
