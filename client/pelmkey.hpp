#pragma once
// Pelm API keys kept in shell-style environment files. config.json lists such files
// under `pelm_key_files`; when no token is configured, the key assigned to PELM_API_KEY
// in the first listed file that assigns one becomes the token, provided the file is
// private to the user.
//
//   PELM_API_KEY=pk_live_abc
//   export PELM_API_KEY='pk live' # a comment

#include <optional>
#include <string>
#include <string_view>

#include "client/config.hpp"
#include "core/error.hpp"

namespace zerva::client {

inline constexpr std::string_view kPelmKeyName = "PELM_API_KEY";

// What one line assigns to PELM_API_KEY: nothing when it is no assignment of that name,
// else the value read as a shell word (empty when the value is empty or unusable: it
// refers to a variable or a command with $ or a backquote, or leaves a quote open).
std::optional<std::string> pelm_key_assignment(std::string_view line);

// The key a file's text yields: the value of its last assigning line (empty: no key).
std::string pelm_key_from_text(std::string_view bytes);

// load_client_config, the default URL filled in, and the token taken from the key
// files when none is configured.
core::Result<Config> find_pelm_api_key(const Env& env);

// The second half of find_pelm_api_key, for settings already loaded (so that loading
// them again does not repeat the loader's warnings).
core::Result<Config> fill_pelm_api_key(Config cfg);

} // namespace zerva::client
