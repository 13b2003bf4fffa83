/*
 * Merges two edited versions of a text against their common base, and tells text from binary. Both
 * sides are diffed against the base and the two change lists are walked together in base order,
 * with overlapping or touching changes gathered into one region. A region takes the text of the
 * side that changed it, or becomes a conflict block when both did and disagree; base lines between
 * regions are copied.
 */
#include "linediff/linediff.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8.hpp"

namespace zerva::linediff {
namespace {

// The bytes of lines [from, to) of a text: consecutive lines are adjacent views into it.
std::string_view span_of(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    // An empty range must leave here: with to at 0, lines[to - 1] below would index out of bounds.
    if (from >= to) return {};
    const char* begin = lines[from].data();
    const char* end = lines[to - 1].data() + lines[to - 1].size();
    return {begin, static_cast<std::size_t>(end - begin)};
}

void end_line(std::string& out) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

} // namespace

TextMerge merge3(std::string_view base, std::string_view ours, std::string_view theirs,
                 std::string_view ours_label, std::string_view theirs_label) {
    if (ours_label.empty()) ours_label = "ours";
    if (theirs_label.empty()) theirs_label = "theirs";

    const auto base_lines = split_lines(base);
    const auto our_lines = split_lines(ours);
    const auto their_lines = split_lines(theirs);
    const auto our_changes = diff_lines(base_lines, our_lines);
    const auto their_changes = diff_lines(base_lines, their_lines);

    TextMerge result;
    std::string& out = result.text;
    out.reserve(std::max({base.size(), ours.size(), theirs.size()}) + 64);

    // A side's text for base lines [start, w): its own lines when it changed any of them
    // (changes [first, next) of its script), else the base's.
    const auto side_text = [&](const std::vector<LineChange>& changes, std::size_t first, std::size_t next,
                               const std::vector<std::string_view>& lines, std::size_t start, std::size_t w) {
        if (first == next) return span_of(base_lines, start, w);
        const LineChange& f = changes[first];
        const LineChange& l = changes[next - 1];
        // Outside its changes a side runs parallel to the base, so the shifts at its first and
        // last change map the region's two ends. With one change, old [3, 4) to new [5, 7), base
        // region [2, 6) becomes side lines [2 + 5 - 3, 6 + 7 - 4) = [4, 9).
        return span_of(lines, start + f.new_start - f.old_start, w + l.new_end - l.old_end);
    };

    std::size_t u = 0, io = 0, it = 0;
    while (io < our_changes.size() || it < their_changes.size()) {
        const bool pick_ours = it == their_changes.size() ||
                               (io < our_changes.size() && our_changes[io].old_start <= their_changes[it].old_start);
        const std::size_t start = pick_ours ? our_changes[io].old_start : their_changes[it].old_start;
        const std::size_t o_first = io, t_first = it;
        std::size_t w = start;
        // Absorb every change that overlaps or touches the region, from either side, until
        // the region stops growing.
        for (bool grew = true; grew;) {
            grew = false;
            // With <= the picked change, which starts at w, is taken on the first pass, so the
            // outer loop advances. Ours [1, 2) and theirs [2, 3) touch at 2 and form one region
            // [1, 3).
            if (io < our_changes.size() && our_changes[io].old_start <= w) {
                w = std::max(w, our_changes[io++].old_end);
                grew = true;
            }
            if (it < their_changes.size() && their_changes[it].old_start <= w) {
                w = std::max(w, their_changes[it++].old_end);
                grew = true;
            }
        }

        out.append(span_of(base_lines, u, start));
        const std::string_view mine = side_text(our_changes, o_first, io, our_lines, start, w);
        const std::string_view other = side_text(their_changes, t_first, it, their_lines, start, w);
        if (t_first == it) {
            out.append(mine);
        } else if (o_first == io) {
            out.append(other);
        } else if (mine == other) {
            // Lines end at line feeds, so equal bytes mean equal lines.
            out.append(mine);
        } else {
            end_line(out);
            out.append("<<<<<<< ").append(ours_label).append("\n");
            out.append(mine);
            // A side without a final line feed would otherwise run into the next marker. An empty
            // side adds nothing, since the marker before it ended its own line.
            end_line(out);
            out.append("=======\n");
            out.append(other);
            end_line(out);
            out.append(">>>>>>> ").append(theirs_label).append("\n");
            ++result.conflicts;
        }
        // The changes left all start beyond w, so the next copy from u never runs backwards.
        u = w;
    }
    out.append(span_of(base_lines, u, base_lines.size()));
    return result;
}

bool is_text(std::string_view bytes) {
    // An empty view may carry a null pointer, which memchr must not be given.
    if (bytes.empty()) return true;
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return false;
    return core::is_valid_utf8(bytes);
}

} // namespace zerva::linediff
