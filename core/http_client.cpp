// The client: its settings and TLS context, the redirects it follows, and the sending of
// one request, on a kept-alive connection of the same origin when there is one.

#include "core/http_client_conn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>

#include "core/tls.hpp"

namespace zerva::core::http {

using namespace detail;

namespace {

// Requests may come from a strand (a server connection's, say); the client's own work
// runs on the runtime's executor beneath it, with a strand of its own per connection.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    if (ex.target<asio::io_context::executor_type>()) return ex;
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
    return ex;
}

bool method_has_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }
bool is_idempotent(std::string_view m) {
    return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

} // namespace

// ---- client state

struct Client::State {
    std::uint64_t id = 0;
    // Built by the first https:// request, so that a client that only speaks plain HTTP
    // never reads the system's certificate store: parsing it costs a short command more
    // than the rest of its work.
    std::once_flag tls_once;
    // Where the trusted roots are, as the environment said when the client was made
    // (SSL_CERT_FILE and SSL_CERT_DIR, else the system's places): the store is read
    // later, but what it is stays the creator's.
    std::string cert_file;
    std::string cert_dir;
    std::unique_ptr<ssl::context> tls;
    std::optional<Error> tls_error;
};

namespace {

std::atomic<std::uint64_t> next_client_id{1};

std::string pool_key(std::uint64_t client, const Url& url) {
    return std::to_string(client) + " " + url.scheme + " " + url.host + " " + std::to_string(url.port);
}

} // namespace

// ---- the client

Client::Client(ClientSettings settings) : settings_(std::move(settings)), state_(std::make_unique<State>()) {
    if (!settings_.clock) settings_.clock = core::steady_clock();
}
Client::~Client() = default;

Result<std::shared_ptr<const Client>> Client::create(ClientSettings settings) {
    std::shared_ptr<Client> client(new Client(std::move(settings)));
    client->state_->id = next_client_id.fetch_add(1);
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    client->state_->cert_file = file ? file : X509_get_default_cert_file();
    client->state_->cert_dir = dir ? dir : X509_get_default_cert_dir();
    return std::shared_ptr<const Client>(std::move(client));
}

namespace {

// The system's default places, as OpenSSL's own default-paths set-up reads them: a
// missing file or folder leaves the store without its roots, not the client unmade.
Result<void> load_roots(SSL_CTX* raw, const std::string& file, const std::string& dir) {
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    X509_LOOKUP* by_file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP* by_dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!by_file || !by_dir) return fail(Error("no certificate lookup"));
    X509_LOOKUP_load_file(by_file, file.c_str(), X509_FILETYPE_PEM);
    X509_LOOKUP_add_dir(by_dir, dir.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
    return {};
}

Result<std::unique_ptr<ssl::context>> make_tls_context(const std::string& cert_file, const std::string& cert_dir) {
    ensure_tls_provider();
    try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX* raw = ctx->native_handle();
        SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        error_code ec;
        if (auto roots = load_roots(raw, cert_file, cert_dir); !roots)
            return fail(Error("loading the system's certificates", std::move(roots.error())));
        ctx->set_verify_mode(ssl::verify_peer, ec);
        if (ec) return fail(Error("TLS set-up", Error(ec_text(ec))));
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(raw, alpn, sizeof alpn);
        return ctx;
    } catch (const std::exception& e) {
        return fail(Error("TLS set-up", Error(e.what())));
    }
}

ClientResult<ssl::context*> tls_context(Client::State& state) {
    std::call_once(state.tls_once, [&state] {
        auto ctx = make_tls_context(state.cert_file, state.cert_dir);
        if (ctx) state.tls = std::move(*ctx);
        else state.tls_error = std::move(ctx.error());
    });
    if (state.tls_error) return std::unexpected(ClientError{ClientErrorKind::Transport, *state.tls_error});
    return state.tls.get();
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// The Location of a redirect resolved against the URL that answered; nothing when it
// does not read as a URL.
std::optional<std::string> redirect_target(const std::string& from, std::string_view location) {
    auto base = boost::urls::parse_uri(from);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return std::nullopt;
    boost::urls::url dest;
    if (!boost::urls::resolve(*base, *ref, dest)) return std::nullopt;
    dest.remove_fragment();
    return std::string(dest.buffer());
}

} // namespace

