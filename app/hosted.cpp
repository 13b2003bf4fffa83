/*
 * Runs the hosted server from command-line flags to shutdown. serve_hosted_command turns flags and
 * ZERVA_* variables into storage settings and a listen address, then blocks on run_hosted_server.
 * That coroutine settles sign-in, reads the secret files, opens the store through
 * open_hosted_store, sets up git, and then listens and serves. Signals are caught before the store
 * opens, so a slow start can be interrupted, and the same signal object later ends the serving.
 * Once the store is open, each later return closes it first.
 */
#include "app/hosted.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <variant>

#include "app/commands.hpp"
#include "app/listen.hpp"
#include "hosted/state.hpp"
#include "auth/pelm.hpp"
#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "core/jsontext.hpp"
#include "core/log.hpp"
#include "core/signals.hpp"
#include "core/tls.hpp"
#include "gitbridge/hooksrv.hpp"
#include "gitbridge/http.hpp"
#include "gitbridge/lib.hpp"
#include "gitbridge/mirror.hpp"
#include "hosted/server.hpp"
#include "hosted/startup.hpp"
#include "objects/object_store.hpp"
#include "objects/pelm_storage.hpp"
#include "objects/s3_settings.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"

namespace zerva::app {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kPelmObjectsNeedPelm =
    "--objects pelm keeps each workspace's files in its owner's Pelm storage, so it works only with --pelm (Pelm "
    "sign-in), never with --token-file";

// The blob memos' budget: 32 MiB hold the git ids of about 130,000 blobs.
constexpr int64_t kDefaultGitMemoMb = static_cast<int64_t>(gitbridge::GitBridgeConfig::kDefaultMemoBytes >> 20);
// The ceiling is 1,048,576 MiB, or 1 TiB. run_hosted_server turns MiB into bytes with a shift by
// 20, and 2^20 shifted by 20 gives 2^40, which fits a 64-bit size_t.
constexpr int64_t kMaxGitMemoMb = int64_t{1} << 20;

} // namespace

// Each variable is read here, when its flag is defined, and becomes the flag's default, so a flag
// on the command line wins over its variable.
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
    // The default stays empty because it depends on --objects; open_hosted_store passes both
    // values to hosted::git_folder, which gives the folder.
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


// Goes from cheap to costly: settings, secret file, object store, and only then the database. The
// options are taken by reference, so the caller must keep them alive until the task ends. The
// first failure returns its error and nothing further is opened.
core::Task<core::Result<HostedStore>> open_hosted_store(const StorageOptions& o) {
    if (o.db.empty()) co_return core::fail("--db is required");
    objects::SharedObjectStore object_store;
    // Only the exact word pelm selects Pelm storage; any other value, such as ./pelm, goes to
    // open_object_store as a location.
    if (o.objects == "pelm") {
        if (o.pelm_origin.empty()) co_return core::fail(std::string(kPelmObjectsNeedPelm));
        if (o.pelm_storage_secret_file.empty())
            co_return core::fail("--objects pelm needs --pelm-storage-secret-file: the file that holds the secret "
                                 "pelm-web has as ZERVA_SERVICE_SECRET");
        CO_TRY(auto secret, hosted::read_secret_file("--pelm-storage-secret-file", o.pelm_storage_secret_file));
        auto pelm = objects::PelmStorage::create(o.pelm_origin, std::move(secret));
        if (!pelm) co_return core::fail(objects::object_error_to_general(std::move(pelm).error()));
        object_store = std::move(*pelm);
    } else {
        objects::S3Settings s3;
        s3.endpoint = o.s3_endpoint;
        s3.region = o.s3_region;
        s3.keys_file = o.s3_keys_file;
        auto opened = objects::open_object_store(o.objects, std::move(s3));
        if (!opened) co_return core::fail(objects::object_error_to_general(std::move(opened).error()));
        object_store = std::move(*opened);
    }
    std::string git_dir = hosted::git_folder(o.objects, o.git_dir);
    // Asked before the call below, because that call moves object_store away. Inside the same
    // argument list the question could run after the move, since C++ leaves the order of arguments
    // open.
    bool keeps_keys = object_store->keeps_blob_keys();
    auto store = co_await store::open_store(o.db, o.db_schema,
                                            std::move(object_store),
                                            keeps_keys);
    if (!store) co_return core::fail(core::repo_error_to_general(std::move(store).error()));
    co_return HostedStore{std::move(*store), std::move(git_dir)};
}

