#pragma once
// The hosted server's entry points as the dispatcher calls them: `serve --hosted`,
// `git-rebuild`, and the storage flags both commands share.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.hpp"
#include "core/error.hpp"
#include "core/repo_error.hpp"
#include "core/runtime.hpp"

namespace zerva::core {
class Logger;
}
namespace zerva::store {
class Store;
}

namespace zerva::app {

// The storage settings, as read from the storage flags.
struct StorageOptions {
    std::string db;
    std::string db_schema;
    std::string objects;
    std::string s3_endpoint;
    std::string s3_region;
    std::string s3_keys_file;
    std::string git_dir;
    std::string pelm_storage_secret_file;
    std::string pelm_origin;
};

// Declares the text flags db, db-schema, objects, s3-endpoint, s3-region, s3-keys-file,
// pelm-storage-secret-file and git-dir, each defaulting to its ZERVA_* variable.
void add_storage_flags(FlagSet& set);

// The storage settings from a parsed set (a missing flag reads as empty) and the origin.
StorageOptions read_storage_options(const FlagSet& set, std::string_view pelm_origin);

// The usage callback of the git-rebuild flag set: its usage line and the flag listing.
void print_git_rebuild_usage(const FlagSet& set);

// The store of a hosted server, migrated and ready, and the git bridge's folder.
struct HostedStore {
    std::shared_ptr<store::Store> store;
    std::string git_dir;
};

// Checks the storage settings, opens the object store and then the repository store
// (pool, schema, migrations). Errors carry the failing step's own text.
core::Task<core::Result<HostedStore>> open_hosted_store(const StorageOptions& options);

// The hosted server from its settings to its end: sign-in choice, secret files, store
// (raced against SIGINT/SIGTERM: "context canceled"), server state, the start-up log
// line, the listener, and serving until a shutdown signal, after which it succeeds.
core::Task<core::Result<>> run_hosted_server(std::string pelm_origin, const FlagSet& flags,
                                             std::shared_ptr<core::Logger> logger, const StorageOptions& storage,
                                             std::string listen);

// `zerva serve --hosted ...`: parses its own flags, builds a multi-threaded runtime and
// serves until a shutdown signal.
core::Result<> serve_hosted_command(const std::vector<std::string>& args);

// Rebuilds the git mirror of each named repo (<workspace>/<name>, or <name> in "local")
// from the store, printing "rebuilt <mirror>" for each; the first failure ends it. Runs
// on the multi-threaded runtime the dispatcher builds.
core::Task<core::Result<>> run_git_rebuild(StorageOptions options, std::vector<std::string> repos);

// "{arg}: {error}", the message of a repo argument's failure.
core::Error wrap_rebuild_error(std::string_view arg, const core::RepoError& error);

} // namespace zerva::app
