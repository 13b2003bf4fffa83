/*
 * Builds bare fixture repositories with real git commands, then serves them through lighttpd and
 * small CGI scripts on loopback ports. The constructor finishes the repositories before it starts
 * the server, and the destructor stops the server while the temporary folder still exists. Test
 * and server share state only through files in that folder: a flag file switches the outage on,
 * and the backend script appends each request to a log that is read back on demand. The silent
 * host is no server at all, just a listening socket held by this object.
 */
#include "tests/support/git_upstream.hpp"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base64.hpp"
#include "tests/support/loopback.hpp"

// POSIX leaves this declaration to the program; lighttpd is started with this environment.
extern char** environ;

namespace zerva::testing {
namespace {

// Command output ends in a newline, which would otherwise become part of the tool paths and commit
// ids taken from it.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}


// The execute bits matter: lighttpd runs these files directly, by their #! line.
void write_script(const std::filesystem::path& path, const std::string& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// Bytes that do not compress, so the large file stays large in every pack: xorshift64,
// which unoptimised costs a fraction of a Mersenne twister's step.
std::string noise(std::size_t size, std::uint64_t seed) {
    // A xorshift state of zero stays zero for good; the + 1 gives seed 0 the state 1.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15u + 1;
    std::string out(size, '\0');
    // Whole words only: a size of 20 would fill 16 bytes and leave the last 4 zero. The 21 MiB
    // asked for below divide by 8.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    return out;
}

} // namespace

GitUpstream::GitUpstream() {
    build_repos();
    start();
}

GitUpstream::~GitUpstream() {
    if (silent_fd_ >= 0) ::close(silent_fd_);
    // The test for a real child matters, since kill with -1 would signal every process it may
    // reach. After SIGTERM the server has 200 waits of 10 ms, about two seconds, to end; then
    // SIGKILL and a blocking wait make sure no zombie stays.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

std::string GitUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/git"; }
std::string GitUpstream::outage_base_url() const {
    return "http://127.0.0.1:" + std::to_string(outage_port_) + "/git";
}
std::string GitUpstream::no_challenge_base_url() const {
    return "http://127.0.0.1:" + std::to_string(challenge_port_) + "/git";
}
std::string GitUpstream::closed_base_url() const {
    return "http://127.0.0.1:" + std::to_string(closed_port_) + "/git";
}

std::string GitUpstream::silent_base_url() const {
    return "http://127.0.0.1:" + std::to_string(silent_port_) + "/git";
}

// "octo/demo" gives repos/octo/demo.git, the same folder that http-backend finds below
// GIT_PROJECT_ROOT for the URL path /git/octo/demo.git.
std::filesystem::path GitUpstream::repo_dir(const std::string& owner_repo) const {
    return dir_.path() / "repos" / (owner_repo + ".git");
}

// User "a" with password "b" encodes "a:b" and gives "Basic YTpi". The server splits at the first
// colon, so a user name must not contain one.
std::string GitUpstream::basic(const std::string& user, const std::string& password) {
    return "Basic " + core::base64_encode(user + ":" + password);
}

// The backend script looks for this file at each request, so a change takes effect without a
// restart. Removing a flag that is not there is no error, so switching off twice does no harm.
void GitUpstream::set_outage(bool on) {
    const auto flag = dir_.path() / "outage";
    if (on)
        write_file(flag, "");
    else
        std::filesystem::remove(flag);
}

// Read from the file anew at each call. Before the first request there is no log, the stream fails
// to open and the list is empty.
std::vector<std::string> GitUpstream::requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Counts lines, not occurrences: a needle found twice in one request adds one.
int GitUpstream::count_requests(const std::string& needle) const {
    int n = 0;
    for (const auto& line : requests())
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

std::string GitUpstream::git(const std::vector<std::string>& args, const std::filesystem::path& cwd) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    // Fixed names and dates make the commit ids depend on the content alone, so each run builds
    // the same ones. The private HOME keeps the user's own git settings, such as commit signing,
    // out of it.
    options.env = {{"HOME", (dir_.path() / "home").string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_AUTHOR_NAME", "Fixture"},
                   {"GIT_AUTHOR_EMAIL", "fixture@example.invalid"},
                   {"GIT_COMMITTER_NAME", "Fixture"},
                   {"GIT_COMMITTER_EMAIL", "fixture@example.invalid"},
                   {"GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z"},
                   {"GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z"}};
    if (!cwd.empty()) options.cwd = cwd;
    auto r = run_process(argv, options);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("git upstream: git" + line + ": " + r.err);
    }
    return trim(r.out);
}

// Grows one history in a scratch work tree, clones it bare as demo, and clones demo for the
// repositories that accept pushes. The order of the steps decides which commit each tag and branch
// names.
void GitUpstream::build_repos() {
    const auto root = dir_.path();
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "repos" / "octo");
    std::filesystem::create_directories(root / "repos" / "private");
    std::filesystem::create_directories(root / "www");
    std::filesystem::create_directories(root / "tmp");

    const auto work = root / "work";
    git({"init", "-q", "-b", "main", work.string()});
    write_file(work / "README.md", "# demo\n\nA fixture repository.\n");
    write_file(work / "src" / "main.c", "int main(void) { return 0; }\n");
    git({"add", "-A"}, work);
    git({"commit", "-q", "-m", "first"}, work);
    git({"tag", "v0.9"}, work);
    std::string binary;
    // 7 shares no factor with 256, so the bytes run through all 256 values, 16 times over. The
    // zero bytes among them make git treat the file as binary.
    for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
    write_file(work / "bin" / "blob.dat", binary);
    write_file(work / "big" / "large.bin", noise(21 * 1024 * 1024, 7));
    git({"add", "-A"}, work);
    git({"commit", "-q", "-m", "binary and large files"}, work);
    git({"tag", "-a", "v1.0", "-m", "release 1.0"}, work);
    // Branches off before the second edition, so feature and main diverge and neither contains the
    // other.
    git({"checkout", "-q", "-b", "feature"}, work);
    write_file(work / "feature.txt", "a feature\n");
    git({"add", "-A"}, work);
    git({"commit", "-q", "-m", "feature work"}, work);
    git({"checkout", "-q", "main"}, work);
    write_file(work / "README.md", "# demo\n\nA fixture repository, second edition.\n");
    git({"commit", "-q", "-am", "second edition"}, work);
    main_commit_ = git({"rev-parse", "HEAD"}, work);
    // A commit that only a pull-request ref reaches.
    git({"checkout", "-q", "-b", "pr"}, work);
    write_file(work / "pr.txt", "proposed\n");
    git({"add", "-A"}, work);
    git({"commit", "-q", "-m", "proposed change"}, work);
    pull_only_commit_ = git({"rev-parse", "HEAD"}, work);
    // The bare clone takes its HEAD from the work tree, so main has to be checked out again first.
    git({"checkout", "-q", "main"}, work);

    const auto demo = repo_dir("octo/demo");
    git({"clone", "-q", "--bare", work.string(), demo.string()});
    // The clone brought pr along as a branch. The push gives its commit the pull ref, and only
    // then can the branch go, leaving that ref as the one way to reach it.
    git({"push", "-q", demo.string(), "pr:refs/pull/1/head"}, work);
    git({"branch", "-q", "-D", "pr"}, demo);
    git({"config", "uploadpack.allowAnySHA1InWant", "true"}, demo);

    git({"init", "-q", "--bare", "-b", "main", repo_dir("octo/empty").string()});
    for (const char* name : {"octo/push", "private/secret"}) {
        // A clone takes over branches and tags, but neither the config nor refs/pull, so these
        // copies lack the pull ref and the setting made on demo.
        git({"clone", "-q", "--bare", demo.string(), repo_dir(name).string()});
        // Without this setting http-backend accepts pushes only from a signed-in user, and
        // octo/push is served without a login.
        git({"config", "http.receivepack", "true"}, repo_dir(name));
    }
    // The bare clones hold their own objects, so they do not need the work tree any more.
    std::filesystem::remove_all(work);
}

void GitUpstream::start() {
    const auto root = dir_.path();
    const std::string real_git = trim(run_process({"sh", "-c", "command -v git"}).out);
    // /usr/sbin is often missing from an ordinary user's PATH. A full path is needed because
    // posix_spawn does no search.
    const std::string lighttpd = trim(run_process({"sh", "-c", "command -v lighttpd || echo /usr/sbin/lighttpd"}).out);
    // Nobody listens there (another process could, though nothing in the tests does).
    closed_port_ = free_port();
    // Connections wait in the backlog, their requests unread, until the rig goes.
    silent_fd_ = listen_on_loopback(silent_port_, 512);
    if (silent_fd_ < 0) throw std::runtime_error("git upstream: no port for the silent host");

    // The log line is written before the outage check, so requests answered 503 are recorded too.
    // sed keeps the header names and drops their values, so no credentials reach the log. A fetch
    // starts with a line like "GET /octo/demo.git/info/refs?service=git-upload-pack HTTP_ACCEPT
    // HTTP_HOST".
    write_script(root / "backend.sh",
                 "#!/bin/sh\n"
                 "headers=$(env | sed -n 's/^\\(HTTP_[A-Z0-9_]*\\)=.*/\\1/p' | sort | tr '\\n' ' ')\n"
                 "printf '%s %s?%s %s\\n' \"$REQUEST_METHOD\" \"$PATH_INFO\" \"$QUERY_STRING\" \"$headers\" >> '" +
                     (root / "requests.log").string() +
                     "'\n"
                     "if [ -e '" + (root / "outage").string() + "' ]; then\n"
                     "  printf 'Status: 503 Service Unavailable\\r\\nContent-Type: text/plain\\r\\n\\r\\nupstream down\\n'\n"
                     "  exit 0\n"
                     "fi\n"
                     "GIT_PROJECT_ROOT='" + (root / "repos").string() + "' GIT_HTTP_EXPORT_ALL=1 HOME='" +
                     (root / "home").string() + "' GIT_CONFIG_NOSYSTEM=1 exec '" + real_git + "' http-backend\n");
    write_script(root / "outage.sh",
                 "#!/bin/sh\nprintf 'Status: 503 Service Unavailable\\r\\nContent-Type: text/plain\\r\\n\\r\\ndown\\n'\n");
    write_script(root / "challenge.sh",
                 "#!/bin/sh\nprintf 'Status: 401 Unauthorized\\r\\nContent-Type: text/plain\\r\\n\\r\\nno\\n'\n");
    // One user:password pair a line, as the plain auth backend reads them.
    write_file(root / "users", std::string(kUser) + ":" + kPassword + "\n" + kTokenUser + ":" + kToken + "\n");
    // lighttpd binds the ports itself; when another process took one first, it ends
    // saying so and is started again on new ones.
    start_on_free_ports(3, [&](const std::vector<std::uint16_t>& ports) { return start_lighttpd(lighttpd, ports); });
}

bool GitUpstream::start_lighttpd(const std::string& lighttpd, const std::vector<std::uint16_t>& ports) {
    const auto root = dir_.path();
    std::error_code gone;
    std::filesystem::remove(root / "error.log", gone); // only this try's complaints
    // Set before the outcome is known, because the configuration and the connection checks below
    // use them; a further try overwrites them.
    port_ = ports[0];
    outage_port_ = ports[1];
    challenge_port_ = ports[2];
    // With stream-request-body at 0 lighttpd collects a whole request body, large ones in
    // upload-dirs, before it starts the script; max-request-size 0 puts no limit on a push. In
    // cgi.assign the empty suffix matches every file and the empty program means that the file
    // itself is run.
    const std::string conf =
        "server.modules = (\"mod_alias\", \"mod_auth\", \"mod_authn_file\", \"mod_cgi\")\n"
        "server.document-root = \"" + (root / "www").string() + "\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = " + std::to_string(port_) + "\n"
        "server.errorlog = \"" + (root / "error.log").string() + "\"\n"
        "server.upload-dirs = (\"" + (root / "tmp").string() + "\")\n"
        "server.stream-request-body = 0\n"
        "server.max-request-size = 0\n"
        // lighttpd closes a kept-alive connection idle for 5 s by default; a client that
        // reuses it just then gets no answer to a request it may not send again (a POST).
        // A loaded machine stretches the pauses between one clone's requests past that.
        "server.max-keep-alive-idle = 300\n"
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = \"" + (root / "users").string() + "\"\n"
        "alias.url = (\"/git\" => \"" + (root / "backend.sh").string() + "\")\n"
        "cgi.assign = (\"\" => \"\")\n"
        "$HTTP[\"url\"] =~ \"^/git/private/\" {\n"
        "  auth.require = (\"\" => (\"method\" => \"basic\", \"realm\" => \"zerva fixture\", \"require\" => \"valid-user\"))\n"
        "}\n"
        "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(outage_port_) + "\" {\n"
        "  alias.url = (\"/git\" => \"" + (root / "outage.sh").string() + "\")\n"
        "}\n"
        "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(challenge_port_) + "\" {\n"
        "  alias.url = (\"/git\" => \"" + (root / "challenge.sh").string() + "\")\n"
        "}\n";
    write_file(root / "lighttpd.conf", conf);

    const std::string conf_path = (root / "lighttpd.conf").string();
    // -D keeps lighttpd in the foreground. Otherwise the spawned process would end at once and
    // pid_ would not name the server.
    std::vector<std::string> argv{lighttpd, "-D", "-f", conf_path};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out_path = (root / "lighttpd.out").string();
    // The actions run in order: descriptor 1 must be open on the file before 2 becomes a copy of
    // it.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("git upstream: cannot start lighttpd: " + std::string(std::strerror(rc)));

    for (int i = 0; i < 12000; ++i) { // two minutes at most
        bool up = true;
        // All three ports must accept a connection. Each is closed again without a request, so
        // these checks leave nothing in the request log.
        for (auto p : {port_, outage_port_, challenge_port_}) {
            int fd = connect_to_loopback(p);
            if (fd < 0) {
                up = false;
                break;
            }
            ::close(fd);
        }
        if (up) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped here, and the system may give its number to another process, so
            // the destructor must not signal it.
            pid_ = -1;
            std::error_code ec;
            const std::string said = read_file(root / "lighttpd.out") +
                                     (std::filesystem::exists(root / "error.log", ec) ? read_file(root / "error.log") : "");
            // Only a taken port is worth another try; other failures, such as a bad configuration,
            // would come back on new ports and are thrown with the server's own words.
            if (said.find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("git upstream: lighttpd ended: " + said);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("git upstream: lighttpd did not start listening");
}

} // namespace zerva::testing
