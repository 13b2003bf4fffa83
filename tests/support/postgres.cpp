/*
 * Sets up throwaway PostgreSQL clusters for tests and gives each TestDatabase a database of its
 * own in one. Starting a cluster runs initdb in a new temporary folder, makes certificates, writes
 * the configuration, finds a port and creates the test role, in that order. test_postgres() picks
 * the cluster of the process once: the one described by the env file if it can be read, otherwise
 * one it starts itself and stops at exit. An owner.pid file in such a cluster's folder lets a
 * later process remove it if its owner died.
 */
#include "tests/support/postgres.hpp"

#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::testing {

namespace {

// Tool names are appended directly, so the trailing slash is needed.
const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

// Returns n hex digits, not n bytes. The generator is shared by all callers in the process, hence
// the lock, and the pid in the seed helps keep parallel test processes apart.
std::string random_hex(size_t n) {
    static std::mutex m;
    static std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
    std::lock_guard lock(m);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rng() % 16];
    return out;
}

// The PostgreSQL variables of our own environment must not steer the tools.
ProcessOptions clean_env(ProcessOptions o = {}) {
    // Only variables the caller hasn't set are marked with nullopt; an entry already in o.env
    // keeps its value.
    for (const char* v : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGPASSFILE",
                          "PGSERVICE", "PGSERVICEFILE", "PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY",
                          "PGOPTIONS", "PGTZ", "PGAPPNAME", "PGCONNECT_TIMEOUT", "PGTARGETSESSIONATTRS",
                          "PGCHANNELBINDING", "PGREQUIREPEER", "PGSSLSNI", "PGDATESTYLE", "PGCLIENTENCODING"})
        if (!o.env.count(v)) o.env[v] = std::nullopt;
    return o;
}

bool running_as_root() { return ::geteuid() == 0; }

// Runs a server tool as the `postgres` user when we are root (initdb refuses root).
ProcessResult run_as_server_user(std::vector<std::string> argv, ProcessOptions o = {}) {
    // The command becomes "runuser -u postgres -- <tool> ...". The "--" ends runuser's own
    // options, so that flags such as -D reach the tool.
    if (running_as_root()) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return run_process(argv, clean_env(std::move(o)));
}

// Turns a nonzero exit status into an exception carrying the tool's stderr and stdout. Calls that
// may fail without harm, such as stopping a server, leave it out.
void check(const ProcessResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed (status " + std::to_string(r.status) + "): " + r.err + r.out);
}

// Starts the cluster on a port that was free a moment ago. PostgreSQL cannot be told to
// take one the system picks, so another process may take the port first: then the
// start (or, with a second listen address, a half-bound start) is tried again on another
// port. The port stands last in postgresql.conf, where the last setting wins.
void start_on_a_free_port(PostgresCluster& c, const std::filesystem::path& dir) {
    const auto data = dir / "data", log = dir / "server.log";
    ProcessOptions in_dir;
    in_dir.cwd = dir;
    // The callback makes one attempt on the given port: true ends the search, false asks for
    // another port, and an exception gives up.
    start_on_free_ports(1, [&](const std::vector<std::uint16_t>& ports) {
        c.port = ports[0];
        std::ofstream(data / "postgresql.conf", std::ios::app) << "port = " << c.port << "\n";
        std::error_code ec;
        // pg_ctl appends to the log, so an earlier attempt's "Address already in use" is still in
        // it. If that attempt left 900 bytes, the search below starts at 900 and sees only the new
        // lines. A log that doesn't exist yet counts as 0.
        auto logged_before = std::filesystem::file_size(log, ec);
        if (ec) logged_before = 0;
        auto started = run_as_server_user(
            {kPgBin + "pg_ctl", "-D", data.string(), "-l", log.string(), "-w", "-t", "120", "start"}, in_dir);
        const auto logged = read_file(log);
        const bool port_taken = logged.size() > logged_before &&
                                logged.find("Address already in use", logged_before) != std::string::npos;
        // The log is consulted before the exit status, because a start can succeed with just one
        // of two addresses bound. A failure for any other reason throws in check() instead of
        // being tried again.
        if (!port_taken) {
            check(started, "pg_ctl start");
            return true;
        }
        // Status 0 here means that the server is up on only some of its addresses. It has to stop
        // before the next attempt can start on the same data folder.
        if (started.status == 0)
            run_as_server_user({kPgBin + "pg_ctl", "-D", data.string(), "-m", "immediate", "-w", "-t", "30", "stop"},
                               in_dir);
        return false;
    });
}

