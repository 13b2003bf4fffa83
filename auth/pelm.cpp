/*
 * Decides what a bearer key may do in a workspace by signing in to pelm-web and sharing the
 * outcome between requests. A check hashes the key, looks the hash up in a mutex-guarded cache,
 * and either joins the cell found there or stores a new one and spawns a detached sign-in task to
 * fill it. It then waits on the cell outside the lock and turns the verdict into a principal or a
 * refusal. The sign-in fetches the profile before the workspaces, because ownership is judged by
 * the profile's id. A cell is settled once, by a verdict or by its writer going away, and either
 * wakes the waiters.
 */
#include "auth/pelm.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <random>
#include <vector>

#include "auth/agent.hpp"
#include "auth/pelm_json.hpp"
#include "core/jsontext.hpp"
#include "core/oneshot.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/tls.hpp"
#include "core/utf8.hpp"

namespace zerva::auth {

namespace asio = boost::asio;
namespace http = core::http;

// ---- the verdict cell: written once by a sign-in task, read by any number of checks

// One waiter is a one-shot of its own on the waiter's executor: sent to from the task's
// thread, its wait cancelled from the waiter's.
using VerdictChannel = core::Oneshot<std::shared_ptr<const Verdict>>;

namespace {
// One shared instance serves the cells whose writer left. A function-local static is initialised
// once even when several threads arrive together.
const std::shared_ptr<const Verdict>& unavailable_verdict() {
    static const auto v = std::make_shared<const Verdict>(VerdictUnavailable{});
    return v;
}
} // namespace

// A cell goes once from running to settled: value_ is set or writer_gone_ is, not both, because
// each path tests the two under mu_ first. A waiter registers in the same critical section that
// finds the cell still running, so a verdict cannot slip in between the test and the registration.
class VerdictCell {
public:
    // The verdict; Unavailable when the writer went away without one; null while the
    // sign-in runs.
    std::shared_ptr<const Verdict> current() const {
        std::lock_guard lock(mu_);
        if (value_) return value_;
        if (writer_gone_) return unavailable_verdict();
        return nullptr;
    }

    void write(std::shared_ptr<const Verdict> v) {
        std::vector<std::shared_ptr<VerdictChannel>> waiters;
        {
            std::lock_guard lock(mu_);
            // A settled cell ignores later calls, so a verdict that a reader has seen is not
            // replaced.
            if (value_ || writer_gone_) return;
            value_ = v;
            // The list is taken out under the lock and sent to after its release, since a woken
            // waiter takes mu_ again in forget().
            waiters.swap(waiters_);
        }
        // The local vector shares ownership of the channels, so one whose waiter leaves in the
        // meantime still exists when it is sent to.
        for (auto& w : waiters) w->send(v);
    }

