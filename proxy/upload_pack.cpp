#include "proxy/upload_pack.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <zlib.h>

#include <atomic>

#include "core/blocking.hpp"
#include "core/http_client.hpp"
#include "core/pktline.hpp"
#include "core/version.hpp"
#include "proxy/auth.hpp"
#include "proxy/mirror_fetch.hpp"
#include "proxy/mirror_sync.hpp"
#include "proxy/state.hpp"
#include "proxy/warmup.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

// ---- one local upload-pack run

using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kCutShortText = "upload-pack ended before its answer was whole";

// What the tasks of one run share. Git's output goes through `data`, one piece of at most
// 64 KiB at a time (a writer waits while a piece is pending), and after git's last piece
// an empty one marks the whole answer; `done` carries the run's result; closing `cancel`
// stops the run. Closing `data` drops a piece still pending in it, so only a run that
// failed (or was stopped) closes it: the reader then sees an answer that was never whole.
struct UploadRun {
    explicit UploadRun(const asio::any_io_executor& ex) : data(ex, 1), done(ex, 1), cancel(ex, 0) {}

    asio::experimental::concurrent_channel<void(error_code, std::string)> data;
    asio::experimental::concurrent_channel<void(error_code, bool, std::string)> done;
    asio::experimental::concurrent_channel<void(error_code)> cancel;
    std::atomic<std::uint64_t> written{0};

    void stop() {
        cancel.close();
        data.close();
    }
};

// Stops the run when it goes: with the request (the client left before git wrote), or
// with the answer's body (read to its end, or the client left).
class RunStopper {
public:
    explicit RunStopper(std::shared_ptr<UploadRun> run) : run_(std::move(run)) {}
    RunStopper(RunStopper&&) noexcept = default;
    RunStopper& operator=(RunStopper&&) = delete;
    ~RunStopper() {
        if (run_) run_->stop();
    }

private:
    std::shared_ptr<UploadRun> run_;
};

// Git's output into the pipe, counted.
class CountingWriter final : public ByteSink {
public:
    explicit CountingWriter(std::shared_ptr<UploadRun> run) : run_(std::move(run)) {}
    core::Task<core::Expected<void, core::IoError>> write(std::string_view bytes) override {
        if (bytes.empty()) co_return core::Expected<void, core::IoError>{};
        auto [ec] = co_await run_->data.async_send(error_code{}, std::string(bytes), kTuple);
        if (ec) co_return std::unexpected(core::IoError::from(std::make_error_code(std::errc::broken_pipe)));
        run_->written.fetch_add(bytes.size(), std::memory_order_relaxed);
        co_return core::Expected<void, core::IoError>{};
    }
    core::Task<core::Expected<void, core::IoError>> flush() override { co_return core::Expected<void, core::IoError>{}; }

private:
    std::shared_ptr<UploadRun> run_;
};

core::Task<void> wait_cancel(std::shared_ptr<UploadRun> run) {
    [[maybe_unused]] auto [ec] = co_await run->cancel.async_receive(kTuple);
}

core::Task<core::Expected<void, std::string>> serve_with_writer(MirrorUse& use, SharedBody body, std::string protocol,
                                                                std::shared_ptr<UploadRun> run) {
    CountingWriter writer(run);
    co_return co_await serve_local_upload_pack(use.mirror(), std::string_view(*body), std::move(protocol), {}, writer);
}

// Runs git until it ends or the run is stopped and hands over the result; then marks the
// end of a whole answer behind git's last piece, or cuts a failed one.
core::Task<void> run_upload_pack_task(MirrorUse use, SharedBody body, std::string protocol,
                                      std::shared_ptr<UploadRun> run) {
    auto outcome = co_await (serve_with_writer(use, std::move(body), std::move(protocol), run) || wait_cancel(run));
    bool ok = false;
    std::string error(core::kCanceledText);
    if (outcome.index() == 0) {
        auto& result = std::get<0>(outcome);
        ok = result.has_value();
        error = ok ? std::string() : result.error();
    }
    run->done.try_send(error_code{}, ok, std::move(error));
    // The mark waits for the reader to take the last piece; a reader that goes first
    // closes the pipe, which ends the wait.
    if (!ok) {
        run->data.close();
        co_return;
    }
    [[maybe_unused]] auto [ec] = co_await run->data.async_send(error_code{}, std::string(), kTuple);
}

// Waits for the run's end, then logs a failure and counts the bytes.
core::Task<void> forward_upload_pack_output(std::shared_ptr<ProxyState> state, std::string key,
                                            std::shared_ptr<UploadRun> run) {
    auto [ec, ok, error] = co_await run->done.async_receive(kTuple);
    if (!ec && !ok) state->logger->warn("upload-pack failed mid-stream", {{"repo", key}, {"err", error}});
    state->metrics.bytes_served.raise(run->written.load(std::memory_order_relaxed));
}

// The answer's body: git's output from the pipe, the first piece already taken.
class PipeBody final : public BodySource {
public:
    PipeBody(std::shared_ptr<UploadRun> run, RunStopper stopper, std::string first)
        : run_(std::move(run)), stopper_(std::move(stopper)), piece_(std::move(first)), have_first_(true) {}
    core::Task<core::Result<std::string_view>> next() override {
        if (have_first_) {
            have_first_ = false;
            co_return std::string_view(piece_);
        }
        if (ended_) co_return std::string_view();
        auto [ec, piece] = co_await run_->data.async_receive(kTuple);
        // Closed without the end mark: git failed or was stopped (logged by the run's
        // watcher). The answer fails rather than ends, so that the client is told it is
        // not whole instead of meeting a short pack.
        if (ec) co_return core::fail(std::string(kCutShortText));
        ended_ = piece.empty();
        piece_ = std::move(piece);
        co_return std::string_view(piece_);
    }

private:
    std::shared_ptr<UploadRun> run_;
    RunStopper stopper_;
    std::string piece_;
    bool have_first_;
    bool ended_ = false;
};