Task<ClientResult<ClientResponse>> Client::send(ClientRequest req) const {
    for (int hops = 0;; ++hops) {
        CO_TRY(auto resp, co_await send_once(req));
        if (hops >= settings_.max_redirects || !is_redirect(resp.status()) || req.body_stream) co_return resp;
        const std::string* location = resp.headers().find("Location");
        if (!location) co_return resp;
        auto next = redirect_target(resp.url(), *location);
        if (!next) co_return resp;
        auto from = parse_url(resp.url());
        auto to = parse_url(*next);
        if (!from || !to) co_return resp;
        const unsigned status = resp.status();
        if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
            if (req.method != "HEAD") req.method = "GET";
            req.body.clear();
            (void)req.headers.erase("Content-Type");
        }
        if (!same_origin(*from, *to)) {
            (void)req.headers.erase("Authorization");
            (void)req.headers.erase("Cookie");
            (void)req.headers.erase("Proxy-Authorization");
        }
        req.url = std::move(*next);
    }
}

Task<ClientResult<ClientResponse>> Client::send_once(ClientRequest& req) const {
    CO_TRY(auto url, parse_url(req.url));
    if (!is_token(req.method)) co_return std::unexpected(ClientError::build("invalid HTTP method"));
    for (const auto& f : req.headers) {
        if (!is_token(f.name)) co_return std::unexpected(ClientError::build("invalid header name"));
        if (iequals(f.name, "Host") || iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding"))
            co_return std::unexpected(ClientError::build("the client sets the header " + f.name + " itself"));
        // The value is never named: it may be a credential.
        if (!is_header_value(f.value)) co_return std::unexpected(ClientError::build("invalid value for header " + f.name));
    }

    std::string head;
    head.reserve(512);
    head.append(req.method).append(" ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.authority()).append("\r\n");
    for (const auto& f : req.headers) head.append(f.name).append(": ").append(f.value).append("\r\n");
    if (req.body_stream) {
        if (req.content_length) head.append("Content-Length: ").append(std::to_string(*req.content_length)).append("\r\n");
        else head.append("Transfer-Encoding: chunked\r\n");
    } else if (!req.body.empty() || method_has_body(req.method)) {
        head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
    }
    head.append("\r\n");

    std::optional<Clock::TimePoint> deadline;
    if (auto limit = req.timeout ? req.timeout : settings_.request_timeout) deadline = core::saturating_add(settings_.clock->now(), *limit);

    auto base = base_executor(co_await asio::this_coro::executor);
    auto& pool = asio::use_service<IdlePool>(asio::query(base, asio::execution::context));
    std::string key = pool_key(state_->id, url);
    ssl::context* tls_ctx = nullptr;
    if (url.tls()) {
        auto ctx = tls_context(*state_);
        if (!ctx) co_return std::unexpected(std::move(ctx.error()));
        tls_ctx = *ctx;
    }

    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> conn;
        if (settings_.max_idle_per_host > 0 && attempt == 0) conn = pool.take(key, settings_.idle_timeout);
        bool reused = conn != nullptr;
        if (!conn) conn = std::make_unique<Connection>(asio::make_strand(base), tls_ctx, settings_.clock);

        auto ex = co_await on_strand(*conn, exchange(settings_, *conn, url, req, head, deadline, !reused));
        if (ex.error) {
            // A kept-alive connection may have been closed by the server just as it was
            // taken; the request then never reached it and goes out once more on a new one.
            if (reused && ex.nothing_received && !req.body_stream && is_idempotent(req.method) &&
                !ex.error->is_timeout())
                continue;
            co_return std::unexpected(std::move(*ex.error));
        }

        ClientResponse resp;
        auto& msg = ex.parser->get();
        resp.status_ = msg.result_int();
        resp.reason_ = std::string(msg.reason());
        for (const auto& f : msg) resp.headers_.add(std::string(f.name_string()), std::string(f.value()));
        resp.url_ = url.text();
        resp.impl_ = std::make_unique<ClientResponse::Impl>();
        auto& impl = *resp.impl_;
        impl.conn = std::move(conn);
        impl.parser = std::move(ex.parser);
        impl.pool = &pool;
        impl.key = std::move(key);
        impl.max_idle = settings_.max_idle_per_host;
        impl.idle_timeout = settings_.idle_timeout;
        impl.read_timeout = settings_.read_timeout;
        impl.deadline = deadline;
        impl.clock = settings_.clock;
        if (resp.status_ == 101) {
            // The connection now speaks another protocol; it is never reused.
            impl.done = true;
            impl.parser.reset();
        } else if (impl.parser->is_done()) {
            impl.finish();
        }
        co_return resp;
    }
}

} // namespace zerva::core::http
