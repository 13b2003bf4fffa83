/*
 * Stores and reads objects named by their SHA-256 through a signed JSON endpoint that hands out
 * presigned URLs, while the bytes themselves go directly to and from the bucket. Reads pass
 * through get_answer, which tries the answer cache, then call_storage, and keeps what it learns;
 * uploads are checked against their id first and then meet in put_chunk, which fills the key
 * cache. The operations are const, so the two caches are mutable, each under its own mutex, and
 * neither lock is held across a co_await. A URL the bucket refuses is asked for again once before
 * the operation fails.
 */
#include "objects/pelm_storage.hpp"

#include <arpa/inet.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <expected>
#include <unordered_set>
#include <utility>

#include "core/backoff.hpp"
#include "core/clock.hpp"
#include "core/hmac.hpp"
#include "core/http_client.hpp"
#include "core/json_reader.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/timetext.hpp"
#include "core/tls.hpp"
#include "objects/pelm_answer.hpp"
#include "objects/pelm_transfer.hpp"
#include "objects/s3_request.hpp"
#include "objects/task_group.hpp"

namespace zerva::objects {

namespace asio = boost::asio;
namespace http = core::http;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStoragePath = "/api/internal/zerva/storage";
constexpr std::string_view kExampleOrigin = "https://pelm.dev";
constexpr size_t kStorageAnswerCap = 16u << 20;
// With expiry at 1061 an answer is still used at 1000, where 61 seconds remain, and no longer at
// 1001.
constexpr int64_t kAnswerMargin = 61;      // seconds that must remain before a cached URL expires
// Together with the margin above, an answer without an expiry is reused for 59 seconds: 120 - 59 =
// 61 still passes, 120 - 60 does not.
constexpr int64_t kDefaultAnswerLife = 120; // when an answer names no expiry
constexpr auto kKeyLife = std::chrono::seconds(3600);
constexpr auto kKeySweepEvery = std::chrono::seconds(60);

// ---- origins and hosts

bool is_scheme_text(std::string_view s) {
    // The cast matters: std::isalpha is undefined for a negative char, which a byte above 127 is
    // where char is signed.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Serves only to check the origin and to decide whether it is local. The port is checked but not
// kept here, since the endpoint is built from the origin's own text.
struct ParsedOrigin {
    std::string scheme; // lower case
    std::string host;   // lower case; an IPv6 address in its brackets
};

// Reads an origin (its trailing slashes already removed): an http or https scheme in any
// letter case, "//", a host and an optional port. Host names are plain ASCII here; an
// IPv6 address stands in brackets. Anything else (user information, a path, a query, a
// fragment) makes it no origin.
std::optional<ParsedOrigin> parse_origin(std::string_view s) {
    // Looked for before the text is split, so that a query or fragment cannot end up inside the
    // host or the port.
    if (s.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto colon = s.find(':');
    if (colon == std::string_view::npos || !is_scheme_text(s.substr(0, colon))) return std::nullopt;
    ParsedOrigin o;
    for (char c : s.substr(0, colon)) o.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    // Exactly two slashes before the host, and nothing after it: the endpoint is this
    // text followed by the storage path, so it must be a URL the HTTP client sends as is.
    std::string_view rest = s.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    // With slashes and backslashes ruled out, the whole remainder is host and port, which is why
    // it becomes the authority uncut.
    if (rest.find_first_of("/\\") != std::string_view::npos) return std::nullopt; // a path
    std::string_view authority = rest;
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    if (authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host: "[::1]:8080" gives host "[::1]" and port "8080".
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
        // inet_pton wants a null-terminated string, which a view into the origin is not, hence the
        // copy. Empty brackets fail here as well.
        std::string inner(host.substr(1, host.size() - 2));
        unsigned char addr[16];
        if (::inet_pton(AF_INET6, inner.c_str(), addr) != 1) return std::nullopt;
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    unsigned value = 0;
    // A colon with no digits after it counts as no port and passes.
    if (!port.empty()) {
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole port must be consumed: "80a" stops early, "70000" is over the range, and
        // from_chars into an unsigned takes no sign, so all three are refused.
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
    }
    for (char c : host) {
        unsigned char u = static_cast<unsigned char>(c);
        // A bracketed host has already passed inet_pton, so its colons and brackets are exempt
        // from the host name's character set.
        if (host[0] != '[' && !std::isalnum(u) && u != '-' && u != '.' && u != '_') return std::nullopt;
        o.host.push_back(static_cast<char>(std::tolower(u)));
    }
    return o;
}

// The store's cap for a caller's max_size, and the error of an object over it.
int64_t store_limit(int64_t max_size) {
    // Zero, negative and oversized limits all turn into the store's own cap. A max_size of 1000
    // gives 1000; 0 and 60000000 both give 52428800.
    return max_size >= 1 && max_size <= PelmStorage::kMaxObjectBytes - 1 ? max_size : PelmStorage::kMaxObjectBytes;
}

ObjectError over_limit(int64_t max_size, int64_t limit) {
    // Tells whose limit was hit. For max_size 1000 the limit is 1000, so it was the caller's; for
    // 0 or 60000000 the store's cap applied, and the text names it as 50 MB.
    if (max_size > 0 && limit >= max_size) return ObjectError::too_large();
    return ObjectError::too_large("the pelm store takes at most " +
                                  std::to_string(PelmStorage::kMaxObjectBytes / (1 << 20)) + " MB in one object");
}

// Ids are checked to be SHA-256 hex before they get here, so they contain no slash. The last slash
// therefore ends the workspace, and two different pairs cannot share a key even if a workspace
// name contains slashes.
std::string cache_key(std::string_view workspace, std::string_view id) {
    std::string k;
    k.reserve(workspace.size() + 1 + id.size());
    k.append(workspace).append("/").append(id);
    return k;
}

// Absent text and text that does not parse both give none, so callers treat a malformed expiry
// like a missing one.
std::optional<int64_t> rfc3339_unix(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = core::parse_rfc3339(*text);
    if (!t) return std::nullopt;
    return t->seconds.time_since_epoch().count();
}

// A reading answer as the cache keeps it; none when the object is not stored.
ObjectResult<std::optional<GetAnswer>> answer_from_op(const OpAnswer& a, int64_t now) {
    // Keep the two outcomes apart: an object that is not stored is a success holding an empty
    // optional, while an unusable answer is an error.
    if (!a.exists) return std::optional<GetAnswer>();
    std::string url = a.url.value_or("");
    // The message names the key and not the URL, because a presigned URL grants access to whoever
    // holds it.
    if (!is_bucket_url_allowed(url))
        return object_fail(ObjectError::other("objects: pelm storage: the download of " + a.key + " is not an https URL"));
    // Sizes above INT64_MAX are refused here because size() later casts this value to int64_t.
    if (!a.size || *a.size > static_cast<uint64_t>(INT64_MAX))
        return object_fail(ObjectError::other("objects: pelm storage: no size for " + a.key + " in the answer"));
    int64_t expires = rfc3339_unix(a.expires_at).value_or(now + kDefaultAnswerLife);
    return std::optional<GetAnswer>(GetAnswer{a.key, std::move(url), *a.size, expires});
}

} // namespace

// ---- construction and the storage call

bool is_bucket_url_allowed(std::string_view url) {
    auto parsed = http::parse_url(url);
    if (!parsed || parsed->host.empty()) return false;
    return parsed->scheme == "https" || (parsed->scheme == "http" && http::is_loopback_host(parsed->host));
}

std::string storage_signature(std::string_view secret, int64_t timestamp, std::string_view body) {
    // The body enters the signature through its digest, so the bytes sent must be exactly the
    // bytes hashed; serialising the request a second time is not a substitute. The timestamp must
    // be the one that goes into the request's header.
    const std::string message = std::to_string(timestamp) + "." + core::sha256_hex(body);
    const core::Sha256Digest mac = core::hmac_sha256(secret, message);
    std::string out = "sha256=";
    core::append_hex(out, mac);
    return out;
}

// Objects are written in the order given, which is the order call_storage expects the answers in.
std::string storage_request_body(std::string_view workspace, std::span<const OpRequest> objects) {
    std::string body = "{\"project_id\":";
    core::append_json_string(body, workspace);
    body += ",\"objects\":[";
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i > 0) body += ',';
        body += "{\"op\":";
        core::append_json_string(body, objects[i].op);
        body += ",\"sha256\":";
        core::append_json_string(body, objects[i].sha256);
        if (objects[i].size) body.append(",\"size\":").append(std::to_string(*objects[i].size));
        body += '}';
    }
    body += "]}";
    return body;
}

ObjectResult<std::shared_ptr<const core::http::Client>> storage_http_client(bool local) {
    // The client never goes through a proxy, so a local origin needs nothing more.
    (void)local;
    core::ensure_tls_provider();
    auto client = http::Client::create({.connect_timeout = std::chrono::seconds(30),
                                        .read_timeout = std::chrono::seconds(60)});
    if (!client) return object_fail(ObjectError::other("objects: pelm storage client: " + error_and_causes_text(client.error())));
    return std::move(*client);
}

// endpoint_ reads the member origin_, not the parameter, which has been moved from by then. This
// relies on origin_ being declared before endpoint_ in the class, since members are initialised in
// declaration order.
PelmStorage::PelmStorage(std::string origin, std::string secret, std::shared_ptr<const core::http::Client> client)
    : origin_(std::move(origin)),
      endpoint_(origin_ + std::string(kStoragePath)),
      secret_(std::move(secret)),
      client_(std::move(client)),
      last_sweep_(core::steady_clock()->now()) {}

const core::Clock& PelmStorage::clock() const { return clock_ ? *clock_ : *core::steady_clock(); }

int64_t PelmStorage::unix_now() const { return core::unix_seconds(clock_); }

ObjectResult<std::shared_ptr<PelmStorage>> PelmStorage::create(std::string_view origin, std::string secret,
                                                               std::shared_ptr<const core::http::Client> client,
                                                               std::shared_ptr<core::Clock> clock) {
    std::string_view trimmed = origin;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto parsed = parse_origin(trimmed);
    if (!parsed)
        return object_fail(ObjectError::other("objects: pelm storage: " + core::quote_text(origin) +
                                              " is not an origin like " + std::string(kExampleOrigin)));
    const bool local = http::is_loopback_host(parsed->host);
    if (parsed->scheme == "http" && !local)
        return object_fail(ObjectError::other("objects: pelm storage: " + core::quote_text(origin) +
                                              " must be https (http only on this computer)"));
    if (secret.empty()) return object_fail(ObjectError::other("objects: pelm storage: the storage secret is empty"));
    if (!client) {
        auto built = storage_http_client(local);
        if (!built) return std::unexpected(std::move(built).error());
        client = std::move(*built);
    }
    // The store gets the trimmed text with its letter case as given; the lower-case parse result
    // was needed only for the checks.
    auto store = std::make_shared<PelmStorage>(std::string(trimmed), std::move(secret), std::move(client));
    store->clock_ = std::move(clock);
    // The constructor took last_sweep_ from the steady clock. It is read again from the clock just
    // installed, since key_cache_put compares it with that clock's times and the two may have
    // unrelated starting points.
    store->last_sweep_ = store->clock().now();
    return store;
}

ObjectError PelmStorage::status_error(std::string_view workspace, unsigned status, std::string_view body) const {
    auto doc = read_json_document(body);
    // Points into doc, so doc must live as long as member() is used. A body that is not a JSON
    // object leaves this null, and the error is then built from the status alone.
    const JValue* object = doc && doc->kind == JValue::Kind::Object ? &*doc : nullptr;
    auto member = [&](std::string_view name) -> const JValue* {
        // The search runs on after a match, so of duplicate names the last one counts.
        const JValue* found = nullptr;
        if (object)
            for (const auto& [n, v] : object->members)
                if (n == name) found = &v;
        return found;
    };
    std::string detail = status_detail(status);
    // A non-empty "error" string replaces the standard reason: status 500 with "disk full" reads
    // "500 disk full".
    if (const JValue* e = member("error"); e && e->kind == JValue::Kind::String && !e->text.empty())
        detail = std::to_string(status) + " " + e->text;
    switch (status) {
    case 401:
        // The clock is mentioned because the signature covers the timestamp sent with the request,
        // so a wrong clock can be behind a refusal just as a wrong secret can.
        return ObjectError::access_denied("POST " + endpoint_ + " (" + detail +
                                          "); check that --pelm-storage-secret-file holds pelm-web's "
                                          "ZERVA_SERVICE_SECRET, and this machine's clock");
    case 404:
        return ObjectError::other("objects: pelm storage: POST " + endpoint_ + ": " + detail + ": Pelm has no workspace " +
                                  std::string(workspace) + ", or pelm-web has no ZERVA_SERVICE_SECRET");
    case 413: {
        // A count that is missing or not a whole number becomes 0, so a sparse 413 answer is still
        // reported as a quota error.
        auto count = [&](std::string_view name) -> int64_t {
            const JValue* v = member(name);
            return v ? whole_number<int64_t>(*v).value_or(0) : 0;
        };
        return ObjectError::quota(count("used"), count("quota"), count("adding"));
    }
    case 502:
    case 503:
    case 504: return ObjectError::unavailable("pelm storage: POST " + endpoint_ + ": " + detail);
    default: return ObjectError::other("objects: pelm storage: POST " + endpoint_ + ": " + detail);
    }
}

Task<ObjectResult<std::vector<OpAnswer>>> PelmStorage::call_storage(std::string_view workspace,
                                                                    std::span<const OpRequest> objects) const {
    if (workspace.empty()) co_return object_fail(ObjectError::other("objects: pelm storage: no workspace to store for"));
    std::string body = storage_request_body(workspace, objects);
    // One reading of the clock serves both the header and the signature. Two readings could fall
    // in different seconds, and the signature would not match the header.
    const int64_t timestamp = unix_now();
    http::ClientRequest req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers.add("Content-Type", "application/json");
    req.headers.add("x-zerva-timestamp", std::to_string(timestamp));
    // Must come before the body is moved into the request below, as the signature is computed from
    // it.
    req.headers.add("x-zerva-signature", storage_signature(secret_, timestamp, body));
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(30);
    auto sent = co_await client_->send(std::move(req));
    if (!sent)
        co_return object_fail(
            ObjectError::unavailable("pelm storage: POST " + endpoint_ + ": " + error_and_causes_text(sent.error().error)));
    // Read before the status is looked at, because status_error takes its detail from the body
    // too.
    std::string text = co_await read_body_capped(*sent, kStorageAnswerCap);
    if (sent->status() != 200) co_return object_fail(status_error(workspace, sent->status(), text));
    auto answers = read_storage_answer(text);
    if (!answers)
        co_return object_fail(
            ObjectError::other("objects: pelm storage: POST " + endpoint_ + ": an answer that is not one: " + answers.error()));
    // Callers index the answers by the position of what they asked, including answers[0] without a
    // check, so the counts must agree before anything is returned.
    if (answers->size() != objects.size())
        co_return object_fail(ObjectError::other("objects: pelm storage: POST " + endpoint_ + ": " +
                                                 std::to_string(answers->size()) + " answers for " +
                                                 std::to_string(objects.size()) + " objects"));
    for (size_t i = 0; i < objects.size(); ++i) {
        const OpAnswer& a = (*answers)[i];
        // Position alone is not trusted: the answer must repeat the operation and the hash, or one
        // object's URL could be used for another. The key is required even for an object that is
        // not stored.
        if (a.op != objects[i].op || a.sha256 != objects[i].sha256 || a.key.empty())
            co_return object_fail(ObjectError::other("objects: pelm storage: POST " + endpoint_ + ": the answer for " +
                                                     objects[i].op + " " + objects[i].sha256 +
                                                     " is not about it, or has no key"));
    }
    co_return std::move(*answers);
}

// ---- the caches

std::optional<std::string> PelmStorage::key_cache_get(std::string_view workspace, std::string_view id) const {
    // The time is taken before the lock, so another thread may store an entry with a later time in
    // between. The first comparison below keeps such an entry as fresh.
    const auto now = clock().now();
    std::lock_guard hold(key_mu_);
    auto it = key_cache_.find(cache_key(workspace, id));
    if (it == key_cache_.end()) return std::nullopt;
    // An entry of exactly 3600 seconds counts as expired. It is only passed over here; removal is
    // left to the sweep in key_cache_put.
    if (now >= it->second.stored && now - it->second.stored >= kKeyLife) return std::nullopt;
    return it->second.key;
}

void PelmStorage::key_cache_put(std::string_view workspace, std::string_view id, std::string key) const {
    const auto now = clock().now();
    std::lock_guard hold(key_mu_);
    // Sweeping walks the whole map, so it runs only when a put comes more than 60 seconds after
    // the last sweep, not on each put.
    if (now > last_sweep_ && now - last_sweep_ > kKeySweepEvery) {
        std::erase_if(key_cache_, [&](const auto& e) { return now >= e.second.stored && now - e.second.stored >= kKeyLife; });
        last_sweep_ = now;
    }
    // Storing a known key again replaces its time as well, which starts its hour anew.
    key_cache_.insert_or_assign(cache_key(workspace, id), KeyEntry{std::move(key), now});
}

std::optional<GetAnswer> PelmStorage::answer_cache_get(std::string_view workspace, std::string_view id) const {
    const int64_t now = unix_now();
    std::lock_guard hold(answer_mu_);
    auto it = answer_cache_.find(cache_key(workspace, id));
    if (it == answer_cache_.end() || it->second.expires - now < kAnswerMargin) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released and the entry is replaced or
    // erased.
    return it->second;
}

void PelmStorage::answer_cache_put(std::string_view workspace, std::string_view id, GetAnswer answer) const {
    const int64_t now = unix_now();
    std::lock_guard hold(answer_mu_);
    // At 10000 entries those too near their expiry go first; if that frees nothing, the whole
    // cache is emptied. The map thus never grows past the limit, and the price of a lost entry is
    // another storage call.
    if (answer_cache_.size() >= kAnswerCacheLimit) {
        std::erase_if(answer_cache_, [&](const auto& e) { return e.second.expires - now < kAnswerMargin; });
        if (answer_cache_.size() >= kAnswerCacheLimit) answer_cache_.clear();
    }
    answer_cache_.insert_or_assign(cache_key(workspace, id), std::move(answer));
}

void PelmStorage::answer_cache_remove(std::string_view workspace, std::string_view id) const {
    std::lock_guard hold(answer_mu_);
    answer_cache_.erase(cache_key(workspace, id));
}

Task<ObjectResult<std::optional<GetAnswer>>> PelmStorage::get_answer(std::string_view workspace, std::string_view id,
                                                                     bool fresh) const {
    // With fresh set, the cache is skipped for reading but still updated below, so the new URL
    // replaces the refused one for later callers.
    if (!fresh)
        if (auto cached = answer_cache_get(workspace, id)) co_return std::optional<GetAnswer>(std::move(*cached));
    const OpRequest ask[] = {{"get", std::string(id), std::nullopt}};
    CO_TRY(auto answers, co_await call_storage(workspace, ask));
    CO_TRY(auto answer, answer_from_op(answers[0], unix_now()));
    // Absence is not cached: an object that is not stored loses any old entry, and the next read
    // asks the endpoint again.
    if (!answer) answer_cache_remove(workspace, id);
    else answer_cache_put(workspace, id, *answer);
    co_return answer;
}

// ---- the operations

Task<ObjectResult<bool>> PelmStorage::exists(std::string_view workspace, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return false;
    // A cached key counts as proof that the object is stored, so for up to an hour after an upload
    // no call is made.
    if (key_cache_get(workspace, id)) co_return true;
    const OpRequest ask[] = {{"head", std::string(id), std::nullopt}};
    CO_TRY(auto answers, co_await call_storage(workspace, ask));
    co_return answers[0].exists;
}

Task<ObjectResult<int64_t>> PelmStorage::size(std::string_view workspace, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::not_found());
    // Asks with "get" rather than "head", so the answer, URL included, is cached and a get() that
    // follows can use it without another storage call.
    CO_TRY(auto answer, co_await get_answer(workspace, id, false));
    if (!answer) co_return object_fail(ObjectError::not_found());
    // The cast cannot overflow, as answer_from_op refuses larger sizes.
    co_return static_cast<int64_t>(answer->size);
}

