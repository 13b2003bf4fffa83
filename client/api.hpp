#pragma once
// The hosted API's client: one per command run, shared by that run's tasks.
//
//   CO_TRY(auto cfg, find_pelm_api_key(process_env));
//   CO_TRY(auto api, ApiClient::create(std::move(cfg)));
//   auto token = api.token_for_workspace("team"); // the token file of "team", else the configured token
//
// create checks the server URL ("ZERVA_URL {} is not an http or https URL") and the
// workspace, and builds the HTTP client (600 s for each whole request). The token of a
// workspace is looked up once per run: the first lookup reads its token file (under one
// mutex, never held across a network wait) and later ones reuse the answer; failures are
// not kept, so a later lookup reads the file again.
//
// Every call goes through `send`: the URL is base_url + "/api/v1" + path (+ "?" query),
// the token is the one of the workspace the path names, the whole answer is read (at
// most 256 MiB) and a status of 300 or more becomes the server's refusal (`Error`). A
// manifest is read into its records as it arrives (client/manifest_stream.hpp).
// Redirects are followed (at most 10), never carrying the token to another origin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/api_records.hpp"
#include "client/config.hpp"
#include "client/manifest_stream.hpp"
#include "client/errors.hpp"
#include "client/urls.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"

namespace zerva::client {

// What get_log asks for; empty texts and a limit of 0 or less are not sent.
struct LogQuery {
    std::string at;
    std::string ref;
    std::string path;
    std::string before;
    std::int64_t limit = 0;
};

// The changeset of get_manifest: `at` (an id) wins over `ref`; neither: the server's default.
struct Revision {
    std::string at;
    std::string ref;
};

// Settings of the client that the configuration does not hold.
struct ApiClientOptions {
    // The limit on each whole request, from connecting to the answer's last byte.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(600);
};

class ApiClient {
public:
    // Fills the defaults into the settings, checks them and builds the HTTP client.
    static core::Result<ApiClient> create(Config config, ApiClientOptions options = {});

    ApiClient(ApiClient&&) noexcept = default;
    ApiClient& operator=(ApiClient&&) noexcept = default;

    // The settings with the defaults filled in.
    const Config& config() const { return config_; }
    // "http" or "https".
    const std::string& scheme() const { return scheme_; }
    // The authority after any user information, as written.
    const std::string& host() const { return host_; }
    // The path of the base URL, percent-decoded (invalid UTF-8 as U+FFFD).
    const std::string& base_path() const { return base_path_; }
    // The lower-case scheme, ":" and the rest of the URL as written, without one trailing "/".
    std::string base_url() const { return base_url_; }
    // The base URL without its user information: how messages name the server, since
    // they reach terminals, logs and MCP results where a password in the URL must not.
    const std::string& shown_url() const { return request_base_; }
    // The base URL as the HTTP client parsed it.
    const core::http::Url& url() const { return url_; }
    const core::http::Client& http() const { return *http_; }

    // The bearer token for requests about the workspace (empty: no Authorization header).
    core::Result<std::string> token_for_workspace(std::string_view workspace) const;

    // One API call: the answer's body for a status below 300, else the refusal or the
    // transport's failure. `body` is JSON text, sent with its Content-Type.
    core::Task<ApiResult<std::string>> send(std::string method, std::string path, QueryPairs query,
                                            std::optional<std::string> body) const;

    // One call whose answer is a record: a blank body is the empty record; any other must
    // be exactly one JSON value that `read` takes ("the Zerva server sent an answer this
    // client can't read: ...").
    template <class T>
    core::Task<ApiResult<T>> request_json(std::string method, std::string path, QueryPairs query,
                                          std::optional<std::string> body, ReadResult<T> (*read)(const JsonNode&)) const {
        auto bytes = co_await send(std::move(method), std::move(path), std::move(query), std::move(body));
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        co_return decode_answer<T>(*bytes, read);
    }

    template <class T>
    static ApiResult<T> decode_answer(std::string_view bytes, ReadResult<T> (*read)(const JsonNode&)) {
        if (is_blank_answer(bytes)) return T{};
        auto r = read_json<T>(bytes, read);
        if (!r) return std::unexpected(Failure(wrap_unreadable_answer(r.error())));
        return std::move(*r);
    }

