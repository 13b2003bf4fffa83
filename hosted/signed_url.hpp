#pragma once
// Signed object URLs: whoever holds one may fetch that one blob of that repo, for ten
// minutes, without a credential. The signature is HMAC-SHA-256 under the server's URL
// key over "{workspace}\n{repo}\n{blob}\n{expires}".

#include <cstdint>
#include <string>
#include <string_view>

#include "hosted/context.hpp"
#include "store/records.hpp"

namespace zerva::hosted {

// "{base}/api/v1/w/{workspace}/repos/{repo}/objects/{blob}?expires={unix}&sig={hex}",
// valid for 600 seconds; the base is the public URL, else "http://" and the request's
// host text.
std::string sign_object_url(const HostedServer& server, const RequestContext& ctx, const store::Repo& repo,
                            std::string_view blob);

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