core::http::Response streamed_answer(const std::shared_ptr<ProxyState>& state, std::string key,
                                     std::shared_ptr<UploadRun> run, RunStopper stopper, std::string first,
                                     const asio::any_io_executor& ex) {
    asio::co_spawn(ex, forward_upload_pack_output(state, std::move(key), run), asio::detached);
    Response res(200);
    res.headers.add("Content-Type", "application/x-git-upload-pack-result");
    res.headers.add("Cache-Control", "no-cache");
    res.stream = std::make_unique<PipeBody>(std::move(run), std::move(stopper), std::move(first));
    return res;
}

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
    // Named first: it owns the body (core/runtime.hpp).
    auto decode = [compressed = std::move(buf), limit]() -> core::Result<core::Expected<std::string, std::string>> {
        return decode_gzip_body(compressed, limit);
    };
    auto decoded = co_await core::run_blocking(std::move(decode));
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

core::Task<LocalUploadPack> start_local_upload_pack(std::shared_ptr<ProxyState> state, MirrorUse mirror,
                                                    std::string key, SharedBody body, std::string protocol) {
    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<UploadRun>(ex);
    RunStopper stopper(run);
    asio::co_spawn(ex, run_upload_pack_task(std::move(mirror), std::move(body), std::move(protocol), run),
                   asio::detached);

    auto [ec, first] = co_await run->data.async_receive(kTuple);
    if (!ec && !first.empty())
        co_return streamed_answer(state, std::move(key), run, std::move(stopper), std::move(first), ex);

    // The run ended without output.
    auto [done_ec, ok, error] = co_await run->done.async_receive(kTuple);
    if (done_ec) co_return std::unexpected(std::string("upload-pack stopped"));
    if (!ok) co_return std::unexpected(std::move(error));
    co_return Response(200);
}

// The mirror could not answer: counted, logged, and the upstream asked instead; when it
// fails too, the request fails at `step` with the mirror's error.
static core::Task<Response> fall_back_upstream(Request& request, const std::shared_ptr<ProxyState>& state,
                                               const RepoPath& repo, SharedBody body, std::string_view warning,
                                               std::string_view step, const std::string& error) {
    state->metrics.upload_fallbacks.raise();
    state->logger->warn(warning, {{"repo", repo.key}, {"err", error}});
    auto answer = co_await send_upstream_upload_pack(state, repo, request.headers, std::move(body));
    if (answer) co_return std::move(*answer);
    co_return log_request_failure(*state, repo.key, step, error);
}

// The mirror road: synced first when the request names refs, missing objects fetched by
// id, then git's upload-pack; the upstream answers when the mirror cannot.
static core::Task<Response> serve_from_mirror(Request& request, std::shared_ptr<ProxyState> state, const RepoPath& repo,
                                       const std::string& authorization, const std::string& protocol,
                                       const core::GitFetchRequest& fetch, MirrorUse use, SharedBody body) {
    if (!fetch.want_refs.empty()) {
        auto synced = co_await sync_mirror_for_client(*state, use.mirror(), repo, authorization);
        if (!synced && synced.error() == kMirrorBusyText) serving_as_it_stands(*state, repo.key, synced.error());
        else if (!synced) co_return log_request_failure(*state, repo.key, "sync", synced.error());
    }
    auto fetched = co_await fetch_objects_by_id(*state, use.mirror(), repo, authorization, fetch.wants);
    if (!fetched)
        co_return co_await fall_back_upstream(request, state, repo, body, "mirror check failed, falling back to upstream",
                                              "fetch objects", fetched.error());
    state->metrics.local_upload_packs.raise();
    auto local = co_await start_local_upload_pack(state, std::move(use), repo.key, body, protocol);
    if (local) co_return std::move(*local);
    co_return co_await fall_back_upstream(request, state, repo, body,
                                          "upload-pack failed before output, falling back to upstream", "upload-pack",
                                          local.error());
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
        if (!mirror_is_ready(use->mirror())) co_return log_step_failure(*state, repo.key, "ls-refs upstream");
        state->metrics.stale_lsrefs.raise();
        co_return co_await serve_from_mirror(request, state, repo, authorization, protocol, *fetch, std::move(*use),
                                             body);
    }
    if (mirror_is_ready(use->mirror()))
        co_return co_await serve_from_mirror(request, state, repo, authorization, protocol, *fetch, std::move(*use), body);

    // Not built yet: the upstream answers, and once its answer has reached the client
    // whole, the mirror is built in the background.
    state->metrics.cold_passthrough.raise();
    auto ex = co_await asio::this_coro::executor;
    RelayEnd warm = [ex, state, repo, authorization]() mutable {
        spawn_warm(ex, std::move(state), std::move(repo), std::move(authorization));
    };
    auto answer =
        co_await send_upstream_upload_pack(state, repo, request.headers, body, touch_mirror(*use), std::move(warm));
    if (answer) co_return std::move(*answer);
    co_return log_step_failure(*state, repo.key, "upstream");
}

} // namespace zerva::proxy