Task<ObjectResult<ObjectReader>> PelmStorage::get(std::string_view workspace, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::not_found());
    // At most two passes: the first may use a cached answer, the second must ask. If nothing was
    // cached, the first pass asks too, and a refusal then leads to a second call.
    for (bool fresh = false;; fresh = true) {
        CO_TRY(auto answer, co_await get_answer(workspace, id, fresh));
        if (!answer) co_return object_fail(ObjectError::not_found());
        // Cached answers have at least 61 seconds left, so this concerns a new answer whose URL is
        // already at its end.
        if (answer->expires > unix_now()) {
            Transfer t = co_await bucket_transfer(*client_, clock_, false, answer->url, nullptr, std::nullopt);
            // The reader is given the id along with the stream, since the bytes come straight from
            // the bucket and the id is what they must hash to.
            if (t.outcome == Outcome::Done)
                co_return std::make_unique<VerifyingReader>(std::string(id),
                                                            std::make_unique<AnswerReader>(std::move(*t.answer)));
            if (t.outcome == Outcome::Failed) co_return object_fail(std::move(*t.error));
            // The bucket does not have the object although the answer said so. The entry is
            // dropped so that later reads do not keep using it.
            if (t.outcome == Outcome::Gone) {
                answer_cache_remove(workspace, id);
                co_return object_fail(ObjectError::not_found());
            }
        }
        // Refused, or expired before it was sent: once more with a fresh answer.
        answer_cache_remove(workspace, id);
        // Reached only when the pass did not finish. After the fresh answer has failed as well,
        // the loop ends here instead of asking endlessly.
        if (fresh)
            co_return object_fail(ObjectError::access_denied("GET " + answer->key + ": the bucket refused the signed download"));
    }
}

