#pragma once
// Signed object URLs: whoever holds one may fetch that one blob of that repo, for ten
// minutes, without a credential. The signature is HMAC-SHA-256 under the server's URL
// key over "{workspace}\n{repo}\n{blob}\n{expires}".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hmac.hpp"
#include "hosted/context.hpp"
#include "store/records.hpp"

namespace zerva::hosted {

// "{base}/api/v1/w/{workspace}/repos/{repo}/objects/{blob}?expires={unix}&sig={hex}",
// valid for 600 seconds; the base is the public URL, else "http://" and the request's
// host text.
std::string sign_object_url(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo,
                            std::string_view blob);

// The URLs of many blobs of one repo for one answer, all with the same expiry: the key,
// the expiry and the text every URL shares are prepared once. Keeps its own copy of the
// repo's names, so that an answer streamed after its request has gone can still sign.
class ObjectUrlSigner {
public:
    ObjectUrlSigner(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo);
    ObjectUrlSigner(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo, std::int64_t now);
    // sign_object_url's text for `blob`, valid until the next call.
    std::string_view url(std::string_view blob);
    // The same text as the content of a JSON string (append_json_escaped without the HTML
    // mode) appended to `out`. A manifest writes thousands: what they share is escaped
    // once, and a blob id and the signature, hexadecimal, need no escaping.
    void append_json_url(std::string& out, std::string_view blob);
    // The same for a blob id already known to be 64 lower-case hexadecimal characters.
    void append_json_url_of_id(std::string& out, std::string_view blob);
    // The bytes append_json_url writes for a blob whose escaped text is `blob_bytes` long.
    std::size_t json_url_bytes(std::size_t blob_bytes) const {
        return json_shared_.size() + blob_bytes + json_query_.size() + 2 * sizeof(core::Sha256Digest);
    }

private:
    core::Sha256Digest sign(std::string_view blob);

    std::string workspace_;
    std::string name_;
    core::HmacSha256 mac_;
    std::string expires_;
    std::string url_;            // the shared beginning, then the last blob's rest
    std::size_t shared_ = 0;     // the length of the shared beginning
    std::string json_shared_;    // the shared beginning, escaped
    std::string json_query_;     // "?expires={unix}&sig=", escaped
};

// True only for a GET of the objects route whose `expires` has not passed and whose
// `sig` is right for the route's workspace, repo and blob.
bool verify_object_url(const HostedServer& server, const RequestContext& ctx);

// The 64 lower-case hexadecimal characters of the signature.
std::string object_url_mac(std::string_view key, std::string_view workspace, std::string_view repo,
                           std::string_view blob, std::string_view expires);

namespace detail {
// The same at a given current Unix second, so tests can stand at any second.
std::string sign_object_url_at(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo,
                               std::string_view blob, std::int64_t now);
bool verify_object_url_at(const HostedServer& server, const RequestContext& ctx, std::int64_t now);
} // namespace detail

} // namespace zerva::hosted
