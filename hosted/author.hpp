#pragma once
// Who a write is recorded as: the author a request names in its x-zerva-author header
// ("id; name"), measured against the caller that signed in, and the text rules for
// names taken from headers.

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "core/http.hpp"
#include "store/records.hpp"

namespace zerva::hosted {

// Every NUL removed, then cut to at most `limit` bytes at a character boundary (a
// negative limit counts as 0).
std::string clean_author_text(std::string_view text, long limit);

// The author of a write: from the header for the shared token (or a caller without an
// id), else the caller's id with the header's name and " via " and the caller's name.
store::Author request_author(const core::http::Headers& headers, const std::optional<auth::Principal>& caller);

} // namespace zerva::hosted
