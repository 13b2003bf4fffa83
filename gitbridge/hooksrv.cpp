// The hook server: a push's folder with its script and socket, the one conversation with
// git's pre-receive hook, in which the push is checked and landed under the repo's lock,
// and the session's finish once receive-pack has ended.

#include "gitbridge/hooksrv.hpp"

#include <malloc.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/sha256.hpp"
#include "core/temp_entry.hpp"
#include "gitbridge/catfile.hpp"
#include "gitbridge/hook_protocol.hpp"
#include "gitbridge/mirror.hpp"
#include "gitbridge/push.hpp"
#include "gitbridge/push/rules.hpp"
#include "gitbridge/push_record.hpp"
#include "gitbridge/refusal.hpp"
#include "gitbridge/upkeep.hpp"
#include "objects/object_error.hpp"
#include "store/queries.hpp"

namespace zerva::gitbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::size_t kMaxRequestBytes = 16777216;
// The free heap a server keeps between pushes before it hands the rest back.
constexpr std::size_t kFreeHeapKept = std::size_t{64} << 20;

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : core::lossy_utf8(text)) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}


// Whether `path` (relative ones taken below the mirror, as git's hook sees them) names the
// mirror's own folder or one below it, links resolved.
bool lies_under(const fs::path& mirror, std::string_view path) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(mirror, ec);
    if (ec || path.empty()) return false;
    fs::path p(path);
    if (p.is_relative()) p = mirror / p;
    const fs::path full = fs::weakly_canonical(p, ec);
    if (ec) return false;
    auto r = root.begin();
    auto f = full.begin();
    for (; r != root.end(); ++r, ++f)
        if (f == full.end() || *r != *f) return false;
    return true;
}

