#pragma once
// PelmStorage: the object store whose bytes live in the storage of each workspace's
// owner, kept by pelm-web. The hosted server holds no credential of that storage: for
// the objects it needs it asks pelm-web's internal storage endpoint, in one signed JSON
// request for a whole list of objects, what each is called in the bucket (its key),
// whether it is there, how large it is and, where bytes must move, a presigned URL
// through which it reads (GET) or writes (PUT) them in the bucket directly. pelm-web
// keeps the workspace's quota and refuses uploads beyond it.
//
// The storage request is signed with the secret pelm-web holds as ZERVA_SERVICE_SECRET:
// HMAC-SHA-256 over "{unix seconds}.{sha256 hex of the body}". The secret and the
// presigned URLs never reach a message.
//
// Two caches save storage calls: blob keys of objects this process put (an hour), and
// the answers for reading objects while their URLs are good for more than a minute.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "objects/object_store.hpp"

namespace zerva::core {
class Clock;
}
namespace zerva::core::http {
class Client;
}

namespace zerva::objects {

// One object of a storage request.
struct OpRequest {
    std::string op; // "put", "get" or "head"
    std::string sha256;
    std::optional<int64_t> size; // the byte count of a put; absent for get and head
};

// What the storage endpoint answers about one object.
struct OpAnswer {
    std::string op;
    std::string sha256;
    std::string key;
    bool exists = false;
    std::optional<uint64_t> size;
    std::optional<std::string> url;
    std::optional<std::string> expires_at;
};

// What reading one object needs, as the answer cache keeps it.
struct GetAnswer {
    std::string key;
    std::string url;
    uint64_t size = 0;
    int64_t expires = 0; // Unix seconds
};

class PelmStorage final : public ObjectStore {
public:
    // Checks the origin (https, or http to this computer; nothing after the host and
    // port) and the secret, and builds the store's HTTP client unless one is given.
    // Failures are Other with texts that quote the origin as given. The waits between
    // the attempts of a bucket transfer and the age of the kept keys run on `clock`
    // (none: the steady clock).
    static ObjectResult<std::shared_ptr<PelmStorage>> create(std::string_view origin, std::string secret,
                                                             std::shared_ptr<const core::http::Client> client = nullptr,
                                                             std::shared_ptr<core::Clock> clock = nullptr);

    const std::string& origin() const { return origin_; }
    const std::string& endpoint() const { return endpoint_; }

    // One signed storage call about `objects` (at most 1000), answered in the same order.
    // Failed answers are mapped onto ObjectError (401 AccessDenied, 413 Quota, 502-504
    // Unavailable, else Other); a call is never retried.
    Task<ObjectResult<std::vector<OpAnswer>>> call_storage(std::string_view workspace,
                                                           std::span<const OpRequest> objects) const;
    // The error of an answer whose status is not 200.
    ObjectError status_error(std::string_view workspace, unsigned status, std::string_view body) const;

    Task<ObjectResult<bool>> exists(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<>> put(std::string_view workspace, std::string_view id, ByteReader& body,
                             int64_t max_size) const override;
    Task<ObjectResult<ObjectReader>> get(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<int64_t>> size(std::string_view workspace, std::string_view id) const override;
    // The owner's storage is pelm-web's to clean up: nothing is removed here.
    Task<ObjectResult<>> delete_older_than(std::string_view workspace, std::string_view id,
                                           WallTime time) const override;
    std::string describe() const override;
    std::optional<BatchLimits> batch_limits() const override;
    Task<ObjectResult<>> put_batch(std::string_view workspace, std::span<const BatchItem> items,
                                   int64_t max_size) const override;
    Task<ObjectResult<>> prepare_gets(std::string_view workspace, std::span<const std::string> ids) const override;
    bool keeps_blob_keys() const override { return true; }
    Task<ObjectResult<std::vector<std::optional<std::string>>>> blob_keys(
        std::string_view workspace, std::span<const std::string> ids) const override;

    static constexpr int64_t kMaxObjectBytes = 52428800;
    static constexpr size_t kObjectsPerCall = 1000;
    static constexpr size_t kPutsInFlight = 4;
    static constexpr size_t kAnswerCacheLimit = 10000;

    // Use create(): this takes its arguments unchecked.
    PelmStorage(std::string origin, std::string secret, std::shared_ptr<const core::http::Client> client);

private:
    using Steady = std::chrono::steady_clock;
    struct KeyEntry {
        std::string key;
        Steady::time_point stored;
    };

    // The store's clock: the keys' age, the dates of the requests and of the URLs' ends.
    const core::Clock& clock() const;
    // Unix seconds on the clock, for the ends of the presigned URLs.
    int64_t unix_now() const;
    std::optional<std::string> key_cache_get(std::string_view workspace, std::string_view id) const;
    void key_cache_put(std::string_view workspace, std::string_view id, std::string key) const;
    std::optional<GetAnswer> answer_cache_get(std::string_view workspace, std::string_view id) const;
    void answer_cache_put(std::string_view workspace, std::string_view id, GetAnswer answer) const;
    void answer_cache_remove(std::string_view workspace, std::string_view id) const;
    Task<ObjectResult<std::optional<GetAnswer>>> get_answer(std::string_view workspace, std::string_view id,
                                                            bool fresh) const;
    // Uploads the items of one chunk, asking again once for those the bucket refused.
    Task<ObjectResult<>> put_chunk(std::string_view workspace, std::span<const BatchItem* const> items) const;

    std::string origin_;
    std::string endpoint_;
    std::string secret_; // never shown in any text
    std::shared_ptr<const core::http::Client> client_;
    std::shared_ptr<core::Clock> clock_;

    mutable std::mutex key_mu_;
    mutable std::unordered_map<std::string, KeyEntry> key_cache_;
    mutable Steady::time_point last_sweep_;
    mutable std::mutex answer_mu_;
    mutable std::unordered_map<std::string, GetAnswer> answer_cache_;
};

// "sha256=" and the HMAC-SHA-256 under `secret` of "{timestamp}.{sha256 hex of body}".
std::string storage_signature(std::string_view secret, int64_t timestamp, std::string_view body);

// The storage request's JSON text: {"project_id":..,"objects":[{"op":..,"sha256":..,"size":..}]},
// without white space; size only where given.
std::string storage_request_body(std::string_view workspace, std::span<const OpRequest> objects);

// The HTTP client of the storage calls and the bucket transfers: no redirects followed,
// a connect limit of 30 s and a read limit of 60 s. Failure: Other "objects: pelm storage
// client: {}".
ObjectResult<std::shared_ptr<const core::http::Client>> storage_http_client(bool local);

// A presigned URL the store may send bytes to: https, or http to this computer.
bool is_bucket_url_allowed(std::string_view url);

} // namespace zerva::objects
