#include "client/api.hpp"

#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/quote.hpp"
#include "core/tls.hpp"
#include "core/utf8.hpp"

namespace zerva::client {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(600);

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
}

// The percent-decoded path, or nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = core::hex_digit_value(static_cast<unsigned char>(s[i + 1]));
        int lo = core::hex_digit_value(static_cast<unsigned char>(s[i + 2]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace

core::Result<ApiClient> ApiClient::create(Config config) {
    if (config.url.empty()) config.url = std::string(kDefaultUrl);
    auto refuse = [&] { return core::fail("ZERVA_URL " + core::quote_text(config.url) + " is not an http or https URL"); };
    std::string_view base = config.url;
    if (base.ends_with('/')) base.remove_suffix(1);
    for (char ch : base) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return refuse();
    }
    const auto colon = base.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse();
    ApiClient api;
    api.scheme_ = lower_ascii(base.substr(0, colon));
    if (api.scheme_ != "http" && api.scheme_ != "https") return refuse();
    std::string_view rest = base.substr(colon + 1);
    if (!rest.starts_with("//")) return refuse();
    std::string_view after = rest.substr(2);
    const std::size_t auth_end = std::min(after.find_first_of("/?#"), after.size());
    std::string_view authority = after.substr(0, auth_end);
    std::string_view host = authority;
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.empty()) return refuse();
    std::string_view tail = after.substr(auth_end);
    std::string_view path = tail.substr(0, std::min(tail.find_first_of("?#"), tail.size()));
    auto decoded = percent_decode(path);
    if (!decoded) return refuse();
    // The HTTP client never sends user information, so its form of the URL has none.
    auto parsed = core::http::parse_url(api.scheme_ + "://" + std::string(host) + std::string(tail));
    if (!parsed) return refuse();
    api.host_ = std::string(host);
    api.base_path_ = core::lossy_utf8(*decoded);
    api.base_url_ = api.scheme_ + ":" + std::string(rest);
    api.url_ = std::move(*parsed);

    if (config.workspace.empty()) config.workspace = std::string(kDefaultWorkspace);
    if (!core::is_valid_name(config.workspace))
        return core::fail("workspace " + core::quote_text(config.workspace) + " is not a workspace id");

    core::ensure_tls_provider();
    core::http::ClientSettings settings;
    settings.request_timeout = kRequestTimeout;
    auto http = core::http::Client::create(settings);
    if (!http) return std::unexpected(make_http_client_error(http.error()));
    api.http_ = std::move(*http);
    api.config_ = std::move(config);
    return api;
}

core::Result<std::string> ApiClient::token_for_workspace(std::string_view workspace) const {
    if (config_.tokens_dir.empty() || !core::is_valid_name(workspace)) return config_.token;
    std::lock_guard lock(token_cache_->mu);
    auto& tokens = token_cache_->tokens;
    if (auto it = tokens.find(std::string(workspace)); it != tokens.end()) return it->second;
    const std::string path = core::join_path(config_.tokens_dir, workspace);
    auto priv = core::is_private_file(path);
    if (!priv) {
        if (priv.error().err.code == std::errc::no_such_file_or_directory) {
            tokens.emplace(std::string(workspace), config_.token);
            return config_.token;
        }
        return std::unexpected(priv.error().to_general());
    }
    if (!*priv) return core::fail(core::lossy_utf8(path) + " can be read by others, so its token isn't used");
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(bytes.error().to_general());
    const std::string text = core::lossy_utf8(*bytes);
    const std::string_view token = core::trim_white_space(text);
    if (token.empty() || token.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return core::fail(core::lossy_utf8(path) + " is not one token on one line");
    tokens.emplace(std::string(workspace), std::string(token));
    return std::string(token);
}

} // namespace zerva::client
