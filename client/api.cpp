/*
 * Turns a configured server address into a client, sends API requests with it, and reads the
 * answers within a fixed size. The configuration is checked once, when the client is created, so
 * requests build on address parts that have already been accepted. A request picks its token from
 * the workspace named in its path, adds its headers and yields a response whose body is still
 * unread. One body reader then serves plain answers, error answers and manifests; for manifests it
 * also passes each piece to a record parser as it arrives. Tokens read from files are kept in a
 * cache under a mutex.
 */
#include "client/api.hpp"

#include <charconv>

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/quote.hpp"
#include "core/unescape.hpp"
#include "core/utf8.hpp"

namespace zerva::client {

namespace {

// Room reserved ahead for an answer whose length is announced.
constexpr std::size_t kMaxReserve = std::size_t{1} << 26;
// The most of an answer that is read.
constexpr std::size_t kMaxAnswer = std::size_t{1} << 28;
constexpr int kMaxRedirects = 10;

// Changes A to Z only, whatever the locale: 'H' (0x48) | 0x20 gives 'h' (0x68). Other bytes,
// including those of UTF-8 sequences, stay as they are.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
}

} // namespace

// Checks the URL first, then the workspace, and builds the HTTP client last, so a bad
// configuration fails before any client is set up. An empty URL or workspace takes its default
// before it is checked.
core::Result<ApiClient> ApiClient::create(Config config, ApiClientOptions options) {
    if (config.url.empty()) config.url = std::string(kDefaultUrl);
    auto refuse = [&] { return core::fail("ZERVA_URL " + core::quote_text(config.url) + " is not an http or https URL"); };
    std::string_view base = config.url;
    // One slash at most is dropped, because request paths bring their own leading slash.
    if (base.ends_with('/')) base.remove_suffix(1);
    for (char ch : base) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return refuse();
    }
    const auto colon = base.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse();
    ApiClient api;
    api.scheme_ = lower_ascii(base.substr(0, colon));
    if (api.scheme_ != "http" && api.scheme_ != "https") return refuse();
    std::string_view rest = base.substr(colon + 1);
    if (!rest.starts_with("//")) return refuse();
    std::string_view after = rest.substr(2);
    const std::size_t auth_end = std::min(after.find_first_of("/?#"), after.size());
    std::string_view authority = after.substr(0, auth_end);
    std::string_view host = authority;
    // The last '@' ends the user information, so an earlier '@' inside it does not become part of
    // the host.
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.empty()) return refuse();
    std::string_view tail = after.substr(auth_end);
    std::string_view path = tail.substr(0, std::min(tail.find_first_of("?#"), tail.size()));
    auto decoded = core::percent_decode(path, {});
    if (!decoded) return refuse();
    // The HTTP client never sends user information, so its form of the URL has none.
    auto parsed = core::http::parse_url(api.scheme_ + "://" + std::string(host) + std::string(tail));
    if (!parsed) return refuse();
    api.host_ = std::string(host);
    api.base_path_ = core::lossy_utf8(*decoded);
    api.base_url_ = api.scheme_ + ":" + std::string(rest);
    api.request_base_ = api.scheme_ + "://" + std::string(host) + std::string(tail);
    api.url_ = std::move(*parsed);

    if (config.workspace.empty()) config.workspace = std::string(kDefaultWorkspace);
    if (!core::is_valid_name(config.workspace))
        return core::fail("workspace " + core::quote_text(config.workspace) + " is not a workspace id");

    // OpenSSL is set up by the first https:// request or digest, not here: a plain-HTTP
    // command that hashes nothing never reads its configuration.
    core::http::ClientSettings settings;
    settings.request_timeout = options.request_timeout;
    settings.max_redirects = kMaxRedirects;
    auto http = core::http::Client::create(settings);
    if (!http) return std::unexpected(make_http_client_error(http.error()));
    api.http_ = std::move(*http);
    // Moved only now: base and the views cut from it point into config.url, and refuse quotes it.
    api.config_ = std::move(config);
    return api;
}

