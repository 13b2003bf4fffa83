// The `postgres` CTest fixture: `postgres_fixture start <env file>` starts the run's
// cluster and writes its details; `postgres_fixture stop <env file>` stops it and
// removes everything. A cluster left behind by an interrupted run is stopped first.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tests/support/postgres.hpp"

int main(int argc, char** argv) {
    using namespace zerva::testing;
    if (argc != 3 || (std::string(argv[1]) != "start" && std::string(argv[1]) != "stop")) {
        std::fprintf(stderr, "usage: postgres_fixture start|stop <env file>\n");
        return 2;
    }
    std::filesystem::path env = argv[2];
    try {
        if (auto old = read_cluster_env(env)) stop_postgres_cluster(*old);
        std::filesystem::remove(env);
        if (std::string(argv[1]) == "start") {
            auto cluster = start_postgres_cluster();
            write_cluster_env(cluster, env);
            std::printf("postgres test cluster on port %d, socket %s\n", cluster.port, cluster.socket_dir.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "postgres_fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
