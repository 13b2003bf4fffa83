/*
 * Turns a command line into one command run and an exit status. zerva_main checks the environment
 * for hook mode first; otherwise it passes the cleaned arguments to dispatch, which matches the
 * word after the program path and gives the command the rest. Commands hand back a Result, which
 * report turns into 0, or into one line on standard error and 1; a missing or unknown command
 * prints the usage and gives 2. Repo commands and git-rebuild are coroutine tasks, so they go
 * through run_on_runtime, which turns standard exceptions into the same kind of Result.
 */
#include "app/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "app/flags.hpp"
#include "app/gitcred.hpp"
#include "app/hook.hpp"
#include "app/hosted.hpp"
#include "app/mcp_entry.hpp"
#include "app/proxy.hpp"
#include "app/repo.hpp"
#include "core/heap.hpp"
#include "core/ioerror.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"

namespace zerva::app {

namespace {

// A word that is not listed here falls through dispatch to the usage text and status 2, so a new
// repo command must be added here too.
bool is_repo_command(std::string_view w) {
    return w == "clone" || w == "status" || w == "diff" || w == "commit" || w == "pull" || w == "log" ||
           w == "show" || w == "checkout" || w == "export";
}

// A runtime that cannot be built is the command's outcome, shown as the system's text.
core::Error runtime_build_error(int code) {
    return core::Error(core::os_error_message(code) + " (os error " + std::to_string(code) + ")");
}

core::Result<> run_on_runtime(bool multi, std::function<core::Task<core::Result<>>()> task) {
    try {
        return multi ? core::block_on_multi(std::move(task)) : core::block_on_single(std::move(task));
    } catch (const boost::system::system_error& e) {
        // Boost's system_error derives from std::runtime_error, not std::system_error. Without its
        // own handler it would end up in the std::exception one and lose its error number.
        return std::unexpected(runtime_build_error(e.code().value()));
    } catch (const std::system_error& e) {
        return std::unexpected(runtime_build_error(e.code().value()));
    } catch (const std::exception& e) {
        // Handlers are tried in order, so this one stays last: both system error types are
        // std::exceptions too.
        return core::fail(std::string("internal error: ") + e.what());
    }
}

int git_rebuild(const std::vector<std::string>& rest) {
    FlagSet set("git-rebuild", /*exit_on_error=*/true);
    add_storage_flags(set);
    // The environment value becomes the flag's default, so --pelm on the command line wins over
    // it.
    set.define("pelm", "pelm-web origin whose Pelm storage holds the objects (with --objects pelm)",
               FlagValue::string(env_or("ZERVA_PELM", "")));
    // Set before parse, because parse itself prints the usage on an error or a help request.
    set.usage_callback = print_git_rebuild_usage;
    (void)set.parse(rest); // exits on a flag error or a help request
    std::string pelm(set.get_string("pelm"));
    StorageOptions options = read_storage_options(set, pelm);
    if (options.db.empty() || set.args.empty()) {
        write_stderr(std::string(kGitRebuildUsageLine) + "\n" + set.format_defaults());
        return 2;
    }
    std::vector<std::string> repos = set.args;
    // std::function needs a copyable callable, so StorageOptions must stay copyable. The closure
    // owns options and repos, which keeps them alive while the task runs.
    return report(run_on_runtime(true, [options = std::move(options), repos = std::move(repos)]() {
        return run_git_rebuild(options, repos);
    }));
}

} // namespace

void prepare_process() {
    // An ignored signal stays ignored across exec, so child programs inherit this unless they
    // reset it.
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        // EBADF means the descriptor is closed; one that is open is left as it is.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDWR);
        // open gives the lowest free number, and the loop goes up from 0, so the new descriptor is
        // normally fd itself and must stay open. Only when it landed elsewhere is it copied to fd
        // and the spare closed.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string usage_text() {
    std::string u;
    auto line = [&u](std::string_view l) {
        // The newline goes in front of each line but the first, so the text ends without one and
        // print_usage adds it.
        if (!u.empty()) u.push_back('\n');
        u += l;
    };
    line("usage:");
    line("  zerva serve [--listen 127.0.0.1:7979] [--cache-dir /var/lib/zerva] [--upstream " +
         std::string(kDefaultUpstreamHost) + "=https://" + std::string(kDefaultUpstreamHost) + "]");
    line("  zerva client-config --proxy http://HOST:7979 [--apply] [--global|--system]");
    line("  zerva credential get|store|erase   (git credential helper)");
    line("  zerva setup-git [--system]         (git signs in to the Zerva server with zerva credential)");
    line("  zerva git-url <workspace>/<name>   (the repo's git URL, with no key in it)");
    line("  zerva mcp [--proxy http://" + std::string(kExampleProxyAddress) + ":7979]   (MCP server on stdio)");
    line("  zerva serve --hosted --db postgres://... [--db-schema S] --objects DIR|s3://bucket/prefix "
         "[--s3-endpoint URL --s3-region R]");
    line("              [--listen 127.0.0.1:7979] --pelm " + std::string(core::kPelmProductionOrigin) +
         " | --token-file /etc/zerva/token");
    line("  zerva mcp --hosted   (MCP server on stdio with the Zerva repo tools)");
    line("  zerva git-rebuild --db postgres://... [--db-schema S] --objects DIR|s3://bucket/prefix "
         "<workspace>/<name>...");
    // The repo commands and the client's settings.
    line("  zerva clone <repo> [dir]        a working folder of a Zerva repo (main's files)");
    line("  zerva status                    what changed in the folder since its base");
    line("  zerva diff [path]               those changes as a unified diff");
    line("  zerva commit -m <message>       commit them on main");
    line("  zerva pull                      bring the folder to the newest main, merging your changes");
    line("  zerva log [-n 30] [path]        main's changesets, newest first");
    line("  zerva show <id>                 one changeset and its patch");
    line("  zerva checkout <id|main>        move a clean folder to another changeset");
    line("  zerva export --repo <repo> [--at <id>] <dir>   a changeset's files into an empty folder");
    line("  (a <repo> is <workspace>/<name>, or <name> in the default workspace)");
    line("  (server: ZERVA_URL, ZERVA_TOKEN (an agent token, a Pelm API key, or a local server's token), "
         "ZERVA_WORKSPACE,");
    line("   ZERVA_AUTHOR or ~/.config/zerva/config.json)");
    line("  zerva version");
    return u;
}

void print_usage() { write_stderr(usage_text() + "\n"); }

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    // The value is returned as a copy, since a later change to the environment may invalidate
    // getenv's pointer.
    if (v != nullptr && *v != '\0' && core::is_valid_utf8(v)) return v;
    return std::string(fallback);
}

