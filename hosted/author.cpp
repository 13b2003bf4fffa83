// Placeholder until the author rules are built.
#include "hosted/author.hpp"

namespace zerva::hosted {

std::string_view header_text(std::string_view bytes) { return bytes; }
std::string clean_author_text(std::string_view text, long limit) {
    return std::string(text.substr(0, limit < 0 ? 0 : static_cast<size_t>(limit)));
}
store::Author request_author(const core::http::Headers&, const std::optional<auth::Principal>& caller) {
    if (caller && !caller->id.empty()) return {caller->id, caller->name};
    return {"zerva", "zerva"};
}

} // namespace zerva::hosted
