/*
 * Runs pull and diff: both check arguments, find the working folder, build a shared client and
 * then await the workdir call. Argument mistakes are thus reported before the disk or network is
 * touched. Text reaches the sink in one write, and only after the work has succeeded.
 */
#include "app/repo_sync.hpp"

#include <memory>

#include "app/repo_history.hpp"
#include "core/repo_error.hpp"
#include "workdir/diff.hpp"
#include "workdir/pull.hpp"
#include "workdir/scan.hpp"

namespace zerva::app {

core::Task<core::Result<>> pull_command(const std::vector<std::string>& args, const OutputSink& out) {
    if (!args.empty()) co_return core::fail("usage: zerva pull");
    auto folder = find_working_folder();
    if (!folder) co_return core::fail(folder.error().to_general());
    CO_TRY(auto api, make_shared_client());
    auto report = co_await workdir::pull_folder(*folder, std::move(api));
    if (!report) co_return core::fail(report.error().to_general());
    std::string text;
    report->fmt(text);
    // Written before the conflict check, so the user sees which files conflict even though the
    // command then fails.
    out(text);
    if (!report->conflicts.empty() || !report->binary_conflicts.empty()) co_return core::fail(core::pull_conflicts_error());
    co_return core::Result<>{};
}

core::Task<core::Result<>> diff_command(const std::vector<std::string>& args, const OutputSink& out) {
    FlagSet set("diff", false);
    CO_TRY(auto pos, parse_command_flags(set, args));
    if (pos.size() > 1) co_return core::fail("usage: zerva diff [path]");
    auto folder = find_working_folder();
    if (!folder) co_return core::fail(folder.error().to_general());
    // Stays empty when no path is given; otherwise it holds the path relative to the folder.
    std::string filter;
    if (!pos.empty()) {
        CO_TRY(filter, workdir::folder_relative_path(*folder, pos[0]));
    }
    CO_TRY(auto api, make_shared_client());
    auto text = co_await workdir::diff_folder(*folder, std::move(api), std::move(filter));
    if (!text) co_return core::fail(text.error().to_general());
    // Without differences the sink is not called at all.
    if (!text->empty()) out(*text);
    co_return core::Result<>{};
}

} // namespace zerva::app
