/*
 * Keeps objects named by their SHA-256 in an S3 bucket. S3Store::create yields a store only if
 * bucket, prefix, endpoint and keys pass their checks. Each operation checks the id, goes through
 * S3Requests::send and maps the final status to a result or, by answer_error, to an ObjectError.
 * put first spools the body to a local file and checks size and hash. Uploads and deletes meet on
 * one of 64 locks chosen by the id: puts share it, while delete_older_than holds it alone from its
 * HEAD to its DELETE, so no put falls in between. Reads take no lock.
 */
#include "objects/s3_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>

#include "core/blocking.hpp"
#include "core/event.hpp"
#include "core/http_client.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/quote.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "core/temp_entry.hpp"
#include "core/tls.hpp"
#include "core/unescape.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "objects/s3_request.hpp"

namespace zerva::objects {

namespace asio = boost::asio;
using core::IoError;

// A fair asynchronous reader-writer lock: waiters are served in the order they came, so
// a waiting writer holds back the readers that come after it. Waiting suspends the task
// on an event of its own, which the unlock that grants it signals; no thread is blocked.
class AsyncRwLock {
public:
    // Each lock needs one unlock with the same value of write, which StripeGuard sees to.
    Task<void> lock(bool write) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        std::shared_ptr<core::Event> wake;
        {
            std::lock_guard guard(mutex_);
            // Entering at once needs an empty queue, not just a fitting state: readers that kept
            // passing a queued writer could hold it back for ever.
            if (waiters_.empty() && grantable(write)) {
                grant(write);
                co_return;
            }
            wake = std::make_shared<core::Event>(ex);
            // Queued under the same hold of the mutex as the test above, so an unlock on another
            // thread cannot fall in between and miss this waiter.
            waiters_.push_back({write, wake});
        }
        // The grant is made by unlock before the signal; a cancelled wait still gets it.
        (void)co_await wake->wait();
    }

    void unlock(bool write) {
        std::vector<std::shared_ptr<core::Event>> woken;
        {
            std::lock_guard guard(mutex_);
            if (write) writer_ = false;
            else --readers_;
            // Grants from the front as far as the state allows. With W, R, R queued, the last
            // reader's unlock lets in W alone; when W leaves, both readers enter together.
            while (!waiters_.empty() && grantable(waiters_.front().write)) {
                grant(waiters_.front().write);
                woken.push_back(std::move(waiters_.front().wake));
                waiters_.pop_front();
            }
        }
        // Signalled after the mutex is released, so a woken task does not run into it. The grants
        // already stand, so no newcomer can take the place meanwhile.
        for (auto& w : woken) w->signal();
    }

private:
    struct Waiter {
        bool write;
        std::shared_ptr<core::Event> wake;
    };
    // Called with mutex_ held, as is grant. Together they keep the state to one writer without
    // readers, or readers without a writer.
    bool grantable(bool write) const { return write ? !writer_ && readers_ == 0 : !writer_; }
    void grant(bool write) {
        if (write) writer_ = true;
        else ++readers_;
    }

    std::mutex mutex_;
    std::deque<Waiter> waiters_;
    size_t readers_ = 0;
    bool writer_ = false;
};

