#include "app/mcp_entry.hpp"

#include <memory>

#include "app/commands.hpp"
#include "app/flags.hpp"
#include "client/api.hpp"
#include "client/github_token.hpp"
#include "client/pelmkey.hpp"
#include "core/runtime.hpp"
#include "mcp/server.hpp"

namespace zerva::app {

namespace {

// The caching proxy when neither --proxy nor ZERVA_PROXY names one: `zerva serve` on this
// machine at its own default address, the one plain-http place the token may go.
constexpr std::string_view kDefaultProxyUrl = "http://127.0.0.1:7979";

} // namespace

core::Result<> run_mcp_command(const std::vector<std::string>& args) {
    FlagSet set("mcp", /*exit_on_error=*/true);
    set.define("proxy", "Zerva proxy base URL", FlagValue::string(env_or("ZERVA_PROXY", kDefaultProxyUrl)));
    set.define("hosted", "serve the Zerva repo tools (ZERVA_URL) instead of the GitHub ones", FlagValue::boolean(false));
    (void)set.parse(args); // exits on a flag error or a help request

    mcp::McpServer server;
    server.version = std::string(kVersion);
    if (set.get_bool("hosted")) {
        auto config = TRY(client::find_pelm_api_key(client::process_env));
        auto api = TRY(client::ApiClient::create(std::move(config)));
        server.api_client = std::make_shared<const client::ApiClient>(std::move(api));
    } else {
        server.proxy_url = std::string(set.get_string("proxy"));
        server.token_source = mcp::once_token_source(client::lookup_github_token);
    }
    return core::block_on_single([&server] { return mcp::serve_mcp(server); });
}

} // namespace zerva::app
