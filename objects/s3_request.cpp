/*
 * Sends one signed S3 request about an object and decides whether its outcome deserves another
 * try. S3Requests::send works out key, path and URL once, then loops over send_once, which signs
 * afresh, reopens the spool file and may race the wait for the answer's head against a timer. Each
 * round gives an Attempt that is final or retryable, and send pauses between rounds. An unwanted
 * status is still a success of send; the store's methods pass it to answer_error to get an
 * ObjectError. A body read while judging a 400 stays in S3Answer::body, because the connection
 * yields it only once.
 */
#include "objects/s3_request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include <pugixml.hpp>

#include <cerrno>
#include <limits>
#include <variant>

#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/ioerror.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "objects/sigv4.hpp"

namespace zerva::objects {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::IoError;

namespace {

constexpr std::string_view kHeaderTimeout = "timeout awaiting response headers";

// A spool file streamed as a request body, in 64 KiB reads on the blocking pool.
class SpoolSource final : public core::http::BodySource {
public:
    explicit SpoolSource(core::UniqueFd fd) : fd_(std::move(fd)), buf_(65536) {}
    Task<core::Result<std::string_view>> next() override {
        // The lambda runs on a pool thread while this coroutine is suspended, so fd_ and buf_ must
        // stay in place until it ends. It takes plain copies of what it needs.
        const int fd = fd_.get();
        char* data = buf_.data();
        const size_t size = buf_.size();
        // (g++ 12: a capturing lambda must not stand inside a co_await expression.)
        auto read_chunk = [fd, data, size]() -> std::expected<size_t, IoError> {
            for (;;) {
                const ssize_t n = ::read(fd, data, size);
                if (n >= 0) return static_cast<size_t>(n);
                // EINTR means a signal came before any byte was read, so the same read is simply
                // repeated.
                if (errno != EINTR) return std::unexpected(IoError::last_os());
            }
        };
        auto got = co_await core::run_blocking(std::move(read_chunk));
        if (!got) co_return core::fail("read spool file: " + core::io_error_text(got.error()));
        // The view points into buf_ and holds only until the next call overwrites it. At the end
        // of the file read gives 0, which makes the piece empty.
        co_return std::string_view(data, *got);
    }

private:
    core::UniqueFd fd_;
    std::vector<char> buf_;
};

} // namespace

std::string status_detail(unsigned status) {
    namespace bhttp = boost::beast::http;
    std::string out = std::to_string(status) + " ";
    const bhttp::status known = bhttp::int_to_status(status);
    if (known != bhttp::status::unknown) out += std::string(bhttp::obsolete_reason(known));
    return out;
}

Task<std::string> read_body_capped(core::http::ClientResponse& response, size_t cap) {
    std::string out;
    char buf[16384];
    while (out.size() < cap) {
        // Asks for no more than the cap leaves: with a cap of 65536 and 60000 bytes held, the next
        // read takes at most 5536.
        auto got = co_await response.read_some(std::span<char>(buf, std::min(sizeof buf, cap - out.size())));
        if (!got || *got == 0) break;
        out.append(buf, *got);
    }
    co_return out;
}

std::pair<std::string, std::string> parse_s3_error_body(std::string_view body) {
    std::pair<std::string, std::string> out;
    pugi::xml_document doc;
    // A document that breaks off still yields the elements that ended before the fault:
    // in the tree pugixml leaves, those are the ones a sibling follows.
    const bool complete = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
    pugi::xml_node root = doc.document_element();
    // A body without a root element, such as an empty one, gives two empty strings; answer_error
    // then falls back to the plain status text.
    if (!root) return out;
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view name = child.name();
        // A namespace prefix is dropped, so "s3:Code" counts as "Code".
        const size_t colon = name.find(':');
        if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (name != "Code" && name != "Message") continue;
        // If the body breaks off inside Message, Code has a sibling after it and is kept, while
        // the half-read Message is left out.
        if (!complete && !child.next_sibling()) continue;
        // Only the element's own text and CDATA count, joined in order; nested elements add
        // nothing. Of repeated elements the last one wins.
        std::string text;
        for (pugi::xml_node part : child.children())
            if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
        (name == "Code" ? out.first : out.second) = std::move(text);
    }
    return out;
}

