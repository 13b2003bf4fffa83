#pragma once
// The MCP server on standard input and output: one JSON-RPC 2.0 request per line, each
// handled to its end and answered (written and flushed) before the next line is read.
//
//   McpServer server;                      // git-mirror mode: proxy_url and token_source
//   server.api_client = shared_api_client; // hosted mode: the Zerva repo tools
//   CO_TRY(auto done, co_await serve_mcp(server));

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zerva::core::http {
class Client;
}
namespace zerva::client {
class ApiClient;
}

namespace zerva::mcp {

// Gives the GitHub token text (possibly empty).
using TokenSource = std::function<std::string()>;

// A TokenSource that runs `lookup` at its first call and gives that result, empty or
// not, to every call for the life of the process; a second caller waits for the first.
TokenSource once_token_source(std::function<std::string()> lookup);

struct McpServer {
    std::string proxy_url;     // the caching git proxy; empty in hosted mode
    std::string upstream_host; // empty: the GitHub host
    std::string version = "dev";
    std::optional<TokenSource> token_source;              // git-mirror mode only
    std::shared_ptr<const core::http::Client> http_client; // empty: serve_mcp builds one
    std::shared_ptr<const client::ApiClient> api_client;   // present exactly in hosted mode
};

// The longest line, in bytes before its newline.
inline constexpr std::size_t kMaxLineBytes = (std::size_t{1} << 26) - 1;

// Serves until the input ends (success) or reading, writing or building the HTTP client
// fails. `in` and `out` are the descriptors of standard input and output.
core::Task<core::Result<>> serve_mcp(McpServer& server, int in = 0, int out = 1);

// The answer to one request line, without its newline; nullopt when the line needs none.
// Fails only when the request's id cannot be written back.
core::Task<core::Result<std::optional<std::string>>> answer_line(McpServer& server, std::string line);

} // namespace zerva::mcp