Task<ObjectResult<>> PelmStorage::put(std::string_view workspace, std::string_view id, ByteReader& body,
                                      int64_t max_size) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::bad_id(std::string(id)));
    const int64_t limit = store_limit(max_size);
    auto bytes = std::make_shared<std::string>();
    // The size hint comes from the reader and may be wrong, so it is capped: even a huge hint
    // reserves no more than the limit plus one byte.
    bytes->reserve(static_cast<size_t>(std::min<uint64_t>(body.size_hint().value_or(0), static_cast<uint64_t>(limit) + 1)));
    core::Sha256 sha;
    char buf[65536];
    for (;;) {
        // Reads up to one byte past the limit, which is how an oversized body shows itself without
        // being read to its end. With a limit of 10, an eleventh byte makes want 0, ends the loop
        // and fails the check below.
        size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(limit) + 1 - bytes->size());
        if (want == 0) break;
        ReadResult got = co_await body.read(std::span<char>(buf, want));
        if (!got) co_return object_fail(object_error_from_io(got.error()));
        if (*got == 0) break;
        sha.update(buf, *got);
        bytes->append(buf, *got);
    }
    if (static_cast<int64_t>(bytes->size()) > limit) co_return object_fail(over_limit(max_size, limit));
    // The whole body is held and hashed before the first request, so bytes that do not match their
    // id never reach the bucket.
    if (sha.hex_digest() != id) co_return object_fail(ObjectError::mismatch());
    const BatchItem item{std::string(id), std::move(bytes)};
    // Points at a local, which is sound because put_chunk is awaited here and this coroutine's
    // frame lives until it returns.
    const BatchItem* items[] = {&item};
    co_return co_await put_chunk(workspace, items);
}