namespace {

// What one attempt came to: an answer, or the cause of having none; and whether it may
// be tried again. A request that cannot be built at all is an error of its own.
struct Attempt {
    // Set for whatever status the service gave, also one that is to be retried. Without it,
    // failure or fatal tells the cause.
    std::optional<S3Answer> answer;
    std::string failure;
    bool retryable = false;
    // Ends the loop in send at once, however many tries are left.
    std::optional<ObjectError> fatal;
};

// One signed sending of the request, with the wait for the answer's head limited when
// the store has a time-out.
Task<Attempt> send_once(std::string_view method, const std::string& path,
                        const std::string& url, std::string_view payload_hash, const SpoolBody* body,
                        const std::string& host, const std::string& access_key, const std::string& secret_key,
                        const std::string& region, std::optional<std::chrono::seconds> timeout,
                        const core::http::Client& client, const std::shared_ptr<core::Clock>& clock) {
    Attempt out;
    SigningRequest to_sign{std::string(method), host, path, "", {}};
    if (body) to_sign.set_header("Content-Type", "application/octet-stream");
    to_sign.set_header("X-Amz-Content-Sha256", std::string(payload_hash));
    // Signed anew for each attempt, since a signature carries its time and the service refuses one
    // too far from its own clock. The headers set above must be in place first, as they are part
    // of what is signed.
    sign_sigv4(to_sign, payload_hash, access_key, secret_key, region, "s3",
               (clock ? *clock : *core::steady_clock()).wall_now());

    core::http::ClientRequest req;
    req.method = std::string(method);
    req.url = url;
    for (auto& field : to_sign.headers) req.headers.add(std::move(field.first), std::move(field.second));
    // An empty object needs no file: its PUT goes out without a body source.
    if (body && body->size > 0) {
        // Opening a local file takes no longer than the bookkeeping of sending it away.
        core::UniqueFd fd(::open(body->path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            out.fatal = ObjectError::io(IoError::last_os());
            co_return out;
        }
        req.body_stream = std::make_unique<SpoolSource>(std::move(fd));
        req.content_length = body->size;
    }

    // A placeholder that is never reported: the code below either replaces it or sets timed_out,
    // which is tested first.
    core::http::ClientResult<core::http::ClientResponse> sent = std::unexpected(core::http::ClientError{});
    bool timed_out = false;
    if (timeout) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        // The wait for a real peer's answer is real time, whatever clock paces the retries.
        core::Timer timer(ex, core::steady_clock());
        timer.expires_after(*timeout);
        auto sending = client.send(std::move(req));
        auto waiting = timer.wait();
        // The operator waits for whichever side ends first and cancels the other: index 0 is the
        // client's result, otherwise the timer won. Only the wait for the head is limited here;
        // the body is read later, outside this race.
        auto raced = co_await (std::move(sending) || std::move(waiting));
        if (raced.index() == 0) sent = std::move(std::get<0>(raced));
        else timed_out = true;
    } else {
        auto sending = client.send(std::move(req));
        sent = co_await std::move(sending);
    }

    // The timer above and a time-out of the client's own end in the same message and the same
    // retry.
    if (timed_out || (!sent && sent.error().is_timeout())) {
        out.failure = std::string(kHeaderTimeout);
        out.retryable = true;
        co_return out;
    }
    if (!sent) {
        out.failure = error_and_causes_text(sent.error().error);
        // A request that cannot be built would fail the same way each time, so it is fatal, while
        // a connection failure may pass.
        if (sent.error().is_build()) {
            out.fatal = ObjectError::other("objects: s3 " + std::string(method) + " " + out.failure);
            co_return out;
        }
        out.retryable = true;
        co_return out;
    }
    out.answer.emplace();
    S3Answer& answer = *out.answer;
    answer.status = sent->status();
    answer.reason = sent->reason();
    // Copied before the response is moved away below; size and delete_older_than read their
    // headers from this copy.
    answer.headers = sent->headers();
    answer.response = std::move(*sent);
    if (answer.status >= 500 || answer.status == 429) {
        out.retryable = true;
    } else if (answer.status == 400) {
        // A 400 is final as a rule, but S3 also answers 400 with the code RequestTimeout when an
        // upload stalls, and only the body tells the two apart.
        std::string read = co_await read_body_capped(answer.response, kErrorBodyCap);
        out.retryable = parse_s3_error_body(read).first == "RequestTimeout";
        answer.body = std::move(read);
    }
    co_return out;
}

} // namespace