    // Reached from VerdictWriter's destructor when no verdict was written. Waiters receive the
    // same Unavailable that current() reports from then on.
    void writer_gone() {
        std::vector<std::shared_ptr<VerdictChannel>> waiters;
        {
            std::lock_guard lock(mu_);
            if (value_ || writer_gone_) return;
            writer_gone_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w->send(unavailable_verdict());
    }

    // Waits until the cell holds a verdict. A wait that is cancelled reads as
    // Unavailable (nobody looks at it then).
    Task<std::shared_ptr<const Verdict>> wait(asio::any_io_executor ex) {
        std::shared_ptr<VerdictChannel> channel;
        std::shared_ptr<const Verdict> ready;
        {
            std::lock_guard lock(mu_);
            if (value_) ready = value_;
            else if (writer_gone_) ready = unavailable_verdict();
            else {
                channel = std::make_shared<VerdictChannel>(ex);
                waiters_.push_back(channel);
            }
        }
        if (ready) co_return ready;
        // The channel belongs to the waiter's runtime: it leaves the cell with the wait,
        // also when the wait is dropped unfinished (a runtime shutting down), so that the
        // cell never holds one past the runtime it belongs to.
        struct Forget {
            VerdictCell* cell;
            VerdictChannel* channel;
            // After a normal wake the entry is already gone, because the writer's side swapped the
            // whole list out; forget() then erases nothing.
            ~Forget() { cell->forget(channel); }
        } forget{this, channel.get()};
        auto v = co_await channel->receive();
        // An empty receive and a null pointer both become Unavailable, so the result of a wait can
        // be dereferenced without a test.
        if (!v || !*v) co_return unavailable_verdict();
        co_return std::move(*v);
    }

private:
    // The pointer is compared, not dereferenced. In wait() the guard is declared after the shared
    // pointer it refers to, so it is destroyed first and the one-shot outlives the erase.
    void forget(VerdictChannel* channel) {
        std::lock_guard lock(mu_);
        std::erase_if(waiters_, [channel](const auto& w) { return w.get() == channel; });
    }

    // Guards the three fields below; mutable so that the const current() can lock it.
    mutable std::mutex mu_;
    std::shared_ptr<const Verdict> value_;
    bool writer_gone_ = false;
    std::vector<std::shared_ptr<VerdictChannel>> waiters_;
};

namespace {

// The writing side of a cell. A task that ends without writing (its runtime shut down,
// say) leaves its cell reading Unavailable and wakes every waiter.
class VerdictWriter {
public:
    explicit VerdictWriter(std::shared_ptr<VerdictCell> cell) : cell_(std::move(cell)) {}
    // A move empties the source, so a cell is reported gone by its last holder alone. Assignment
    // is deleted because a defaulted one would drop the old cell without waking its waiters.
    VerdictWriter(VerdictWriter&&) noexcept = default;
    VerdictWriter& operator=(VerdictWriter&&) = delete;
    ~VerdictWriter() {
        if (cell_) cell_->writer_gone();
    }
    void write(std::shared_ptr<const Verdict> v) {
        if (cell_) cell_->write(std::move(v));
        // Letting go of the cell keeps the destructor from calling writer_gone() and turns a
        // second write into a no-op.
        cell_.reset();
    }

private:
    std::shared_ptr<VerdictCell> cell_;
};

// ---- origin rules

bool is_scheme(std::string_view s) {
    // Tested first because s[0] is read below.
    if (s.empty()) return false;
    auto alpha = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The first byte must be a letter: "h2" passes, "2h" does not.
    if (!alpha(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s)
        if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

// Bytes from 0x80 up pass, so a host written in UTF-8 is taken as it stands. The ':' in the list
// is needed for bracketed hosts such as ::1.
bool is_host_byte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
    return std::string_view("!$%&'()*+,-.:;=_~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty text counts as a port, so an authority that ends in ':' passes.
bool is_port(std::string_view p) {
    for (char c : p)
        if (c < '0' || c > '9') return false;
    return true;
}

// The authority rule; yields the host.
std::optional<std::string_view> authority_host(std::string_view authority) {
    std::string_view host;
    // For "[::1]:8080" the bracket closes at offset 4, the host is the three bytes "::1" and rest
    // is ":8080". Anything but a port after the bracket is refused.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || !is_port(rest.substr(1))) return std::nullopt;
        }
    } else {
        // Without brackets the last ':' starts the port: "localhost:8080" splits at offset 9.
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            if (!is_port(authority.substr(colon + 1))) return std::nullopt;
            host = authority.substr(0, colon);
        } else {
            host = authority;
        }
    }
    for (unsigned char c : host)
        if (!is_host_byte(c)) return std::nullopt;
    return host;
}

} // namespace

core::Result<std::string> validate_pelm_origin(std::string_view value) {
    auto not_origin = [&] {
        return core::fail("auth: --pelm " + core::quote_text(value) + " is not an origin like https://" +
                          std::string(kPelmPublicHost));
    };
    std::string_view s = value;
    if (s.ends_with('/')) s.remove_suffix(1);
    // A fragment is dropped whatever it holds, unlike a query, which must be empty.
    if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return not_origin();
    std::string_view scheme_text = s.substr(0, colon);
    if (!is_scheme(scheme_text)) return not_origin();
    std::string scheme;
    // Setting bit 0x20 lower-cases an ASCII letter: 'H' is 0x48 and becomes 0x68.
    for (char c : scheme_text) scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
    std::string_view rest = s.substr(colon + 1);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        if (q + 1 != rest.size()) return not_origin();
        rest.remove_suffix(1);
    }
    if (!rest.starts_with("//")) return not_origin();
    rest.remove_prefix(2);
    std::string_view authority = rest;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (rest.substr(slash) != "/") return not_origin();
        authority = rest.substr(0, slash);
    }
    // An '@' would put user information before the host, which an origin does not have.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return not_origin();
    auto host = authority_host(authority);
    if (!host) return not_origin();
    // The key travels in a request header, so plain http is accepted for a loopback host alone.
    // The host is tested without its brackets and port.
    if (scheme != "https" && !(scheme == "http" && core::http::is_loopback_host(*host)))
        return core::fail("auth: --pelm " + core::quote_text(value) + " must be https (http only on this computer)");
    return scheme + "://" + std::string(authority);
}