namespace {

// The payload hash for the requests without a body: GET, HEAD and DELETE. A PUT gives its object's
// id instead.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr size_t kCopyChunk = 65536;

ObjectError other(std::string message) { return ObjectError::other(std::move(message)); }

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "my-logs.eu" passes; "My_logs" fails on the capital and the underscore, "-logs" on its first
// character and "a..b" on the double dot.
bool valid_bucket(std::string_view b) {
    if (b.size() < 3 || b.size() > 63) return false;
    if (!is_lower_alnum(b.front()) || !is_lower_alnum(b.back())) return false;
    for (char c : b)
        if (!is_lower_alnum(c) && c != '-' && c != '.') return false;
    return b.find("..") == std::string_view::npos;
}

// The trimmed prefix followed by "/", or empty.
ObjectResult<std::string> check_prefix(std::string_view prefix) {
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    // Nothing but slashes counts as no prefix, and the keys then begin with "zerva/".
    if (prefix.empty()) return std::string();
    bool users = false;
    std::string_view rest = prefix;
    for (;;) {
        // Takes one part up to the next slash, or all the rest. "team//a" has an empty middle part
        // and is refused.
        const size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        bool ok = !part.empty() && part != "." && part != "..";
        for (char c : part) ok = ok && (is_ascii_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_');
        if (!ok)
            return object_fail(other("objects: prefix " + core::quote_text(prefix) +
                                     ": each part is letters, digits, dot, dash or underscore"));
        // Compares whole parts at every depth: "a/users/b" is refused below, "users2" is not. The
        // loop goes on, so a malformed part is reported first.
        users = users || part == "users";
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (users) return object_fail(other("objects: prefix " + core::quote_text(prefix) + ": users/ belongs to the user storage"));
    return std::string(prefix) + "/";
}

// raw_path is the path as given, for showing; base_path is the same path decoded, for building
// request URLs. authority is the given text, while host is the form the HTTP parser makes of it,
// used in the origin and the signature.
struct Endpoint {
    std::string scheme, authority, raw_path, base_path, host;
    bool local = false;
};

ObjectResult<Endpoint> check_endpoint(std::string_view given) {
    if (given.empty())
        return object_fail(other("objects: an S3 endpoint is required, for example https://s3.us-east-1.amazonaws.com"));
    std::string text(given);
    // "s3.example:9000" without a scheme is read as https.
    if (text.find("://") == std::string::npos) text = "https://" + text;
    const auto not_endpoint = [&] { return object_fail(other("objects: " + core::quote_text(text) + " is not an S3 endpoint")); };
    std::string_view s = text;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    for (char mark : {'#', '?'}) {
        const size_t at = s.find(mark);
        if (at == std::string_view::npos) continue;
        if (at + 1 != s.size()) return not_endpoint();
        s.remove_suffix(1);
    }
    const size_t sep = s.find("://");
    Endpoint e;
    std::string_view scheme = s.substr(0, sep);
    if (scheme.empty() || !is_ascii_alpha(scheme.front())) return not_endpoint();
    for (char c : scheme) {
        if (!is_ascii_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return not_endpoint();
        e.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view rest = s.substr(sep + 3);
    const size_t slash = rest.find('/');
    e.authority = std::string(rest.substr(0, slash));
    e.raw_path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    // User information before the host, as in "user@host", is refused; the authority appears in
    // error messages and in describe.
    if (e.authority.empty() || e.authority.find('@') != std::string::npos) return not_endpoint();
    // Decoded because S3Requests::send encodes the joined path again: a "%20" left as it is would
    // go out as "%2520".
    auto base_path = core::percent_decode(e.raw_path, {});
    if (!base_path || !core::is_valid_utf8(*base_path)) return not_endpoint();
    e.base_path = std::move(*base_path);
    // Only http and https are endpoints at all; the client's parser reads them.
    if (e.scheme != "http" && e.scheme != "https") return not_endpoint();
    auto url = core::http::parse_url(e.scheme + "://" + e.authority + "/");
    if (!url || url->host.empty()) return not_endpoint();
    e.host = url->authority();
    const std::string host_part = endpoint_host(e.authority);
    e.local = core::http::is_loopback_host(host_part);
    if (e.scheme == "http" && !e.local)
        return object_fail(other("objects: S3 endpoint " + e.authority + ": plain http only to this machine, use https"));
    return e;
}

// A variable that is unset or not valid UTF-8 comes back empty, which the callers take as not
// given.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !core::is_valid_utf8(v)) return {};
    return v;
}

std::string system_temp_dir() {
    std::string t = env_text("TMPDIR");
    return t.empty() ? std::string("/tmp") : t;
}

// The spool file of one put, removed when dropped.
struct SpoolFile {
    core::UniqueFd fd;
    std::string path;
    SpoolFile() = default;
    // No copies: the first one to be destroyed would remove the file under the other.
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() {
        fd.reset();
        // An empty path means that no file was ever handed to this object.
        if (!path.empty()) ::unlink(path.c_str());
    }
};

constexpr std::string_view kSpoolPrefix = "zerva-put-";
// A spool file left this long without a write, and without a mark, belongs to a put that
// is gone.
constexpr std::chrono::seconds kStaleSpool{3600};

std::expected<std::unique_ptr<SpoolFile>, IoError> spool_upload(const std::string& spool_dir) {
    std::error_code ec;
    // Made absolute because send_once opens the file again by its path for each attempt, when the
    // working directory may be another.
    std::filesystem::path dir = std::filesystem::absolute(spool_dir, ec);
    if (ec) return std::unexpected(IoError::from(ec));
    auto made = core::create_unique(dir, {.prefix = kSpoolPrefix, .mark = true});
    if (!made && made.error().exhausted) return std::unexpected(IoError::other("too many temporary files exist"));
    if (!made) return std::unexpected(std::move(made).error().error);
    auto f = std::make_unique<SpoolFile>();
    f->fd = std::move(made->fd);
    f->path = std::move(made->path).string();
    return f;
}

// The spool files of puts of processes that no longer run (or, unmarked, untouched for
// over an hour). A failure leaves the file where it is.
void remove_stale_spool_files(const std::string& spool_dir) {
    std::error_code ec;
    // A folder that is missing or cannot be read sets ec, which ends the loop without an error for
    // the caller.
    for (auto it = std::filesystem::directory_iterator(spool_dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names of the spool files' own form are considered: the 10 characters of the prefix
        // and 6 of the name alphabet, 16 in all. The folder may be /tmp, where other programs keep
        // files too.
        if (name.size() != kSpoolPrefix.size() + 6 || !name.starts_with(kSpoolPrefix) ||
            name.find_first_not_of(core::kNameAlphabet, kSpoolPrefix.size()) != std::string::npos)
            continue;
        if (core::is_leftover(it->path(), core::EntryKind::file, kStaleSpool)) ::unlink(it->path().c_str());
    }
}

std::expected<void, IoError> write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os());
        }
        // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // written.
        data += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

// Visible ASCII and tab only, trimmed of white space.
std::optional<std::string_view> header_text(const core::http::Headers& headers, std::string_view name) {
    // The returned view points into this value, so the headers must outlive it.
    const std::string* v = headers.find(name);
    if (!v) return std::nullopt;
    for (char c : *v)
        if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
    std::string_view s = *v;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "42" and "+42" give 42 and "-0" gives 0, while "-5", "4 2", a lone sign and an empty header give
// none.
std::optional<int64_t> content_length(const core::http::Headers& headers) {
    auto text = header_text(headers, "Content-Length");
    if (!text || text->empty()) return std::nullopt;
    std::string_view s = *text;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. With v at
        // 922337203685477580 a next digit 7 just reaches INT64_MAX, while an 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (negative && v != 0) return std::nullopt;
    return v;
}

// Holds one side of a stripe until dropped.
class StripeGuard {
public:
    // Takes over a lock that has already been granted, so it is made right after lock returns and
    // with the same side.
    StripeGuard(AsyncRwLock& lock, bool write) : lock_(&lock), write_(write) {}
    StripeGuard(const StripeGuard&) = delete;
    StripeGuard& operator=(const StripeGuard&) = delete;
    ~StripeGuard() { lock_->unlock(write_); }

private:
    AsyncRwLock* lock_;
    bool write_;
};

// A reader over an answer's body as it arrives.
class AnswerReader final : public ByteReader {
public:
    explicit AnswerReader(core::http::ClientResponse response) : response_(std::move(response)) {}
    Task<ReadResult> read(std::span<char> buf) override {
        if (buf.empty()) co_return size_t{0};
        auto got = co_await response_.read_some(buf);
        if (!got) co_return std::unexpected(ReadError(IoError::other(error_and_causes_text(got.error().error))));
        co_return *got;
    }
    std::optional<uint64_t> size_hint() const override {
        auto n = content_length(response_.headers());
        // The hint is the length of the whole body, without taking off what has been read; once
        // the body is complete there is none.
        if (!n || response_.body_complete()) return std::nullopt;
        return static_cast<uint64_t>(*n);
    }

private:
    core::http::ClientResponse response_;
};

} // namespace

ObjectResult<std::pair<std::string, std::string>> read_s3_keys_file(const std::string& path) {
    auto read = core::read_file(path);
    if (!read) {
        core::PathError e = std::move(read).error();
        // read_file names every failure "open": a file that opens failed while it was read.
        if (core::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); opened) {
            e.op = "read";
            return object_fail(other("objects: S3 key file " + path + ": " + e.text()));
        }
        return object_fail(other("objects: S3 key file: " + e.text()));
    }
    const std::string contents = std::move(*read);

    std::string access, secret;
    std::string_view rest = contents;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Counts the bytes before the line break, a carriage return included, so 65535 is the
        // longest line taken.
        if (raw.size() >= 65536) return object_fail(other("objects: S3 key file " + path + ": bufio.Scanner: token too long"));
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string line_text = core::lossy_utf8_subparts(raw);
        // line, name and value are views into line_text and end with this round; access and secret
        // take copies.
        std::string_view line = core::trim_white_space(line_text);
        if (line.empty() || line.front() == '#') continue;
        // Lines in shell form work too: the 7 characters cut here are "export" and its space.
        if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
        // Splits at the first "=", so a value may hold further ones. A line without any is passed
        // over.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = core::trim_white_space(line.substr(0, eq));
        std::string_view value = core::trim_white_space(line.substr(eq + 1));
        // Takes off one pair of equal quotes. The size test keeps a value that is a single quote
        // from being matched with itself.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // A later line for the same name replaces an earlier one, and other names are ignored.
        if (name == "ZERVA_S3_ACCESS_KEY") access = value;
        else if (name == "ZERVA_S3_SECRET_KEY") secret = value;
    }
    if (access.empty() || secret.empty())
        return object_fail(other("objects: S3 key file " + path + " needs ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY"));
    return std::make_pair(std::move(access), std::move(secret));
}

// Cuts at the last colon only if nothing but digits follows: "host:9000" gives "host" and
// "[::1]:9000" gives "::1". In "[::1]" the last colon is followed by "1]", so only the brackets
// go.
std::string endpoint_host(std::string_view authority) {
    std::string_view host = authority;
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (std::all_of(port.begin(), port.end(), is_digit)) host = authority.substr(0, colon);
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

std::string error_and_causes_text(const core::Error& error) {
    std::string text = error.message();
    for (const core::Error* cause = error.cause(); cause; cause = cause->cause()) {
        // Many errors already end with their cause's words: "connect: refused" with the cause
        // "refused" stays as it is instead of saying it twice.
        if (text.ends_with(cause->message())) continue;
        text += ": ";
        text += cause->message();
    }
    return text;
}

std::chrono::nanoseconds retry_jitter(std::chrono::nanoseconds delay) {
    return core::Backoff{.jitter_percent = 50}.jitter(delay);
}

core::Backoff S3Store::retry_backoff() const {
    return core::Backoff{.first = retry_delay_, .jitter_percent = 50, .draw = jitter_};
}

// Takes the first two hex digits modulo 64: "ff" is 255 and gives 63, "4a" is 74 and gives 10, as
// does "0a". Objects that share a stripe only wait for each other. Text that is too short or not
// hex gives 0.
size_t stripe_index(std::string_view id) {
    std::string_view two = id.substr(0, 2);
    if (two.size() < 2) return 0;
    // A leading "+" is read as a sign, so "+a" is the number 10.
    if (two[0] == '+') {
        const int v = core::hex_digit_value(static_cast<unsigned char>(two[1]));
        return v < 0 ? 0 : static_cast<size_t>(v) % 64;
    }
    const auto byte = core::decode_hex(two);
    return byte ? static_cast<unsigned char>((*byte)[0]) % 64 : 0;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    const std::string s(text);
    // IMF-fixdate, the obsolete RFC 850 form, and the asctime form.
    for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Zeroed for each form, so that nothing is left over from a form that matched only in
        // part.
        std::tm tm{};
        const char* end = ::strptime(s.c_str(), form, &tm);
        // The form must use up the whole text; anything after it means no match.
        if (!end || *end != '\0') continue;
        // timegm reads the fields as UTC, where mktime would apply the machine's time zone. "Thu,
        // 01 Jan 1970 00:01:00 GMT" gives 60.
        const std::time_t t = ::timegm(&tm);
        // -1 is how timegm reports failure, so the one real second with that value, just before
        // 1970, is refused as well.
        if (t == static_cast<std::time_t>(-1)) continue;
        return std::chrono::system_clock::from_time_t(t);
    }
    return std::nullopt;
}

// The number of locks must match the modulus in stripe_index, whose result is used as the index
// without a further check.
S3Store::S3Store() : stripes_(std::make_unique<std::array<AsyncRwLock, 64>>()) {}
S3Store::~S3Store() = default;

ObjectResult<std::shared_ptr<S3Store>> S3Store::create(std::string_view bucket, std::string_view prefix,
                                                       S3Settings settings) {
    if (!valid_bucket(bucket)) return object_fail(other("objects: " + core::quote_text(bucket) + " is not a bucket name"));
    auto store = std::make_shared<S3Store>();
    store->bucket_ = std::string(bucket);
    store->prefix_ = TRY(check_prefix(prefix));
    Endpoint e = TRY(check_endpoint(settings.endpoint));

    // The first source that is given wins: settings, then the key file, then the environment. They
    // are never mixed, so one key alone in the settings ends in the error below even if the
    // environment holds both.
    if (!settings.access_key.empty() || !settings.secret_key.empty()) {
        store->access_key_ = std::move(settings.access_key);
        store->secret_key_ = std::move(settings.secret_key);
    } else if (!settings.keys_file.empty()) {
        std::tie(store->access_key_, store->secret_key_) = TRY(read_s3_keys_file(settings.keys_file));
    } else {
        store->access_key_ = env_text("ZERVA_S3_ACCESS_KEY");
        store->secret_key_ = env_text("ZERVA_S3_SECRET_KEY");
    }
    if (store->access_key_.empty() || store->secret_key_.empty())
        return object_fail(other("objects: S3 keys required (ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY, or a key file)"));
    store->region_ = settings.region.empty() ? std::string("us-east-1") : std::move(settings.region);

    if (settings.http_client) {
        store->http_client_ = std::move(settings.http_client);
    } else {
        core::ensure_tls_provider();
        // The client never uses a proxy, so a local endpoint is reached directly.
        auto client = core::http::Client::create({.connect_timeout = std::chrono::seconds(30),
                                                  .max_idle_per_host = 2,
                                                  .idle_timeout = std::chrono::seconds(90),
                                                  .tcp_keepalive = std::chrono::seconds(30),
                                                  .max_redirects = 0});
        if (!client) return object_fail(other("objects: S3 client: " + error_and_causes_text(client.error())));
        store->http_client_ = std::move(*client);
        // Set only for the client made here. send_once runs its timer only when request_timeout_
        // has a value.
        store->request_timeout_ = std::chrono::seconds(60);
    }

    // Both URLs are put together before the moves below empty authority and host.
    store->endpoint_url_ = e.scheme + "://" + e.authority + e.raw_path;
    store->origin_ = e.scheme + "://" + e.host;
    store->authority_ = std::move(e.authority);
    store->host_ = std::move(e.host);
    store->base_path_ = std::move(e.base_path);
    store->spool_dir_ = settings.spool_dir ? std::move(*settings.spool_dir) : system_temp_dir();
    remove_stale_spool_files(store->spool_dir_);
    // Zero or a negative delay leaves the store's default in place.
    if (settings.retry_delay > std::chrono::milliseconds::zero()) store->retry_delay_ = settings.retry_delay;
    store->clock_ = std::move(settings.clock);
    store->jitter_ = std::move(settings.jitter);
    // 0 becomes 4, which allows five sends; -1 becomes 0, a single send; 2 stays 2.
    store->retries_ = settings.retries == 0 ? 4u : settings.retries < 0 ? 0u : static_cast<uint32_t>(settings.retries);
    return store;
}

// prefix_ is empty or ends with its own slash: with "team/" and an id that starts with "ab12" the
// key is "team/zerva/ab/" followed by the whole id.
std::string S3Store::object_key(std::string_view id) const {
    std::string key = prefix_;
    key += "zerva/";
    key += id.substr(0, 2);
    key += '/';
    key += id;
    return key;
}

std::string S3Store::describe() const { return "s3://" + bucket_ + "/" + prefix_ + "zerva at " + endpoint_url_; }

size_t S3Store::max_in_flight() const { return 8; }

// The first argument is not used, here or in the other operations: an object is found by its id
// alone. An id that is not a SHA-256 in hex cannot name an object, so it is answered without a
// request.
Task<ObjectResult<bool>> S3Store::exists(std::string_view, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return false;
    CO_TRY(S3Answer answer, co_await S3Requests::send(*this, "HEAD", id, kEmptyHash, nullptr));
    if (answer.status == 200) co_return true;
    if (answer.status == 404) co_return false;
    {
        ObjectError e = co_await S3Requests::answer_error(*this, "HEAD", id, answer);
        co_return object_fail(std::move(e));
    }
}

Task<ObjectResult<ObjectReader>> S3Store::get(std::string_view, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::not_found());
    CO_TRY(S3Answer answer, co_await S3Requests::send(*this, "GET", id, kEmptyHash, nullptr));
    if (answer.status == 404) co_return object_fail(ObjectError::not_found());
    if (answer.status != 200) {
        ObjectError e = co_await S3Requests::answer_error(*this, "GET", id, answer);
        co_return object_fail(std::move(e));
    }
    // Only the answer's head has arrived so far. The reader takes over the connection and gets the
    // bytes as it is read, so a failure from here on reaches the reader's caller and is not
    // retried.
    co_return std::make_unique<VerifyingReader>(std::string(id),
                                                std::make_unique<AnswerReader>(std::move(answer.response)));
}