Task<ObjectResult<S3Answer>> S3Requests::send(const S3Store& store, std::string_view method, std::string_view id,
                                              std::string_view payload_hash, const SpoolBody* body) {
    const std::string key = store.object_key(id);
    std::string path = store.base_path_;
    path += '/';
    path += store.bucket_;
    path += '/';
    path += key;
    const std::string url = store.origin_ + uri_encode(path, false);
    const core::Backoff backoff = store.retry_backoff();
    // retries_ counts the resends: with 4, attempts 0 to 4 make five sends, and the test below
    // stops after the fifth.
    for (uint32_t attempt = 0;; ++attempt) {
        auto sending = send_once(method, path, url, payload_hash, body, store.host_, store.access_key_,
                                 store.secret_key_, store.region_, store.request_timeout_, *store.http_client_, store.clock_);
        Attempt outcome = co_await std::move(sending);
        if (outcome.fatal) {
            // A build failure names the object's key before the client's words.
            if (outcome.fatal->is(ObjectError::Kind::Other))
                co_return object_fail(ObjectError::other("objects: s3 " + std::string(method) + " " + key + ": " +
                                                         outcome.failure));
            // An error of opening the spool file keeps its own kind and text.
            co_return object_fail(std::move(*outcome.fatal));
        }
        if (!outcome.retryable || attempt >= store.retries_) {
            // With the tries used up the last answer goes back as it is, even a 503, and the
            // caller makes the error from it.
            if (outcome.answer) co_return std::move(*outcome.answer);
            co_return object_fail(
                ObjectError::other("objects: s3 " + std::string(method) + " " + key + ": " + outcome.failure));
        }
        // Reading the answer that is given up lets its connection serve the next attempt. A 400
        // was already read while it was judged.
        if (outcome.answer && !outcome.answer->body) {
            std::string dropped = co_await read_body_capped(outcome.answer->response, kErrorBodyCap);
            (void)dropped;
        }
        co_await core::sleep_for(store.clock_, backoff.pause(attempt));
    }
}

Task<ObjectError> S3Requests::answer_error(const S3Store& store, std::string_view method, std::string_view id,
                                           S3Answer& answer) {
    if (!answer.body) answer.body = co_await read_body_capped(answer.response, kErrorBodyCap);
    std::string detail = status_detail(answer.status);
    const std::pair<std::string, std::string> parsed = parse_s3_error_body(*answer.body);
    const std::string& code = parsed.first;
    const std::string& message = parsed.second;
    // With a code the text becomes, for example, "403 AccessDenied: " and the message. The answer
    // to a HEAD has no body, so there it stays "403 Forbidden".
    if (!code.empty()) {
        detail = std::to_string(answer.status) + " " + code;
        if (!message.empty()) detail += ": " + message;
    }
    const std::string target = "s3://" + store.bucket_ + "/" + store.object_key(id);
    const std::string m(method);
    if (answer.status == 403)
        co_return ObjectError::access_denied(m + " " + target + " (" + detail +
                                             "); check ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY, that they may use "
                                             "bucket " +
                                             store.bucket_ + ", and this machine's clock");
    // S3 redirects when a bucket is served from another region or endpoint. The client that the
    // store builds follows no redirects, so such answers arrive here.
    if (answer.status >= 300 && answer.status <= 399)
        co_return ObjectError::other("objects: s3 " + m + " " + target + ": " + detail + "; check the endpoint (" +
                                     store.authority_ + ") and region (" + store.region_ + ")");
    co_return ObjectError::other("objects: s3 " + m + " " + target + ": " + detail);
}

} // namespace zerva::objects