// Tests the address, not a port: the zeroed port lets the system choose a free one.
bool can_bind(const char* addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Without root the tools run as the current user, who already owns the files, so nothing needs to
// change.
void give_to_server_user(const std::filesystem::path& p) {
    if (!running_as_root()) return;
    passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("no postgres user to run the test cluster as");
    if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + p.string() + " failed");
}

// The first argument names the subcommand in the error text, so args must not be empty. File names
// in args are relative to cwd.
void openssl(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.cwd = cwd;
    check(run_process(argv, o), "openssl " + args[0]);
}

void make_certificates(const std::filesystem::path& dir) {
    auto ec_key = std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Makes two self-signed authorities. Only "ca" signs the server certificate below, so a client
    // that trusts just "other-ca" must fail to verify the server.
    for (const char* ca : {"ca", "other-ca"}) {
        openssl(with(with({"req", "-x509"}, ec_key),
                     {"-keyout", std::string(ca) + ".key", "-out", std::string(ca) + ".crt", "-days", "3", "-subj",
                      std::string("/CN=zerva test ") + ca, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}),
                dir);
    }
    openssl(with(with({"req"}, ec_key), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}), dir);
    write_file(dir / "server.ext",
               "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
               "basicConstraints = CA:FALSE\n"
               "keyUsage = critical, digitalSignature, keyEncipherment\n"
               "extendedKeyUsage = serverAuth\n");
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "server.crt", "-days", "3", "-extfile", "server.ext"},
            dir);
    // PostgreSQL refuses to start with a key file of its own user that group or others can access.
    // The change of owner follows because the server must be able to read the key.
    std::filesystem::permissions(dir / "server.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    give_to_server_user(dir / "server.key");
    give_to_server_user(dir / "server.crt");
}

} // namespace

PostgresCluster start_postgres_cluster() {
    PostgresCluster c;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zerva-pg-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so templ holds the real folder name
    // afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    c.dir = templ;
    c.owns_cluster = true;
    std::filesystem::path dir = c.dir;
    try {
        // mkdtemp creates the folder for its owner alone. The added execute bits let other users
        // reach the socket and the files by name, without letting them list the folder.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_exec);
        give_to_server_user(dir);
        c.socket_dir = c.dir;
        c.admin_user = "zerva_admin";
        c.admin_password = "admin-" + random_hex(16);
        c.user = "zerva_test";
        c.password = "pw-" + random_hex(16);
        c.ca_file = (dir / "ca.crt").string();
        c.other_ca_file = (dir / "other-ca.crt").string();
        if (can_bind("127.0.0.2")) c.alt_host = "127.0.0.2";

        // initdb reads the administrator's password from this file, so the server user must own
        // it. It is needed only for that run and removed right after.
        write_file(dir / "pwfile", c.admin_password + "\n");
        give_to_server_user(dir / "pwfile");
        ProcessOptions in_dir;
        in_dir.cwd = dir;
        check(run_as_server_user({kPgBin + "initdb", "-D", (dir / "data").string(), "-U", c.admin_user, "--pwfile",
                                  (dir / "pwfile").string(), "-E", "UTF8", "--no-locale", "--auth-local=scram-sha-256",
                                  "--auth-host=scram-sha-256", "--no-sync"},
                                 in_dir),
              "initdb");
        std::filesystem::remove(dir / "pwfile");
        make_certificates(dir);
        std::string listen = "127.0.0.1" + (c.alt_host.empty() ? "" : "," + c.alt_host);
        // Appended after the settings initdb wrote, since the last one wins. Turning fsync and its
        // companions off trades crash protection for speed, which suits data that is thrown away.
        std::ofstream conf(dir / "data" / "postgresql.conf", std::ios::app);
        conf << "\nlisten_addresses = '" << listen << "'\n"
             << "unix_socket_directories = '" << c.socket_dir << "'\n"
             << "ssl = on\nssl_cert_file = '" << (dir / "server.crt").string() << "'\n"
             << "ssl_key_file = '" << (dir / "server.key").string() << "'\n"
             << "password_encryption = 'scram-sha-256'\n"
             << "max_connections = 400\nshared_buffers = '64MB'\n"
             << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
        // Closing flushes the settings before start_on_a_free_port opens the same file to add the
        // port line and the server reads it.
        conf.close();
        // Replaces the rules from initdb. Every connection, over the Unix socket too, now needs a
        // scram password.
        std::ofstream hba(dir / "data" / "pg_hba.conf", std::ios::trunc);
        hba << "local all all scram-sha-256\n"
            << "host all all 127.0.0.0/8 scram-sha-256\n"
            << "host all all ::1/128 scram-sha-256\n";
        hba.close();
        start_on_a_free_port(c, dir);
        // The password consists of "pw-" and hex digits, so it can stand between single quotes
        // without escaping.
        run_psql(c, "postgres",
                 "CREATE ROLE " + c.user + " LOGIN CREATEDB PASSWORD '" + c.password + "'");
    } catch (...) {
        // A failure at any step above stops a server that may already run and removes the folder
        // before the exception goes on.
        stop_postgres_cluster(c);
        throw;
    }
    return c;
}

