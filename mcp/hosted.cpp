/*
 * Runs the tools that work on a local folder or read a repo through the API, and turns their
 * results into text for the model. One static table supplies the listing, the lookup and the
 * required arguments, while call_hosted_tool picks folder_tool or repo_tool by the tool's name.
 * Both give an Outcome: the text, or a HostedError that hosted_tool_error_text later puts into
 * words. The last branch of each runner has no name check, so a new tool needs its own branch as
 * well as a table entry; without one it would run as repo_tree.
 */
#include "mcp/hosted.hpp"

#include <charconv>

#include "client/api.hpp"
#include "client/urls.hpp"
#include "core/utf8.hpp"
#include "mcp/rpc.hpp"
#include "workdir/commit.hpp"
#include "workdir/diff.hpp"
#include "workdir/pull.hpp"
#include "workdir/scan.hpp"

namespace zerva::mcp {

namespace {

using Object = JsonValue::Object;
using Args = std::optional<Object>;
using Outcome = core::Expected<std::string, HostedError>;

// The limit property in log_schema repeats both numbers in its text, so change them together.
constexpr std::int64_t kDefaultLogLimit = 30;
constexpr std::int64_t kMaxLogLimit = 200;

JsonValue text_property(std::string_view description) { return property("string", description); }

// Serves repo_pull as well as repo_status, since both take only `dir`.
Object status_schema() { return props({{"dir", dir_property()}}); }
Object diff_schema() {
    return props({{"dir", dir_property()}, {"path", text_property("Only this file or folder (a path inside the repo)")}});
}
Object commit_schema() {
    return props({{"dir", dir_property()}, {"message", text_property("What changed and why; the first line is the summary")}});
}
// `limit` is declared an integer here but reaches log_limit as text, which does the range check.
Object log_schema() {
    return props({{"name", name_property()},
                  {"ref", ref_property()},
                  {"at", text_property("Start from this changeset id instead of ref")},
                  {"path", text_property("Only changesets touching this file or folder")},
                  {"limit", property("integer", "How many (default 30, at most 200)")},
                  {"before", text_property("For the next page: the id repo_log gave as before=")}});
}
Object show_schema() {
    return props({{"name", name_property()}, {"id", text_property("The changeset id, or the short id repo_log prints")}});
}
Object file_schema() {
    return props({{"name", name_property()},
                  {"path", text_property("The file's path inside the repo")},
                  {"at", at_property()},
                  {"ref", ref_property()}});
}
Object tree_schema() {
    return props({{"name", name_property()},
                  {"at", at_property()},
                  {"ref", ref_property()},
                  {"path", text_property("Only files under this folder")}});
}

// Built on the first call and never changed, so spans and pointers into it stay valid for the rest
// of the run. The names must match the comparisons in call_hosted_tool, folder_tool and repo_tool.
const std::vector<HostedTool>& table() {
    static const std::vector<HostedTool> tools = {
        {"repo_status",
         "List the files in an app's working folder that differ from the changeset it was last synced to (added, "
         "modified, deleted), and any conflicts a pull left. Reads only the folder, so it is fast; run it before "
         "repo_commit.",
         status_schema, {"dir"}},
        {"repo_diff",
         "Show the working folder's uncommitted changes as a unified diff against the changeset it was last synced to, "
         "for review before repo_commit.",
         diff_schema, {"dir"}},
        {"repo_commit",
         "Commit every change in the working folder to main as one changeset, with a message saying what changed and "
         "why. If someone else committed first, it is refused and nothing changes: run repo_pull, resolve any "
         "conflicts, then repo_commit again.",
         commit_schema, {"dir", "message"}},
        {"repo_pull",
         "Bring the working folder up to the newest main. Files only main changed are updated; files both sides "
         "changed are merged line by line. Where both changed the same lines, the file is left with <<<<<<< yours, "
         "=======, >>>>>>> theirs markers around the two versions: edit it to keep what should stay, delete the "
         "markers, then repo_commit. Your own uncommitted changes are kept.",
         status_schema, {"dir"}},
        {"repo_log",
         "List a Zerva repo's changesets, newest first: short id, time, author, summary and how many files each "
         "added, modified and deleted. Optionally only those touching a path.",
         log_schema, {"name"}},
        {"repo_show",
         "Show one changeset of a Zerva repo: author, time, full message, the files it touched and the patch against "
         "its parent.",
         show_schema, {"name", "id"}},
        {"repo_file",
         "Read one file of a Zerva repo at a changeset (default: the newest on main). Text up to 1 MB is shown.",
         file_schema, {"name", "path"}},
        {"repo_tree",
         "List the files of a Zerva repo at a changeset (default: the newest on main), with sizes, optionally only "
         "under one folder.",
         tree_schema, {"name"}},
    };
    return tools;
}

// These three helpers wrap an error in the matching alternative of HostedError, so that a runner
// can co_return it as a failed Outcome.
Outcome folder_failure(workdir::FolderError e) {
    return std::unexpected(HostedError{std::move(e)});
}
Outcome api_failure(client::Failure f) { return std::unexpected(HostedError{std::move(f)}); }
Outcome general_failure(std::string text) { return std::unexpected(HostedError{core::Error(std::move(text))}); }

// The limit of repo_log: 30 unless given, at most 200; none when it is not a positive number.
std::optional<std::int64_t> log_limit(std::string_view text) {
    if (text.empty()) return kDefaultLogLimit;
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    // std::from_chars takes a minus but no plus, so one sign is removed by hand. The digit check
    // that follows refuses a second sign: "+-5" leaves "-5", which would otherwise parse.
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be a number: "10x" stops early and gives none, as do "0", "-5" and a
    // number too large for int64. A large number that fits is cut instead, so "500" gives 200.
    if (ec != std::errc() || end != digits.data() + digits.size() || negative || n < 1) return std::nullopt;
    return std::min(n, kMaxLogLimit);
}

// A failed API call: the server's refusal with its status, else the failure's text.
std::string api_failure_text(const client::Failure& failure) {
    // A refusal with status 0 falls through to the error's own text. With the text "no such repo"
    // and status 404 the result is "no such repo (HTTP 404)".
    if (failure.refusal && failure.refusal->status != 0)
        return failure.refusal->text() + " (HTTP " + std::to_string(failure.refusal->status) + ")";
    return failure.error.text();
}

// The first `n` characters of a text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < text.size() && chars < n; ++chars) {
        core::Utf8Char c = core::decode_utf8(text, pos);
        // A byte that does not decode has length 0 and counts as one character, which also keeps
        // the loop moving. The cut falls between characters: for "aéb" and n = 2, pos goes 0, 1, 3
        // and the result is "aé".
        pos += c.len ? c.len : 1;
    }
    return std::string(text.substr(0, pos));
}

