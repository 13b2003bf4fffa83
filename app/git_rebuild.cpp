// `zerva git-rebuild`: each named repo's git mirror built anew from the store, with no
// server involved, one repo after another.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/flags.hpp"
#include "app/hosted.hpp"
#include "core/check.hpp"
#include "core/pathops.hpp"
#include "core/quote.hpp"
#include "core/signals.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/mirror.hpp"
#include "store/repos.hpp"
#include "store/store.hpp"

namespace zerva::app {

using namespace boost::asio::experimental::awaitable_operators;

// Keeps the argument as it was given in front of the error's text, so a run over several repos
// tells which one failed. Only the text is carried over.
core::Error wrap_rebuild_error(std::string_view arg, const core::RepoError& error) {
    return core::Error(std::string(arg) + ": " + error.text());
}

namespace {

// Stops at the first repo that fails: those before it stay rebuilt with their lines printed, those
// after it are not touched. The parameters are taken by value because the coroutine's frame has to
// own them across its suspensions.
core::Task<core::Result<>> rebuild_repos(std::shared_ptr<store::Store> store, std::string git_dir,
                                         std::vector<std::string> repos) {
    gitbridge::GitBridgeConfig config;
    config.dir = git_dir;
    config.store = store;
    auto bridge = gitbridge::GitBridge::create(std::move(config));
    if (!bridge) co_return core::fail(bridge.error().text());
    for (const std::string& arg : repos) {
        const size_t slash = arg.find('/');
        // Only the first slash splits: "team/app" gives workspace "team" and name "app", a bare
        // "app" falls in workspace "local", and "a/b/c" gives the name "b/c".
        const std::string workspace = slash == std::string::npos ? "local" : arg.substr(0, slash);
        const std::string name = slash == std::string::npos ? arg : arg.substr(slash + 1);
        // Both parts are checked before the store is asked. The name is quoted in this message
        // because it may hold anything; past this check it is printed plain.
        if (!core::is_valid_name(workspace) || !core::is_valid_name(name))
            co_return std::unexpected(wrap_rebuild_error(
                arg, core::RepoError::refused(core::ErrorKind::NotFound, "no repo " + core::quote_text(name))));
        auto found = co_await store::find_repo(*store, workspace, name);
        if (!found) co_return std::unexpected(wrap_rebuild_error(arg, found.error()));
        if (!*found)
            co_return std::unexpected(
                wrap_rebuild_error(arg, core::RepoError::refused(core::ErrorKind::NotFound, "no repo " + name)));
        // The found repo is moved away here, so the line printed below is built from the workspace
        // and name strings.
        auto rebuilt = co_await gitbridge::run_as_own_task(gitbridge::rebuild_mirror(*bridge, std::move(**found)));
        if (!rebuilt) co_return std::unexpected(wrap_rebuild_error(arg, rebuilt.error()));
        write_stdout("rebuilt " + core::join_path_list({git_dir, workspace, name + ".git"}) + "\n");
    }
    co_return core::Result<>{};
}

} // namespace

core::Task<core::Result<>> run_git_rebuild(StorageOptions options, std::vector<std::string> repos) {
    std::optional<core::ShutdownSignals> signals;
    // The signals are set up before the store is opened, so an interrupt during the opening ends
    // the command too.
    signals.emplace(co_await boost::asio::this_coro::executor);
    // The first side to finish decides and the other is cancelled: index 0 holds the opened store
    // or its error, index 1 means a signal came.
    auto opened = co_await (open_hosted_store(options) || signals->wait());
    if (opened.index() == 1) co_return core::fail(std::string(core::kCanceledText));
    auto& hosted_store = std::get<0>(opened);
    if (!hosted_store) co_return core::fail(std::move(hosted_store).error());
    std::shared_ptr<store::Store> store = std::move(hosted_store->store);
    auto done = co_await (rebuild_repos(store, std::move(hosted_store->git_dir), std::move(repos)) || signals->wait());
    // Closed before the result is looked at, so a finished, a failed and a canceled rebuild all
    // pass through here.
    store->close();
    if (done.index() == 1) co_return core::fail(std::string(core::kCanceledText));
    co_return std::move(std::get<0>(done));
}

} // namespace zerva::app