Task<ObjectResult<int64_t>> S3Store::size(std::string_view, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::not_found());
    CO_TRY(S3Answer answer, co_await S3Requests::send(*this, "HEAD", id, kEmptyHash, nullptr));
    if (answer.status == 404) co_return object_fail(ObjectError::not_found());
    if (answer.status != 200) {
        ObjectError e = co_await S3Requests::answer_error(*this, "HEAD", id, answer);
        co_return object_fail(std::move(e));
    }
    // By the rules of HTTP a HEAD answer carries the length that a GET would have. Without a
    // usable one the size is an error, not 0.
    auto n = content_length(answer.headers);
    if (!n) co_return object_fail(other("objects: s3 HEAD " + object_key(id) + ": no Content-Length"));
    co_return *n;
}

Task<ObjectResult<>> S3Store::put(std::string_view, std::string_view id, ByteReader& body, int64_t max_size) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::bad_id(std::string(id)));
    // Zero or less means that the caller sets no limit; kMaxObjectBytes holds in either case.
    const int64_t limit = max_size > 0 ? std::min(max_size, kMaxObjectBytes) : kMaxObjectBytes;

    // (g++ 12: a capturing lambda must not stand inside a co_await expression.)
    auto make_spool = [this] { return spool_upload(spool_dir_); };
    auto spooled = co_await core::run_blocking(std::move(make_spool));
    if (!spooled) co_return object_fail(ObjectError::io(std::move(spooled).error()));
    std::unique_ptr<SpoolFile> spool = std::move(*spooled);
    // Dropping it closes and removes the file, on every way out.

    std::vector<char> buf(kCopyChunk);
    core::Sha256 sha;
    int64_t count = 0;
    while (count <= limit) {
        // Reads up to one byte past the limit to tell a full body from one too large. With a limit
        // of 10, a body of 10 bytes ends on a read of 0, while an 11th byte makes count 11 and
        // stops the loop.
        const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, limit + 1 - count));
        ReadResult got = co_await body.read(std::span<char>(buf.data(), want));
        if (!got) co_return object_fail(object_error_from_io(got.error()));
        if (*got == 0) break;
        sha.update(buf.data(), *got);
        count += static_cast<int64_t>(*got);
        const int fd = spool->fd.get();
        const char* data = buf.data();
        const size_t n = *got;
        auto write = [fd, data, n] { return write_all(fd, data, n); };
        // The next read waits for this write, so buf is not overwritten while the pool thread
        // still uses it.
        auto written = co_await core::run_blocking(std::move(write));
        if (!written) co_return object_fail(ObjectError::io(std::move(written).error()));
    }
    if (count > limit) {
        // The store's own maximum is named only when it was what stopped the body, not a limit set
        // by the caller.
        if (max_size <= 0 || max_size > kMaxObjectBytes)
            co_return object_fail(ObjectError::too_large("the S3 store takes at most " +
                                                        std::to_string(kMaxObjectBytes / 1048576) +
                                                        " MB in one object"));
        co_return object_fail(ObjectError::too_large());
    }
    // Nothing has been sent to the bucket yet. As the two are equal, the id can serve below as the
    // payload hash to sign, without reading the file again.
    if (sha.hex_digest() != id) co_return object_fail(ObjectError::mismatch());

    AsyncRwLock& stripe = (*stripes_)[stripe_index(id)];
    // The shared side lets puts run side by side. It is taken only now, so a slow body does not
    // keep a delete waiting.
    co_await stripe.lock(false);
    StripeGuard held(stripe, false);
    // send_once opens this path for each attempt. The file stays until this coroutine ends,
    // because spool is a local of it.
    const SpoolBody spool_body{spool->path, static_cast<uint64_t>(count)};
    CO_TRY(S3Answer answer, co_await S3Requests::send(*this, "PUT", id, id, &spool_body));
    if (answer.status != 200) {
        ObjectError e = co_await S3Requests::answer_error(*this, "PUT", id, answer);
        co_return object_fail(std::move(e));
    }
    co_return ObjectResult<>{};
}

