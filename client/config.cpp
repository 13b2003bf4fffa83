/*
 * Settles the client's settings by laying non-empty environment values over those of config.json
 * and then checking the merged result. The path helpers and load_client_config read variables only
 * through the Env passed in, and the token folder's path is derived from config.json's path, so
 * the two stay side by side. has_credentials then inspects the finished Config. Exposure of a
 * secret file is handled in two ways that share their wording: a warning for config.json, and an
 * error for the caller in refuse_exposed_secret.
 */
#include "client/config.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client/json_reader.hpp"
#include "core/check.hpp"
#include "core/jsontext.hpp"
#include "core/pathops.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::client {

namespace {

ReadResult<Config> read_config(const JsonNode& n) {
    Config c;
    // Each reader made here holds a reference into c, so c has to stay in place until read_record
    // has returned.
    auto text = [](std::string& field) { return [&field](const JsonNode& v) { return read_text(v, field); }; };
    auto r = read_record(n, "struct Config", RecordForm::ObjectOnly, false,
                         {{"url", text(c.url)},
                          {"token", text(c.token)},
                          {"workspace", text(c.workspace)},
                          {"author", text(c.author)},
                          {"pelm_key_files", [&c](const JsonNode& v) { return read_text_list(v, c.pelm_key_files); }}});
    if (!r) return std::unexpected(std::move(r.error()));
    return c;
}

// What others may do with a credential file that is not private.
std::string_view exposure_words(core::SecretExposure exposure) {
    return exposure == core::SecretExposure::changed ? "can be changed by others" : "can be read by others";
}

// A token kept in a config.json that others may read or change still works, but its
// owner should know.
void warn_if_exposed(const std::string& path) {
    auto exposure = core::secret_file_exposure(path);
    // A check that itself fails is passed over in silence: this is only a warning, and the token
    // is used either way.
    if (!exposure || *exposure == core::SecretExposure::none) return;
    const bool changed = *exposure == core::SecretExposure::changed;
    std::string line = "zerva: warning: " + core::lossy_utf8(path) + " " + std::string(exposure_words(*exposure)) +
                       " and holds a token; make it private (chmod 600" +
                       (changed ? ", in a folder only you can change)\n" : ")\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

std::string process_env(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? core::lossy_utf8(v) : std::string();
}

std::string config_file_path(const Env& env) {
    if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return core::join_path_parts(xdg, "zerva", "config.json");
    if (auto home = env("HOME"); !home.empty()) return core::join_path_parts(home, ".config", "zerva", "config.json");
    return {};
}

std::string tokens_dir_path(const Env& env) {
    std::string file = config_file_path(env);
    // Without this test an empty path would still be joined with "tokens" and no longer read as
    // "no folder".
    if (file.empty()) return {};
    return core::join_path(core::dir_path(file), "tokens");
}

core::Result<Config> load_client_config(const Env& env) {
    Config cfg;
    const std::string path = config_file_path(env);
    // Tracks where the final token came from, so that the warning is given only when the file's
    // token is the one in use.
    bool token_from_file = false;
    if (!path.empty()) {
        auto bytes = core::read_file(path);
        if (bytes) {
            auto parsed = read_json<Config>(*bytes, read_config);
            // A file that exists but can't be parsed stops the load; falling back to the
            // environment alone would hide the mistake.
            if (!parsed) return std::unexpected(wrap_config_error(path, parsed.error()));
            cfg = std::move(*parsed);
            token_from_file = !core::trim_white_space(cfg.token).empty();
        } else if (bytes.error().err.code != std::errc::no_such_file_or_directory) {
            // Only a missing file counts as no settings. One that is there but can't be read, for
            // lack of permission for example, is an error.
            return std::unexpected(bytes.error().to_general());
        }
    }
    auto trimmed = [&](std::string_view name) { return std::string(core::trim_white_space(env(name))); };
    // A variable holding nothing but white space trims to empty and so leaves the file's value
    // standing.
    if (auto v = trimmed("ZERVA_URL"); !v.empty()) cfg.url = std::move(v);
    const std::string env_token = trimmed("ZERVA_TOKEN");
    if (!env_token.empty()) {
        cfg.token = env_token;
        token_from_file = false;
    }
    if (auto v = trimmed("ZERVA_WORKSPACE"); !v.empty()) cfg.workspace = std::move(v);
    if (auto v = trimmed("ZERVA_AUTHOR"); !v.empty()) cfg.author = std::move(v);
    // The environment's token is trimmed already; this is for the file's, where a value of blanks
    // becomes empty and so means no token.
    cfg.token = std::string(core::trim_white_space(cfg.token));
    // With ZERVA_TOKEN set the folder stays empty, so that has_credentials and other users of the
    // Config see no token files.
    if (env_token.empty()) cfg.tokens_dir = tokens_dir_path(env);
    // The checks run on the merged values, so an author or workspace written in config.json is
    // held to the same rules.
    if (cfg.author.find_first_of("\n\r") != std::string::npos)
        return core::fail("ZERVA_AUTHOR must be one line, \"<id>; <name>\"");
    if (!cfg.workspace.empty() && !core::is_valid_name(cfg.workspace))
        return core::fail("ZERVA_WORKSPACE " + core::quote_text(cfg.workspace) + " is not a workspace id");
    // Comes after the checks, so a load that fails prints no warning.
    if (token_from_file) warn_if_exposed(path);
    return cfg;
}

bool has_credentials(const Config& config) {
    if (!config.token.empty() || !config.pelm_key_files.empty()) return true;
    if (config.tokens_dir.empty()) return false;
    // The owner closes the directory on every way out, including the early return inside the loop.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(config.tokens_dir.c_str()), ::closedir);
    if (!dir) return false;
    while (auto* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        // One fitting name is enough; the entry is not opened, so this doesn't tell whether it
        // holds a usable token.
        if (core::is_valid_utf8(name) && core::is_valid_name(name)) return true;
    }
    return false;
}

core::PathResult<std::optional<core::Error>> refuse_exposed_secret(std::string_view path, std::string_view what) {
    auto exposure = core::secret_file_exposure(path);
    // Three outcomes: a failed check is the unexpected value, a private file gives nullopt, and an
    // exposed one gives the refusal text.
    if (!exposure) return std::unexpected(std::move(exposure.error()));
    if (*exposure == core::SecretExposure::none) return std::nullopt;
    return core::Error(core::lossy_utf8(path) + " " + std::string(exposure_words(*exposure)) + ", so its " +
                       std::string(what) + " isn't used");
}

core::Error wrap_config_error(std::string_view path, const core::Error& err) {
    return core::Error(core::lossy_utf8(path) + ": " + err.text());
}

core::Error make_http_client_error(const core::Error& err) {
    return core::Error("can't make an HTTP client: " + err.text());
}

} // namespace zerva::client
