#include "hosted/author.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace zerva::hosted {

namespace {

constexpr long kAuthorLimit = static_cast<long>(store::kMaxAuthorBytes);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Header bytes as author text: trimmed, each run of invalid UTF-8 one U+FFFD, no NUL,
// at most 256 bytes.
std::string author_header_text(std::string_view bytes) {
    bytes = core::trim_white_space(bytes);
    std::string text;
    text.reserve(bytes.size());
    bool in_bad_run = false;
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto ch = core::decode_utf8(bytes, pos);
        if (ch.len == 0) {
            if (!in_bad_run) text += kReplacement;
            in_bad_run = true;
            ++pos;
            continue;
        }
        in_bad_run = false;
        text.append(bytes.substr(pos, ch.len));
        pos += ch.len;
    }
    return clean_author_text(text, kAuthorLimit);
}

} // namespace


std::string clean_author_text(std::string_view text, long limit) {
    const std::size_t max = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    std::string out;
    out.reserve(std::min(text.size(), max));
    // Whole characters only: a cut never leaves half of one behind.
    for (std::size_t pos = 0; pos < text.size();) {
        auto ch = core::decode_utf8(text, pos);
        const std::size_t len = ch.len == 0 ? 1 : ch.len;
        if (text[pos] == '\0') {
            pos += len;
            continue;
        }
        if (out.size() + len > max) break;
        out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

store::Author request_author(const core::http::Headers& headers, const std::optional<auth::Principal>& caller) {
    const std::string_view value = core::trim_white_space(headers.get("x-zerva-author"));
    const auto semicolon = value.find(';');
    const bool has_name_part = semicolon != std::string_view::npos;
    std::string id = author_header_text(value.substr(0, semicolon));
    std::string name = has_name_part ? author_header_text(value.substr(semicolon + 1)) : std::string();
    if (name.empty()) name = id;
    if (caller && caller->agent_token) name = clean_author_text(caller->agent_token->name, kAuthorLimit);

    // A local server's caller (the shared token) is whoever its header names.
    if (!caller || caller->server_token || caller->id.empty()) {
        if (value.empty()) return {"zerva", "zerva"};
        if (id.empty()) return {name, name};
        return {std::move(id), std::move(name)};
    }

    // Everyone else is recorded as who signed in; the header only names the agent
    // acting for them.
    std::string caller_name = clean_author_text(caller->name, kAuthorLimit);
    if (name.empty()) return {caller->id, std::move(caller_name)};
    std::string suffix = " via ";
    suffix += caller_name;
    std::string full = clean_author_text(name, kAuthorLimit - static_cast<long>(suffix.size()));
    full += suffix;
    return {caller->id, clean_author_text(full, kAuthorLimit)};
}

} // namespace zerva::hosted