// The folder is found first, so a `dir` outside one fails before the tool's own work starts. Of
// the four tools here, repo_status alone makes no use of `api`.
core::Task<Outcome> folder_tool(std::shared_ptr<const client::ApiClient> api, std::string name, const Args& args) {
    auto found = workdir::find_working_folder(string_argument(args, "dir"));
    if (!found) co_return folder_failure(std::move(found.error()));
    // A reference into `found`, which lives in the coroutine's frame and so stays valid across the
    // co_awaits below.
    workdir::WorkingFolder& folder = *found;
    std::string text;
    if (name == "repo_status") {
        auto report = workdir::folder_status(folder);
        if (!report) co_return folder_failure(std::move(report.error()));
        report->fmt(text);
    } else if (name == "repo_diff") {
        std::string path = string_argument(args, "path");
        std::string filter;
        // A path with a leading slash is a file system path and is made relative to the folder.
        // Any other is taken as already inside the repo and loses its trailing slashes, so
        // "src/ui/" becomes "src/ui".
        if (path.starts_with('/')) {
            auto rel = workdir::folder_relative_path(folder, path);
            if (!rel) co_return std::unexpected(HostedError{std::move(rel.error())});
            filter = std::move(*rel);
        } else {
            std::string_view p = path;
            while (p.starts_with('/')) p.remove_prefix(1);
            while (p.ends_with('/')) p.remove_suffix(1);
            filter = std::string(p);
        }
        auto diff = co_await workdir::diff_folder(folder, std::move(api), std::move(filter));
        if (!diff) co_return folder_failure(std::move(diff.error()));
        // An empty diff gets a line of its own, so the model is not handed a blank answer.
        text = diff->empty() ? std::string("no changes\n") : std::move(*diff);
    } else if (name == "repo_commit") {
        // commit_folder gets the client by reference, so `api` must stay in this frame until the
        // commit ends; the diff and pull branches can give theirs away.
        auto report = co_await workdir::commit_folder(folder, *api, string_argument(args, "message"));
        if (!report) co_return folder_failure(std::move(report.error()));
        report->fmt(text);
    } else {
        auto report = co_await workdir::pull_folder(folder, std::move(api));
        if (!report) co_return folder_failure(std::move(report.error()));
        report->fmt(text);
    }
    co_return text;
}

