#pragma once
// Line diff, unified patches and the three-way merge of text.
//
// Texts are byte strings (not necessarily UTF-8). A line is a run of bytes up to and
// including a line feed; the tail of a text without a final line feed is a last line of
// its own. Lines compare by their exact bytes, so "x" and "x\n" differ. Every function
// here is pure and never fails: any bytes are accepted.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::linediff {

// One entry of an edit script: old lines [old_start, old_end) are replaced by new lines
// [new_start, new_end). At least one of the two ranges is non-empty.
struct LineChange {
    std::size_t old_start = 0;
    std::size_t old_end = 0;
    std::size_t new_start = 0;
    std::size_t new_end = 0;

    friend bool operator==(const LineChange&, const LineChange&) = default;
};

// The lines of a text, each a view into it.
std::vector<std::string_view> split_lines(std::string_view text);

// The edit script that turns `old_lines` into `new_lines`: entries in increasing order,
// with at least one unchanged line between two of them. Empty when the lines are equal.
// Minimal unless the comparison is so large that its work budget runs out, after which
// the remaining differing regions are reported as replaced whole.
std::vector<LineChange> diff_lines(std::span<const std::string_view> old_lines,
                                   std::span<const std::string_view> new_lines);

// The unified patch ("--- old_label", "+++ new_label", hunks with `context` lines around
// each change) as bytes, the lines' bytes unchanged. Empty when the texts have the same lines.
std::string unified_diff_bytes(std::string_view old_label, std::string_view new_label,
                               std::string_view old_text, std::string_view new_text,
                               std::size_t context);

// The same patch as UTF-8 text: invalid sequences are replaced by U+FFFD.
std::string unified_diff(std::string_view old_label, std::string_view new_label,
                         std::string_view old_text, std::string_view new_text,
                         std::size_t context);

// One side of a hunk header for the half-open line range [start, end): "7" for a single
// line, "1,5" for five lines from the first, "s,0" for an empty range after line s.
std::string hunk_range(std::size_t start, std::size_t end);

struct TextMerge {
    std::string text;
    std::size_t conflicts = 0; // conflict blocks written into `text`; 0 is a clean merge
};

// Merges `ours` and `theirs`, both edited from `base`, line by line. Where the two sides
// change the same or touching base lines differently, a conflict block is written:
//   "<<<<<<< {ours_label}\n" ours' lines "=======\n" theirs' lines ">>>>>>> {theirs_label}\n"
// An empty label stands for "ours" or "theirs".
TextMerge merge3(std::string_view base, std::string_view ours, std::string_view theirs,
                 std::string_view ours_label = {}, std::string_view theirs_label = {});

// True when the bytes hold no zero byte and are valid UTF-8 as a whole (empty is text).
bool is_text(std::string_view bytes);

} // namespace zerva::linediff