Task<ObjectResult<>> S3Store::delete_older_than(std::string_view, std::string_view id, WallTime cutoff) const {
    // Nothing can be stored under such an id, so there is nothing to delete and the call succeeds.
    if (!core::is_sha256_hex(id)) co_return ObjectResult<>{};
    AsyncRwLock& stripe = (*stripes_)[stripe_index(id)];
    // HEAD and DELETE are two requests. Without the exclusive side, a put through this store could
    // renew the object after its old date was read, and the DELETE would remove the new upload.
    co_await stripe.lock(true);
    StripeGuard held(stripe, true);
    CO_TRY(S3Answer head, co_await S3Requests::send(*this, "HEAD", id, kEmptyHash, nullptr));
    if (head.status == 404) co_return ObjectResult<>{};
    if (head.status != 200) {
        ObjectError e = co_await S3Requests::answer_error(*this, "HEAD", id, head);
        co_return object_fail(std::move(e));
    }
    auto text = header_text(head.headers, "Last-Modified");
    auto modified = text ? parse_http_date(*text) : std::nullopt;
    // An object whose age cannot be read is kept and reported as an error.
    if (!modified) co_return object_fail(other("objects: s3 HEAD " + object_key(id) + ": no Last-Modified"));
    // Last-Modified has whole seconds, so 12:00:05 may stand for 12:00:05.9. With the second
    // added, that object is deleted only for a cutoff of 12:00:06 or later.
    if (*modified + std::chrono::seconds(1) > cutoff) co_return ObjectResult<>{};
    CO_TRY(S3Answer gone, co_await S3Requests::send(*this, "DELETE", id, kEmptyHash, nullptr));
    // S3 answers a delete with 204. A 404 means that the object has gone since the HEAD, which is
    // the wanted state as well.
    if (gone.status == 200 || gone.status == 204 || gone.status == 404) co_return ObjectResult<>{};
    {
        ObjectError e = co_await S3Requests::answer_error(*this, "DELETE", id, gone);
        co_return object_fail(std::move(e));
    }
}

} // namespace zerva::objects
