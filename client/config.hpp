#pragma once
// The client's settings: which server, which credential, which workspace. They come
// from config.json (in $XDG_CONFIG_HOME/zerva, else ~/.config/zerva) and the environment
// (ZERVA_URL, ZERVA_TOKEN, ZERVA_WORKSPACE, ZERVA_AUTHOR, each trimmed, each winning over
// the file when not empty); per-workspace token files in the `tokens` folder beside
// config.json are consulted unless ZERVA_TOKEN is set.
//
//   auto cfg = load_client_config(process_env);      // or find_pelm_api_key (pelmkey.hpp)
//   auto api = ApiClient::create(std::move(*cfg));    // api.hpp
//
// Credential files are used only when private to the user (core::secret_file_exposure):
// no one else may read them or change them. A `token` written in a config.json that
// others can read or change is used, with a warning on standard error.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/pathops.hpp"

namespace zerva::client {

// An environment lookup: the variable's value, empty when it is unset, with invalid
// UTF-8 replaced by U+FFFD.
using Env = std::function<std::string(std::string_view name)>;

// The process environment.
std::string process_env(std::string_view name);

inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:7979";
inline constexpr std::string_view kDefaultWorkspace = "local";

struct Config {
    std::string url;       // empty: kDefaultUrl
    std::string token;     // bearer credential; empty sends none
    std::string workspace; // of repo references that name none; empty: kDefaultWorkspace
    std::string author;    // X-Zerva-Author, one line
    std::vector<std::string> pelm_key_files;
    std::string tokens_dir; // never from config.json; empty: no token files
};

// config.json's path ($XDG_CONFIG_HOME/zerva/config.json, else
// $HOME/.config/zerva/config.json), or empty when neither variable is set.
std::string config_file_path(const Env& env);

// The `tokens` folder beside config.json, or empty.
std::string tokens_dir_path(const Env& env);

// Reads config.json (a missing file is no error) and the environment, and checks the
// author (one line) and the workspace (the name rule). The URL is checked by
// ApiClient::create.
core::Result<Config> load_client_config(const Env& env);

// Whether the settings can sign in at all: a token, a key file listed, or a token folder
// holding an entry named like a workspace.
bool has_credentials(const Config& config);

// The refusal of a credential file that is not private: "{path} can be read by others,
// so its {what} isn't used", or "can be changed by others" for one that others may write
// or replace; nothing for a private file. The check's own failure is the PathError.
core::PathResult<std::optional<core::Error>> refuse_exposed_secret(std::string_view path, std::string_view what);

// "{path}: {reader's message}".
core::Error wrap_config_error(std::string_view path, const core::Error& err);

// "can't make an HTTP client: {}".
core::Error make_http_client_error(const core::Error& err);

} // namespace zerva::client