core::Task<core::Result<>> run_hosted_server(std::string pelm_origin, const FlagSet& flags,
                                             std::shared_ptr<core::Logger> logger, const StorageOptions& storage,
                                             std::string listen) {
    // From here on SIGINT and SIGTERM are ours: one that arrives early is seen by the
    // first wait below.
    std::optional<core::ShutdownSignals> signals;
    signals.emplace(co_await boost::asio::this_coro::executor);

    // Of shared_token and verifier just one gets filled: the verifier with --pelm, the token
    // without it. sign_in points at a literal, so the view is still valid at the log line.
    std::string shared_token;
    std::shared_ptr<const auth::Authenticator> verifier;
    std::string_view sign_in;
    if (!pelm_origin.empty()) {
        // The flag has a default path, so its value can't tell whether the operator chose it;
        // was_set can.
        if (flags.was_set("token-file")) co_return core::fail("--pelm and --token-file are two ways to sign in; pick one");
        core::ensure_tls_provider();
        auto client = core::http::Client::create({.request_timeout = std::chrono::seconds(10)});
        if (!client) co_return core::fail(std::move(client).error());
        auto checker = auth::PelmKeyChecker::create(pelm_origin, std::move(*client), logger);
        if (!checker) co_return core::fail(std::move(checker).error());
        verifier = std::move(*checker);
        sign_in = "pelm";
    } else {
        CO_TRY(auto token, hosted::read_secret_file("--token-file", flags.get_string("token-file")));
        // The same conversion the credential of a request goes through, so that equal
        // bytes compare equal.
        shared_token = core::lossy_utf8(token);
        sign_in = "token";
    }

    std::string url_key;
    if (auto key_file = flags.get_string("url-key-file"); !key_file.empty()) {
        CO_TRY(url_key, hosted::read_secret_file("--url-key-file", key_file));
    }

    // Whichever finishes first wins and the other is cancelled. Index 0 is the store and index 1
    // the signal, so Ctrl-C during a slow database connection ends the start. A failed open also
    // counts as finished, since it comes back as a Result and not as an exception.
    auto opened = co_await (open_hosted_store(storage) || signals->wait());
    if (opened.index() == 1) co_return core::fail(std::string(core::kCanceledText));
    auto& hosted_store = std::get<0>(opened);
    if (!hosted_store) co_return core::fail(std::move(hosted_store).error());
    std::shared_ptr<store::Store> store = std::move(hosted_store->store);
    const std::string git_dir = std::move(hosted_store->git_dir);

    // Without a bridge (no git to run, a folder that cannot be made) the API is served alone.
    gitbridge::GitBridgeConfig bridge_config;
    bridge_config.dir = git_dir;
    bridge_config.store = store;
    bridge_config.logger = logger;
    // The shift turns MiB into bytes: 32 becomes 33,554,432. The cast relies on the range check in
    // serve_hosted_command, because a negative number would become a huge size_t.
    bridge_config.memo_bytes = static_cast<size_t>(flags.get_int("git-memo-mb")) << 20;
    auto git_bridge = gitbridge::GitBridge::create(std::move(bridge_config));
    if (!git_bridge) logger->warn("git compatibility is off", {{"err", git_bridge.error().text()}});
    else {
        // Runs only when a bridge exists, and before the listener opens, so no push through this
        // server is under way while the folder is cleaned.
        gitbridge::remove_stale_push_leftovers(git_dir);
        gitbridge::remove_stale_mirror_leftovers(git_dir);
    }

    hosted::HostedServerConfig config;
    config.shared_token = std::move(shared_token);
    config.url_key = std::move(url_key);
    config.public_url = std::string(flags.get_string("public-url"));
    config.store = store;
    config.verifier = std::move(verifier);
    config.logger = logger;
    if (git_bridge) {
        config.git_router = gitbridge::git_router(*git_bridge);
        config.repo_deleted = [bridge = *git_bridge](std::string_view workspace, std::string_view name) {
            bridge.forget_repo(workspace, name);
        };
    }
    // config is moved away here, but it held a copy of the store pointer, so the local one can
    // still close the store on failure.
    auto server = hosted::HostedServer::create(std::move(config));
    if (!server) {
        store->close();
        co_return core::fail(std::move(server).error());
    }

    logger->info("zerva hosted serving", {{"listen", listen},
                                          {"objects", storage.objects},
                                          {"db_schema", storage.db_schema},
                                          {"git", git_dir},
                                          {"sign_in", sign_in},
                                          {"pelm", pelm_origin},
                                          {"version", kVersion}});

    // Binding comes after the store and the server state are ready, so no client can connect to a
    // half-started server.
    auto listener = co_await listen_tcp(listen);
    if (!listener) {
        store->close();
        co_return core::fail(std::move(listener).error());
    }
    // This is a second wait on the same signal object, as the first was cancelled when the store
    // won the race. The store is closed only after serving has ended, because the server works on
    // it.
    co_await core::http::serve_listener(std::move(*listener), hosted::build_hosted_router(std::move(*server)),
                                        signals->wait());
    // Connections still open are cut when the runtime shuts down right after this.
    store->close();
    // A second Ctrl-C or a TERM from a supervisor during the runtime's shut-down must not
    // end a clean stop with a signal status.
    core::ShutdownSignals::keep_caught();
    // Comes after keep_caught, so that no gap opens between the two in which a signal would have
    // its default effect.
    signals.reset();
    co_return core::Result<>{};
}

