#pragma once
// Upload-pack requests: the POST of {repo}/git-upload-pack in which a git client asks for
// refs (protocol 2 ls-refs) or for a pack. The body is read whole (gunzipped when the
// client compressed it), the client is authorised by the upstream, and the request is
// answered by the upstream (ls-refs; fetches while the mirror is not ready; fallbacks) or
// by git's upload-pack in the mirror.
//
// Also the upstream side of those roads: one upload-pack request sent to the upstream's
// git-upload-pack endpoint, its answer relayed as it streams.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "proxy/mirror.hpp"
#include "proxy/mirror_upload.hpp"
#include "proxy/router.hpp"

namespace zerva::proxy {

struct ProxyState;

// The request body, read once and shared by the upstream request and the local run.
using SharedBody = std::shared_ptr<const std::string>;

// Runs once the relayed answer's body has been read to its end; dropped unrun when the
// client goes away or the upstream's body fails.
using RelayEnd = std::move_only_function<void()>;

// Sends the body to the upstream's git-upload-pack with the client's Authorization,
// Git-Protocol, Content-Type and Accept. Nothing when the upstream cannot be reached or
// answers 500 or more (logged at WARN here); else its answer, with only Content-Type,
// Cache-Control and WWW-Authenticate kept and its body streamed. `guard` lives until that
// body has ended or been dropped; on a failure both it and `on_end` are dropped at once.
core::Task<std::optional<core::http::Response>> send_upstream_upload_pack(
    const std::shared_ptr<ProxyState>& state, const RepoPath& repo, const core::http::Headers& request_headers,
    SharedBody body, std::optional<MirrorUse> guard = std::nullopt, RelayEnd on_end = nullptr);

// Decodes the first gzip member of `bytes`, stopping without an error at `limit` output
// bytes. Blocking. The error is "unexpected EOF", "gzip: invalid header", "gzip: invalid
// checksum" or "flate: {}".
core::Expected<std::string, std::string> decode_gzip_body(std::string_view bytes, std::uint64_t limit);

// The whole request body, at most `limit` bytes as received, gunzipped when `gzip`. The
// error is the text the client gets after "zerva: ".
core::Task<core::Expected<std::string, std::string>> read_upload_pack_body(core::http::RequestBody& body, bool gzip,
                                                                           std::uint64_t limit);

// What a local upload-pack run gives before any answer is committed: the answer (git's
// output streaming, or an empty 200 when git wrote nothing), or the error of a run that
// failed before its first byte, when the caller may still ask the upstream.
using LocalUploadPack = core::Expected<core::http::Response, std::string>;

// Runs git upload-pack in the mirror beside the request and returns as soon as git's first
// output is in the pipe (or the run ended without output). The answer's body streams
// git's output through a 64 KiB pipe; dropping it stops git. A failure after the first
// byte cuts the answer short and is logged; the bytes written are counted in
// zerva_bytes_served_total.
core::Task<LocalUploadPack> start_local_upload_pack(std::shared_ptr<ProxyState> state, MirrorUse mirror,
                                                    std::string key, SharedBody body, std::string protocol);

// The upload-pack POST of a repository path. Never fails: every problem is an answer.
core::Task<core::http::Response> handle_upload_pack(core::http::Request& request, std::shared_ptr<ProxyState> state,
                                                    RepoPath repo);

} // namespace zerva::proxy
