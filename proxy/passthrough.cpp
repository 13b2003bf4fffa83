/*
 * Relays one client request to the upstream configured for its host and streams the answer back.
 * passthrough_upstream drives the exchange: it looks up the host, builds the target from the
 * decoded path and the raw query, copies and filters the headers, sends, and wraps the answer.
 * Neither body is collected here: one source pulls the client's body while the request goes out,
 * the other pulls the upstream's while the response is written. Both hand out views into a buffer
 * of their own, so a piece must be used before the next is asked for.
 */
#include "proxy/passthrough.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/http_client.hpp"
#include "core/jsontext.hpp"
#include "core/timetext.hpp"
#include "core/unescape.hpp"
#include "core/utf8.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {
namespace {

using core::http::BodySource;
using core::http::Headers;
using core::http::Request;
using core::http::Response;

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return core::hex_digit_value(static_cast<unsigned char>(c)) >= 0; }

// The client's request body, pulled by the outgoing request as it is written.
class RequestBodySource final : public BodySource {
public:
    explicit RequestBodySource(core::http::RequestBody body) : body_(std::move(body)), buf_(core::http::kChunkSize) {}
    core::Task<core::Result<std::string_view>> next() override {
        auto n = co_await body_.read_some(buf_);
        if (!n) co_return std::unexpected(std::move(n).error());
        co_return std::string_view(buf_.data(), *n);
    }

private:
    core::http::RequestBody body_;
    std::vector<char> buf_;
};

// The upstream's answer body, relayed piece by piece; `hold` goes with it.
class UpstreamBodySource final : public BodySource {
public:
    UpstreamBodySource(core::http::ClientResponse answer, std::shared_ptr<void> hold)
        : answer_(std::move(answer)), hold_(std::move(hold)), buf_(core::http::kChunkSize) {}
    // A read of zero bytes is the end of the body and goes out as an empty piece. There, and on a
    // failed read, the hold is let go at once instead of when the response is destroyed; a body
    // dropped midway releases it through the destructor.
    core::Task<core::Result<std::string_view>> next() override {
        auto n = co_await answer_.read_some(buf_);
        if (!n) {
            hold_.reset();
            co_return core::fail(n.error().error);
        }
        if (*n == 0) hold_.reset();
        co_return std::string_view(buf_.data(), *n);
    }

private:
    core::http::ClientResponse answer_;
    std::shared_ptr<void> hold_;
    std::vector<char> buf_;
};

Response bare_502() { return Response(502); }

} // namespace

// The input is already decoded, so a "%" in it is a literal byte and must be escaped again: "a b%"
// gives "a%20b%25".
std::string escape_upstream_path(std::string_view text) {
    static constexpr std::string_view kKeep = "-._~$&+,/:;=@";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (ascii_alnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else
            core::append_percent_escape(out, c);
    }
    return out;
}

// Escapes one name or one value, not a whole query: "&" and "=" are escaped too, so "a b&c" gives
// "a+b%26c" and cannot split into two pairs.
std::string escape_upstream_query(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            core::append_percent_escape(out, c);
    }
    return out;
}

std::string build_upstream_url(std::string_view raw) {
    bool clean = true;
    for (std::size_t i = 0; i < raw.size() && clean; ++i) {
        if (raw[i] == ';') clean = false;
        // Two more bytes must follow the "%": in "%4" the test at i = 0 is 2 >= 2 and the text is
        // not clean, while "%41" gets past it to the digit checks.
        if (raw[i] == '%' && (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2]))) clean = false;
    }
    if (clean) return std::string(raw);
    std::string out;
    // A name with several values is written once per value, and an empty value still gets its "=".
    // With no pairs the result is empty, and the caller then leaves out the "?".
    for (const auto& [name, values] : parse_query_string(raw))
        for (const auto& value : values) {
            if (!out.empty()) out.push_back('&');
            out.append(escape_upstream_query(name)).append("=").append(escape_upstream_query(value));
        }
    return out;
}