// Without a tokens directory or a valid workspace name, the general token is used, so an invalid
// name never becomes part of a file path. The lock is held through the file read, so concurrent
// callers do not load the same token twice.
core::Result<std::string> ApiClient::token_for_workspace(std::string_view workspace) const {
    if (config_.tokens_dir.empty() || !core::is_valid_name(workspace)) return config_.token;
    std::lock_guard lock(token_cache_->mu);
    auto& tokens = token_cache_->tokens;
    if (auto it = tokens.find(std::string(workspace)); it != tokens.end()) return it->second;
    const std::string path = core::join_path(config_.tokens_dir, workspace);
    auto refusal = refuse_exposed_secret(path, "token");
    if (!refusal) {
        // Only a missing token file falls back to the general token. Any other failure, or a
        // missing path other than this one, is returned and not cached. The fallback is cached, so
        // a file created later goes unnoticed while the entry stands.
        if (refusal.error().err.code == std::errc::no_such_file_or_directory && refusal.error().path == path) {
            tokens.emplace(std::string(workspace), config_.token);
            return config_.token;
        }
        return std::unexpected(refusal.error().to_general());
    }
    if (*refusal) return std::unexpected(std::move(**refusal));
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(bytes.error().to_general());
    const std::string text = core::lossy_utf8(*bytes);
    const std::string_view token = core::trim_white_space(text);
    // The explicit length 3 keeps the leading NUL in the search set; as a C string the literal
    // would end at once.
    if (token.empty() || token.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return core::fail(core::lossy_utf8(path) + " is not one token on one line");
    tokens.emplace(std::string(workspace), std::string(token));
    return std::string(token);
}

bool ApiClient::is_blank_answer(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Returns at most limit bytes; reaching the limit ends the read without an error. The hash and
// piece see the same bytes, in order, before the whole body is returned.
core::Task<core::http::ClientResult<std::string>> read_answer_body(core::http::ClientResponse& resp, std::size_t limit,
                                                                   core::Sha256* hash,
                                                                   const std::function<void(std::string_view)>& piece) {
    std::string out;
    std::size_t announced = 0; // the length the answer gave, as far as it is read
    if (const std::string* len = resp.headers().find("Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
        // A length that does not parse to its last character is ignored, and the body is read in
        // pieces. A valid one only sizes the buffer; it does not decide where the body ends.
        if (ec == std::errc() && end == len->data() + len->size()) {
            announced = static_cast<std::size_t>(std::min<std::uint64_t>({n, limit, kMaxReserve}));
            out.reserve(announced);
        }
    }
    constexpr std::size_t kPiece = 256 * 1024;
    // `out` holds the body read so far and then room for the next reads. A read brings
    // what one arrival holds, often far less than the room: the room is kept for the reads
    // after it, so that each byte of it is cleared once, not once per read. An announced
    // length is room enough: an answer read to its end is not grown (and copied) again.
    std::size_t got = 0;
    while (got < limit) {
        if (out.size() == got) {
            // Asked before growing, so a finished body does not cost another enlargement of the
            // buffer.
            if (resp.body_complete()) break;
            const std::size_t want = std::min(limit - got, got < announced ? announced - got : kPiece);
            // Grow geometrically (resize alone would reallocate for every piece past the reserve).
            if (out.capacity() < got + want) out.reserve(std::max(out.capacity() * 2, got + want));
            out.resize(got + want);
        }
        auto n = co_await resp.read_some(std::span<char>(out.data() + got, out.size() - got));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        if (hash) hash->update(out.data() + got, *n);
        // The view points into out, which a later growth may move, so the callee must not keep it.
        if (piece) piece(std::string_view(out.data() + got, *n));
        got += *n;
    }
    out.resize(got);
    co_return out;
}

// Answers with the response whatever its status; callers judge the status and read the body. The
// path needs its leading slash, as it is appended directly to "/api/v1".
core::Task<ApiResult<core::http::ClientResponse>> ApiClient::open(std::string method, std::string path,
                                                                  QueryPairs query, std::optional<std::string> body) const {
    core::http::ClientRequest req;
    req.method = std::move(method);
    req.url = request_base_ + "/api/v1" + path;
    if (!query.empty()) req.url += "?" + encode_query(query);
    if (body) {
        req.headers.add("Content-Type", "application/json");
        req.body = std::move(*body);
    }
    req.headers.add("Accept", "application/json");
    auto token = token_for_workspace(workspace_of_api_path(path));
    if (!token) co_return std::unexpected(Failure(std::move(token.error())));
    auto refuse_header = [&](const core::Error& e) { return Failure(wrap_unreachable_server(request_base_, e)); };
    if (!token->empty()) {
        // Checked before anything is sent, so a value unfit for a header fails here, worded like
        // an unreachable server.
        if (auto bad = check_header_value("Authorization", *token)) co_return std::unexpected(refuse_header(*bad));
        req.headers.add("Authorization", "Bearer " + *token);
    }
    if (!config_.author.empty()) {
        if (auto bad = check_header_value("X-Zerva-Author", config_.author)) co_return std::unexpected(refuse_header(*bad));
        req.headers.add("X-Zerva-Author", config_.author);
    }
    auto resp = co_await http_->send(std::move(req));
    if (!resp) co_return std::unexpected(Failure(wrap_unreachable_server(request_base_, resp.error())));
    co_return std::move(*resp);
}

// The body is read before the status is judged, because check_answer needs its bytes to build the
// failure.
core::Task<ApiResult<std::string>> ApiClient::send(std::string method, std::string path, QueryPairs query,
                                                   std::optional<std::string> body) const {
    CO_TRY(auto resp, co_await open(std::move(method), std::move(path), std::move(query), std::move(body)));
    auto bytes = co_await read_answer_body(resp, kMaxAnswer);
    if (!bytes) co_return std::unexpected(Failure(core::Error(dial_error_text(bytes.error()))));
    if (resp.status() < 300) co_return std::move(*bytes);
    co_return std::unexpected(Failure(check_answer(static_cast<std::uint16_t>(resp.status()), *bytes)));
}

core::Task<ApiResult<Manifest>> ApiClient::read_manifest(std::string path, QueryPairs query, ManifestFilter keep) const {
    CO_TRY(auto resp, co_await open("GET", std::move(path), std::move(query), std::nullopt));
    // An error answer is read without the stream, so its text is never parsed as manifest records.
    if (resp.status() >= 300) {
        auto bytes = co_await read_answer_body(resp, kMaxAnswer);
        if (!bytes) co_return std::unexpected(Failure(core::Error(dial_error_text(bytes.error()))));
        co_return std::unexpected(Failure(check_answer(static_cast<std::uint16_t>(resp.status()), *bytes)));
    }
    // The body is kept whole, once, for the record reader to word a refusal; the records
    // are made as the bytes arrive.
    ManifestStream stream(std::move(keep));
    // Holds stream by reference; both live in this coroutine's frame until the body has been read.
    const std::function<void(std::string_view)> feed = [&](std::string_view piece) { stream.feed(piece); };
    auto bytes = co_await read_answer_body(resp, kMaxAnswer, nullptr, feed);
    if (!bytes) co_return std::unexpected(Failure(core::Error(dial_error_text(bytes.error()))));
    co_return stream.finish(*bytes);
}

} // namespace zerva::client
