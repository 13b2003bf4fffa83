/*
 * Decides whether a client may read a repository by sending its credential to the upstream and
 * remembering each success. authorize_upstream gives nullopt to let the request pass, or the
 * finished answer to refuse it. A fresh AuthCache entry saves the probe, an older one can stand in
 * while the upstream is down, and a refusal removes it. The cache's mutex guards the entries
 * together with the count of fresh ones; it is not held during the probe, so several requests with
 * the same key may probe at once.
 */
#include "proxy/auth.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "core/http_client.hpp"
#include "core/sha256.hpp"
#include "core/version.hpp"
#include "proxy/router.hpp"
#include "proxy/state.hpp"

namespace zerva::proxy {
namespace {

// Drawn once, at first use; never stored or shown.
const std::array<unsigned char, 32>& process_secret() {
    // A local static is initialised once even when several threads arrive together. Each process
    // draws its own secret, so cache keys mean nothing after a restart.
    static const std::array<unsigned char, 32> secret = [] {
        std::array<unsigned char, 32> bytes{};
        // Without random bytes the secret would stay all zeros and the keys could be computed by
        // others, so the process stops instead.
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
        return bytes;
    }();
    return secret;
}

// Of the probe's answer body only this much is read (and thrown away).
constexpr std::size_t kProbeBodyLimit = 1048576;

// Whether the URL that answered (as the client reports it) has the scheme, host and port
// of the probe's own.
bool same_origin(const core::http::Url& probe, const std::string& answered) {
    // An address that cannot be parsed counts as another origin. A redirect to a different path on
    // the same host and port passes.
    auto url = core::http::parse_url(answered);
    return url && url->scheme == probe.scheme && url->host == probe.host && url->port == probe.port;
}

} // namespace

std::string auth_cache_key(std::string_view repo_key, std::string_view authorization) {
    std::string message;
    message.reserve(repo_key.size() + 1 + authorization.size());
    // The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
    // the same key. An empty credential gets a key of its own for each repository.
    message.append(repo_key).push_back('\0');
    message.append(authorization);
    const auto& secret = process_secret();
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
    return core::hex_digest(digest);
}

bool AuthCache::is_fresh(const std::string& key, TimePoint now) {
    std::lock_guard lock(mu_);
    Entry* e = entries_.peek(key);
    if (e == nullptr || !e->fresh) return false;
    if (e->expiry > now) return true;
    // The expired entry stays, because known_within still needs its last success during an outage.
    // The count drops only when an entry is looked up, so fresh_size can include expired ones
    // nobody has asked for since.
    e->fresh = false;
    --fresh_count_;
    return false;
}

void AuthCache::record(const std::string& key, TimePoint now) {
    std::lock_guard lock(mu_);
    Entry& e = entries_.touch(key).value;
    // Counted only on the change to fresh; renewing an entry that is still fresh must not count it
    // twice.
    if (!e.fresh) ++fresh_count_;
    e.fresh = true;
    e.expiry = now + ttl_;
    e.last_success = now;
    // A call adds at most one entry, so removing one restores the bound. `e` must not be used
    // after this, as the entry removed may be its own.
    if (entries_.size() > capacity_)
        if (entries_.pop_oldest()->fresh) --fresh_count_;
}

void AuthCache::forget(const std::string& key) {
    std::lock_guard lock(mu_);
    // The last success goes too, so a client the upstream has refused cannot get in through the
    // grace period of a later outage.
    if (auto gone = entries_.erase(key); gone && gone->fresh) --fresh_count_;
}

bool AuthCache::known_within(const std::string& key, Duration age, TimePoint now) {
    std::lock_guard lock(mu_);
    const Entry* e = entries_.peek(key);
    if (e == nullptr) return false;
    const auto last = e->last_success;
    // A last success after `now`, as when the clock was set back, counts as no time passed. The
    // comparison is strict: an age of zero never matches.
    const auto elapsed = last > now ? Duration::zero() : now - last;
    return elapsed < age;
}

core::Task<std::optional<core::http::Response>> authorize_upstream(const std::shared_ptr<ProxyState>& state,
                                                                   const RepoPath& repo,
                                                                   std::string_view authorization) {
    const std::string key = auth_cache_key(repo.key, authorization);
    if (state->auth_cache.is_fresh(key, state->clock->now())) {
        state->metrics.auth_cache_hits.raise();
        co_return std::nullopt;
    }
    state->metrics.auth_checks.raise();
    core::http::ClientRequest probe;
    probe.url = upstream_repo_url(*state, repo) + "/info/refs?service=git-upload-pack";
    // Parsed before sending, since the probe is moved away then and the answer's address must be
    // compared with this one.
    auto origin = core::http::parse_url(probe.url);
    if (!origin) co_return log_request_failure(*state, repo.key, "auth request", origin.error().text());
    probe.headers.add("Git-Protocol", "version=2");
    probe.headers.add("User-Agent", "zerva/" + std::string(core::kProgramVersion));
    if (!authorization.empty()) probe.headers.add("Authorization", std::string(authorization));
    probe.headers.add("Accept", "*/*");

    auto answer = co_await state->client->send(std::move(probe));
    // Another origin's answer says nothing about who may read this repository (the
    // client's credential does not even go there): a probe that a redirect took away
    // from the upstream is a refusal, however that origin answered, and no outage
    // stands in for it.
    if (answer && !same_origin(*origin, answer->url())) {
        state->metrics.auth_denied.raise();
        state->auth_cache.forget(key);
        co_return plain_text_error(403, "zerva: upstream redirected to another origin");
    }
    // Stays empty when the upstream gave a decision. A failed exchange and a status of 500 or more
    // both count as an outage; a 4xx does not.
    std::string unreachable;
    if (!answer)
        unreachable = error_chain_text(answer.error().error);
    else if (answer->status() >= 500)
        unreachable = "status " + std::to_string(answer->status());
    if (!unreachable.empty()) {
        // With a grace of 60 minutes, a success 40 minutes ago lets the client pass and one 70
        // minutes ago does not. Nothing is recorded here, so the grace runs from the last real
        // success and an outage cannot extend it.
        if (state->auth_cache.known_within(key, state->config.outage_grace, state->clock->now())) {
            state->metrics.outage_auth.raise();
            state->logger->warn("upstream down, using last known authorization",
                                {{"repo", repo.key}, {"err", unreachable}});
            co_return std::nullopt;
        }
        co_return log_request_failure(*state, repo.key, "auth upstream", unreachable);
    }
    // Read so the connection can be reused; a failure here changes nothing.
    [[maybe_unused]] auto drained = co_await answer->read_body(kProbeBodyLimit);
    const unsigned status = answer->status();
    if (status == 200) {
        // The clock is read again, so the entry's lifetime starts at the answer and not before the
        // probe.
        state->auth_cache.record(key, state->clock->now());
        co_return std::nullopt;
    }
    state->metrics.auth_denied.raise();
    state->auth_cache.forget(key);
    // Anything but 200 is a refusal and goes to the client with the upstream's own status.
    auto res = plain_text_error(status, "zerva: upstream said " + std::to_string(status));
    // The challenge tells a git client how to authenticate. HTTP requires one with a 401, so a
    // Basic one is added if the upstream sent none.
    if (const std::string* challenge = answer->headers().find("WWW-Authenticate"))
        res.headers.add("WWW-Authenticate", *challenge);
    else if (status == 401)
        res.headers.add("WWW-Authenticate", "Basic realm=\"GitHub\"");
    co_return res;
}

std::size_t AuthCache::fresh_size() const {
    std::lock_guard lock(mu_);
    return fresh_count_;
}

std::size_t AuthCache::known_size() const {
    // Includes entries no longer fresh, which are kept for outages, so this is never below
    // fresh_size.
    std::lock_guard lock(mu_);
    return entries_.size();
}

} // namespace zerva::proxy