// ---- the sign-in exchange

void log_sign_in_failure(const PelmWeb& web, std::string_view path, std::string_view err) {
    web.logger->warn("pelm sign-in failed", {{"path", path}, {"err", err}});
}

namespace {

// A tag of its own, so that callers can tell a passed deadline, which fetch leaves unlogged, from
// a failure it has logged.
struct Abandoned {};
// A 200 answer's body, a verdict that ends the sign-in, or the deadline.
using Fetched = std::variant<std::string, Verdict, Abandoned>;

// AuthRefusal is filled in the reverse order of these parameters. Code and message are both
// strings, so swapping them would still compile.
Verdict refused(std::uint16_t status, std::string_view code, std::string_view message) {
    return VerdictRefused{AuthRefusal{std::string(message), std::string(code), status}};
}

// Does one request and settles every status but 200 itself. Each Unavailable it returns has been
// logged here, so callers must not log it again. passed() is asked before the request and again
// when a step fails, which turns an error caused by the deadline into Abandoned.
Task<Fetched> fetch(const PelmWeb& web, std::string_view path, std::string_view key,
                    std::optional<core::Clock::TimePoint> deadline) {
    const core::Clock& clock = *web.client->settings().clock;
    auto passed = [&] { return deadline && clock.now() >= *deadline; };
    if (passed()) co_return Abandoned{};
    std::string url = web.origin + std::string(path);
    std::string path_text(path);

    http::ClientRequest req;
    req.url = url;
    req.headers.add("Authorization", "Bearer " + std::string(key));
    if (deadline) {
        auto left = *deadline - clock.now();
        auto own = web.client->settings().request_timeout;
        // The shorter limit wins: with 30 s configured and 4 s left the request gets 4 s, and with
        // nothing configured it gets the time left.
        req.timeout = own && *own < left ? *own : left;
    }
    auto sent = co_await web.client->send(std::move(req));
    if (!sent) {
        if (passed()) co_return Abandoned{};
        log_sign_in_failure(web, path, "Get " + core::quote_text(url) + ": " + sent.error().text());
        co_return Verdict{VerdictUnavailable{}};
    }
    auto& answer = *sent;
    auto parsed = http::parse_url(url);
    // A supplied client may follow redirects, and the answer then comes from another URL. Its
    // status says nothing about the key, so it is not looked at.
    if (parsed && answer.url() != parsed->text()) {
        log_sign_in_failure(web, path,
                            "pelm-web answered " + path_text + " with a redirect to " + core::quote_text(answer.url()) +
                                "; set --pelm to the origin pelm-web serves at (prod: " +
                                std::string(kPelmProductionOrigin) + ")");
        co_return Verdict{VerdictUnavailable{}};
    }

    unsigned status = answer.status();
    if (status == 200) {
        auto body = co_await answer.read_body(16 * 1024 * 1024);
        if (!body) {
            if (passed()) co_return Abandoned{};
            log_sign_in_failure(web, path,
                                "pelm-web's answer to " + path_text + " is not the JSON Zerva reads: " + body.error().text());
            co_return Verdict{VerdictUnavailable{}};
        }
        co_return std::move(*body);
    }
    // Both statuses are a decision about the key, so they give a refusal, which the cache may
    // reuse, and a 404 is passed on to the caller as 401.
    if (status == 401 || status == 404) co_return refused(401, "unauthorized", kPelmUnknownKey);
    if (status == 403) {
        auto body = co_await answer.read_body(64 * 1024);
        // Any other failure to read the body is tolerated: it is parsed as empty text,
        // read_pelm_why fails with "EOF", and the general 403 refusal below is returned.
        if (!body && passed()) co_return Abandoned{};
        auto why = read_pelm_why(body ? std::string_view(*body) : std::string_view());
        if (why && why->code && *why->code == "workspace_scope_mismatch")
            co_return refused(403, "forbidden", kPelmWorkspaceKey);
        co_return refused(403, "forbidden", kPelmRefused);
    }
    if (status >= 300 && status <= 399) {
        const std::string* location = answer.headers().find("Location");
        // Header bytes need not be valid UTF-8, so they are converted before being quoted into the
        // log. A missing Location shows as empty text.
        std::string target = location ? core::lossy_utf8(*location) : std::string();
        log_sign_in_failure(web, path,
                            "pelm-web answered " + path_text + " with HTTP " + std::to_string(status) +
                                ", a redirect to " + core::quote_text(target) +
                                "; set --pelm to the origin pelm-web serves at (prod: " +
                                std::string(kPelmProductionOrigin) + ")");
        co_return Verdict{VerdictUnavailable{}};
    }
    // Any other status, a 500 or 429 for instance, leaves the key undecided and so must not become
    // a refusal.
    log_sign_in_failure(web, path, "pelm-web answered " + path_text + " with HTTP " + std::to_string(status));
    co_return Verdict{VerdictUnavailable{}};
}

std::string not_json(std::string_view path, std::string_view err) {
    return "pelm-web's answer to " + std::string(path) + " is not the JSON Zerva reads: " + std::string(err);
}

} // namespace

