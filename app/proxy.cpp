#include "app/proxy.hpp"

#include "app/commands.hpp"
#include "app/flags.hpp"
#include "app/gitcred.hpp"
#include "core/jsontext.hpp"

namespace zerva::app {

// The caching proxy is not part of this build yet.
core::Result<> serve_proxy_command(const std::vector<std::string>&) {
    return core::fail("serve is not available in this build yet");
}

core::Result<> run_client_config(const std::vector<std::string>& args) {
    FlagSet set("client-config", /*exit_on_error=*/true);
    set.define("proxy", "proxy base URL, for example http://" + std::string(kExampleProxyAddress) + ":7979",
               FlagValue::string(""));
    set.define("apply", "run the git config commands instead of printing them", FlagValue::boolean(false));
    set.define("system", "write to the system git config instead of the global one", FlagValue::boolean(false));
    (void)set.parse(args); // exits on a flag error or a help request

    std::string proxy(set.get_string("proxy"));
    if (proxy.empty()) return core::fail("--proxy is required");
    if (proxy.ends_with('/')) proxy.pop_back();
    const std::string scope = set.get_bool("system") ? "--system" : "--global";
    const std::string program = executable_path().value_or("zerva");
    const std::string upstream = "https://" + std::string(kDefaultUpstreamHost) + "/";
    // The program path is quoted inside the helper value as well: git hands the value to
    // a shell, and a path with a blank or a shell character must still name the program.
    const std::vector<std::vector<std::string>> commands = {
        {"git", "config", scope, "url." + proxy + "/" + std::string(kDefaultUpstreamHost) + "/.insteadOf", upstream},
        {"git", "config", scope, "url." + upstream + ".pushInsteadOf", upstream},
        {"git", "config", scope, "credential." + proxy + ".helper", "!" + shell_quote_word(program) + " credential"},
    };
    if (!set.get_bool("apply")) {
        std::string out;
        for (const auto& command : commands) out += shell_quote(command) + "\n";
        write_stdout(out);
        return {};
    }
    for (const auto& command : commands) {
        auto ran = run_git_config(command.front(), {command.begin() + 1, command.end()});
        if (!ran)
            return core::fail(shell_quote(command) + ": " + ran.error().text + ": " + core::lossy_utf8(ran.error().output));
    }
    return {};
}

} // namespace zerva::app