void stop_postgres_cluster(const PostgresCluster& c) {
    if (c.dir.empty()) return;
    std::filesystem::path dir = c.dir;
    // The pid file exists while a server runs on the data folder, so a cluster that never got that
    // far skips the stop. An immediate stop does without a clean shutdown, as the data is deleted
    // next, and its result is not checked.
    if (std::filesystem::exists(dir / "data" / "postmaster.pid")) {
        ProcessOptions in_dir;
        in_dir.cwd = dir;
        run_as_server_user({kPgBin + "pg_ctl", "-D", (dir / "data").string(), "-m", "immediate", "-w", "-t", "30", "stop"},
                           in_dir);
    }
    std::error_code ec;
    // The error code keeps a failed removal from throwing, which matters because this also runs
    // inside a catch block and at exit.
    std::filesystem::remove_all(dir, ec);
}

void restart_postgres_cluster(const PostgresCluster& c) {
    std::filesystem::path dir = c.dir;
    ProcessOptions in_dir;
    in_dir.cwd = dir;
    // An immediate restart drops open connections and makes the server recover from its log when
    // it comes up again. The port stays the same, since it stands in postgresql.conf.
    check(run_as_server_user({kPgBin + "pg_ctl", "-D", (dir / "data").string(), "-l", (dir / "server.log").string(),
                              "-m", "immediate", "-w", "-t", "60", "restart"},
                             in_dir),
          "pg_ctl restart");
}

void write_cluster_env(const PostgresCluster& c, const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ostringstream out;
    out << "DIR=" << c.dir << "\nSOCKET_DIR=" << c.socket_dir << "\nPORT=" << c.port << "\nTCP_HOST=" << c.tcp_host
        << "\nALT_HOST=" << c.alt_host << "\nADMIN_USER=" << c.admin_user << "\nADMIN_PASSWORD=" << c.admin_password
        << "\nUSER=" << c.user << "\nPASSWORD=" << c.password << "\nCA_FILE=" << c.ca_file
        << "\nOTHER_CA_FILE=" << c.other_ca_file << "\n";
    // The text goes to a neighbouring ".part" file first. The rename within one folder replaces
    // the target in a single step, so a reader never sees a half-written file.
    std::filesystem::path part = file;
    part += ".part";
    write_file(part, out.str());
    std::filesystem::rename(part, file);
}

std::optional<PostgresCluster> read_cluster_env(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=' only, so a value may contain more of them: "CA_FILE=/a=b" gives
        // "/a=b". Lines without one are ignored.
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Only these two are required; any other missing key becomes an empty string.
    if (!kv.count("PORT") || !kv.count("DIR")) return std::nullopt;
    PostgresCluster c;
    c.dir = kv["DIR"];
    c.socket_dir = kv["SOCKET_DIR"];
    c.port = std::stoi(kv["PORT"]);
    c.tcp_host = kv["TCP_HOST"];
    c.alt_host = kv["ALT_HOST"];
    c.admin_user = kv["ADMIN_USER"];
    c.admin_password = kv["ADMIN_PASSWORD"];
    c.user = kv["USER"];
    c.password = kv["PASSWORD"];
    c.ca_file = kv["CA_FILE"];
    c.other_ca_file = kv["OTHER_CA_FILE"];
    return c;
}