// An empty optional means the deadline passed and nothing else. The coroutine keeps `web` by
// reference and `key` as a view across its suspensions, so the caller must keep both alive until
// it finishes.
Task<std::optional<Verdict>> sign_in(const PelmWeb& web, std::string_view key,
                                     std::optional<core::Clock::TimePoint> deadline) {
    constexpr std::string_view kProfilePath = "/api/user/profile";
    constexpr std::string_view kWorkspacesPath = "/api/workspaces";

    auto first = co_await fetch(web, kProfilePath, key, deadline);
    if (std::holds_alternative<Abandoned>(first)) co_return std::nullopt;
    if (auto* v = std::get_if<Verdict>(&first)) co_return std::move(*v);
    auto profile = read_pelm_profile(std::get<std::string>(first));
    if (!profile) {
        log_sign_in_failure(web, kProfilePath, not_json(kProfilePath, profile.error()));
        co_return Verdict{VerdictUnavailable{}};
    }
    // The id becomes the principal's id and is what the owner test below compares with, so a
    // sign-in without one cannot go on.
    if (!profile->id || profile->id->empty()) {
        web.logger->warn("pelm sign-in failed", {{"err", "the profile has no id"}});
        co_return Verdict{VerdictUnavailable{}};
    }
    const std::string& id = *profile->id;

    auto second = co_await fetch(web, kWorkspacesPath, key, deadline);
    if (std::holds_alternative<Abandoned>(second)) co_return std::nullopt;
    if (auto* v = std::get_if<Verdict>(&second)) co_return std::move(*v);
    auto list = read_pelm_workspace_list(std::get<std::string>(second));
    if (!list) {
        log_sign_in_failure(web, kWorkspacesPath, not_json(kWorkspacesPath, list.error()));
        co_return Verdict{VerdictUnavailable{}};
    }
    std::optional<std::vector<PelmWorkspace>> workspaces = std::move(list->workspaces);
    // Consulted only when workspaces is absent or null; an empty array counts as present and
    // grants nothing. If projects does not parse as a list, its error is dropped and the next test
    // reports the missing list.
    if (!workspaces && list->projects) {
        if (auto projects = read_pelm_workspace_array(*list->projects)) workspaces = std::move(*projects);
    }
    if (!workspaces) {
        web.logger->warn("pelm sign-in failed", {{"err", "the workspaces answer has no workspaces"}});
        co_return Verdict{VerdictUnavailable{}};
    }

    VerdictSignedIn in;
    for (const auto& w : *workspaces) {
        Role role = parse_role(w.role ? std::string_view(*w.role) : std::string_view());
        // This comes before the test for None, so a workspace belonging to the signed-in user is
        // kept as Owner even when its role text gave no role.
        if (w.user_id && !w.user_id->empty() && *w.user_id == id) role = Role::Owner;
        // Dropping None here makes presence in the map mean access, which grants() relies on.
        if (!w.id || w.id->empty() || role == Role::None) continue;
        // When an id is repeated, the later entry wins.
        in.roles.insert_or_assign(*w.id, role);
    }
    // Returns a view into the profile's own text, which is why the chosen name is copied.
    auto pick = [](const std::optional<std::string>& t) -> std::string_view {
        return t ? core::trim_white_space(*t) : std::string_view();
    };
    // Blank names are passed over: a full_name of two spaces and a display_name of "dev1" give
    // "dev1". The id closes the chain, so the name is not empty.
    if (auto full = pick(profile->full_name); !full.empty()) in.name = std::string(full);
    else if (auto display = pick(profile->display_name); !display.empty()) in.name = std::string(display);
    else if (profile->email && !profile->email->empty()) in.name = *profile->email;
    else in.name = id;
    in.id = id;
    in.email = profile->email.value_or(std::string());
    co_return Verdict{std::move(in)};
}

