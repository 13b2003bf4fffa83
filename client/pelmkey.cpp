/*
 * Turns shell-style environment files into the token of a client config. A file's text is cut into
 * lines, each line is tested for an assignment, and the value is unquoted by a small scanner that
 * expands nothing. The config step tries the listed files in order and stops at the first one that
 * yields a non-empty key or raises an error other than a missing file.
 */
#include "client/pelmkey.hpp"

#include "core/jsontext.hpp"
#include "core/pathops.hpp"

namespace zerva::client {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view& s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

// Reads the value as a shell word; nothing when it is unusable.
std::optional<std::string> shell_word(std::string_view s) {
    // Quoted and bare pieces that touch join into one word, as in a shell: ab'c d'"e" gives abc
    // de. A # inside the word is kept; after a blank it is never reached.
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (is_blank(c) || c == ';') break;
        if (c == '$' || c == '`') return std::nullopt;
        if (c == '\\') {
            // Outside quotes a backslash makes the next character literal, even $ or a blank. At
            // the end of the line it adds nothing, and i passes the size, which ends the loop.
            if (i + 1 < s.size()) out += s[i + 1];
            i += 2;
            continue;
        }
        if (c == '\'') {
            auto close = s.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            out.append(s.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        if (c == '"') {
            ++i;
            for (;;) {
                if (i >= s.size()) return std::nullopt;
                const char d = s[i];
                if (d == '"') break;
                if (d == '$' || d == '`') return std::nullopt;
                // Between double quotes a backslash escapes only these four characters; before any
                // other it stays in the value, so "a\n" keeps both the backslash and the n.
                if (d == '\\' && i + 1 < s.size() && std::string_view("\"$`\\").find(s[i + 1]) != std::string_view::npos) {
                    out += s[i + 1];
                    i += 2;
                    continue;
                }
                out += d;
                ++i;
            }
            ++i;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

std::optional<std::string> pelm_key_assignment(std::string_view line) {
    skip_blanks(line);
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
        line.remove_prefix(6);
        skip_blanks(line);
    }
    // The size test must come before the index, as a line holding just the name has no character
    // after it. A longer name such as PELM_API_KEY2 fails on the '='.
    if (!line.starts_with(kPelmKeyName) || line.size() == kPelmKeyName.size() || line[kPelmKeyName.size()] != '=')
        return std::nullopt;
    line.remove_prefix(kPelmKeyName.size() + 1);
    return shell_word(line).value_or(std::string());
}

std::string pelm_key_from_text(std::string_view bytes) {
    const std::string text = core::lossy_utf8(bytes);
    std::string_view rest = text;
    std::string key;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // An unusable value arrives here as an empty string, not as nothing, so it still replaces
        // a key from an earlier line.
        if (auto v = pelm_key_assignment(line)) key = std::move(*v);
    }
    return key;
}

core::Result<Config> find_pelm_api_key(const Env& env) {
    auto loaded = load_client_config(env);
    if (!loaded) return loaded;
    return fill_pelm_api_key(std::move(*loaded));
}

core::Result<Config> fill_pelm_api_key(Config cfg) {
    if (cfg.url.empty()) cfg.url = std::string(kDefaultUrl);
    if (!cfg.token.empty()) return cfg;
    for (const auto& path : cfg.pelm_key_files) {
        auto bytes = core::read_file(path);
        if (!bytes) {
            // A listed file that doesn't exist is passed over; any other read error ends the
            // search.
            if (bytes.error().err.code == std::errc::no_such_file_or_directory) continue;
            return core::fail("pelm_key_files: " + bytes.error().text());
        }
        std::string key = pelm_key_from_text(*bytes);
        if (key.empty()) continue;
        // Only a file that yielded a key gets this check. The outer result tells whether the check
        // could be made, the inner optional holds the refusal itself.
        auto refusal = refuse_exposed_secret(path, kPelmKeyName);
        if (!refusal) return core::fail("pelm_key_files: " + refusal.error().text());
        if (*refusal) return std::unexpected(std::move(**refusal));
        cfg.token = std::move(key);
        return cfg;
    }
    return cfg;
}

} // namespace zerva::client
