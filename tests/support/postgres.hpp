#pragma once
// Test support: a throwaway PostgreSQL 15 cluster with password (SCRAM-SHA-256)
// sign-in and TLS, listening on loopback and on a Unix socket in its own folder.
//
// CTest starts one cluster per run (the `postgres` fixture, tests/support/postgres_fixture)
// and writes its details to an env file that the tests read; run directly, a test
// process starts a cluster of its own. Each test takes a database of its own.

#include <filesystem>
#include <optional>
#include <string>

namespace zerva::testing {

struct PostgresCluster {
    std::string dir;          // the cluster's folder (data, socket, certificates, log)
    std::string socket_dir;   // the Unix socket folder
    int port = 0;             // TCP and socket port
    std::string tcp_host = "127.0.0.1";
    std::string alt_host;     // another loopback address it listens on, not in its certificate
    std::string admin_user;   // superuser
    std::string admin_password;
    std::string user;         // the tests' login role (CREATEDB), SCRAM password
    std::string password;
    std::string ca_file;       // signed the server certificate (CN localhost, SAN localhost, 127.0.0.1)
    std::string other_ca_file; // signed nothing the server has
    bool owns_cluster = false; // stop it when this object's owner ends
};

// Makes and starts a cluster in a new folder under $TMPDIR (initdb as the `postgres`
// user when running as root). Throws std::runtime_error on failure.
PostgresCluster start_postgres_cluster();
// Stops the cluster and removes its folder.
void stop_postgres_cluster(const PostgresCluster& cluster);
// A cluster as start_postgres_cluster() makes it, marked as this process's: should the
// process die without stopping it, the next process that starts one stops it.
PostgresCluster start_owned_postgres_cluster();
// Kills the server at once (every connection drops, no shutdown exchange) and starts it
// again; returns when it accepts connections. Only for clusters a test started itself:
// the fixture's cluster serves other tests at the same time.
void restart_postgres_cluster(const PostgresCluster& cluster);

void write_cluster_env(const PostgresCluster& cluster, const std::filesystem::path& file);
std::optional<PostgresCluster> read_cluster_env(const std::filesystem::path& file);
// <build>/test-postgres/env
std::filesystem::path default_cluster_env_file();

// The cluster of this test run: the fixture's, or one started for this process (and
// stopped when it exits).
const PostgresCluster& test_postgres();

// Runs SQL through psql as the superuser on the socket; returns the unaligned,
// tuples-only output. Throws on failure.
std::string run_psql(const PostgresCluster& cluster, const std::string& database, const std::string& sql);

// A database of its own (owned by the tests' role), dropped when the object ends.
class TestDatabase {
public:
    explicit TestDatabase(const PostgresCluster& cluster = test_postgres());
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    const PostgresCluster& cluster() const { return cluster_; }
    // Keyword/value settings for the socket with the tests' role and password.
    std::string socket_dsn() const;
    // Keyword/value settings for TCP to `host` (default 127.0.0.1) with the tests' role.
    std::string tcp_dsn(const std::string& host = "") const;
    // SQL as the superuser in this database.
    std::string psql(const std::string& sql) const { return run_psql(cluster_, name_, sql); }

private:
    const PostgresCluster& cluster_;
    std::string name_;
};

} // namespace zerva::testing