Task<ObjectResult<>> PelmStorage::put_batch(std::string_view workspace, std::span<const BatchItem> items,
                                            int64_t max_size) const {
    const int64_t limit = store_limit(max_size);
    std::vector<const BatchItem*> kept;
    kept.reserve(items.size());
    // Holds views of the callers' ids, and kept holds pointers to the items, so the span's items
    // must stay in place until the batch ends.
    std::unordered_set<std::string_view> seen;
    for (const BatchItem& item : items) {
        if (!core::is_sha256_hex(item.id)) co_return object_fail(ObjectError::bad_id(item.id));
        // An item without bytes is treated as an empty object, and its id must then be the hash of
        // no bytes.
        std::string_view bytes = item.bytes ? std::string_view(*item.bytes) : std::string_view();
        if (static_cast<int64_t>(bytes.size()) > limit) co_return object_fail(over_limit(max_size, limit));
        if (core::sha256_hex(bytes) != item.id) co_return object_fail(ObjectError::mismatch());
        // Duplicates are dropped only after their own checks, so a repeated id with wrong bytes
        // still fails the batch.
        if (seen.insert(item.id).second) kept.push_back(&item);
    }
    // Starts only once the whole list has passed, so a bad item fails the batch before anything is
    // sent. 2500 items go as 1000, 1000 and 500; if a later chunk fails, the earlier ones stay
    // uploaded.
    for (size_t at = 0; at < kept.size(); at += kObjectsPerCall) {
        const size_t n = std::min(kObjectsPerCall, kept.size() - at);
        CO_TRYV(co_await put_chunk(workspace, std::span<const BatchItem* const>(kept.data() + at, n)));
    }
    co_return ObjectResult<>{};
}