core::Result<> serve_hosted_command(const std::vector<std::string>& args) {
    FlagSet set("serve --hosted", true);
    set.define("hosted", "serve Zerva repos", FlagValue::boolean(true));
    add_storage_flags(set);
    set.define("listen", "address to listen on", FlagValue::string(env_or("ZERVA_LISTEN", "127.0.0.1:7979")));
    set.define("pelm", "pelm-web origin for Pelm key sign-in, for example " + std::string(kPelmPublicOrigin),
               FlagValue::string(env_or("ZERVA_PELM", "")));
    set.define("token-file", "file that holds the shared token (when not --pelm)",
               FlagValue::string(env_or("ZERVA_TOKEN_FILE", "/etc/zerva/token")));
    set.define("url-key-file", "file whose secret signs object URLs (default: from the token, or random)",
               FlagValue::string(env_or("ZERVA_URL_KEY_FILE", "")));
    set.define("public-url", "base URL for object links (default: the request's host)",
               FlagValue::string(env_or("ZERVA_PUBLIC_URL", "")));
    FlagValue memo_mb = FlagValue::integer(kDefaultGitMemoMb);
    // A malformed variable ends the command here, even when --git-memo-mb is also given, since the
    // arguments are parsed later.
    if (const std::string env = env_or("ZERVA_GIT_MEMO_MB", ""); !env.empty())
        if (auto ok = memo_mb.set(env); !ok) return core::fail("ZERVA_GIT_MEMO_MB " + env + ": " + ok.error());
    set.define("git-memo-mb",
               "MiB that the git ids of the blobs already exported, kept for all repos together, may take; the least "
               "recently used repo's are dropped first",
               std::move(memo_mb));
    set.define("debug", "debug logging", FlagValue::boolean(false));
    if (auto parsed = set.parse(args); !parsed) return core::fail(parsed.error().text());
    // Checked after parsing, so it covers the flag, the variable and the default alike. 0 and
    // 1048576 pass, while -1 and 1048577 are refused; the message names the flag in either case.
    if (const int64_t mb = set.get_int("git-memo-mb"); mb < 0 || mb > kMaxGitMemoMb)
        return core::fail("--git-memo-mb must be 0 to " + std::to_string(kMaxGitMemoMb) + ", not " + std::to_string(mb));

    std::string listen(set.get_string("listen"));
    std::string pelm(set.get_string("pelm"));
    StorageOptions storage = read_storage_options(set, pelm);
    // open_hosted_store makes the same check, but here it fails before the logger and the runtime
    // are made.
    if (storage.objects == "pelm" && pelm.empty()) return core::fail(std::string(kPelmObjectsNeedPelm));

    auto logger = core::Logger::create(core::LogFormat::Json, set.get_bool("debug") ? core::Level::Debug : core::Level::Info,
                                       core::stderr_writer());
    // The coroutine takes set and storage by reference. Both are locals of this function, which
    // works because the call blocks until the task ends; the other arguments are taken by value.
    return core::block_on_multi(
        [&]() { return run_hosted_server(pelm, set, logger, storage, listen); });
}

} // namespace zerva::app
