// Placeholder until signed URLs are built.
#include "hosted/signed_url.hpp"

namespace zerva::hosted {

std::string sign_object_url(const HostedServer&, const RequestContext&, const store::Repo&, std::string_view) { return {}; }
bool verify_object_url(const HostedServer&, const RequestContext&) { return false; }
std::string object_url_mac(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {
    return {};
}

} // namespace zerva::hosted