Task<ObjectResult<>> PelmStorage::put_chunk(std::string_view workspace, std::span<const BatchItem* const> items) const {
    struct Job {
        std::string key;
        std::string url;
        // Position in this round's pass, not in the caller's list; the two differ once objects
        // already stored are left out or a second round begins.
        size_t index = 0;
        std::optional<int64_t> expires;
    };
    // The outcomes of one pass, in the order in which the transfers ended.
    struct Ended {
        std::mutex mu;
        std::vector<std::pair<size_t, Transfer>> list;
    };
    std::vector<const BatchItem*> pass(items.begin(), items.end());
    const auto ex = co_await asio::this_coro::executor;
    // An empty list makes no call. Round two runs only for items the bucket refused in round one,
    // with new URLs from a new storage call.
    for (int round = 1; round <= 2 && !pass.empty(); ++round) {
        std::vector<OpRequest> ask;
        ask.reserve(pass.size());
        for (const BatchItem* item : pass)
            ask.push_back({"put", item->id, static_cast<int64_t>(item->bytes ? item->bytes->size() : 0)});
        CO_TRY(auto answers, co_await call_storage(workspace, ask));
        std::vector<Job> jobs;
        for (size_t i = 0; i < answers.size(); ++i) {
            OpAnswer& a = answers[i];
            // Already in the bucket: no upload is needed, and the key is remembered as if this
            // process had put it.
            if (a.exists) {
                key_cache_put(workspace, pass[i]->id, std::move(a.key));
                continue;
            }
            std::string url = a.url.value_or("");
            // The jobs are all built before the first transfer starts, so an unusable URL ends the
            // round with nothing sent.
            if (!is_bucket_url_allowed(url))
                co_return object_fail(ObjectError::other("objects: pelm storage: the upload of " + a.key + " is not an https URL"));
            jobs.push_back({std::move(a.key), std::move(url), i, rfc3339_unix(a.expires_at)});
        }

        // Shared ownership, because a transfer writes its outcome here when it ends; each holds
        // its own reference, so the list does not depend on this coroutine's frame.
        auto ended = std::make_shared<Ended>();
        TaskGroup group;
        for (size_t j = 0; j < jobs.size(); ++j) {
            CO_TRYV(co_await group.wait(kPutsInFlight, UINT64_MAX));
            // The lambda captures nothing and takes its state as parameters. Parameters are copied
            // into the coroutine's frame, while captures would live in the lambda object, which is
            // gone at the end of this loop step.
            auto run = [](std::shared_ptr<const core::http::Client> client, std::shared_ptr<core::Clock> clock,
                          std::string url, SharedBytes bytes, std::optional<int64_t> expires,
                          std::shared_ptr<Ended> done, size_t job) -> Task<ObjectResult<>> {
                Transfer t = co_await bucket_transfer(*client, clock, true, url, std::move(bytes), expires);
                std::lock_guard hold(done->mu);
                done->list.emplace_back(job, std::move(t));
                // The task reports success even when its transfer failed. The real outcome is in
                // the list, so one failure does not keep the others from being recorded.
                co_return ObjectResult<>{};
            };
            group.start(ex, run(client_, clock_, jobs[j].url, pass[jobs[j].index]->bytes, jobs[j].expires, ended, j), 0);
        }
        // The outcomes are read only after this wait, when the transfers have finished adding to
        // the list.
        CO_TRYV(co_await group.wait_all());

        std::vector<size_t> again;
        std::vector<std::pair<size_t, Transfer>> outcomes;
        {
            std::lock_guard hold(ended->mu);
            outcomes = std::move(ended->list);
        }
        // The outcomes come in the order the transfers ended, so with several failures the first
        // to end is the one reported. Uploads listed after it are not entered in the key cache.
        for (auto& [j, t] : outcomes) {
            const Job& job = jobs[j];
            switch (t.outcome) {
            // Only a finished upload enters the cache, because exists() takes a cached key as
            // proof that the object is there.
            case Outcome::Done: key_cache_put(workspace, pass[job.index]->id, job.key); break;
            case Outcome::Refused:
                // The second URL was fresh, so a further one is not tried.
                if (round == 2)
                    co_return object_fail(
                        ObjectError::other("objects: pelm storage: PUT " + job.key + ": the bucket refused the signed upload twice"));
                again.push_back(job.index);
                break;
            case Outcome::Gone:
                co_return object_fail(ObjectError::other("objects: pelm storage: PUT " + job.key + ": 404 Not Found"));
            case Outcome::Failed: co_return object_fail(std::move(*t.error));
            }
        }
        // The second pass asks for the refused ones in list order.
        std::sort(again.begin(), again.end());
        std::vector<const BatchItem*> next;
        next.reserve(again.size());
        for (size_t i : again) next.push_back(pass[i]);
        pass = std::move(next);
    }
    // Nothing is left over here: a refusal in round two returns an error above, so the loop ends
    // only with an empty pass.
    co_return ObjectResult<>{};
}