// ---- the checker

namespace {

// SplitMix64's mixing step. Each operation can be undone, so different inputs give different
// 64-bit results.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::uint64_t random_seed() {
    if (auto r = random_bytes(8)) {
        std::uint64_t v = 0;
        std::memcpy(&v, r->data(), 8);
        return v;
    }
    // Used when random_bytes yields nothing. One draw is shifted into the upper half and a second
    // fills the lower.
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// Sign-in tasks run on the runtime beneath a request's strand, so that they do not
// queue behind the connection that started them.
asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
    if (ex.target<asio::io_context::executor_type>()) return ex;
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    // This strand hides the type of what it wraps, so the inner executor goes through the same
    // tests again, which also unwraps nested strands.
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return task_executor(s->get_inner_executor());
    return ex;
}

// The key, link and writer are taken by value, so they live in the coroutine's frame and outlast
// the request that started the task. If the frame is destroyed before the write, the writer's
// destructor settles the cell.
Task<void> sign_in_with_timeout(std::string key, std::shared_ptr<const PelmWeb> web, VerdictWriter writer,
                                core::Clock::Duration limit) {
    auto deadline = core::saturating_add(web->client->settings().clock->now(), limit);
    auto verdict = co_await sign_in(*web, key, deadline);
    // Wipes this task's copy of the key once the requests are over. A plain memset could be
    // optimised away, since the memory is not read again.
    OPENSSL_cleanse(key.data(), key.size());
    if (!verdict) {
        web->logger->warn("pelm sign-in failed", {{"err", core::kDeadlineText}});
        verdict = Verdict{VerdictUnavailable{}};
    }
    writer.write(std::make_shared<const Verdict>(std::move(*verdict)));
}

// False for a refusal, an Unavailable and a sign-in without this workspace alike.
bool grants(const Verdict& v, std::string_view workspace) {
    auto* in = std::get_if<VerdictSignedIn>(&v);
    return in && in->roles.find(workspace) != in->roles.end();
}

} // namespace

// Eight bytes of a SHA-256 are spread well enough to pick a bucket; equality still compares the
// whole digest.
std::size_t PelmKeyChecker::SeededHash::operator()(const Sha256Bytes& d) const noexcept {
    std::uint64_t x = 0;
    std::memcpy(&x, d.data(), sizeof x);
    return static_cast<std::size_t>(splitmix64(x ^ seed));
}

// 16 is the initial bucket count, not a limit.
PelmKeyChecker::PelmKeyChecker(std::shared_ptr<const PelmWeb> web)
    : web_(std::move(web)), cache_(16, SeededHash{random_seed()}) {}

PelmKeyChecker::~PelmKeyChecker() = default;

core::Result<std::shared_ptr<PelmKeyChecker>> PelmKeyChecker::create(std::string_view origin,
                                                                     std::shared_ptr<const http::Client> client,
                                                                     std::shared_ptr<core::Logger> logger) {
    auto normalised = validate_pelm_origin(origin);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    if (!client) {
        core::ensure_tls_provider();
        auto built = http::Client::create({});
        if (!built) return core::fail("auth: " + built.error().text());
        client = std::move(*built);
    }
    if (!logger) logger = core::Logger::create(core::LogFormat::Text, core::Level::Info, core::stderr_writer());
    auto web = std::make_shared<const PelmWeb>(PelmWeb{std::move(*normalised), std::move(client), std::move(logger)});
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<PelmKeyChecker>(new PelmKeyChecker(std::move(web)));
}