void strip_hop_headers(Headers& headers) {
    // The names are copied into strings before anything is erased, because the values being split
    // are views into the same headers. "keep-alive, X-Foo" yields two names; empty pieces between
    // commas are skipped.
    std::vector<std::string> named;
    for (auto value : headers.get_all("Connection")) {
        while (!value.empty()) {
            auto comma = value.find(',');
            auto piece = core::trim_white_space(value.substr(0, comma));
            if (!piece.empty()) named.emplace_back(piece);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    for (const auto& name : named) headers.erase(name);
    for (std::string_view name : {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
                                  "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"})
        headers.erase(name);
}

std::string std_line_stamp(const ProxyState& state, std::int64_t unix_seconds) {
    const auto& o = state.local_offset;
    // The three parts are simply added, so for a zone behind UTC each must carry the minus sign:
    // -3 hours and -30 minutes give -12600 seconds.
    const std::int64_t local = unix_seconds + o.hours * 3600 + o.minutes * 60 + o.seconds;
    const auto t = std::chrono::sys_seconds(std::chrono::seconds(local));
    // Rounds down, not toward zero, so the time of day stays non-negative before 1970: local
    // second -1 is 23:59:59 on 1969/12/31.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(t - day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

void log_std_line(const ProxyState& state, std::string_view message) {
    const auto now = std::chrono::floor<std::chrono::seconds>(state.clock->wall_now());
    std::string line = std_line_stamp(state, now.time_since_epoch().count());
    line.append(" ").append(message).append("\n");
    // One write, so lines of concurrent requests do not interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

core::Task<Response> passthrough_upstream(Request& request, std::shared_ptr<ProxyState> state, std::string_view host,
                                          std::string_view decoded_path, std::shared_ptr<void> hold) {
    // A host without a configured upstream gets the 502 with no log line, as no exchange was
    // tried.
    auto found = state->upstream_urls.find(host);
    if (found == state->upstream_urls.end()) co_return bare_502();
    const UpstreamUrl& upstream = found->second;

    // Drops the first segment, which only selected the upstream: "/h/a/b" leaves "/a/b", and "/h"
    // leaves nothing, so the URL ends with the base path.
    std::string_view path = decoded_path;
    if (path.starts_with('/')) path.remove_prefix(1);
    auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);

    core::http::ClientRequest out;
    out.method = request.method;
    out.url = upstream.scheme + "://" + upstream.authority + upstream.base_path + escape_upstream_path(path);
    // The query comes from the raw target, not the decoded path, so its escapes are still there to
    // be checked.
    if (auto q = request.target.find('?'); q != std::string::npos) {
        auto query = build_upstream_url(std::string_view(request.target).substr(q + 1));
        if (!query.empty()) out.url.append("?").append(query);
    }
    out.headers = request.headers;
    // Works on the copy, so the client's request keeps its headers. Connection is read here to
    // find the further names to drop.
    strip_hop_headers(out.headers);
    for (std::string_view name : {"host", "forwarded", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto",
                                  "content-length"})
        out.headers.erase(name);
    if (!out.headers.contains("Accept")) out.headers.add("Accept", "*/*");
    // The length goes by the body's own size hint, the client's Content-Length having been erased
    // above. The body is moved out, so the request cannot be read again afterwards.
    if (!request.body.at_end()) {
        out.content_length = request.body.size_hint();
        out.body_stream = std::make_unique<RequestBodySource>(std::move(request.body));
    }

    auto answer = co_await state->passthrough_client->send(std::move(out));
    if (!answer) {
        log_std_line(*state, "http: proxy error: " + error_chain_text(answer.error().error));
        co_return bare_502();
    }
    Response res(answer->status());
    // Status and headers are taken before the answer is moved into the body source. The hold moves
    // along with it, tying its life to the response stream.
    res.headers = answer->headers();
    strip_hop_headers(res.headers);
    res.stream = std::make_unique<UpstreamBodySource>(std::move(*answer), std::move(hold));
    co_return res;
}

} // namespace zerva::proxy