Task<ObjectResult<>> PelmStorage::prepare_gets(std::string_view workspace, std::span<const std::string> ids) const {
    // Takes ids that are well formed, not repeated and not already cached with enough time left;
    // others are passed over without an error. The views point into the caller's ids.
    std::vector<std::string_view> wanted;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids)
        if (core::is_sha256_hex(id) && seen.insert(id).second && !answer_cache_get(workspace, id)) wanted.push_back(id);
    for (size_t at = 0; at < wanted.size(); at += kObjectsPerCall) {
        const size_t n = std::min(kObjectsPerCall, wanted.size() - at);
        std::vector<OpRequest> ask;
        ask.reserve(n);
        for (size_t i = 0; i < n; ++i) ask.push_back({"get", std::string(wanted[at + i]), std::nullopt});
        CO_TRY(auto answers, co_await call_storage(workspace, ask));
        // Read after the call returns, so that the default life of an answer without an expiry
        // counts from its arrival.
        const int64_t now = unix_now();
        for (size_t i = 0; i < n; ++i) {
            CO_TRY(auto answer, answer_from_op(answers[i], now));
            // An object that is not stored is skipped, and a later get() reports it. A very long
            // list can also make the cache empty itself, so callers must not count on the answers
            // being there.
            if (answer) answer_cache_put(workspace, wanted[at + i], std::move(*answer));
        }
    }
    co_return ObjectResult<>{};
}

