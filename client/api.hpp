#pragma once
// The hosted API's client: one per command run, shared by that run's tasks.
//
//   CO_TRY(auto cfg, find_pelm_api_key(process_env));
//   CO_TRY(auto api, ApiClient::create(std::move(cfg)));
//   auto token = api.token_for_workspace("team"); // the token file of "team", else the configured token
//
// create checks the server URL ("ZERVA_URL {} is not an http or https URL") and the
// workspace, and builds the HTTP client (600 s for each whole request). The token of a
// workspace is looked up once per run: the first lookup reads its token file (under one
// mutex, never held across a network wait) and later ones reuse the answer; failures are
// not kept, so a later lookup reads the file again.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/config.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"

namespace zerva::client {

class ApiClient {
public:
    // Fills the defaults into the settings, checks them and builds the HTTP client.
    static core::Result<ApiClient> create(Config config);

    ApiClient(ApiClient&&) noexcept = default;
    ApiClient& operator=(ApiClient&&) noexcept = default;

    // The settings with the defaults filled in.
    const Config& config() const { return config_; }
    // "http" or "https".
    const std::string& scheme() const { return scheme_; }
    // The authority after any user information, as written.
    const std::string& host() const { return host_; }
    // The path of the base URL, percent-decoded (invalid UTF-8 as U+FFFD).
    const std::string& base_path() const { return base_path_; }
    // The lower-case scheme, ":" and the rest of the URL as written, without one trailing "/".
    std::string base_url() const { return base_url_; }
    // The base URL as the HTTP client parsed it.
    const core::http::Url& url() const { return url_; }
    const core::http::Client& http() const { return *http_; }

    // The bearer token for requests about the workspace (empty: no Authorization header).
    core::Result<std::string> token_for_workspace(std::string_view workspace) const;

private:
    ApiClient() = default;

    struct TokenCache {
        std::mutex mu;
        std::unordered_map<std::string, std::string> tokens;
    };

    Config config_;
    std::string scheme_;
    std::string host_;
    std::string base_path_;
    std::string base_url_;
    core::http::Url url_;
    std::shared_ptr<const core::http::Client> http_;
    std::unique_ptr<TokenCache> token_cache_ = std::make_unique<TokenCache>();
};

} // namespace zerva::client
