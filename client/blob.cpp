// Blob downloads from manifest URLs: the server's own object route or a presigned URL
// of an object store elsewhere. The bytes are hashed as they arrive, once.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <memory>
#include <optional>

#include "client/api.hpp"
#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/sha256.hpp"

namespace zerva::client {

namespace {

constexpr std::size_t kUnsizedLimit = std::size_t{1} << 26;
// The most one read of a streamed download brings.
constexpr std::size_t kPieceBytes = std::size_t{1} << 16;

// The file limit in the words the store and the server use for it.
std::string file_limit_text() {
    return "a file is at most " + std::to_string(core::kMaxFileSize / 1048576) + " MB";
}

// What a download reads at most: one byte past the size, so that a longer answer shows.
std::size_t read_limit(std::int64_t size) { return size >= 0 ? static_cast<std::size_t>(size) + 1 : kUnsizedLimit; }

// The size and SHA-256 checks of the bytes a download read.
std::optional<Failure> check_blob(const std::string& name, const std::string& blob, std::int64_t size,
                                  std::size_t got, core::Sha256& hash) {
    auto blob_error = [&](std::string text) { return Failure(wrap_blob_error(name, core::Error(std::move(text)), false)); };
    if (size >= 0 && got != static_cast<std::size_t>(size))
        return blob_error("got " + std::to_string(got) + " bytes, want " + std::to_string(size));
    const std::string digest = hash.hex_digest();
    if (digest != blob) return blob_error("the bytes downloaded hash to " + digest.substr(0, 12));
    return std::nullopt;
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

// Scheme, host and port, a missing port read as the scheme's default.
struct Origin {
    std::string scheme, host;
    std::uint16_t port = 0;
    friend bool operator==(const Origin&, const Origin&) = default;
};

Origin origin_of(const boost::urls::url_view_base& u) {
    Origin o{std::string(u.scheme()), std::string(u.encoded_host()), u.port_number()};
    for (char& c : o.scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    for (char& c : o.host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (!u.has_port() || u.port().empty()) o.port = default_port(o.scheme);
    return o;
}

} // namespace

core::Task<ApiResult<core::http::ClientResponse>> ApiClient::request_blob(const std::string& url_text,
                                                                       const std::string& name,
                                                                       std::int64_t size) const {
    auto blob_error = [&](const core::Error& e, bool chain = false) { return Failure(wrap_blob_error(name, e, chain)); };
    // A manifest that declares more than a file may hold is wrong before a byte is read:
    // reading it would hold, or write, as much as the server cares to send.
    if (size > core::kMaxFileSize) co_return std::unexpected(blob_error(core::Error(file_limit_text())));

    auto base = boost::urls::parse_uri(request_base_);
    auto ref = boost::urls::parse_uri_reference(url_text);
    boost::urls::url target;
    if (!base || !ref) {
        const auto ec = !base ? base.error() : ref.error();
        co_return std::unexpected(blob_error(core::Error("bad URL: " + ec.message())));
    }
    if (auto r = boost::urls::resolve(*base, *ref, target); !r)
        co_return std::unexpected(blob_error(core::Error("bad URL: " + r.error().message())));
    target.remove_fragment();

    core::http::ClientRequest req;
    req.url = std::string(target.buffer());
    const bool own_origin = origin_of(target) == origin_of(*base) &&
                            resolve_server_url(*this, url_text) == SchemeHost{scheme_, host_};
    if (own_origin) {
        std::string path = core::lossy_utf8(std::string(target.path()));
        std::string_view prefix_base = base_path_;
        if (prefix_base.ends_with('/')) prefix_base.remove_suffix(1);
        const std::string prefix = std::string(prefix_base) + "/api/v1";
        std::string_view kept = path;
        if (kept.starts_with(prefix)) kept.remove_prefix(prefix.size());
        auto token = token_for_workspace(workspace_of_api_path(kept));
        if (!token) co_return std::unexpected(blob_error(token.error(), true));
        if (!token->empty()) {
            if (auto bad = check_header_value("Authorization", *token)) co_return std::unexpected(blob_error(*bad));
            req.headers.add("Authorization", "Bearer " + *token);
        }
    }

    auto resp = co_await http_->send(std::move(req));
    if (!resp) co_return std::unexpected(blob_error(core::Error(dial_error_text(resp.error()))));
    // Any other answer is refused on its status alone: its body is not read.
    if (resp->status() != 200)
        co_return std::unexpected(blob_error(core::Error("HTTP " + std::to_string(resp->status()))));
    co_return std::move(*resp);
}

core::Task<ApiResult<std::string>> ApiClient::download_blob(std::string url_text, std::string blob,
                                                            std::int64_t size) const {
    const std::string name = core::short_id(blob);
    CO_TRY(auto resp, co_await request_blob(url_text, name, size));
    core::Sha256 hash;
    auto bytes = co_await read_answer_body(resp, read_limit(size), &hash);
    if (!bytes) co_return std::unexpected(Failure(wrap_blob_error(name, core::Error(dial_error_text(bytes.error())), false)));
    if (auto bad = check_blob(name, blob, size, bytes->size(), hash)) co_return std::unexpected(std::move(*bad));
    co_return std::move(*bytes);
}

core::Task<ApiResult<>> ApiClient::download_blob_into(std::string url_text, std::string blob, std::int64_t size,
                                                      const BlobPieces& pieces) const {
    const std::string name = core::short_id(blob);
    CO_TRY(auto resp, co_await request_blob(url_text, name, size));
    const std::size_t limit = read_limit(size);
    const std::size_t room = std::min(limit, kPieceBytes);
    const std::unique_ptr<char[]> buf(new char[room]); // filled by the reads, never cleared
    core::Sha256 hash;
    std::size_t got = 0;
    while (got < limit && !resp.body_complete()) {
        auto n = co_await resp.read_some(std::span<char>(buf.get(), std::min(room, limit - got)));
        if (!n) co_return std::unexpected(Failure(wrap_blob_error(name, core::Error(dial_error_text(n.error())), false)));
        if (*n == 0) break;
        hash.update(buf.get(), *n);
        got += *n;
        if (!pieces(std::string_view(buf.get(), *n)))
            co_return std::unexpected(Failure(wrap_blob_error(name, core::Error("not written"), false)));
    }
    if (auto bad = check_blob(name, blob, size, got, hash)) co_return std::unexpected(std::move(*bad));
    co_return ApiResult<>{};
}

} // namespace zerva::client
