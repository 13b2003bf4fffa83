#include "app/hosted.hpp"

#include "app/commands.hpp"

namespace zerva::app {

void add_storage_flags(FlagSet& set) {
    set.define("db", "Postgres DSN, for example postgres://zerva@127.0.0.1:5432/zerva",
               FlagValue::string(env_or("ZERVA_DB", "")));
    set.define("db-schema",
               "Postgres schema for Zerva's tables in a database other services use too, made when missing "
               "(default: none, the connection's search_path)",
               FlagValue::string(env_or("ZERVA_DB_SCHEMA", "")));
    set.define("objects",
               "object store: a directory, s3://bucket/prefix, or pelm (each workspace owner's Pelm storage, with "
               "--pelm)",
               FlagValue::string(env_or("ZERVA_OBJECTS", "/var/lib/zerva/objects")));
    set.define("s3-endpoint", "S3 API base URL, for example https://" + std::string(kS3ExampleHost),
               FlagValue::string(env_or("ZERVA_S3_ENDPOINT", "")));
    set.define("s3-region", "S3 signing region (default us-east-1)",
               FlagValue::string(env_or("ZERVA_S3_REGION", "")));
    set.define("s3-keys-file",
               "file with ZERVA_S3_ACCESS_KEY=... and ZERVA_S3_SECRET_KEY=... lines (default: those environment "
               "variables)",
               FlagValue::string(env_or("ZERVA_S3_KEYS_FILE", "")));
    set.define("pelm-storage-secret-file",
               "file that holds the secret pelm-web has as ZERVA_SERVICE_SECRET (with --objects pelm)",
               FlagValue::string(env_or("ZERVA_PELM_STORAGE_SECRET_FILE", "")));
    set.define("git-dir", "folder for the derived git data (default <objects>/git, or /var/lib/zerva/git with S3 or pelm)",
               FlagValue::string(env_or("ZERVA_GIT_DIR", "")));
}

StorageOptions read_storage_options(const FlagSet& set, std::string_view pelm_origin) {
    StorageOptions o;
    o.db = set.get_string("db");
    o.db_schema = set.get_string("db-schema");
    o.objects = set.get_string("objects");
    o.s3_endpoint = set.get_string("s3-endpoint");
    o.s3_region = set.get_string("s3-region");
    o.s3_keys_file = set.get_string("s3-keys-file");
    o.git_dir = set.get_string("git-dir");
    o.pelm_storage_secret_file = set.get_string("pelm-storage-secret-file");
    o.pelm_origin = pelm_origin;
    return o;
}

void print_git_rebuild_usage(const FlagSet& set) {
    write_stderr(std::string(kGitRebuildUsageLine) + "\n" + set.format_defaults());
}

// The hosted server is not part of this build yet; say so rather than pretend.
core::Result<> serve_hosted_command(const std::vector<std::string>&) {
    return core::fail("serve --hosted is not available in this build yet");
}

core::Task<core::Result<>> run_git_rebuild(StorageOptions, std::vector<std::string>) {
    co_return core::fail("git-rebuild is not available in this build yet");
}

} // namespace zerva::app
