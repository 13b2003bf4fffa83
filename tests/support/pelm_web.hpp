#pragma once
// Test support: a stand-in for pelm-web, the web application that checks Pelm API keys.
// It serves what Zerva's key sign-in asks of it, on 127.0.0.1 over plain HTTP:
//
//   GET /api/user/profile   the key's user profile   (Authorization: Bearer <key>)
//   GET /api/workspaces     the user's workspaces
//
// A known key gets 200 and the JSON given for it; an unknown or missing key gets 401.
// Any path's answer can be replaced (for every key or for one) by a scripted one: any
// status, body and headers, after a delay, so that tests can make pelm-web slow, failing
// or odd. Every request is counted by path and key, so a test can show how many sign-ins
// a burst of checks caused.
//
// Once given the storage secret (enable_storage) it also serves the internal storage
// endpoint of Zerva's Pelm storage:
//
//   POST /api/internal/zerva/storage   signed with x-zerva-timestamp and x-zerva-signature
//
// It checks the signature (HMAC-SHA-256 under the secret of "{timestamp}.{sha256 of the
// body}", the timestamp within five minutes) and answers each object of the request with
// its bucket key, whether it is stored, its size, and a presigned URL: GET for "get", PUT
// for "put" of an object not stored, none for "head". A project's quota, when one is set,
// refuses puts beyond it with 413 and the used, quota and adding counts. A bad signature
// gets 401 {"error":"bad signature"}.
//
// The presigned URLs point at a small bucket of its own, served on another port of
// 127.0.0.1 and kept in a temporary folder: a GET or PUT whose signature is not the one
// issued for that method and key, or whose expiry has passed, gets 403; a GET of a
// missing object 404. The bucket's next answers to GET or PUT can be scripted (403, 503,
// ...), and its requests are counted by method.
//
// The server runs on threads of its own from construction until it is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva::testing {

inline constexpr std::string_view kPelmProfilePath = "/api/user/profile";
inline constexpr std::string_view kPelmWorkspacesPath = "/api/workspaces";
inline constexpr std::string_view kPelmStoragePath = "/api/internal/zerva/storage";

struct PelmAnswer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Type is application/json unless given
    std::chrono::milliseconds delay{0};                        // wait this long before answering
};

class PelmWebStandIn {
public:
    PelmWebStandIn();
    ~PelmWebStandIn();
    PelmWebStandIn(const PelmWebStandIn&) = delete;
    PelmWebStandIn& operator=(const PelmWebStandIn&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    std::uint16_t port() const;

    // A key that signs in: the profile and workspace answers (JSON texts) it gets.
    void add_user(std::string key, std::string profile_json, std::string workspaces_json);
    // A user with id, email and name, owning nothing, with these (workspace id, role) entries.
    void add_simple_user(std::string key, std::string id, std::string name,
                         std::vector<std::pair<std::string, std::string>> workspace_roles);

    // Replaces the answer to a path, for every key or for one key (which wins).
    void set_answer(std::string path, PelmAnswer answer);
    void set_answer_for_key(std::string key, std::string path, PelmAnswer answer);
    void clear_answers();

    // Requests received so far (counted when they arrive, before any delay).
    std::size_t requests(std::string_view path) const;
    std::size_t requests_with_key(std::string_view key, std::string_view path) const;
    std::size_t total_requests() const;
    // The Authorization header values of the requests to a path, in arrival order.
    std::vector<std::string> authorizations(std::string_view path) const;
    void reset_counts();

    // ---- the storage endpoint and its bucket

    // Serves the storage endpoint, checking requests against this secret.
    void enable_storage(std::string secret);
    // A project's storage quota in bytes (none: no limit).
    void set_storage_quota(std::string project, std::int64_t quota);
    // How long the presigned URLs of the answers stay good (default 15 minutes; zero or
    // less hands out URLs that have expired already). Without expires_at, the answers
    // carry no expiry member (the URLs still expire after the life).
    void set_url_life(std::chrono::seconds life, bool expires_at = true);
    // Replaces the bucket origin in the presigned URLs ("https://bucket.example"), so
    // that the answers name a bucket the store must refuse.
    void set_bucket_url_origin(std::string origin);
    // One scripted answer of the bucket: this status after the delay, or (status 0) the
    // request served as usual after it.
    struct BucketStep {
        BucketStep(unsigned answer_status, std::chrono::milliseconds answer_delay = {})
            : status(answer_status), delay(answer_delay) {}
        unsigned status;
        std::chrono::milliseconds delay;
    };
    // The next answers of the bucket to requests of this method ("GET" or "PUT"), in
    // order of arrival.
    void script_bucket(std::string method, std::vector<BucketStep> steps);
    std::size_t bucket_requests(std::string_view method) const;
    // "http://127.0.0.1:<port>" of the bucket.
    std::string bucket_origin() const;
    // The bodies of the storage requests received, in arrival order.
    std::vector<std::string> storage_bodies() const;
    // The bucket key the storage answers name for an object.
    static std::string blob_key(std::string_view project, std::string_view sha256);
    // Whether the bucket holds the object, and its bytes.
    bool bucket_has(std::string_view project, std::string_view sha256) const;
    std::string bucket_bytes(std::string_view project, std::string_view sha256) const;
    // Puts bytes into the bucket directly, or removes them.
    void bucket_put(std::string_view project, std::string_view sha256, const std::string& bytes);
    void bucket_remove(std::string_view project, std::string_view sha256);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva::testing
