/*
 * Runs git http-backend as a CGI program for each request that gets past the checks, and turns its
 * output back into an HTTP response. The handler runs inside the loopback server while a test sets
 * switches and reads records from outside, so both sides take one mutex for that shared state. The
 * root folder needs no lock because it is set before the server exists. Switches act on requests
 * that reach the check after the call.
 */
#include "tests/proxy/query_upstream.hpp"

#include "core/http_server.hpp"
#include "tests/support/process.hpp"

namespace zerva::testing {

namespace http = core::http;

struct QueryUpstream::Impl {
    std::filesystem::path root;

    mutable std::mutex mu;
    // Empty means that no credentials are demanded.
    std::optional<std::string> required;
    std::vector<std::string> seen;
    int advertisements = 0;
    bool fail_fetches = false;

    // Holds req by reference across suspensions, so the request must outlive the task.
    core::Task<http::Response> handle(http::Request& req) {
        const std::string authorization(req.headers.get("Authorization"));
        const std::size_t question = req.target.find('?');
        const std::string path = req.target.substr(0, question);
        // The npos test matters: npos + 1 wraps to 0, and the query would become the whole target.
        const std::string query = question == std::string::npos ? "" : req.target.substr(question + 1);
        {
            // The lock ends with this block, before the first co_await, so the mutex is never held
            // while the coroutine is suspended.
            std::lock_guard hold(mu);
            // Recording and counting come before the refusals, so requests answered 401 appear in
            // both records.
            seen.push_back(authorization);
            if (path.ends_with("/info/refs")) ++advertisements;
            if (required && authorization != *required) {
                http::Response refused(401, "authentication required\n");
                refused.headers.set("WWW-Authenticate", "Basic realm=\"test\"");
                co_return refused;
            }
            // Tested after the credentials, so an unauthorised POST still gets 401 rather than
            // 500. GET requests are still served.
            if (fail_fetches && req.method == "POST") co_return http::Response(500, "broken\n");
        }
        std::string body;
        for (;;) {
            auto chunk = co_await req.body.next_chunk();
            if (!chunk || chunk->empty()) break;
            body += *chunk;
        }
        ProcessOptions options;
        options.input = std::move(body);
        // The length is taken from options.input because body has been moved from by now. The two
        // GIT_CONFIG settings keep the machine's own git configuration from changing results.
        options.env = {{"GIT_PROJECT_ROOT", root.string()},
                       {"GIT_HTTP_EXPORT_ALL", "1"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"REQUEST_METHOD", req.method},
                       {"PATH_INFO", path},
                       {"QUERY_STRING", query},
                       {"CONTENT_TYPE", std::string(req.headers.get("Content-Type"))},
                       {"CONTENT_LENGTH", std::to_string(options.input.size())},
                       {"HTTP_CONTENT_ENCODING", std::string(req.headers.get("Content-Encoding"))},
                       {"GIT_PROTOCOL", std::string(req.headers.get("Git-Protocol"))},
                       {"REMOTE_ADDR", "127.0.0.1"}};
        ProcessResult cgi = run_process({"git", "http-backend"}, options);
        // CGI: header lines, an empty line, the body.
        http::Response res(200);
        std::size_t pos = 0;
        while (pos < cgi.out.size()) {
            std::size_t end = cgi.out.find('\n', pos);
            if (end == std::string::npos) end = cgi.out.size();
            std::string line = cgi.out.substr(pos, end - pos);
            // May end up one past the end of the output when the last line has no newline; the
            // size test after the loop keeps substr from throwing then.
            pos = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) break;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon), value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // stoul stops at the first non-digit, so "404 Not Found" gives 404.
            if (http::iequals(name, "Status")) res.status = static_cast<unsigned>(std::stoul(value));
            else res.headers.add(std::move(name), std::move(value));
        }
        res.body = pos < cgi.out.size() ? cgi.out.substr(pos) : "";
        co_return res;
    }

    std::unique_ptr<LoopbackServer> server; // last: stopped before the rest goes
};

QueryUpstream::QueryUpstream(std::filesystem::path root) : impl_(std::make_unique<Impl>()) {
    Impl* raw = impl_.get();
    raw->root = std::move(root);
    // Comes last because requests may arrive once the server exists, and the handler reads root.
    // The lambda captures the Impl, whose heap address stays fixed.
    raw->server = std::make_unique<LoopbackServer>(http::Router([raw](http::Request& req) { return raw->handle(req); }));
}

// Defined here because Impl is an incomplete type in the header.
QueryUpstream::~QueryUpstream() { impl_->server.reset(); }

std::string QueryUpstream::base_url() const { return impl_->server->base_url(); }

void QueryUpstream::require_authorization(std::string value) {
    std::lock_guard hold(impl_->mu);
    impl_->required = std::move(value);
}

// Returns a copy made under the lock, so the caller can inspect it while requests go on arriving.
std::vector<std::string> QueryUpstream::authorizations() const {
    std::lock_guard hold(impl_->mu);
    return impl_->seen;
}

void QueryUpstream::fail_fetches() {
    std::lock_guard hold(impl_->mu);
    impl_->fail_fetches = true;
}

int QueryUpstream::advertisements() const {
    std::lock_guard hold(impl_->mu);
    return impl_->advertisements;
}

} // namespace zerva::testing