// The quarantine variables for cat-file, each with a path below the mirror made absolute;
// none when any path lies elsewhere.
std::optional<std::vector<std::string>> object_env(const HookRequest& request, const fs::path& mirror) {
    std::vector<std::string> env;
    for (std::string_view name : kQuarantineVariables) {
        auto it = std::find_if(request.env.begin(), request.env.end(), [&](const auto& kv) { return kv.first == name; });
        if (it == request.env.end() || it->second.empty()) continue;
        std::string value;
        std::string_view rest = it->second;
        // The alternates are a list; the other two are one folder each.
        const bool list = name == "GIT_ALTERNATE_OBJECT_DIRECTORIES";
        while (true) {
            const size_t colon = list ? rest.find(':') : std::string_view::npos;
            const std::string_view one = rest.substr(0, colon);
            if (!lies_under(mirror, one)) return std::nullopt;
            fs::path p(one);
            if (p.is_relative()) p = mirror / p;
            if (!value.empty()) value += ':';
            value += p.string();
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

std::string reply_for(const GitBridge& bridge, const store::Repo& repo, const core::RepoError& e) {
    if (const auto* refusal = e.carried<Refusal>()) return "zerva: " + refusal->text;
    if (const auto* stale = e.as_stale())
        return "zerva: " + stale->ref_name +
               " has new changesets since you fetched. Run git pull --no-rebase, then git push again.";
    if (e.as_refused() || e.as_conflicts()) return "zerva: " + e.text();
    bridge.logger().warn("git push failed", {{"repo", repo.name}, {"err", e.text()}});
    const auto* internal = e.as_internal();
    const auto* object = e.carried<objects::ObjectError>();
    if ((internal != nullptr && internal->storage_unavailable) ||
        (object != nullptr && object->is(objects::ObjectError::Kind::Unavailable)))
        return "zerva: Zerva can't reach the workspace's storage right now; try again in a moment";
    return push_failed_message();
}

using push::refusal;

// The rules and the landing, under the repo's lock. The object reader it starts is left
// in `reader` for the caller to close, still under the lock, once the hook has its reply.
core::Task<core::RepoResult<Landed>> check_and_land(const GitBridge& bridge, const store::Repo& repo,
                                                    MirrorState& state, const HookRequest& request,
                                                    const std::optional<auth::Principal>& caller,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::optional<CatFile>& reader) {
    CO_TRY(const std::string branch, push::branch_rules(request, caller));
    CO_TRY(const push::BranchHead at, co_await push::branch_head(*bridge.store(), repo, branch, request.updates->front()));
    const RefUpdate& update = request.updates->front();

    const fs::path mirror = bridge.mirror_path(repo);
    auto env = object_env(request, mirror);
    if (!env) co_return std::unexpected(refusal("the push's objects must lie in its repo's mirror"));
    CO_TRY(auto spawned, co_await CatFile::spawn(bridge.git(), mirror.string(), std::move(*env)));
    reader.emplace(std::move(spawned));
    LandPushInput input{update.new_id, branch, at.head, at.expected, &*caller, deadline};
    auto landed = co_await land_push(bridge, repo, state.blob_memo, *reader, std::move(input));
    if (landed) ++state.landed_pushes[branch];
    co_return landed;
}

// Waits for `op` unless the deadline passes first; false when it did.
template <class Op>
core::Task<std::optional<std::size_t>> before(core::Timer& timer, Op op) {
    auto outcome = co_await (std::move(op) || timer.wait());
    if (outcome.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(outcome);
    if (ec) co_return std::nullopt;
    co_return n;
}

} // namespace

std::string push_failed_message() { return "zerva: the push failed on the server"; }

std::string hook_script(std::string_view socket_path, std::string_view exe) {
    return "#!/bin/sh\nZERVA_GIT_HOOK=pre-receive ZERVA_GIT_HOOK_SOCKET=" + shell_quoted(socket_path) + " exec " +
           shell_quoted(exe) + "\n";
}

core::Task<std::optional<std::string>> answer_hook(Local::socket connection, GitBridge bridge, store::Repo repo,
                                                   std::shared_ptr<MirrorLock> lock,
                                                   std::optional<auth::Principal> caller, int record,
                                                   std::chrono::steady_clock::duration deadline_after) {
    // The steady clock: the landing compares the same deadline with it.
    core::Timer timer(connection.get_executor(), core::steady_clock());
    const auto deadline = core::saturating_add(timer.clock().now(), deadline_after);
    timer.expires_at(deadline);
    std::string line;
    auto read = co_await before(timer, asio::async_read_until(connection, asio::dynamic_buffer(line, kMaxRequestBytes),
                                                              '\n', asio::as_tuple(asio::use_awaitable)));
    std::optional<HookRequest> request;
    if (read) {
        line.resize(*read);
        if (!core::trim_white_space(line).empty()) request = parse_hook_request(line);
    }
    if (request && record >= 0) note_quarantine(record, *request, bridge.mirror_path(repo));
    HookReply reply{false, "zerva: the push hook sent nothing readable"};
    std::optional<std::string> landed_branch;
    // Held until the reply is written: the push's object reader is closed after it, as
    // the last of the mirror work, so that git goes on with the push meanwhile.
    std::optional<MirrorGuard> held;
    std::optional<CatFile> reader;
    if (request) {
        auto guard = co_await hold_mirror(bridge, repo, std::move(lock));
        if (!guard) {
            bridge.logger().warn("git push failed", {{"repo", repo.name}, {"err", guard.error().text()}});
            reply.message = push_failed_message();
        } else {
            held.emplace(std::move(*guard));
            auto landed = co_await check_and_land(bridge, repo, **held, *request, caller, deadline, reader);
            if (landed) {
                // Without the line, another server's sync could move the branch before
                // receive-pack does, which then refuses the push that landed.
                if (record >= 0) note_landed(record, landed->branch);
                reply = {true, std::move(landed->message)};
                landed_branch = std::move(landed->branch);
            } else {
                reply.message = reply_for(bridge, repo, landed.error());
            }
        }
    }
    // A reply that cannot be written leaves the hook refusing the push; whatever landed
    // stays landed, and the sync after the push shows it in the mirror.
    timer.expires_at(deadline);
    const std::string bytes = encode_hook_reply(reply);
    (void)co_await before(timer, asio::async_write(connection, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)));
    boost::system::error_code ignored;
    connection.shutdown(Local::socket::shutdown_send, ignored);
    connection.close(ignored);
    if (reader) co_await CatFile::close(std::move(*reader));
    co_return landed_branch;
}

// What the hook server and the session share.
struct PushSession::State {
    asio::strand<asio::any_io_executor> strand;
    Local::acceptor acceptor;
    core::Event done;
    std::mutex mu;
    std::optional<std::string> landed;
    // The push's record in its mirror (make_push_record). The descriptor, which holds the
    // lock, lives as long as the hook server or the watch may write to it; the file goes
    // with the folder.
    fs::path record;
    core::UniqueFd record_fd;
    // Quarantines made in the mirror's objects folder while the push runs (inotify).
    asio::posix::stream_descriptor watch;
    // The repo's lock, referenced for the push's whole life: the branch a landing raised
    // in the state's landed_pushes stays raised until finish lowers it, so the state must
    // not be dropped as idle while receive-pack runs.
    std::shared_ptr<MirrorLock> lock;

    explicit State(asio::any_io_executor ex)
        : strand(asio::make_strand(ex)), acceptor(strand), done(ex), watch(strand) {}

    // Ends the wait for a connection (a conversation under way goes on) and the watch.
    // Any thread.
    void stop(std::shared_ptr<State> self) {
        asio::post(strand, [self] {
            boost::system::error_code ignored;
            self->acceptor.close(ignored);
            self->watch.close(ignored);
        });
    }
};

namespace {

// One connection from a process of this server's own user, then the conversation.
core::Task<void> serve_hook_socket(std::shared_ptr<PushSession::State> state, GitBridge bridge, store::Repo repo,
                                   std::shared_ptr<MirrorLock> lock, std::optional<auth::Principal> caller) {
    while (state->acceptor.is_open()) {
        auto [ec, connection] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(connection.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            peer.uid != ::geteuid())
            continue; // dropped unanswered: only git's hook, run by this server, may talk here
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        auto landed =
            co_await answer_hook(std::move(connection), bridge, repo, lock, std::move(caller), state->record_fd.get());
        std::lock_guard g(state->mu);
        state->landed = std::move(landed);
        break;
    }
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->done.signal();
}

// Writes into the push's record every quarantine made in the mirror until the watch is
// closed: before the hook has run, git's quarantine is one of them, and when this server
// is killed then, a start knows it among those of pushes that may still run.
core::Task<void> note_quarantines_made(std::shared_ptr<PushSession::State> state) {
    alignas(inotify_event) char events[4096];
    while (state->watch.is_open()) {
        auto [ec, n] = co_await state->watch.async_read_some(asio::buffer(events), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        for (size_t at = 0; at + sizeof(inotify_event) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += sizeof(inotify_event) + event->len;
            if (event->len == 0 || (event->mask & IN_ISDIR) == 0) continue;
            const std::string_view name(event->name);
            if (is_quarantine_name(name)) note_seen_quarantine(state->record_fd.get(), name);
        }
    }
}

core::Task<void> remove_folder(std::string folder) {
    // Named first: it owns the folder name (core/runtime.hpp).
    auto job = [folder = std::move(folder)] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    };
    co_await core::run_blocking(std::move(job));
}

} // namespace

PushSession::PushSession(std::shared_ptr<State> state, std::string folder, GitBridge bridge, store::Repo repo)
    : state_(std::move(state)), folder_(std::move(folder)), bridge_(std::move(bridge)), repo_(std::move(repo)) {}

PushSession::~PushSession() {
    if (finished_) return;
    state_->stop(state_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
    ::unlink(state_->record.c_str());
}

core::Task<core::RepoResult<std::shared_ptr<PushSession>>> PushSession::start(GitBridge bridge, store::Repo repo,
                                                                              std::optional<auth::Principal> caller) {
    std::string base = bridge_temp_dir();
    if (base.size() >= 61) base = "/tmp";
    std::error_code ec;
    const fs::path absolute_base = fs::absolute(base, ec);
    if (ec) co_return std::unexpected(io_repo_error(core::IoError::from(ec)));
    // Only this server's user may reach the socket inside. Marked as this server's, so
    // that one started after it was killed knows the folder as a leftover whatever its age.
    auto made = core::create_unique(
        absolute_base, {.kind = core::EntryKind::folder, .prefix = kPushFolderPrefix, .mode = 0700, .mark = true});
    if (!made && made.error().exhausted)
        co_return std::unexpected(core::RepoError::internal("too many temporary files exist"));
    if (!made) co_return std::unexpected(io_repo_error(made.error().error));
    const fs::path folder = std::move(made->path);
    auto fail = [&](core::IoError e) -> std::unexpected<core::RepoError> {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return std::unexpected(io_repo_error(e));
    };
    const fs::path socket_path = folder / "s";
    {
        const std::string script = hook_script(socket_path.string(), bridge.exe().string());
        core::UniqueFd fd(::open((folder / "pre-receive").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        if (!fd) co_return fail(core::IoError::last_os());
        if (auto failed = write_whole(fd.get(), script)) co_return fail(std::move(*failed));
    }
    auto state = std::make_shared<State>(co_await asio::this_coro::executor);
    {
        boost::system::error_code bind_ec;
        if (socket_path.string().size() >= 108) co_return fail(core::IoError::other("path must be shorter than SUN_LEN"));
        state->acceptor.open(Local(), bind_ec);
        if (!bind_ec) state->acceptor.bind(Local::endpoint(socket_path.string()), bind_ec);
        if (!bind_ec) state->acceptor.listen(asio::socket_base::max_listen_connections, bind_ec);
        if (bind_ec) co_return fail(core::IoError::from(std::error_code(bind_ec.value(), std::system_category())));
    }
    {
        const fs::path mirror = bridge.mirror_path(repo);
        // Watched from before receive-pack starts, so its quarantine cannot be made unseen.
        // Without a watch (inotify's limits reached) the hook alone names the quarantine,
        // which until then is left to the age rule.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0) {
            state->watch.assign(watch);
            if (::inotify_add_watch(watch, (mirror / "objects").c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
                boost::system::error_code ignored;
                state->watch.close(ignored);
            }
        }
        auto record = make_push_record(mirror);
        if (!record) co_return fail(std::move(record).error());
        state->record = std::move(record->first);
        state->record_fd = std::move(record->second);
    }
    if (state->watch.is_open()) asio::co_spawn(state->strand, note_quarantines_made(state), asio::detached);
    state->lock = bridge.repo_lock(repo.workspace, repo.name);
    asio::co_spawn(state->strand, serve_hook_socket(state, bridge, repo, state->lock, std::move(caller)),
                   asio::detached);
    co_return std::make_shared<PushSession>(std::move(state), folder.string(), std::move(bridge), std::move(repo));
}

core::Task<void> PushSession::finish() {
    if (finished_) co_return;
    finished_ = true;
    state_->stop(state_);
    (void)co_await state_->done.wait();
    co_await remove_folder(folder_);
    // receive-pack has ended and taken its quarantine with it.
    ::unlink(state_->record.c_str());
    std::optional<std::string> landed;
    {
        std::lock_guard g(state_->mu);
        landed = state_->landed;
    }
    auto lower = [&landed](MirrorState& state) {
        if (!landed) return;
        auto it = state.landed_pushes.try_emplace(*landed, 0).first;
        if (--it->second <= 0) state.landed_pushes.erase(it);
    };
    // receive-pack has moved the push's objects in.
    if (landed) bridge_.upkeeps().mark_due(repo_);
    auto guard = co_await hold_mirror(bridge_, repo_, state_->lock);
    if (!guard) {
        bridge_.logger().warn("git sync after push failed", {{"repo", repo_.name}, {"err", guard.error().text()}});
        // The count goes down all the same, or this server would hold the branch for ever.
        if (auto in_process = co_await state_->lock->lock()) lower(**in_process);
        co_return;
    }
    MirrorState& mirror = **guard;
    lower(mirror);
    auto synced = co_await ensure_mirror(bridge_, repo_, mirror);
    if (!synced) bridge_.logger().warn("git sync after push failed", {{"repo", repo_.name}, {"err", synced.error().text()}});
    // A landing frees much at once, spread over the threads' arenas; without a trim the
    // allocator keeps it, and a long-running server grows with the pushes it has landed.
    // A trim walks every arena and hands the free pages back, which the next push then
    // faults in again, so it waits until more lies free than a few pushes use. It runs on
    // the blocking pool after the answer: the pusher need not wait for it.
    if (landed)
        asio::post(core::blocking_pool(), [] {
            if (::mallinfo2().fordblks > kFreeHeapKept) ::malloc_trim(0);
        });
}

} // namespace zerva::gitbridge
