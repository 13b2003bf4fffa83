/*
 * Answers JSON-RPC requests that arrive one per line: serve_mcp cuts the input into lines, passes
 * each to answer_line, and writes the answer with its line feed before it looks for the next.
 * answer_line repairs and trims the line, decodes it, writes the id back as compact JSON and then
 * chooses by method name. Whether the server holds an api_client decides the instructions, the
 * tool table and the route of a call alike, so it must not change between requests. A failed
 * hosted tool still gives a result, marked as an error; a failed read or write, or an id that
 * cannot be written back, ends the loop.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "client/api.hpp"
#include "core/blocking.hpp"
#include "core/http_client.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/tls.hpp"
#include "core/utf8.hpp"
#include "mcp/git_tools.hpp"
#include "mcp/hosted.hpp"
#include "mcp/rpc.hpp"
#include "mcp/tools.hpp"

namespace zerva::mcp {

namespace {

constexpr std::size_t kReadBlock = 8192;

constexpr std::string_view kGitInstructions =
    "Read GitHub repositories without cloning: history, blame, diffs, file reads, directory listings with sizes, "
    "and code search. Pass a full commit id as rev for exact answers; branch names are at most a few seconds behind "
    "GitHub.";

constexpr std::string_view kHostedInstructions =
    "Apps on this computer are Zerva repos: Pelm's own source control, not git. Each app has a working folder (on a "
    "Ravik computer, /workspace/apps/<name>, made with `zerva clone <workspace>/<name>`). Edit files there as usual, "
    "then use repo_status to see what changed, repo_diff to review it and repo_commit to save it on main. Other "
    "agents and people may commit to the same app at the same time. A commit names the changeset it builds on, so "
    "when main has moved on, repo_commit is refused and nothing changes: run repo_pull (it merges main's new changes "
    "into the folder), resolve any conflicts it lists, then repo_commit again. Nothing is ever overwritten. repo_log, "
    "repo_show, repo_file and repo_tree read any repo's history and files by its name (<workspace>/<name>, or just "
    "<name> in the default workspace), without a folder. Keep secrets out of the repo: .env files are ignored, and "
    "the app's environment variables hold them.";

// Serves just to count the fixed bytes of an answer: 33, made up of 22 before the id, 10 between
// id and result, and the closing brace. It must stay equal to the pieces that answer_line appends.
constexpr std::string_view kResultLineFrame = "{\"jsonrpc\":\"2.0\",\"id\":,\"result\":}";

// Both arguments go in unescaped, so each must already be one complete JSON text.
std::string result_line(std::string_view id, std::string_view result) {
    std::string line;
    line.reserve(128 + result.size());
    line += "{\"jsonrpc\":\"2.0\",\"id\":";
    line += id;
    line += ",\"result\":";
    line += result;
    line += '}';
    return line;
}

// The id is raw JSON, "null" when none could be read. The message is escaped, because it may
// repeat text from the client, such as an unknown method name.
std::string error_line(std::string_view id, int code, std::string_view message) {
    std::string line;
    line.reserve(128);
    line += "{\"jsonrpc\":\"2.0\",\"id\":";
    line += id;
    line += ",\"error\":{\"code\":";
    line += std::to_string(code);
    line += ",\"message\":";
    append_answer_string(line, message);
    line += "}}";
    return line;
}

std::string initialize_result(const McpServer& server, std::string_view protocol_version) {
    std::string out = "{\"capabilities\":{\"tools\":{}},\"instructions\":";
    append_answer_string(out, server.api_client ? kHostedInstructions : kGitInstructions);
    out += ",\"protocolVersion\":";
    append_answer_string(out, protocol_version);
    out += ",\"serverInfo\":{\"name\":\"zerva\",\"version\":";
    append_answer_string(out, server.version);
    out += "}}";
    return out;
}

std::string tools_list(const McpServer& server) {
    if (server.api_client) return tools_list_result(list_hosted_tools());
    std::vector<ToolListing> listing;
    for (const GitTool& tool : git_tools()) listing.push_back(list_git_tool(tool));
    return tools_list_result(listing);
}

// Each failure here becomes a ToolOutcome with is_error set, so the client gets it as the result
// of its call and not as a JSON-RPC error.
core::Task<ToolOutcome> hosted_call(const McpServer& server, const ToolCall& call) {
    const HostedTool* tool = find_hosted_tool(call.name);
    if (tool == nullptr) co_return tool_failure("unknown tool " + call.name);
    // The check looks at the argument's text form: a missing name, a list or a string of blanks
    // all count as absent, while the number 0 and the boolean false give "0" and pass.
    for (std::string_view required : tool->required)
        if (string_argument(call.arguments, required).empty()) co_return tool_failure(std::string(required) + " is required");
    auto text = co_await call_hosted_tool(server.api_client, call.name, call.arguments);
    if (!text) co_return tool_failure(hosted_tool_error_text(text.error()));
    co_return ToolOutcome{std::move(*text)};
}

// Writes the whole text to the descriptor; a write that takes nothing is an error.
core::Result<> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // The signal came before any byte was taken, so the same text is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail("write standard output: " + core::io_error_text(core::IoError::last_os()));
        if (n == 0) return core::fail("write standard output: failed to write whole buffer");
        // A pipe may take part of the text; the next round goes on from the first byte not yet
        // written.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

TokenSource once_token_source(std::function<std::string()> lookup) {
    // A once_flag can be neither copied nor moved, while a std::function must be copyable. The
    // flag therefore lives in a shared cell, and all copies of the returned source use the same
    // token.
    struct Cell {
        std::once_flag once;
        std::string token;
        std::function<std::string()> lookup;
    };
    auto cell = std::make_shared<Cell>();
    cell->lookup = std::move(lookup);
    return [cell] {
        // If the lookup throws, the flag stays unset: the exception reaches this caller and the
        // next call runs the lookup again.
        std::call_once(cell->once, [&] { cell->token = cell->lookup(); });
        return cell->token;
    };
}

core::Task<core::Result<std::optional<std::string>>> answer_line(McpServer& server, std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    // The decoder requires valid UTF-8, so this comes before it. It may replace the line's buffer,
    // so the trimmed view is taken afterwards.
    if (!core::is_valid_utf8(line)) line = core::lossy_utf8(line);
    std::string_view trimmed = core::trim_white_space(line);
    if (trimmed.empty()) co_return std::optional<std::string>{};
    if (trimmed.size() != line.size()) {
        // The offset is taken before either erase, and the tail goes first so that it still holds.
        // For two blanks, {} and two blanks, start is 2: erase(4) drops the tail, then erase(0, 2)
        // leaves {}.
        const std::size_t start = static_cast<std::size_t>(trimmed.data() - line.data());
        line.erase(start + trimmed.size());
        line.erase(0, start);
    }
    RpcLine decoded = decode_rpc_request(std::move(line));
    if (std::holds_alternative<RpcNotification>(decoded)) co_return std::optional<std::string>{};
    if (std::holds_alternative<RpcUnreadable>(decoded)) co_return error_line("null", -32700, "parse error");
    // This refers into decoded, and the id and params are views of the text it holds, so decoded
    // must stay unchanged until the call is decoded.
    const RpcRequest& request = std::get<RpcRequest>(decoded);
    std::optional<std::string> id = write_json_text(request.id());
    if (!id) co_return core::fail("the request's id cannot be written back as JSON");
    const std::string& m = request.method;
    if (m == "ping") co_return result_line(*id, "{}");
    if (m == "initialize")
        co_return result_line(*id, initialize_result(server, answered_protocol_version(request.params())));
    if (m == "tools/list") co_return result_line(*id, tools_list(server));
    // A request without a method has an empty name and ends up here too.
    if (m != "tools/call") co_return error_line(*id, -32601, "method not found: " + m);
    std::optional<ToolCall> call = decode_tool_call(request.params());
    if (!call) co_return error_line(*id, -32602, "invalid params");
    ToolOutcome outcome;
    if (server.api_client) {
        outcome = co_await hosted_call(server, *call);
    } else {
        outcome = co_await git_tool_call(server, call->name, call->arguments);
    }
    // Built in one piece with room for the line feed that ends it: a large answer is
    // then held once as text and once as the line, never copied again.
    std::string answer;
    // The 2 covers the line feed that serve_mcp adds and one spare byte. The result's size is an
    // upper bound, so the appends below need no second allocation.
    answer.reserve(kResultLineFrame.size() + id->size() + tool_call_result_size(outcome) + 2);
    answer += "{\"jsonrpc\":\"2.0\",\"id\":";
    answer += *id;
    answer += ",\"result\":";
    append_tool_call_result(answer, outcome);
    // Swapping with an empty string gives the memory back at once, where clear() would usually
    // keep the capacity.
    std::string().swap(outcome.text);
    answer += '}';
    co_return answer;
}

core::Task<core::Result<>> serve_mcp(McpServer& server, int in, int out) {
    // A client supplied by the caller is kept with its own settings; the 60-second limit applies
    // just to one built here.
    if (!server.http_client) {
        core::ensure_tls_provider();
        core::http::ClientSettings settings;
        settings.request_timeout = std::chrono::seconds(60);
        auto client = core::http::Client::create(settings);
        if (!client) co_return core::fail("can't make an HTTP client: " + client.error().text());
        server.http_client = std::move(*client);
    }
    std::string block(kReadBlock, '\0');
    // Bytes pos to have of the block are read but not yet used, and they carry over from one line
    // to the next. After a read of "a\nbc", have is 4; the first line takes "a" and leaves pos at
    // 2, the second takes "bc" and reads on for its end.
    std::size_t have = 0, pos = 0;
    bool at_end = false;
    for (;;) {
        std::string line;
        bool ended_by_newline = false;
        for (;;) {
            if (pos == have) {
                if (at_end) break;
                auto read_block = [in, data = block.data()] {
                    ssize_t r;
                    do r = ::read(in, data, kReadBlock);
                    while (r < 0 && errno == EINTR);
                    // errno belongs to the thread that made the call, so its value travels back as
                    // a negative count.
                    return r < 0 ? -static_cast<ssize_t>(errno) : r;
                };
                const ssize_t n = co_await core::run_blocking(read_block);
                if (n < 0)
                    co_return core::fail("read standard input: " +
                                         core::io_error_text(core::IoError::os(static_cast<int>(-n))));
                if (n == 0) {
                    // Remembered across lines: a last line without a line feed is still answered,
                    // and the round after it stops without reading again.
                    at_end = true;
                    break;
                }
                have = static_cast<std::size_t>(n);
                pos = 0;
            }
            const char* start = block.data() + pos;
            const void* newline = std::memchr(start, '\n', have - pos);
            const std::size_t take =
                newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : have - pos;
            // Tested before the append, so the line never grows past the limit. A line of exactly
            // kMaxLineBytes passes; one byte more ends the server, since the rest of the line is
            // not skipped.
            if (line.size() + take > kMaxLineBytes)
                co_return core::fail("read standard input: line scanner: token too long");
            line.append(start, take);
            pos += take;
            if (newline) {
                ++pos;
                ended_by_newline = true;
                break;
            }
        }
        // A blank line that had its line feed is not the end of input; answer_line gives no answer
        // for it and the loop goes on.
        if (!ended_by_newline && line.empty()) co_return core::Result<>{};
        CO_TRY(std::optional<std::string> answer, co_await answer_line(server, std::move(line)));
        if (!answer) continue;
        answer->push_back('\n');
        // The write job refers to this string, which outlives it because the loop waits for the
        // job before going on.
        const std::string& text = *answer;
        auto write_answer = [out, &text]() -> core::Result<bool> {
            if (auto r = write_all(out, text); !r) return std::unexpected(std::move(r.error()));
            return true;
        };
        CO_TRY(auto written, co_await core::run_blocking(write_answer));
        (void)written;
    }
}

} // namespace zerva::mcp