// Scans the raw texts because dispatch must choose the serve command before flags are parsed. The
// match is by exact spelling, so --hosted=1 does not count.
bool has_hosted_flag(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") return false;
        if (a == "-hosted" || a == "--hosted" || a == "-hosted=true" || a == "--hosted=true") return true;
    }
    return false;
}

std::string error_line(const core::Error& error) { return "zerva: " + error.text() + "\n"; }

int report(const core::Result<>& outcome) {
    if (outcome) return 0;
    write_stderr(error_line(outcome.error()));
    return 1;
}

std::vector<std::string> collect_args(int argc, char** argv) {
    std::vector<std::string> args;
    // A negative argc would turn into a huge size in the cast, so it reserves nothing.
    args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.push_back(core::lossy_utf8_subparts(argv[i]));
    return args;
}

int dispatch(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        print_usage();
        return 2;
    }
    const std::string& word = args[1];
    // The size check above makes begin() + 2 valid; with just a command word, rest is empty.
    const std::vector<std::string> rest(args.begin() + 2, args.end());

    if (is_repo_command(word)) {
        core::keep_heap_for_short_command();
        // Capturing by reference works because run_on_runtime blocks until the task is done, while
        // word and rest are still alive.
        return report(run_on_runtime(false, [&word, &rest]() { return run_repo_command_interruptible(word, rest); }));
    }
    if (word == "serve") {
        core::bound_heap_for_server();
        // The flag is only looked at here and stays in rest, so the chosen command still receives
        // it.
        return report(has_hosted_flag(rest) ? serve_hosted_command(rest) : serve_proxy_command(rest));
    }
    if (word == "mcp") return report(run_mcp_command(rest));
    if (word == "credential") return report(run_credential_helper(rest));
    if (word == "client-config") return report(run_client_config(rest));
    if (word == "setup-git") return report(run_setup_git(rest));
    if (word == "git-url") return report(run_git_url(rest));
    // Returns its own status instead of going through report, because it needs 2 for missing
    // arguments.
    if (word == "git-rebuild") return git_rebuild(rest);
    if (word == "version" || word == "--version") {
        write_stdout("zerva " + std::string(kVersion) + "\n");
        return 0;
    }
    print_usage();
    return 2;
}

int zerva_main(int argc, char** argv) {
    if (const char* hook = std::getenv("ZERVA_GIT_HOOK"); hook != nullptr && std::string_view(hook) == "pre-receive") {
        uint32_t status = run_pre_receive_hook();
        // A process exit status keeps only its low 8 bits, so 256 would reach the parent as 0, a
        // success. Larger values become 1 to stay failures.
        return status < 256 ? static_cast<int>(status) : 1;
    }
    return dispatch(collect_args(argc, argv));
}

} // namespace zerva::app
