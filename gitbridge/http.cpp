/*
 * Turns an HTTP request under /git/ into a run of git and its outcome into a response.
 * serve_git_http decodes the path, finds the repo and hands the request to advertise, which
 * buffers git's whole answer, or to serve_service, which streams it. Both sync the mirror before
 * git starts, so git reads refs that match the store. A failure on the server's side is logged
 * with its cause, while the client gets a fixed text. Upkeep of the repo hangs on the end of a
 * streamed body, not on the handler's return.
 */
#include "gitbridge/http.hpp"

#include <boost/asio/this_coro.hpp>

#include "auth/auth.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/pktline.hpp"
#include "core/quote.hpp"
#include "core/unescape.hpp"
#include "core/check.hpp"
#include "gitbridge/hooksrv.hpp"
#include "gitbridge/mirror.hpp"
#include "gitbridge/request_body.hpp"
#include "gitbridge/service.hpp"
#include "gitbridge/upkeep.hpp"
#include "store/repos.hpp"

namespace zerva::gitbridge {

namespace {

using core::http::Response;

constexpr std::string_view kInternal = "zerva: internal error";
constexpr std::string_view kNoRoute = "zerva: no such git route";

// "%XX" decoded; a "%" without two hex digits after it stays as it is.
std::string decode_path(std::string_view raw) {
    // Keeping bad escapes leaves the decoder nothing to refuse, which is why its result is
    // dereferenced unchecked.
    return core::lossy_utf8(*core::percent_decode(raw, {.keep_bad_escapes = true}));
}

// The header is a colon-separated list, and an item must match whole: "foo:version=2" gives true,
// "version=20" gives false.
bool asks_version_2(std::string_view protocol) {
    if (protocol.empty()) return false;
    size_t start = 0;
    while (true) {
        const size_t colon = protocol.find(':', start);
        if (protocol.substr(start, colon == std::string_view::npos ? colon : colon - start) == "version=2") return true;
        if (colon == std::string_view::npos) return false;
        start = colon + 1;
    }
}

Response internal_error(const GitBridge& bridge, const core::http::Request& request, std::string_view path,
                        std::string_view err) {
    log_git_request_failure(bridge, request.method, path, err);
    return git_text_response(500, kInternal);
}

core::Task<Response> advertise(const GitBridge& bridge, const core::http::Request& request, const std::string& path,
                               const store::Repo& repo, const std::string& service) {
    const std::string protocol(request.headers.get("git-protocol"));
    if (auto synced = co_await sync_mirror(bridge, repo); !synced)
        co_return internal_error(bridge, request, path, synced.error().text());
    std::string body;
    // The service line and the flush packet "0000" belong to the older protocols; a version 2
    // fetch starts straight with git's capabilities. A push gets them whatever version it asks
    // for, as receive-pack has no version 2. For a fetch the line is 4 length digits plus 26
    // bytes, so it begins "001e".
    if (service != "git-upload-pack" || !asks_version_2(protocol)) {
        body = core::encode_pkt_line("# service=" + service + "\n");
        body += "0000";
    }
    // Dropping the first four characters turns "git-upload-pack" into the subcommand
    // "upload-pack". This relies on serve_git_http having let through just the two known service
    // names.
    std::vector<std::string> args = {service.substr(4), "--stateless-rpc", "--advertise-refs",
                                     bridge.mirror_path(repo).string()};
    std::vector<std::string> extra;
    // git learns the protocol version the client asked for from this variable, so it must carry
    // the same header that decided on the service line above.
    if (!protocol.empty()) extra.push_back("GIT_PROTOCOL=" + protocol);
    GitRun run = co_await run_git_child(bridge, args, std::nullopt, std::move(extra));
    // Here git gave no exit status at all, so the cause is the I/O error and there is no stderr to
    // quote.
    if (!run.started || !run.output.status)
        co_return internal_error(bridge, request, path,
                                 git_failure_text(args, core::io_error_text(run.output.status.error()), ""));
    if (!run.output.status->success())
        co_return internal_error(
            bridge, request, path,
            git_failure_text(args, git_exit_status_text(*run.output.status), run.output.err));
    // Appended only after the exit status is known to be good; a failed run can therefore still
    // become a 500 instead of a cut-off ref list.
    body += run.output.out;
    Response r(200, std::move(body));
    r.headers.set("Content-Type", "application/x-" + service + "-advertisement");
    r.headers.set("Cache-Control", "no-cache");
    co_return r;
}

// A service answer's body that, once gone (written to its end, or dropped with a client
// that left), starts the repo's upkeep when the request (or one before it) added objects:
// the answer's bytes are all out before it. An upload-pack answer starts it only when it
// carried a pack: a clone over protocol v2 lists the refs in a request of its own before
// the one that fetches, and the upkeep waits for the fetch.
class UpkeepAfterBody final : public core::http::BodySource {
public:
    UpkeepAfterBody(std::unique_ptr<core::http::BodySource> inner, GitBridge bridge, store::Repo repo,
                    boost::asio::any_io_executor ex, bool push)
        : inner_(std::move(inner)), bridge_(std::move(bridge)), repo_(std::move(repo)), ex_(std::move(ex)),
          sent_pack_(push) {}
    ~UpkeepAfterBody() override {
        inner_.reset(); // a dropped run's after-work begins first
        if (sent_pack_) bridge_.upkeeps().start_if_due(bridge_, repo_, ex_);
    }
    // Passes each piece on unchanged and only looks at it; once a pack has been seen, or for a
    // push from the start, the search is skipped.
    core::Task<core::Result<std::string_view>> next() override {
        auto piece = co_await inner_->next();
        if (piece && !sent_pack_) {
            // The pack's signature, also when it is split between two pieces.
            tail_.append(*piece);
            sent_pack_ = tail_.find("PACK") != std::string::npos;
            // Three bytes are enough to complete a four-byte signature: if one piece ends in "PA"
            // and the next begins with "CK", the joined tail holds "PACK". It also keeps the tail
            // from growing with the answer.
            if (tail_.size() > 3) tail_.erase(0, tail_.size() - 3);
        }
        co_return piece;
    }

private:
    std::unique_ptr<core::http::BodySource> inner_;
    // Copies, since the body is read after serve_service has returned.
    GitBridge bridge_;
    store::Repo repo_;
    boost::asio::any_io_executor ex_;
    bool sent_pack_;
    std::string tail_; // the last bytes looked at
};

core::Task<Response> serve_service(const GitBridge& bridge, core::http::Request& request, const std::string& path,
                                   const store::Repo& repo, bool push) {
    const std::string protocol(request.headers.get("git-protocol"));
    std::optional<auth::Principal> caller;
    // Only a push needs the caller, for its session; when the extensions hold none, the session
    // gets an empty optional.
    if (push)
        if (const auto* p = request.extensions.get<auth::Principal>()) caller = *p;
    // Opened before the sync, so a body that cannot be opened is answered with 400 and costs no
    // work on the mirror.
    auto opened = co_await open_request_body(std::move(request.body),
                                             push ? kReceivePackBodyLimit : kUploadPackBodyLimit,
                                             is_gzip_body(request.headers));
    if (!opened) co_return git_text_response(400, "zerva: " + opened.error().text());
    if (auto synced = co_await sync_mirror(bridge, repo); !synced)
        co_return internal_error(bridge, request, path, synced.error().text());
    const std::string mirror = bridge.mirror_path(repo).string();
    GitServiceJob job{path, {}, protocol, request.method, bridge};
    AfterRun after;
    if (push) {
        // Must come before git starts, because receive-pack is given the session's folder as its
        // hooks folder.
        auto session = co_await PushSession::start(bridge, repo, std::move(caller));
        if (!session) co_return internal_error(bridge, request, path, session.error().text());
        // A pushed pack is kept as it came, never unpacked into loose objects: their
        // move out of the quarantine into the mirror's object folders could meet an
        // upkeep's repack removing a folder it had emptied, and fail a push whose
        // changesets had landed. Packs move into the one pack folder, which stays.
        job.args = {"-c", "core.hooksPath=" + (*session)->folder(), "-c", "receive.unpackLimit=1",
                    "receive-pack", "--stateless-rpc", mirror};
        // The arguments above read the folder from the session, so it may be moved only now. The
        // closure then keeps the session, and with it the folder, alive until the work after the
        // run; it must itself outlive the task it returns, which reads the capture through it.
        after = [session = std::move(*session)]() -> core::Task<void> { co_await session->finish(); };
    } else {
        job.args = {"upload-pack", "--stateless-rpc", mirror};
    }
    FirstOutput first = co_await run_git_service(std::move(*opened), std::move(job), std::move(after));
    // Fetched here because the body's destructor, which starts the upkeep, cannot await.
    auto ex = co_await boost::asio::this_coro::executor;
    if (first.body) {
        Response r(200);
        r.headers.set("Content-Type", push ? "application/x-git-receive-pack-result"
                                           : "application/x-git-upload-pack-result");
        r.headers.set("Cache-Control", "no-cache");
        r.stream = std::make_unique<UpkeepAfterBody>(std::move(first.body), bridge, repo, std::move(ex), push);
        co_return r;
    }
    // Without a body there is no UpkeepAfterBody to start the upkeep, so a push does it here,
    // before the failure check, and thus also when git failed. A fetch without output sent no pack
    // and starts none.
    if (push) bridge.upkeeps().start_if_due(bridge, repo, std::move(ex));
    if (first.failed) co_return git_text_response(500, kInternal);
    co_return Response(200);
}

} // namespace

// "/git/acme/tool.git/info/refs" gives workspace "acme", name "tool" and tail "info/refs"; the
// ".git" may be left out. A path that ends at the name, with no slash after it, is no route. The
// path arrives decoded, so an escaped slash separates parts like a plain one.
std::optional<GitRoute> parse_git_route(std::string_view path) {
    if (path.size() <= 4 || !path.starts_with("/git/")) return std::nullopt;
    std::string_view rest = path.substr(5);
    const size_t first = rest.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view workspace = rest.substr(0, first);
    rest.remove_prefix(first + 1);
    const size_t second = rest.find('/');
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view name = rest.substr(0, second);
    // One suffix goes: "a.git.git" becomes "a.git", and a bare ".git" becomes empty. The name
    // check therefore has to follow, on the text that is really used.
    if (name.size() >= 4 && name.ends_with(".git")) name.remove_suffix(4);
    if (!core::is_valid_name(workspace) || !core::is_valid_name(name)) return std::nullopt;
    return GitRoute{std::string(workspace), std::string(name), std::string(rest.substr(second + 1))};
}

std::optional<std::string> git_query_unescape(std::string_view component) {
    auto bytes = core::percent_decode(component, {.plus_is_blank = true});
    if (!bytes) return std::nullopt;
    return core::lossy_utf8(*bytes);
}

std::optional<std::string> git_query_value(std::string_view query, std::string_view key) {
    size_t start = 0;
    while (start < query.size()) {
        const size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        // Moved on before the skips below, so that a skipped piece cannot be read again; at the
        // last piece it is set to the end, which stops the loop.
        start = amp == std::string_view::npos ? query.size() : amp + 1;
        if (piece.find(';') != std::string_view::npos) continue;
        const size_t eq = piece.find('=');
        auto k = git_query_unescape(piece.substr(0, eq));
        // A piece without "=" is a key with an empty value. In "service=a;b&service=c" the first
        // piece is skipped and "service" gives "c".
        auto v = git_query_unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (!k || !v) continue;
        if (*k == key) return v;
    }
    return std::nullopt;
}

Response git_text_response(unsigned status, std::string_view message) {
    Response r(status, std::string(message) + "\n");
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
}

// The request is held by reference and must outlive the task.
core::Task<Response> serve_git_http(GitBridge bridge, core::http::Request& request) {
    std::string_view target = request.target;
    const size_t q = target.find('?');
    const std::string_view raw_path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const std::string path = decode_path(raw_path.empty() ? std::string_view("/") : raw_path);
    auto route = parse_git_route(path);
    if (!route) co_return git_text_response(404, kRouteShapeText);
    auto found = co_await store::find_repo(*bridge.store(), route->workspace, route->name);
    if (!found) co_return internal_error(bridge, request, path, found.error().text());
    // Two layers: an outer error is a failed lookup, answered with 500, while an empty inner value
    // means the repo does not exist.
    if (!*found) co_return git_text_response(404, "zerva: no Zerva repo " + route->name);
    const store::Repo repo = std::move(**found);
    const std::string service = git_query_value(query, "service").value_or("");
    if (route->tail == "info/refs") {
        // A missing service reads as "" and ends here too, which is how clients of git's older
        // file-by-file HTTP protocol get told to upgrade.
        if (request.method != "GET" || (service != "git-upload-pack" && service != "git-receive-pack"))
            co_return git_text_response(403, "zerva: only git's smart HTTP is served; use git 2.0 or newer");
        co_return co_await advertise(bridge, request, path, repo, service);
    }
    // For a POST the path's tail alone picks the service; the query is not consulted.
    if (request.method == "POST" && (route->tail == "git-upload-pack" || route->tail == "git-receive-pack"))
        co_return co_await serve_service(bridge, request, path, repo, route->tail == "git-receive-pack");
    co_return git_text_response(404, kNoRoute);
}

core::http::Router git_router(GitBridge bridge) {
    // The bridge is passed by value, so each request's task has its own copy and does not lean on
    // this closure.
    return core::http::Router(
        [bridge = std::move(bridge)](core::http::Request& request) { return serve_git_http(bridge, request); });
}

} // namespace zerva::gitbridge
