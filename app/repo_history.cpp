/*
 * Carries out commit, log and show by composing the working-folder lookup, the API client and the
 * workdir or client call that does the work. The history readers first settle which repo they
 * mean, from the flag or from the folder, and build the client only after their local arguments
 * have passed. Each command appends to the caller's string only once its remote call has
 * succeeded, so a failure leaves that string as it was.
 */
#include "app/repo_history.hpp"


#include <algorithm>

#include "client/pelmkey.hpp"
#include "client/urls.hpp"
#include "core/pathops.hpp"
#include "core/quote.hpp"
#include "workdir/commit.hpp"
#include "workdir/scan.hpp"

namespace zerva::app {

namespace {

// Upper bound for one page of log; larger requests are lowered to it, not refused.
constexpr std::int64_t kMaxLogPage = 200;

} // namespace

// A given flag wins and the disk is not searched at all, so the command works outside any working
// folder. The marker then stays empty, because no folder says which changeset it is based on.
core::Result<RepoArg> parse_repo_arg(std::string_view repo_flag) {
    if (!repo_flag.empty()) {
        if (!client::parse_repo_ref(repo_flag).valid)
            return core::fail(core::quote_text(repo_flag) + " is not a repo: <workspace>/<name> or <name>");
        return RepoArg{std::string(repo_flag), {}};
    }
    auto folder = find_working_folder();
    // Only the failed search gets the hint, since there the flag would have avoided the search.
    if (!folder) return std::unexpected(add_repo_flag_hint(folder.error().to_general()));
    return RepoArg{workdir::qualified_repo_name(folder->state), folder->state.base};
}

core::Error add_repo_flag_hint(const core::Error& err) {
    return core::Error(err.text() + " (or pass --repo <workspace>/<name>)");
}

core::Result<client::ApiClient> make_api_client() {
    auto config = TRY(client::find_pelm_api_key(client::process_env));
    return client::ApiClient::create(std::move(config));
}

core::Result<std::shared_ptr<const client::ApiClient>> make_shared_client() {
    auto api = TRY(make_api_client());
    return std::make_shared<const client::ApiClient>(std::move(api));
}

core::Task<core::Result<>> cmd_commit(std::vector<std::string> messages, std::string& out) {
    std::string message;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Several -m values become paragraphs: "a" and "b" give "a", an empty line, then "b". A
        // single value is left unchanged.
        if (i) message += "\n\n";
        message += messages[i];
    }
    auto folder = find_working_folder();
    if (!folder) co_return std::unexpected(folder.error().to_general());
    CO_TRY(auto api, make_api_client());
    auto report = co_await workdir::commit_folder(*folder, api, std::move(message));
    if (!report) co_return std::unexpected(report.error().to_general());
    report->fmt(out);
    co_return core::Result<>{};
}

core::Task<core::Result<>> cmd_log(std::string repo, std::int64_t n, std::string before,
                                   std::optional<std::string> path, std::string& out) {
    const bool repo_given = !repo.empty();
    CO_TRY(auto arg, parse_repo_arg(repo));
    // Out-of-range counts are clamped: 0 or -5 asks for 1 entry, 500 asks for 200.
    client::LogQuery query{{}, "main", {}, {}, std::clamp<std::int64_t>(n, 1, kMaxLogPage)};
    if (path) {
        if (repo_given) {
            // With --repo there is no folder to resolve against, so the path is passed on as
            // typed.
            query.path = std::move(*path);
        } else {
            auto folder = find_working_folder();
            if (!folder) co_return std::unexpected(folder.error().to_general());
            CO_TRY(query.path, workdir::folder_relative_path(*folder, *path));
        }
    }
    CO_TRY(auto api, make_api_client());
    if (!before.empty()) {
        // The query takes the id that the server resolves from the typed text, so this call must
        // finish before the log is requested.
        auto id = co_await api.resolve_changeset(arg.repo, before);
        if (!id) co_return std::unexpected(std::move(id.error().error));
        query.before = std::move(*id);
    }
    auto page = co_await api.get_log(arg.repo, std::move(query));
    if (!page) co_return std::unexpected(std::move(page.error().error));
    out += workdir::format_log_lines(*page, arg.marker);
    co_return core::Result<>{};
}

core::Task<core::Result<>> cmd_show(std::string repo, std::string id, std::string& out) {
    CO_TRY(auto arg, parse_repo_arg(repo));
    CO_TRY(auto api, make_api_client());
    auto text = co_await client::show_changeset(api, arg.repo, std::move(id));
    if (!text) co_return std::unexpected(std::move(text.error().error));
    out += *text;
    co_return core::Result<>{};
}

} // namespace zerva::app