std::size_t PelmKeyChecker::cache_size() const {
    std::lock_guard lock(mu_);
    return cache_.size();
}

// The caller must hold mu_. Running sign-ins stay in both passes, since dropping one would let the
// next check of its key start a second sign-in; the map can therefore stay above kPruneAt. Waiters
// are unaffected by an erase, as they share ownership of their cell.
void PelmKeyChecker::prune(UtcTime now) const {
    for (auto it = cache_.begin(); it != cache_.end();) {
        auto v = it->second.cell->current();
        // Refusals also stay for the longer time here: one that is 20 s old survives this pass,
        // though check() no longer reuses it.
        bool drop = v && (std::holds_alternative<VerdictUnavailable>(*v) || now - it->second.started_at >= kGrantedTtl);
        it = drop ? cache_.erase(it) : std::next(it);
    }
    if (cache_.size() < kPruneAt) return;
    for (auto it = cache_.begin(); it != cache_.end();) it = it->second.cell->current() ? cache_.erase(it) : std::next(it);
}

// `workspace` is read again after the wait, so the caller must keep its text alive until the task
// completes.
Task<AuthResult<Principal>> PelmKeyChecker::check(std::string_view token, std::string_view workspace) const {
    std::string_view key = core::trim_white_space(token);
    if (key.empty()) co_return std::unexpected(AuthError::unauthorized(std::string(kSendPelmKey)));
    // Hashing the trimmed key lets the same key with surrounding white space share one entry.
    Sha256Bytes hash = core::sha256(key);
    UtcTime now = now_utc(clock_);
    auto ex = co_await asio::this_coro::executor;

    std::shared_ptr<VerdictCell> cell;
    {
        std::lock_guard lock(mu_);
        auto it = cache_.find(hash);
        if (it != cache_.end()) {
            auto v = it->second.cell->current();
            // Age counts from the start of the sign-in. With a verdict 20 s old that grants
            // workspace A but not B, a check for A reuses it (under 60 s) and one for B signs in
            // again (past 15 s), so newly given access is noticed sooner than withdrawn access.
            bool fresh;
            if (!v) fresh = true; // still running: joined whatever its age
            else if (std::holds_alternative<VerdictUnavailable>(*v)) fresh = false;
            else if (grants(*v, workspace)) fresh = now - it->second.started_at < kGrantedTtl;
            else fresh = now - it->second.started_at < kShortTtl;
            if (fresh) cell = it->second.cell;
        }
        // Still under the lock of the lookup, so two checks that arrive together with a new key
        // cannot both start a sign-in. Pruning may invalidate `it`, which is not used from here
        // on.
        if (!cell) {
            if (cache_.size() >= kPruneAt) prune(now);
            cell = std::make_shared<VerdictCell>();
            cache_.insert_or_assign(hash, Entry{now, cell});
            // co_spawn posts the task's start, so nothing of it runs under the lock.
            asio::co_spawn(task_executor(ex),
                           sign_in_with_timeout(std::string(key), web_, VerdictWriter(cell), sign_in_deadline_),
                           asio::detached);
        }
    }

    // The lock is released by now, so other checks can proceed while this one is suspended; the
    // local pointer keeps the cell alive even if its entry is pruned or replaced.
    std::shared_ptr<const Verdict> verdict = co_await cell->wait(ex);
    if (auto* in = std::get_if<VerdictSignedIn>(verdict.get())) {
        Principal p;
        p.id = in->id;
        p.name = in->name;
        p.email = in->email;
        p.server_token = false;
        // A valid key without a role in this workspace still succeeds, with p.role left as
        // Principal initialises it.
        if (auto r = in->roles.find(workspace); r != in->roles.end()) p.role = r->second;
        co_return p;
    }
    if (auto* r = std::get_if<VerdictRefused>(verdict.get())) co_return std::unexpected(AuthError::refused(r->refusal));
    // Only Unavailable gets this far. The 503 tells the caller that the key was not judged.
    co_return std::unexpected(AuthError::refused(503, "unavailable", std::string(kPelmUnavailable)));
}

} // namespace zerva::auth
