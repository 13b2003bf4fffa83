// Signed object URLs. The server keeps no state for them: a URL is valid because its
// signature covers exactly the workspace, repo, blob and expiry it names, under a key
// only the server holds.
#include "hosted/signed_url.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/clock.hpp"
#include "core/hmac.hpp"
#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "hosted/path.hpp"
#include "hosted/state.hpp"

namespace zerva::hosted {

namespace {

constexpr std::int64_t kUrlLifetimeSeconds = 600;

// The signature of one URL: the MAC of "{workspace}\n{repo}\n{blob}\n{expires}".
core::Sha256Digest url_mac(core::HmacSha256& mac, std::string_view workspace, std::string_view repo,
                           std::string_view blob, std::string_view expires) {
    for (std::string_view part : {workspace, std::string_view("\n"), repo, std::string_view("\n"), blob,
                                  std::string_view("\n"), expires})
        mac.update(part);
    return mac.digest();
}

// The hosted server's date, so that a steered clock moves the URLs' expiry with it.
std::int64_t unix_now(const HostedServer& server) {
    return core::unix_seconds(server.clock);
}

} // namespace

namespace detail {

std::string sign_object_url_at(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo,
                               std::string_view blob, std::int64_t now) {
    ObjectUrlSigner signer(server, ctx, repo, now);
    return std::string(signer.url(blob));
}

bool verify_object_url_at(const HostedServer& server, const RequestContext& ctx, std::int64_t now) {
    // HEAD is routed like GET, but a signature only ever grants the download itself.
    if (ctx.request.method != "GET") return false;
    if (ctx.route.sha.empty()) return false;
    const std::string expires_text = query_value(ctx.raw_query, "expires");
    const auto expires = parse_signed_decimal(expires_text);
    if (!expires || now > *expires) return false;
    // The text as sent, not re-formatted: only the exact text that was signed verifies.
    const std::string want =
        object_url_mac(server.url_key, ctx.route.workspace, ctx.route.repo, ctx.route.sha, expires_text);
    const std::string sig = query_value(ctx.raw_query, "sig");
    if (want.empty() || sig.size() != want.size()) return false;
    return CRYPTO_memcmp(sig.data(), want.data(), want.size()) == 0;
}

} // namespace detail

ObjectUrlSigner::ObjectUrlSigner(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo)
    : ObjectUrlSigner(server, ctx, repo, unix_now(server)) {}

ObjectUrlSigner::ObjectUrlSigner(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo,
                                 std::int64_t now)
    : workspace_(repo.workspace), name_(repo.name), mac_(server.url_key) {
    std::string_view base = server.public_url;
    if (base.ends_with('/')) base.remove_suffix(1);
    if (base.empty()) {
        url_ = "http://";
        url_ += ctx.host;
    } else {
        url_ = base;
    }
    // Saturate rather than overflow for a clock at the very end of time.
    const std::int64_t expires =
        now > std::numeric_limits<std::int64_t>::max() - kUrlLifetimeSeconds ? std::numeric_limits<std::int64_t>::max()
                                                                             : now + kUrlLifetimeSeconds;
    expires_ = std::to_string(expires);
    url_ += "/api/v1/w/";
    url_ += repo.workspace;
    url_ += "/repos/";
    url_ += repo.name;
    url_ += "/objects/";
    shared_ = url_.size();
    // The URL's pieces meet at ASCII bytes ("/", "?"), so escaping them apart writes what
    // escaping the whole URL writes.
    core::append_json_escaped(json_shared_, url_, false);
    core::append_json_escaped(json_query_, "?expires=" + expires_ + "&sig=", false);
}

core::Sha256Digest ObjectUrlSigner::sign(std::string_view blob) {
    return url_mac(mac_, workspace_, name_, blob, expires_);
}

std::string_view ObjectUrlSigner::url(std::string_view blob) {
    url_.resize(shared_);
    url_ += blob;
    url_ += "?expires=";
    url_ += expires_;
    url_ += "&sig=";
    const core::Sha256Digest sig = sign(blob);
    core::append_hex(url_, std::span<const std::uint8_t>(sig.data(), sig.size()));
    return url_;
}

void ObjectUrlSigner::append_json_url(std::string& out, std::string_view blob) {
    if (core::is_sha256_hex(blob)) return append_json_url_of_id(out, blob);
    out += json_shared_;
    core::append_json_escaped(out, blob, false);
    out += json_query_;
    const core::Sha256Digest sig = sign(blob);
    core::append_hex(out, std::span<const std::uint8_t>(sig.data(), sig.size()));
}

void ObjectUrlSigner::append_json_url_of_id(std::string& out, std::string_view blob) {
    out += json_shared_;
    out += blob;
    out += json_query_;
    const core::Sha256Digest sig = sign(blob);
    core::append_hex(out, std::span<const std::uint8_t>(sig.data(), sig.size()));
}

std::string sign_object_url(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo,
                            std::string_view blob) {
    return detail::sign_object_url_at(server, ctx, repo, blob, unix_now(server));
}

bool verify_object_url(const HostedServer& server, const RequestContext& ctx) {
    return detail::verify_object_url_at(server, ctx, unix_now(server));
}

std::string object_url_mac(std::string_view key, std::string_view workspace, std::string_view repo,
                           std::string_view blob, std::string_view expires) {
    core::HmacSha256 mac(key);
    const core::Sha256Digest out = url_mac(mac, workspace, repo, blob, expires);
    std::string hex;
    hex.reserve(64);
    core::append_hex(hex, std::span<const std::uint8_t>(out.data(), out.size()));
    return hex;
}

} // namespace zerva::hosted
