#pragma once
// The short texts the git-mirror tools show in place of the caching proxy's JSON
// answers. A renderer never fails: an answer it cannot read into its record (not JSON,
// or a member of the wrong kind anywhere) is shown as it came.

#include <string>
#include <string_view>

namespace zerva::mcp {

std::string render_log_answer(std::string_view body);
std::string render_diff_answer(std::string_view body);
std::string render_grep_answer(std::string_view body);
std::string render_tree_answer(std::string_view body);
std::string render_blame_answer(std::string_view body);

// The first `n` bytes of an id as text (a cut character becomes U+FFFD), or the whole id.
std::string shorten_id(std::string_view id, std::size_t n);

// The UTC calendar date of a Unix time as year-month-day, the year of at least four
// digits (a minus sign before a negative one).
std::string utc_date(std::int64_t unix_seconds);

} // namespace zerva::mcp
