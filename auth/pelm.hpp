#pragma once
// Pelm API keys: callers of a server run with --pelm sign in with the account-wide keys
// that pelm-web issues. The checker never stores a key. It signs in to pelm-web with it
// (the user's profile, then the workspaces the user belongs to, with the key as a bearer
// token) and keeps the verdict for a short while under the key's SHA-256, so a burst of
// requests with one key costs one sign-in: every check of a key that arrives while its
// sign-in runs waits for that same sign-in. Each sign-in runs as a task of its own under
// a 10-second deadline, so a slow pelm-web holds no request longer than that, and a
// request that gives up does not cancel the sign-in for the others.
//
// A key never appears in a log line or an error text.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "auth/auth.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/pelm_origin.hpp"

namespace zerva::auth {

using core::kPelmProductionOrigin;
using core::kPelmPublicHost;

// The checker's link to pelm-web; read-only, shared by the checker and its sign-ins.
struct PelmWeb {
    std::string origin; // scheme "://" authority, no trailing slash
    std::shared_ptr<const core::http::Client> client;
    std::shared_ptr<core::Logger> logger;
};

// The outcome of one sign-in.
struct VerdictSignedIn {
    std::string id; // never empty
    std::string name;
    std::string email;
    std::map<std::string, Role, std::less<>> roles; // pelm-web workspace id -> role (never none)
    friend bool operator==(const VerdictSignedIn&, const VerdictSignedIn&) = default;
};
// pelm-web refused the key: every check answered from this verdict returns the refusal.
struct VerdictRefused {
    AuthRefusal refusal;
    friend bool operator==(const VerdictRefused&, const VerdictRefused&) = default;
};
// The key was not checked: no decision from pelm-web.
struct VerdictUnavailable {
    friend bool operator==(const VerdictUnavailable&, const VerdictUnavailable&) = default;
};
using Verdict = std::variant<VerdictSignedIn, VerdictRefused, VerdictUnavailable>;

// Signs in to pelm-web with a (trimmed) key: at most two requests, one after the other.
// Every outcome is a verdict; every one that leaves the key unchecked is logged once
// ("pelm sign-in failed"). With a deadline (a time of the client's clock, which times
// its requests), the sign-in gives up silently when it passes and yields none (the
// checker logs that).
Task<std::optional<Verdict>> sign_in(const PelmWeb& web, std::string_view key,
                                     std::optional<core::Clock::TimePoint> deadline = std::nullopt);

// One WARN line "pelm sign-in failed" with the fields path and err.
void log_sign_in_failure(const PelmWeb& web, std::string_view path, std::string_view err);

// The --pelm value checked and normalised: the lower-cased scheme, "://" and the
// authority as written. https, or http to this computer only.
core::Result<std::string> validate_pelm_origin(std::string_view value);

class VerdictCell;

class PelmKeyChecker final : public Authenticator {
public:
    static constexpr std::chrono::seconds kGrantedTtl{60};
    static constexpr std::chrono::seconds kShortTtl{15};
    static constexpr std::chrono::seconds kSignInDeadline{10};
    static constexpr std::size_t kPruneAt = 10000;

    // `client` absent: the checker builds one with the client's defaults (it follows no
    // redirects). `logger` absent: a text logger at INFO on standard error. Errors:
    // "auth: --pelm {} is not an origin like https://…", "auth: --pelm {} must be https
    // (http only on this computer)", "auth: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<PelmKeyChecker>> create(std::string_view origin,
                                                                std::shared_ptr<const core::http::Client> client = nullptr,
                                                                std::shared_ptr<core::Logger> logger = nullptr);

    ~PelmKeyChecker() override;

    Task<AuthResult<Principal>> authenticate(std::string_view token, std::string_view workspace) const override {
        return check(token, workspace);
    }
    // Never AuthError::internal: every failure is a refusal (503 "unavailable" when
    // pelm-web could not decide).
    Task<AuthResult<Principal>> check(std::string_view token, std::string_view workspace) const;

    const std::string& origin() const { return web_->origin; }

    // For tests, before the first check: a fixed clock for the dates, a shorter sign-in
    // deadline (timed on the client's clock, as its requests are).
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    void set_sign_in_deadline(core::Clock::Duration d) { sign_in_deadline_ = d; }
    // Entries in the verdict cache, running sign-ins included.
    std::size_t cache_size() const;

private:
    struct Entry {
        UtcTime started_at;
        std::shared_ptr<VerdictCell> cell;
    };
    // Keyed by a SHA-256, hashed with a per-map random seed so that bucket collisions
    // cannot be planned.
    struct SeededHash {
        std::uint64_t seed = 0;
        std::size_t operator()(const Sha256Bytes& d) const noexcept;
    };

    explicit PelmKeyChecker(std::shared_ptr<const PelmWeb> web);
    void prune(UtcTime now) const;

    Clock clock_;
    std::shared_ptr<const PelmWeb> web_;
    core::Clock::Duration sign_in_deadline_ = kSignInDeadline;
    mutable std::mutex mu_;
    mutable std::unordered_map<Sha256Bytes, Entry, SeededHash> cache_;
};

inline constexpr std::string_view kSendPelmKey =
    "send a Pelm API key as Authorization: Bearer <key> (for git, as the password)";
inline constexpr std::string_view kPelmUnavailable = "Zerva can't check Pelm keys right now; try again in a moment";
inline constexpr std::string_view kPelmUnknownKey =
    "Pelm does not know this key; make one in Pelm's settings under API keys";
inline constexpr std::string_view kPelmWorkspaceKey =
    "this Pelm key is for one workspace, and Zerva takes account-wide keys only for now; make one in Pelm's "
    "settings under API keys";
inline constexpr std::string_view kPelmRefused = "Pelm refused this key; sign in to Pelm to see why";

} // namespace zerva::auth
