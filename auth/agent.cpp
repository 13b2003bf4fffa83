/*
 * Verifies the server's own credentials and makes new agent tokens. A credential with the agent
 * prefix is hashed, looked up in the store and checked for revocation and expiry; one without it
 * goes to the fallback, if there is one. Making a token follows the same scheme in reverse: random
 * bytes become prefixed base32 text, and the hash of that whole text is what a later lookup must
 * match.
 */
#include "auth/agent.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/ioerror.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"

namespace zerva::auth {

namespace {

// A view into the array, valid only while the digest lives.
std::string_view digest_view(const Sha256Bytes& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

} // namespace

// ---- the shared token

core::Result<std::shared_ptr<SharedTokenAuth>> SharedTokenAuth::create(std::string_view token) {
    if (token.empty()) return core::fail("auth: the token is empty");
    return std::shared_ptr<SharedTokenAuth>(new SharedTokenAuth(core::sha256(token)));
}

Task<AuthResult<Principal>> SharedTokenAuth::authenticate(std::string_view token, std::string_view workspace) const {
    // Missing and wrong tokens get the same refusal text.
    if (token.empty()) co_return std::unexpected(AuthError::unauthorized(std::string(kSharedTokenRefusal)));
    Sha256Bytes presented = core::sha256(token);
    if (CRYPTO_memcmp(presented.data(), digest_.data(), presented.size()) != 0)
        co_return std::unexpected(AuthError::unauthorized(std::string(kSharedTokenRefusal)));
    Principal p;
    p.id = "zerva";
    p.name = "zerva";
    p.server_token = true;
    // A right token succeeds for other workspaces too, but with no role there; refusing is left to
    // whoever checks the role.
    p.role = workspace == "local" ? Role::Owner : Role::None;
    co_return p;
}

// ---- agent tokens

AgentTokenAuth::AgentTokenAuth(std::shared_ptr<const AgentTokenStore> store,
                               std::shared_ptr<const Authenticator> fallback, std::shared_ptr<core::Logger> logger,
                               Clock clock)
    : store_(std::move(store)), fallback_(std::move(fallback)), logger_(std::move(logger)), clock_(std::move(clock)) {}

// The order matters: the row must be found and its hash confirmed before revocation or expiry is
// reported, so those texts reach only a caller holding the real token.
Task<AuthResult<Principal>> AgentTokenAuth::authenticate(std::string_view token, std::string_view workspace) const {
    std::string_view trimmed = core::trim_white_space(token);
    if (trimmed.size() < kAgentTokenPrefix.size() || !trimmed.starts_with(kAgentTokenPrefix)) {
        if (!fallback_) co_return std::unexpected(AuthError::unauthorized(std::string(kUnknownAgentToken)));
        // The fallback gets the token untrimmed, because trimming here serves only the agent-token
        // test.
        co_return co_await fallback_->authenticate(token, workspace);
    }

    Sha256Bytes hash = core::sha256(trimmed);
    auto found = co_await store_->find_by_hash(hash);
    // A store failure is an internal error, not a refusal: it says nothing about whether the token
    // is good.
    if (!found) co_return std::unexpected(AuthError::internal(std::move(found.error())));
    if (!*found) co_return std::unexpected(AuthError::unauthorized(std::string(kUnknownAgentToken)));
    const AgentTokenRow& row = **found;
    // The size test comes first because a stored hash of another length can't belong to a usable
    // token.
    if (row.token_hash.size() != hash.size() || !constant_time_equal(row.token_hash, digest_view(hash)))
        co_return std::unexpected(AuthError::unauthorized(std::string(kUnknownAgentToken)));

    UtcTime now = now_utc(clock_);
    // Revocation is tested before expiry, so a token that is both is reported as revoked.
    if (row.revoked_at) co_return std::unexpected(AuthError::unauthorized(std::string(kRevokedAgentToken)));
    // The expiry moment itself already counts as expired.
    if (row.expires_at && now >= *row.expires_at)
        co_return std::unexpected(AuthError::unauthorized(std::string(kExpiredAgentToken)));

    // Written at most about once a minute per token. A last use in the future (clocks
    // that disagree) is not due.
    bool due = !row.last_used_at || *row.last_used_at <= now - std::chrono::seconds(60);
    if (due) {
        auto written = co_await store_->record_use(row.id);
        // Failing to record the use only logs a warning; the caller is still signed in.
        if (!written) {
            auto logger = logger_ ? logger_
                                  : core::Logger::create(core::LogFormat::Text, core::Level::Info, core::stderr_writer());
            std::string err = written.error().text();
            logger->warn("agent token use not written down", {{"token", row.id}, {"err", err}});
        }
    }

    Principal p;
    p.id = row.created_by;
    p.name = row.created_by_name;
    p.agent_token = AgentTokenInfo{row.name, row.workspace, row.id, row.scope};
    p.server_token = false;
    // The scope counts only in the token's own workspace. Elsewhere the sign-in succeeds with no
    // role.
    p.role = workspace == row.workspace ? scope_role(row.scope) : Role::None;
    co_return p;
}

// ---- making tokens

core::Result<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::getrandom(out.data() + got, count - got, 0);
        if (n < 0) {
            // A signal that interrupts the call is no failure; the loop asks again for the bytes
            // still wanting.
            if (errno == EINTR) continue;
            return core::fail("reading random bytes: " + core::IoError::last_os().text());
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::string base32_lower(std::string_view bytes) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    // Rounds up to whole characters: 32 bytes are 256 bits, and (256 + 4) / 5 gives 52.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            // Takes the oldest five unread bits. At most 4 bits carry over between bytes, so at
            // most 12 are live; older ones may shift out of the buffer, and the mask hides the
            // rest.
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // Leftover bits are padded with zeros on the right. The byte 0xFF gives 31, "7", then the
    // three bits 111 shifted to 28, "4", so the result is "74".
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

core::Result<NewAgentToken> new_agent_token() {
    auto random = random_bytes(32);
    if (!random) return std::unexpected(std::move(random.error()));
    NewAgentToken t;
    t.text = std::string(kAgentTokenPrefix) + base32_lower(*random);
    // The raw bytes are wiped before their string is freed; from here the secret lives on only in
    // the token's text.
    OPENSSL_cleanse(random->data(), random->size());
    // The hash covers the prefix as well, matching authenticate, which hashes the whole trimmed
    // token.
    t.hash = core::sha256(t.text);
    return t;
}

} // namespace zerva::auth
