/*
 * Turns a tool call into one HTTP request to the proxy, and the answer into the outcome of the
 * call. A static table ties each tool name to its schema, proxy action, query keys and optional
 * renderer, so listing and calling work from the same rows. A call finds its row, checks the
 * repository and the required arguments, builds the URL, decides whether the token may travel with
 * it, and sends. The status is judged before the body is shown as a file, rendered or passed on.
 */
#include "mcp/git_tools.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include "client/errors.hpp"
#include "client/github_token.hpp"
#include "client/urls.hpp"
#include "core/http_client.hpp"
#include "core/jsontext.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "mcp/render.hpp"
#include "mcp/rpc.hpp"
#include "mcp/server.hpp"

namespace zerva::mcp {

namespace {

// At most this much of an answer's body is read.
constexpr std::size_t kMaxAnswerBytes = std::size_t{32} << 20;

JsonValue::Object rev_only() { return props({{"rev", rev_property()}}); }
JsonValue::Object rev_and_path() { return props({{"rev", rev_property()}, {"path", path_property()}}); }
// The defaults and limits named in these schemas are description text for the client; proxy_url
// applies no range of its own to the values it forwards.
JsonValue::Object log_schema() {
    return props({{"rev", rev_property()},
                  {"path", path_property()},
                  {"limit", property("integer", "Max commits (default 30, max 500)")},
                  {"skip", property("integer", "Commits to skip, for paging")},
                  {"follow", property("boolean", "Follow the path across renames")}});
}
JsonValue::Object blame_schema() {
    return props({{"rev", rev_property()},
                  {"path", path_property()},
                  {"start", property("integer", "First line (1-based)")},
                  {"end", property("integer", "Last line (inclusive)")}});
}
JsonValue::Object diff_schema() {
    return props({{"base", property("string", "Base revision")},
                  {"head", property("string", "Head revision (default: the default branch)")},
                  {"path", path_property()},
                  {"merge_base", property("boolean", "Diff from the merge base of base and head (like a pull request)")},
                  {"patch", property("boolean", "Include the patch (default true)")}});
}
JsonValue::Object grep_schema() {
    return props({{"query", property("string", "Text to search for")},
                  {"rev", rev_property()},
                  {"path", property("string", "Limit to this directory or file")},
                  {"regex", property("boolean", "Treat query as an extended regular expression")},
                  {"ignore_case", property("boolean", std::nullopt)},
                  {"max", property("integer", "Max matches (default 100, max 1000)")}});
}

// Built on the first call and never changed, so spans and row pointers handed out stay valid while
// the program runs. In a query key pair the argument name comes first and the proxy's key second;
// they differ for repo_grep, where query is sent as q and ignore_case as icase. A null renderer
// leaves the answer's form to the end of git_tool_call.
const std::vector<GitTool>& table() {
    static const std::vector<GitTool> tools = {
        {"repo_resolve", "Resolve a branch, tag or short revision to a full commit id.", rev_only, {}, "resolve",
         {{"rev", "rev"}}, nullptr},
        {"repo_commit", "Show one commit: author, date, parents and full message.", rev_only, {}, "commit",
         {{"rev", "rev"}}, nullptr},
        {"repo_log", "List commits, newest first, optionally only those touching a path.", log_schema, {}, "log",
         {{"rev", "rev"}, {"path", "path"}, {"limit", "limit"}, {"skip", "skip"}, {"follow", "follow"}},
         render_log_answer},
        {"repo_tree", "List a directory with each entry's type and size in bytes.", rev_and_path, {}, "tree",
         {{"rev", "rev"}, {"path", "path"}}, render_tree_answer},
        {"repo_read_file", "Read a file's contents at a revision.", rev_and_path, {"path"}, "file",
         {{"rev", "rev"}, {"path", "path"}}, nullptr},
        {"repo_blame", "Show which commit and author last changed each line of a file.", blame_schema, {"path"},
         "blame", {{"rev", "rev"}, {"path", "path"}, {"start", "start"}, {"end", "end"}}, render_blame_answer},
        {"repo_diff", "Diff two revisions: changed files plus a unified patch.", diff_schema, {"base"}, "diff",
         {{"base", "base"}, {"head", "head"}, {"path", "path"}, {"merge_base", "merge_base"}, {"patch", "patch"}},
         render_diff_answer},
        {"repo_grep", "Search file contents at a revision. Fixed string by default.", grep_schema, {"query"}, "grep",
         {{"query", "q"},
          {"rev", "rev"},
          {"path", "path"},
          {"regex", "regex"},
          {"ignore_case", "icase"},
          {"max", "max"}},
         render_grep_answer},
    };
    return tools;
}

// The repo argument without the GitHub web address in front and ".git" behind, each
// dropped at most once.
std::string repo_of(std::string text) {
    // Both "owner/name" and "owner/name.git" come out as "owner/name". Anything else left over is
    // for is_owner_name to judge in git_tool_call.
    const std::string prefix = "https://" + std::string(client::kGitHubHost) + "/";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    if (text.ends_with(".git")) text.resize(text.size() - 4);
    return text;
}

// The repo goes into the path unescaped, so the caller must have checked it with is_owner_name
// first. Query keys and values are escaped here.
std::string proxy_url(const McpServer& server, std::string_view repo, const GitTool& tool,
                      const std::optional<JsonValue::Object>& arguments) {
    // Sorting makes the URL independent of the order of keys in the table row: repo_log with rev
    // "main" and limit "5" ends in "?limit=5&rev=main".
    std::map<std::string, std::string> query; // byte order of the keys
    for (const QueryKey& q : tool.query_keys) {
        std::string value = string_argument(arguments, q.argument);
        if (!value.empty()) query.insert_or_assign(std::string(q.key), std::move(value));
    }
    std::string_view base = server.proxy_url;
    // Keeps the joined path from starting with a double slash when the configured URL ends in one.
    if (base.ends_with('/')) base.remove_suffix(1);
    const std::string_view host = server.upstream_host.empty() ? client::kGitHubHost : server.upstream_host;
    std::string url = std::string(base) + "/api/v1/" + std::string(host) + "/" + std::string(repo) + "/" +
                      std::string(tool.action);
    // The question mark is written with the first key, so a query without keys adds nothing to the
    // URL.
    char sep = '?';
    for (const auto& [key, value] : query) {
        url += sep;
        url += client::escape_query_component(key) + "=" + client::escape_query_component(value);
        sep = '&';
    }
    return url;
}

bool is_text_file(std::string_view body) {
    // A zero byte is itself valid UTF-8, so the encoding check alone would let it through.
    return body.find('\0') == std::string_view::npos && core::is_valid_utf8(body);
}

// The message of an answer whose status is not 200.
std::string refusal_message(unsigned status, std::string_view body) {
    // The whole body is the fallback message; a non-empty "Error" string in a JSON answer replaces
    // it. Status 400 with {"Error":"bad rev"} gives "bad rev (HTTP 400)".
    std::string message(core::trim_white_space(core::lossy_utf8(body)));
    if (std::unique_ptr<AnswerObject> answer = AnswerObject::decode(body)) {
        if (std::optional<JsonValue> error = decode_member(*answer, "Error");
            error && error->text() != nullptr && !error->text()->empty())
            message = *error->text();
    }
    // Tested after the JSON message is taken out, so the prefix is found in either form of answer.
    // A 401 or 404 with some other message keeps its own words.
    if ((status == 401 || status == 404) && (message.empty() || message.starts_with("zerva: upstream said")))
        message = "GitHub refused access (repository missing or token lacks access)";
    return message + " (HTTP " + std::to_string(status) + ")";
}

// Said once per run on standard error, which is the user's and not the protocol's.
void warn_token_withheld(std::string_view proxy) {
    static std::once_flag once;
    // The flag is shared by all calls, so the warning names the proxy of the first one and later
    // calls print nothing, even for another proxy.
    std::call_once(once, [&] {
        const std::string text = "zerva: the GitHub token is not sent to the proxy " + std::string(proxy) +
                                 " over plain http; give an https proxy URL, or one on this machine\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });
}

} // namespace

std::span<const GitTool> git_tools() { return table(); }

// Null when no row has the name.
const GitTool* find_git_tool(std::string_view name) { return find_tool(std::span<const GitTool>(table()), name); }

JsonValue rev_property() { return property("string", "Branch, tag or commit id. Default: the default branch."); }
JsonValue path_property() { return property("string", "Path inside the repository"); }

ToolListing list_git_tool(const GitTool& tool) {
    // The schema function returns a fresh object, so adding repo changes nothing shared. For
    // repo_read_file the required list becomes repo, path.
    JsonValue::Object properties = tool.schema();
    properties.insert_or_assign("repo", property("string", "GitHub repository as \"owner/name\""));
    std::vector<std::string_view> required{"repo"};
    required.insert(required.end(), tool.required.begin(), tool.required.end());
    return {tool.name, tool.description, input_schema(std::move(properties), required)};
}

// The coroutine keeps references to server and arguments, so the caller must keep both alive until
// the task is done; name is held by value.
core::Task<ToolOutcome> git_tool_call(const McpServer& server, std::string name,
                                      const std::optional<JsonValue::Object>& arguments) {
    const GitTool* tool = find_git_tool(name);
    if (tool == nullptr) co_return tool_failure("unknown tool " + name);
    const std::string repo = repo_of(string_argument(arguments, "repo"));
    // Must come before proxy_url, which relies on the checked form.
    if (!is_owner_name(repo)) co_return tool_failure("repo must look like \"owner/name\"");
    for (std::string_view required : tool->required)
        if (string_argument(arguments, required).empty()) co_return tool_failure(std::string(required) + " is required");

    core::http::ClientRequest request;
    request.url = proxy_url(server, repo, *tool, arguments);
    // Taken now because the request is moved into send, while the error messages after it still
    // quote the URL.
    const std::string quoted = core::quote_text(request.url);
    std::string token = server.token_source ? (*server.token_source)() : std::string();
    // Judged on the full request URL. A withheld token does not fail the call: the request goes
    // out without an Authorization header.
    if (!token.empty() && !client::token_may_go_to(request.url)) {
        warn_token_withheld(server.proxy_url);
        token.clear();
    }
    if (!token.empty()) {
        std::string value = "Bearer " + token;
        // A token that cannot form a valid header value ends the call here, before anything is
        // sent.
        if (auto bad = client::check_header_value("Authorization", value))
            co_return tool_failure("zerva proxy unreachable: Get " + quoted + ": " + bad->text());
        request.headers.add("Authorization", std::move(value));
    }
    auto sent = co_await server.http_client->send(std::move(request));
    if (!sent) {
        const core::http::ClientError& err = sent.error();
        if (err.is_build()) co_return tool_failure("parse " + quoted + ": " + err.text());
        co_return tool_failure("zerva proxy unreachable: Get " + quoted + ": " + client::dial_error_text(err));
    }
    core::http::ClientResponse& answer = *sent;
    const unsigned status = answer.status();
    const std::string blob(answer.headers().get("x-zerva-blob"));
    // The limit is 32 << 20 = 33,554,432 bytes. When reading fails the call fails too, and no
    // partial body is shown.
    auto read = co_await answer.read_body(kMaxAnswerBytes);
    if (!read) {
        if (read.error().is_timeout())
            co_return tool_failure("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
        co_return tool_failure(read.error().text());
    }
    std::string body = std::move(*read);
    // Anything but 200, even another 2xx status, is a failure, so the code below and the renderers
    // see bodies of 200 answers only.
    if (status != 200) co_return tool_failure(refusal_message(status, body));
    // File contents are returned byte for byte when they are text. A binary file is still a
    // success, described by its size and the blob id from the answer's header.
    if (tool->action == "file") {
        if (is_text_file(body)) co_return ToolOutcome{std::move(body)};
        co_return ToolOutcome{"binary file, " + std::to_string(body.size()) + " bytes (blob " + blob + "); not shown"};
    }
    if (tool->renderer != nullptr) co_return ToolOutcome{tool->renderer(body)};
    // Reached by repo_resolve and repo_commit, whose rows have no renderer. A valid body is moved
    // out unchanged; an invalid one goes through the lossy conversion, so the outcome holds UTF-8
    // either way.
    if (core::is_valid_utf8(body)) co_return ToolOutcome{std::move(body)};
    co_return ToolOutcome{core::lossy_utf8(body)};
}

} // namespace zerva::mcp
