#pragma once
// Passthrough: whatever the proxy does not serve from a mirror goes to the upstream
// unchanged in substance (pushes, every other smart-HTTP request, the advertisement of a
// mirror that is not ready). A reverse proxy for one request: the target rewritten to the
// upstream's address, hop-by-hop and forwarding headers removed, the request body
// streamed up and the answer streamed back. Credentials are not looked at here: the
// upstream answers the client's own Authorization.

#include <memory>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/runtime.hpp"

namespace zerva::proxy {

struct ProxyState;

// Relays the request to the upstream of `host` (the path's first segment); the decoded
// path is the whole request path after percent-decoding. `hold` (a mirror's use guard,
// say) stays alive until the answer's body has ended or been dropped. Never fails: a
// failed exchange is a bare 502, after one plain line on standard error.
core::Task<core::http::Response> passthrough_upstream(core::http::Request& request,
                                                      std::shared_ptr<ProxyState> state, std::string_view host,
                                                      std::string_view decoded_path,
                                                      std::shared_ptr<void> hold = nullptr);

// Bytewise: letters, digits and -._~$&+,/:;=@ stay; every other byte is %XX (upper case).
std::string escape_upstream_path(std::string_view text);
// The query to send upstream: the raw text when it is clean (no ";", every "%" followed by
// two hex digits), else its parsed pairs written anew by name order.
std::string build_upstream_url(std::string_view raw_query);
// Bytewise: letters, digits and -._~ stay, a blank is "+", every other byte %XX.
std::string escape_upstream_query(std::string_view text);
// Removes what Connection names and the hop-by-hop headers, in place.
void strip_hop_headers(core::http::Headers& headers);
// One line on standard error: the local date and time ("2026/12/14 00:25:01"), a blank,
// the message.
void log_std_line(const ProxyState& state, std::string_view message);
// The local time stamp of that line for a Unix time, with the state's offset.
std::string std_line_stamp(const ProxyState& state, std::int64_t unix_seconds);

} // namespace zerva::proxy