// `args` is a reference that is read again after the first co_await, so the caller must keep the
// arguments alive until the task ends.
core::Task<Outcome> repo_tool(std::shared_ptr<const client::ApiClient> api, std::string tool, const Args& args) {
    const std::string name = string_argument(args, "name");
    if (!client::parse_repo_ref(name).valid)
        co_return general_failure("name must be a Zerva repo's name: <workspace>/<name>, or just a name like my-app");
    const std::string ref = string_argument(args, "ref");
    std::string at = string_argument(args, "at");
    if (!at.empty()) {
        // Done once, ahead of the branches, so that the log, file and tree requests carry the id
        // the API resolved. An id that cannot be resolved ends the call here.
        auto resolved = co_await api->resolve_changeset(name, at);
        if (!resolved) co_return api_failure(std::move(resolved.error()));
        at = std::move(*resolved);
    }
    if (tool == "repo_log") {
        client::LogQuery query;
        query.at = at;
        // `at` wins over `ref`, so the query carries at most one of them. When both are empty the
        // API picks the start.
        query.ref = at.empty() ? ref : std::string();
        query.path = string_argument(args, "path");
        query.before = string_argument(args, "before");
        std::optional<std::int64_t> limit = log_limit(string_argument(args, "limit"));
        if (!limit) co_return general_failure("limit must be a positive number");
        query.limit = *limit;
        auto page = co_await api->get_log(name, std::move(query));
        if (!page) co_return api_failure(std::move(page.error()));
        std::string listing = workdir::format_log_lines(*page, "");
        co_return listing;
    }
    if (tool == "repo_show") {
        auto text = co_await client::show_changeset(*api, name, string_argument(args, "id"));
        if (!text) co_return api_failure(std::move(text.error()));
        co_return std::move(*text);
    }
    // Shared by repo_file and repo_tree, and again `ref` is sent only when `at` is empty.
    client::QueryPairs query;
    if (!at.empty()) client::set_query_param(query, "at", at);
    else if (!ref.empty()) client::set_query_param(query, "ref", ref);
    const std::string path = string_argument(args, "path");
    if (tool == "repo_file") {
        // Sent even when empty, since a file request needs a path; repo_tree below leaves an empty
        // path out.
        client::set_query_param(query, "path", path);
        std::string route = client::repo_api_path(*api, name, {"file"});
        auto file = co_await api->request_json<client::File>(std::string("GET"), std::move(route), std::move(query),
                                                             std::nullopt, client::parse_file);
        if (!file) co_return api_failure(std::move(file.error()));
        // An empty url means the content came in the answer itself. Otherwise the text names the
        // file instead: path logo.png, size 2048 and blob ab12 give "logo.png is 2048 bytes,
        // binary or over 1 MB, so it isn't shown (blob ab12)".
        if (file->url.empty()) co_return std::move(file->content);
        co_return file->path + " is " + std::to_string(file->size) + " bytes, binary or over 1 MB, so it isn't shown (blob " +
            file->blob + ")";
    }
    if (!path.empty()) client::set_query_param(query, "path", path);
    std::string route = client::repo_api_path(*api, name, {"tree"});
    auto tree = co_await api->request_json<client::Tree>(std::string("GET"), std::move(route), std::move(query),
                                                         std::nullopt, client::parse_tree);
    if (!tree) co_return api_failure(std::move(tree.error()));
    co_return workdir::format_tree_listing(*tree);
}

} // namespace

std::span<const HostedTool> hosted_tools() { return table(); }

const HostedTool* find_hosted_tool(std::string_view name) { return find_tool(std::span<const HostedTool>(table()), name); }

std::vector<ToolListing> list_hosted_tools() {
    std::vector<ToolListing> out;
    // Keeps the table's order and builds each schema afresh, so the caller owns the listing's
    // JSON.
    for (const HostedTool& t : table()) out.push_back({t.name, t.description, input_schema(t.schema(), t.required)});
    return out;
}

JsonValue dir_property() {
    return text_property("The app's working folder (or any folder inside it), for example /workspace/apps/my-app");
}
JsonValue name_property() {
    return text_property("The Zerva repo: <workspace>/<name>, or just <name> in the default workspace, for example my-app");
}
JsonValue at_property() {
    return text_property("A changeset id (the short ids repo_log prints work too). Default: the newest on ref");
}
JsonValue ref_property() { return text_property("Ref to read when at is not given. Default: main"); }

core::Task<core::Expected<std::string, HostedError>> call_hosted_tool(std::shared_ptr<const client::ApiClient> api,
                                                                      std::string name, const Args& arguments) {
    // The four folder tools are named here; every other name goes to repo_tool. `arguments` is
    // passed on by reference, so it must outlive this task.
    if (name == "repo_status" || name == "repo_diff" || name == "repo_commit" || name == "repo_pull")
        co_return co_await folder_tool(std::move(api), std::move(name), arguments);
    co_return co_await repo_tool(std::move(api), std::move(name), arguments);
}

std::string hosted_tool_error_text(const HostedError& error) {
    if (const auto* folder = std::get_if<workdir::FolderError>(&error)) {
        // The two folder errors that the model can act on come first and get step-by-step advice.
        // An API failure inside a folder operation then reads the same as one from a repo tool,
        // and the rest use their general text.
        if (const auto* stale = folder->as<workdir::StaleError>())
            return "Nothing was committed: main has moved on since this folder's base (main is at " +
                   first_chars(stale->head, 12) +
                   "). Run repo_pull with the same dir to merge the new changes into the folder, resolve any conflicts "
                   "it lists, then call repo_commit again.";
        if (folder->as<workdir::NotFolder>() != nullptr)
            return "dir is not inside a Zerva working folder (no .zerva/state.json there or above). Clone the app "
                   "first: zerva clone <workspace>/<name> /workspace/apps/<name>";
        if (const client::Failure* failure = folder->api_failure()) return api_failure_text(*failure);
        return folder->to_general().text();
    }
    if (const auto* failure = std::get_if<client::Failure>(&error)) return api_failure_text(*failure);
    // The other two alternatives have returned by now, so std::get finds the core::Error.
    return std::get<core::Error>(error).text();
}

} // namespace zerva::mcp
