/*
 * Answers git's credential requests over standard input and output, registers itself in git's
 * config as the helper for one server, and prints a repo's git URL. The helper reads the request
 * first and then the client settings; the request's protocol and host decide between a workspace
 * token for the own server and what git holds for the upstream host, which a git child is asked
 * for. Once its arguments are accepted, the helper reports trouble on standard error and still
 * returns success, while the set-up commands return their failures. The quoting functions serve
 * the registration, where git may hand the command to a shell.
 */
#include "app/gitcred.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "app/commands.hpp"
#include "app/flags.hpp"
#include "client/api.hpp"
#include "client/config.hpp"
#include "client/github_token.hpp"
#include "client/pelmkey.hpp"
#include "client/urls.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/git_child.hpp"
#include "core/http_client.hpp"
#include "core/utf8.hpp"

namespace zerva::app {

namespace {

// How the set-up commands name the signal that ended a git child.
constexpr core::SignalName kSignalNames[] = {
    {1, "hangup"}, {2, "interrupt"},          {3, "quit"},         {6, "abort trap"},
    {9, "killed"}, {11, "segmentation fault"}, {13, "broken pipe"}, {15, "terminated"},
};

constexpr std::string_view kCredentialUsage = "usage: zerva credential get|store|erase";
constexpr std::string_view kSetupGitUsage = "usage: zerva setup-git [--system]";
constexpr std::string_view kGitUrlUsage = "usage: zerva git-url <workspace>/<name> | <name>";

// A program that was not found is named by the word the caller asked for; other failures keep the
// system's own text.
std::string command_error_text(std::string_view program, const core::IoError& failure) {
    if (core::is_not_found(failure)) return core::exec_not_found_text(program);
    return core::io_error_text(failure);
}

// Nothing a POSIX shell treats specially anywhere in a word.
bool is_shell_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == '@' || c == ',' || c == ':';
}

bool needs_shell_quotes(std::string_view word) {
    // Left unquoted, an empty word would vanish from the shell line and shift the words after it.
    if (word.empty()) return true;
    for (char c : word)
        if (!is_shell_safe(static_cast<unsigned char>(c))) return true;
    return false;
}

// ---- credential helper ----

using Request = std::map<std::string, std::string, std::less<>>;

// A line of 65535 bytes is still taken; one of 65536, its newline not counted, ends the reading.
constexpr size_t kMaxRequestLine = 65536;

// Reads git's request from standard input up to the first empty line, a line too long
// to be one, or the end of the input.
Request read_request() {
    Request request;
    std::string buffer;
    // The first byte not yet consumed. Lines already handled stay in the buffer and are only
    // stepped over.
    size_t start = 0;
    bool at_end = false;
    char chunk[4096];
    for (;;) {
        size_t eol = buffer.find('\n', start);
        while (eol == std::string::npos && !at_end) {
            // Tested before each read, so input without a newline cannot grow the buffer by more
            // than one chunk past the limit. The fields read so far are kept.
            if (buffer.size() - start >= kMaxRequestLine) return request;
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // A read error counts as the end of the input, and what has arrived is still parsed.
            if (n <= 0) at_end = true;
            else buffer.append(chunk, static_cast<size_t>(n));
            eol = buffer.find('\n', start);
        }
        if (eol == std::string::npos && start == buffer.size()) return request;
        // The last line counts even without its newline.
        const size_t stop = eol == std::string::npos ? buffer.size() : eol;
        std::string_view line(buffer.data() + start, stop - start);
        // Without a newline this points one past the buffer's end, which is harmless only because
        // the loop returns below before using it.
        start = stop + 1;
        // The test before reading sees only lines whose newline has not arrived; this one catches
        // a long line whose newline came with the last chunk.
        if (line.size() >= kMaxRequestLine) return request;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return request;
        std::string text = core::lossy_utf8(line);
        size_t eq = text.find('=');
        // The first "=" splits, so "password=a=b" gives the value "a=b". A repeated key keeps its
        // last value, and a line without "=" is skipped.
        if (eq != std::string::npos) request.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
        if (eol == std::string::npos) return request;
    }
}

// A field that is missing and one that is empty look the same to the callers.
std::string field_of(const Request& request, std::string_view key) {
    auto it = request.find(key);
    return it == request.end() ? std::string() : it->second;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Standard output belongs to the answer git parses, so messages go to standard error.
void report_credential_error(const core::Error& error) {
    write_stderr("zerva credential: " + error.text() + "\n");
}

// Answers a `get` for the own server: the token of the workspace the path names.
// `settings` are those the helper loaded, given the key files' token here.
void answer_own_server(const client::ApiClient& api, client::Config settings, const Request& request) {
    std::string workspace = client::workspace_of_git_path(api, field_of(request, "path"));
    // A path that names no workspace falls back to the configured one.
    if (workspace.empty()) workspace = api.config().workspace;
    // The key files are turned to only now that the request is known to be a get for the own
    // server. The token then needs a second client, since the first was built without it.
    auto config = client::fill_pelm_api_key(std::move(settings));
    if (!config) return report_credential_error(config.error());
    auto keyed = client::ApiClient::create(std::move(*config));
    if (!keyed) return report_credential_error(keyed.error());
    auto token = take_workspace_token(workspace, std::move(*keyed));
    if (!token) return report_credential_error(token.error());
    // With no token nothing is written, and git goes on to its next helper or asks the user.
    if (token->empty()) return;
    // The answer is one field per line: a token "a\nhost=b" would end the password at "a" and hand
    // git a second field.
    if (token->find_first_of("\r\n") != std::string::npos) {
        write_stderr("zerva credential: the token is not one line\n");
        return;
    }
    write_stdout("username=zerva\npassword=" + *token + "\n");
}

// Answers a request for any other host with what git holds for the upstream host; a
// request that may not receive them gets nothing and changes nothing of them.
void answer_upstream(std::string_view operation, const Request& request) {
    // Stands before every operation, so a refused request can neither read, store nor erase the
    // upstream's credentials.
    if (!upstream_credentials_may_go_to(field_of(request, "protocol"), field_of(request, "host"))) return;
    const std::string upstream = env_or("ZERVA_CREDENTIAL_HOST", kDefaultUpstreamHost);
    if (operation == "get") {
        // A pair found for the upstream URL is the whole answer, and no git child is started.
        if (auto basic = basic_auth_from_extraheader("https://" + upstream + "/")) {
            write_stdout("username=" + basic->first + "\npassword=" + basic->second + "\n");
            return;
        }
    }
    // The child is asked about the upstream over https, whatever host the request named, so a
    // caching proxy shares the credentials of the host behind it.
    std::string git_request = "protocol=https\nhost=" + upstream + "\n";
    if (operation != "get") {
        // Git needs the pair to know what to save or to drop. For a get, neither field is passed
        // on.
        for (std::string_view key : {"username", "password"}) {
            auto it = request.find(key);
            if (it != request.end()) git_request += std::string(key) + "=" + it->second + "\n";
        }
    }
    git_request += "\n";
    std::string_view git_operation;
    if (operation == "get") git_operation = "fill";
    else if (operation == "store") git_operation = "approve";
    else if (operation == "erase") git_operation = "reject";
    else return;

    core::Command git;
    git.program = core::find_on_own_path("git");
    git.args = {"credential", std::string(git_operation)};
    git.env = client::credential_inner_env(/*no_prompt=*/true);
    git.in = core::Stdio::pipe;
    git.err = core::Stdio::inherit;
    const core::Child::Output answer = core::run_found(git, git_request).output;
    // Storing and erasing have no answer to pass on. A fill that could not start or failed writes
    // nothing, which git takes as no credentials from this helper.
    if (git_operation != "fill" || !answer.status || !answer.status->success()) return;
    std::string kept;
    size_t pos = 0;
    while (pos < answer.out.size()) {
        size_t eol = answer.out.find('\n', pos);
        if (eol == std::string::npos) eol = answer.out.size();
        std::string_view line(answer.out.data() + pos, eol - pos);
        // The child also echoes the protocol and host it was asked about. Those name the upstream
        // and would replace the ones in git's own request, so only these two fields pass.
        if (line.size() >= 9 && (line.starts_with("username=") || line.starts_with("password="))) {
            kept.append(line);
            kept.push_back('\n');
        }
        pos = eol + 1;
    }
    write_stdout(kept);
}

} // namespace

// ---- shared with client-config ----

std::string shell_quote_word(std::string_view word) {
    if (!needs_shell_quotes(word)) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // Inside single quotes a shell has no escape, so the quote is closed, an escaped one
        // written and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string shell_quote(std::span<const std::string> words) {
    std::string line;
    for (const std::string& w : words) {
        // An empty line means the first word even when that word is empty, because its quoted form
        // is already two characters long.
        if (!line.empty()) line.push_back(' ');
        line += shell_quote_word(w);
    }
    return line;
}

std::string credential_helper_command(std::string_view program_path) {
    // Git runs an absolute path as it stands and gives what follows "!" to a shell, adding the
    // operation as the last word both ways. "/opt/my tools/zerva" becomes "!'/opt/my tools/zerva'
    // credential".
    if (!needs_shell_quotes(program_path)) return std::string(program_path) + " credential";
    return "!" + shell_quote_word(program_path) + " credential";
}

std::expected<std::string, core::IoError> executable_path() {
    std::string path(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return std::unexpected(core::IoError::last_os());
        // readlink does not tell when it cuts a path short, so a result that fills the buffer is
        // taken as cut and read again with twice the room.
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    if (!path.starts_with('/')) {
        auto absolute = core::abs_path(path);
        if (!absolute) return std::unexpected(absolute.error());
        path = std::move(*absolute);
    }
    return core::lossy_utf8(path);
}

std::string command_status_text(core::ExitStatus status) { return core::exit_status_text(status, kSignalNames); }

std::expected<std::string, GitCommandFailure> run_git_config(std::string_view program,
                                                             const std::vector<std::string>& args) {
    core::Command git;
    git.program = core::find_on_own_path(program);
    git.args = args;
    git.env = core::current_env();
    git.in = core::Stdio::null;
    git.out = core::Stdio::pipe;
    git.err = core::Stdio::to_stdout;
    core::Child::Output run = core::run_found(git).output;
    // No status means the child could not be run; a status without success is its exit code or
    // signal. Both carry the output gathered so far.
    if (!run.status) return std::unexpected(GitCommandFailure{command_error_text(program, run.status.error()), run.out});
    if (!run.status->success()) return std::unexpected(GitCommandFailure{command_status_text(*run.status), run.out});
    return std::move(run.out);
}

// ---- the credential helper's pieces ----

std::string normalize_credential_host(std::string_view scheme, std::string_view host) {
    std::string h = ascii_lower(host);
    if ((scheme == "https" && h.ends_with(":443")) || (scheme == "http" && h.ends_with(":80")))
        h.erase(h.rfind(':'));
    return std::string(scheme) + "://" + h;
}

bool upstream_credentials_may_go_to(std::string_view scheme, std::string_view host) {
    if (ascii_lower(scheme) != "http") return true;
    // git's host field is the host, then ":" and the port when the URL names one; all of
    // what comes before the port has to be this machine.
    const std::string text = ascii_lower(host);
    std::string_view name = text;
    // The last colon starts the port unless the text ends in a bracket: "localhost:8080" gives
    // "localhost", "[::1]:8080" gives "[::1]", and "[::1]" is left whole.
    if (const size_t colon = name.rfind(':'); colon != std::string_view::npos && !name.ends_with(']')) {
        const std::string_view port = name.substr(colon + 1);
        // Anything but digits after the colon refuses the host, as in "localhost:80x". An empty
        // port, as in "localhost:", passes.
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        name = name.substr(0, colon);
    }
    return core::http::is_loopback_host(name);
}

core::Result<std::string> take_workspace_token(std::string_view workspace, client::ApiClient api) {
    return api.token_for_workspace(workspace);
}

// ---- the commands ----

core::Result<> run_credential_helper(const std::vector<std::string>& args) {
    if (args.size() != 1) return core::fail(std::string(kCredentialUsage));
    const std::string& operation = args[0];
    // Leaves before reading the request and without an answer, which keeps a git child started by
    // this helper from calling it round and round.
    if (const char* inner = std::getenv("ZERVA_CREDENTIAL_INNER"); inner != nullptr && *inner != '\0') return {};
    // Read before anything that can fail, so git can finish writing its request.
    const Request request = read_request();

    auto config = client::load_client_config(client::process_env);
    if (!config) {
        report_credential_error(config.error());
        return {};
    }
    if (config->url.empty()) {
        // With neither a URL nor credentials there is no own server to compare with, so every
        // request is for the upstream. Credentials alone mean the default URL.
        if (!client::has_credentials(*config)) {
            answer_upstream(operation, request);
            return {};
        }
        config->url = std::string(client::kDefaultUrl);
    }
    // Copied before the client takes the configuration, since answering a get builds a second
    // client from it.
    const client::Config settings = *config;
    auto api = client::ApiClient::create(std::move(*config));
    if (!api) {
        report_credential_error(api.error());
        answer_upstream(operation, request);
        return {};
    }
    const std::string protocol = field_of(request, "protocol");
    const std::string host = field_of(request, "host");
    const std::string server_host(client::host_of_authority(api->host()));
    const bool own_server = !protocol.empty() && !host.empty() &&
                            normalize_credential_host(ascii_lower(api->scheme()), server_host) ==
                                normalize_credential_host(ascii_lower(protocol), host);
    if (!own_server) {
        answer_upstream(operation, request);
        return {};
    }
    // The own server's tokens come from the settings, so store and erase change nothing here.
    if (operation == "get") answer_own_server(*api, settings, request);
    return {};
}

core::Result<> run_setup_git(const std::vector<std::string>& args) {
    FlagSet set("setup-git", /*exit_on_error=*/false);
    set.define("system", "write the system git config instead of the global one", FlagValue::boolean(false));
    if (auto parsed = set.parse(args); !parsed) return core::fail(parsed.error().text());
    if (!set.args.empty()) return core::fail(std::string(kSetupGitUsage));

    auto config = TRY(client::load_client_config(client::process_env));
    // Asked before the configuration is moved into the client; the answer is used only for the
    // hint at the end.
    const bool has_credentials = client::has_credentials(config);
    auto api = TRY(client::ApiClient::create(std::move(config)));
    auto program = executable_path();
    if (!program) return core::fail("where is this zerva command: " + core::io_error_text(program.error()));

    const std::string scope = set.get_bool("system") ? "--system" : "--global";
    const std::string origin = api.scheme() + "://" + api.host();
    const std::string helper_key = "credential." + origin + ".helper";
    // The order matters. The first command replaces earlier entries with an empty one, which makes
    // git forget the helpers listed before it, and so a repeated set-up does not pile up entries;
    // the second adds this program after it. useHttpPath makes git send the path, which it drops
    // for http by default and from which the helper learns the workspace.
    const std::vector<std::vector<std::string>> commands = {
        {"config", scope, "--replace-all", helper_key, ""},
        {"config", scope, "--add", helper_key, credential_helper_command(*program)},
        {"config", scope, "credential." + origin + ".useHttpPath", "true"},
    };
    // The first failure ends the set-up, and what earlier commands wrote stays in the config.
    for (const auto& command : commands) {
        auto ran = run_git_config("git", command);
        if (ran) continue;
        std::string joined;
        for (const auto& word : command) {
            // Compares addresses, not text, so a later word equal to the first still gets its
            // blank.
            if (&word != &command.front()) joined.push_back(' ');
            joined += word;
        }
        const std::string output = core::lossy_utf8(ran.error().output);
        return core::fail("git " + joined + ": " + ran.error().text + ": " +
                          std::string(core::trim_white_space(output)));
    }
    write_stdout("git signs in to " + origin + " with " + *program + " credential\n");
    // A missing token does not fail the set-up, since it can be added afterwards.
    if (!has_credentials) {
        write_stderr("zerva: no token is set yet: put one in " + client::config_file_path(client::process_env) +
                     " (\"token\"), " + client::tokens_dir_path(client::process_env) + "/<workspace>, or ZERVA_TOKEN\n");
    }
    return {};
}

core::Result<> run_git_url(const std::vector<std::string>& args) {
    // The reference is checked before the settings are loaded, so a malformed one gives the usage
    // line whatever their state.
    if (args.size() != 1 || !client::parse_repo_ref(args[0]).valid) return core::fail(std::string(kGitUrlUsage));
    auto config = TRY(client::load_client_config(client::process_env));
    auto api = TRY(client::ApiClient::create(std::move(config)));
    write_stdout(client::git_remote_url(api, args[0]) + "\n");
    return {};
}

} // namespace zerva::app