std::filesystem::path default_cluster_env_file() {
    // A variable that is set but empty counts as not set.
    if (const char* e = std::getenv("ZERVA_TEST_POSTGRES_ENV"); e && *e) return e;
    return binary_dir() / "test-postgres" / "env";
}

namespace {

// Clusters that a test process started for itself carry its pid; one whose process is
// gone (it crashed, or was killed) is stopped by the next process that starts one.
void reap_orphaned_clusters() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp && *tmp ? tmp : "/tmp", ec)) {
        if (!entry.path().filename().string().starts_with("zerva-pg-")) continue;
        std::ifstream owner(entry.path() / "owner.pid");
        long pid = 0;
        // Signal 0 delivers nothing and only tests whether the process exists. ESRCH means it is
        // gone; any other error, such as EPERM for another user's process, counts as alive.
        // Folders without a readable owner.pid are skipped too.
        if (!(owner >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        PostgresCluster dead;
        // The folder is all that stop_postgres_cluster needs, so the other fields stay at their
        // defaults.
        dead.dir = entry.path().string();
        stop_postgres_cluster(dead);
    }
}

} // namespace

PostgresCluster start_owned_postgres_cluster() {
    reap_orphaned_clusters();
    PostgresCluster c = start_postgres_cluster();
    // Written only once the server is up. Until then other processes find no owner in the folder
    // and leave it alone.
    write_file(std::filesystem::path(c.dir) / "owner.pid", std::to_string(::getpid()) + "\n");
    return c;
}

const PostgresCluster& test_postgres() {
    // Never destroyed: the exit handler below still needs it.
    static const PostgresCluster* cluster = [] {
        // A cluster found through the env file belongs to whoever wrote it, so no exit handler is
        // registered for it.
        if (auto c = read_cluster_env(default_cluster_env_file())) return new PostgresCluster(*c);
        auto* c = new PostgresCluster(start_owned_postgres_cluster());
        std::atexit([] { stop_postgres_cluster(test_postgres()); });
        return c;
    }();
    return *cluster;
}

std::string run_psql(const PostgresCluster& c, const std::string& database, const std::string& sql) {
    ProcessOptions o;
    o.env["PGPASSWORD"] = c.admin_password;
    o = clean_env(std::move(o));
    o.env["PGPASSWORD"] = c.admin_password;
    // -X skips the user's psqlrc, and -A with -t prints bare rows without headers or padding.
    // ON_ERROR_STOP makes a failed statement end with a nonzero status, which check() turns into
    // an exception.
    auto r = run_process({kPgBin + "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", c.socket_dir, "-p",
                          std::to_string(c.port), "-U", c.admin_user, "-d", database, "-c", sql},
                         o);
    check(r, "psql " + sql.substr(0, 60));
    return r.out;
}

// The name starts with a letter and has only lowercase letters, digits and an underscore, so it
// works in SQL without quotes. The administrator creates the database, but the test role owns it.
TestDatabase::TestDatabase(const PostgresCluster& cluster) : cluster_(cluster), name_("t_" + random_hex(12)) {
    run_psql(cluster_, "postgres", "CREATE DATABASE " + name_ + " OWNER " + cluster_.user);
}

TestDatabase::~TestDatabase() {
    try {
        // FORCE ends connections a test left open, which would otherwise block the drop, and IF
        // EXISTS covers a test that dropped the database itself. Errors are swallowed because an
        // exception leaving a destructor ends the process.
        run_psql(cluster_, "postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
}

std::string TestDatabase::socket_dsn() const {
    // libpq takes a host that begins with a slash as the folder of a Unix socket. The values are
    // not quoted, so none of them may contain spaces.
    return "host=" + cluster_.socket_dir + " port=" + std::to_string(cluster_.port) + " user=" + cluster_.user +
           " password=" + cluster_.password + " dbname=" + name_;
}

// An empty host stands for the cluster's tcp_host; passing alt_host reaches the same server
// through its second address, if it has one.
std::string TestDatabase::tcp_dsn(const std::string& host) const {
    return "host=" + (host.empty() ? cluster_.tcp_host : host) + " port=" + std::to_string(cluster_.port) +
           " user=" + cluster_.user + " password=" + cluster_.password + " dbname=" + name_;
}

} // namespace zerva::testing
