#pragma once
// S3Store: the object store in a bucket of an S3-compatible storage service.
//
// Each object lies at the key <prefix>zerva/<xx>/<id> (xx: the id's first two
// characters), addressed path-style (<endpoint path>/<bucket>/<key>, the Host always the
// endpoint's) and signed with Signature Version 4. The store never lists the bucket. A
// put spools the body to a private file while hashing it, refuses it before anything is
// sent when the bytes do not match the id or exceed the limit, and then streams the file,
// signed with the id as its payload hash (so the bytes are hashed once). Requests that
// fail in a passing way (no answer, a time-out, 5xx, 429, RequestTimeout) are sent again
// with doubling pauses and random extra. The workspace argument is ignored: all
// workspaces share one key space.
//
// Puts and deletions of one key stripe (64 of them, by the id's first byte) are ordered
// by a fair reader-writer lock: a deletion's look at Last-Modified and its DELETE can
// never straddle a put of the same object.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "objects/object_store.hpp"
#include "objects/s3_settings.hpp"

namespace zerva::core::http {
class ClientResponse;
}

namespace zerva::objects {

class AsyncRwLock;

// Where a request's answer is, once the store has looked at it: status, headers, and the
// body, either still on the connection or already read (up to the error-body cap) while
// deciding about a retry.
struct S3Answer;

class S3Store final : public ObjectStore {
public:
    // Checks the bucket, the prefix and the endpoint, finds the keys (the settings, the
    // keys file, or ZERVA_S3_ACCESS_KEY and ZERVA_S3_SECRET_KEY) and builds the HTTP
    // client unless one is given. No network I/O. Every failure is Other.
    static ObjectResult<std::shared_ptr<S3Store>> create(std::string_view bucket, std::string_view prefix,
                                                         S3Settings settings);
    ~S3Store() override;

    Task<ObjectResult<bool>> exists(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<>> put(std::string_view workspace, std::string_view id, ByteReader& body,
                             int64_t max_size) const override;
    Task<ObjectResult<ObjectReader>> get(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<int64_t>> size(std::string_view workspace, std::string_view id) const override;
    Task<ObjectResult<>> delete_older_than(std::string_view workspace, std::string_view id,
                                           WallTime time) const override;
    // "s3://<bucket>/<prefix>zerva at <endpoint>"
    std::string describe() const override;
    // Puts wait on the network, not on this machine: several adds of one write session
    // run at once.
    size_t max_in_flight() const override;

    // The object's key: <prefix>zerva/<xx>/<id>.
    std::string object_key(std::string_view id) const;
    const std::string& bucket() const { return bucket_; }
    const std::string& prefix() const { return prefix_; }
    const std::string& endpoint_url() const { return endpoint_url_; }
    const std::string& origin() const { return origin_; }
    const std::string& host() const { return host_; }
    const std::string& base_path() const { return base_path_; }
    const std::string& region() const { return region_; }
    const std::string& access_key() const { return access_key_; }
    const std::string& spool_dir() const { return spool_dir_; }
    std::chrono::milliseconds retry_delay() const { return retry_delay_; }
    // The pauses between the attempts of one request: from retry_delay, doubling, each
    // with up to half of itself more.
    core::Backoff retry_backoff() const;
    uint32_t retries() const { return retries_; }
    std::optional<std::chrono::seconds> request_timeout() const { return request_timeout_; }

    static constexpr int64_t kMaxObjectBytes = 52428800;

    S3Store(); // use create()

private:
    friend struct S3Requests;

    std::string bucket_;
    std::string prefix_;
    std::string endpoint_url_;
    std::string authority_;
    std::string origin_;
    std::string host_;
    std::string base_path_;
    std::string region_;
    std::string access_key_;
    std::string secret_key_;
    std::string spool_dir_;
    std::chrono::milliseconds retry_delay_{250};
    std::optional<std::chrono::seconds> request_timeout_;
    std::shared_ptr<const core::http::Client> http_client_;
    std::shared_ptr<core::Clock> clock_;
    core::Backoff::Draw jitter_;
    std::unique_ptr<std::array<AsyncRwLock, 64>> stripes_;
    uint32_t retries_ = 4;
};

// The helpers below are the store's own; they are named here so that they can be tested.

// The two keys of a keys file of ZERVA_S3_ACCESS_KEY=... and ZERVA_S3_SECRET_KEY=... lines
// (optionally "export ", quotes, comments).
ObjectResult<std::pair<std::string, std::string>> read_s3_keys_file(const std::string& path);
// The host of an authority: without a numeric port, without IPv6 brackets.
std::string endpoint_host(std::string_view authority);
// An error's text and the texts of its causes, each cause left out when the text so far
// already ends with it.
std::string error_and_causes_text(const core::Error& error);
// The Code and the Message of an S3 error document (children of the root, any
// namespace prefix); empty where missing or where the XML breaks off.
std::pair<std::string, std::string> parse_s3_error_body(std::string_view body);
// A random extra pause of up to half the delay.
std::chrono::nanoseconds retry_jitter(std::chrono::nanoseconds delay);
// Which of the 64 key stripes an id falls in: its first byte, modulo 64.
size_t stripe_index(std::string_view id);
// An HTTP date in any of the three forms HTTP allows.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

} // namespace zerva::objects
