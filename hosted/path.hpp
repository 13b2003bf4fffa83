#pragma once
// The request target's text rules: the canonical form of a request path (which decides
// whether a request is redirected), percent-decoding of paths and query parts, the
// escaped Location of a redirect, and reading one query parameter. Clients rely on
// exactly which paths are redirected, which escapes are refused and how values are read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerva::hosted {

// The canonical path: a leading "/", no empty or "." segments, each ".." folded against
// the segment before it (dropped at the root), and a trailing "/" kept when the path had
// one. "" becomes "/", "api/v1" "/api/v1", "/a/b/../" "/a/", "//" "/".
std::string clean_request_path(std::string_view path);

// Percent-decoding of a path: each "%" must be followed by two hexadecimal digits (any
// case); "+" stays "+". The result is bytes ("%2F" gives "/", "%00" a NUL byte).
// Nothing when an escape is broken.
std::optional<std::string> unescape_path(std::string_view path);

// The same for one query key or value, where "+" also stands for a blank.
std::optional<std::string> unescape_query_component(std::string_view part);

// The Location of a redirect to a cleaned path: ASCII letters, digits and
// $&+,-./:;=@_~ are kept, every other byte becomes %XX (upper case); a non-empty raw
// query is appended after "?" exactly as it came.
std::string escape_redirect_path(std::string_view path, std::string_view raw_query);

// The first value of a query parameter, as text (invalid UTF-8 replaced by U+FFFD); empty
// when the parameter is absent or empty. Pairs holding ";" and pairs whose key or value
// does not decode are skipped.
std::string query_value(std::string_view raw_query, std::string_view name);

// A number in a path segment or query value: an optional "+" or "-", then one or more
// decimal digits and nothing else, within the signed 64-bit range ("+007" reads as 7).
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

} // namespace zerva::hosted