    // The repo and its refs.
    core::Task<ApiResult<RepoAnswer>> get_repo(std::string repo) const;
    // The target of the ref of exactly that name, or empty when the repo has none.
    core::Task<ApiResult<std::string>> ref_target(std::string repo, std::string ref) const;
    // One page of the repo's history.
    core::Task<ApiResult<LogPage>> get_log(std::string repo, LogQuery query) const;
    // The files of one changeset, each with where to download it; with `keep`, only the
    // files it keeps (the others are passed over as the answer is read).
    core::Task<ApiResult<Manifest>> get_manifest(std::string repo, Revision rev, ManifestFilter keep = {}) const;
    // "main", a full id or a unique prefix of 4 to 63 hex digits (searched in main's
    // history, at most 50 pages of 200) to a full changeset id.
    core::Task<ApiResult<std::string>> resolve_changeset(std::string repo, std::string id) const;
    core::Task<ApiResult<ChangesetDetail>> get_changeset(std::string repo, std::string id) const;
    core::Task<ApiResult<DiffAnswer>> get_diff(std::string repo, std::string base, std::string head,
                                               std::string path) const;
    // The blob's bytes from a manifest URL, proven by the status (200), the size (when
    // `size` is 0 or more) and the SHA-256, which is computed as the bytes arrive. The
    // token goes only to the server's own origin. A size over the file limit is refused
    // before anything is sent ("blob {}: a file is at most 50 MB"); at most size + 1
    // bytes of the answer are read.
    core::Task<ApiResult<std::string>> download_blob(std::string url, std::string blob, std::int64_t size) const;
    // The same download with each read's bytes handed to `pieces` as they arrive and none
    // kept, so that a download holds one read's worth (at most 64 KiB), not the blob.
    // `pieces` answering false stops the download with a failure (its own reason is the
    // caller's to keep). The checks come after the last piece: a caller that writes the
    // pieces keeps nothing of them until the call has succeeded.
    using BlobPieces = std::function<bool(std::string_view)>;
    core::Task<ApiResult<>> download_blob_into(std::string url, std::string blob, std::int64_t size,
                                               const BlobPieces& pieces) const;

private:
    static bool is_blank_answer(std::string_view bytes);

    // The request sent, its answer's head read; the body is the caller's to read.
    core::Task<ApiResult<core::http::ClientResponse>> open(std::string method, std::string path, QueryPairs query,
                                                           std::optional<std::string> body) const;
    core::Task<ApiResult<Manifest>> read_manifest(std::string path, QueryPairs query, ManifestFilter keep) const;
    // A blob's request sent and its answer's head read with status 200; `name` is the
    // blob's short id for the messages.
    core::Task<ApiResult<core::http::ClientResponse>> request_blob(const std::string& url, const std::string& name,
                                                                   std::int64_t size) const;

    ApiClient() = default;

    struct TokenCache {
        std::mutex mu;
        std::unordered_map<std::string, std::string> tokens;
    };

    Config config_;
    std::string scheme_;
    std::string host_;
    std::string base_path_;
    std::string base_url_;
    std::string request_base_; // base_url_ without user information: what requests go to
    core::http::Url url_;
    std::shared_ptr<const core::http::Client> http_;
    std::unique_ptr<TokenCache> token_cache_ = std::make_unique<TokenCache>();
};

// The text that shows one changeset: its header, message, changed files and the
// patches against its first parent (a failed diff becomes a note in the text).
core::Task<ApiResult<std::string>> show_changeset(const ApiClient& api, std::string repo, std::string id);

// The body of an answer, at most `limit` bytes (the rest is not read); room for at most
// 64 MiB is reserved ahead. `hash`, when given, is fed every byte as it arrives, and so
// is `piece`, each read's bytes at a time.
core::Task<core::http::ClientResult<std::string>> read_answer_body(
    core::http::ClientResponse& resp, std::size_t limit, core::Sha256* hash = nullptr,
    const std::function<void(std::string_view)>& piece = {});

} // namespace zerva::client