Task<ObjectResult<std::vector<std::optional<std::string>>>> PelmStorage::blob_keys(
    std::string_view workspace, std::span<const std::string> ids) const {
    std::vector<std::optional<std::string>> keys;
    keys.reserve(ids.size());
    // Positions in ids still to be asked about. For a malformed id, a cached one and an unknown
    // one, keys starts as none, key, none and this holds just 2, so answer 0 fills keys[2].
    std::vector<size_t> unknown;
    for (size_t i = 0; i < ids.size(); ++i) {
        keys.push_back(core::is_sha256_hex(ids[i]) ? key_cache_get(workspace, ids[i]) : std::nullopt);
        if (!keys.back() && core::is_sha256_hex(ids[i])) unknown.push_back(i);
    }
    for (size_t at = 0; at < unknown.size(); at += kObjectsPerCall) {
        const size_t n = std::min(kObjectsPerCall, unknown.size() - at);
        std::vector<OpRequest> ask;
        ask.reserve(n);
        for (size_t i = 0; i < n; ++i) ask.push_back({"head", ids[unknown[at + i]], std::nullopt});
        CO_TRY(auto answers, co_await call_storage(workspace, ask));
        // Objects that are not stored keep their empty place, so the result lines up with ids. The
        // keys found this way are not cached; only put_chunk does that.
        for (size_t i = 0; i < n; ++i)
            if (answers[i].exists) keys[unknown[at + i]] = std::move(answers[i].key);
    }
    co_return keys;
}

Task<ObjectResult<>> PelmStorage::delete_older_than(std::string_view, std::string_view, WallTime) const {
    co_return ObjectResult<>{};
}

std::string PelmStorage::describe() const { return "pelm storage at " + origin_; }

// put_batch splits by the object count on its own, so longer lists work too; it does not check the
// second number.
std::optional<BatchLimits> PelmStorage::batch_limits() const { return BatchLimits{kObjectsPerCall, 33554432}; }

} // namespace zerva::objects
