#pragma once
// Shared pieces of the linediff tests: an independent reference for diffs (a quadratic
// LCS table), a script applier, and seeded generators of line texts.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "linediff/linediff.hpp"

namespace zerva::linediff::testing {

// Rebuilds the new lines from the old ones and an edit script, checking on the way that
// the script is well formed and that its unchanged lines really are equal. Returns false
// (with `why`) when it is not.
inline bool apply_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                         const std::vector<LineChange>& script, std::string& why) {
    std::size_t i = 0, j = 0;
    for (std::size_t c = 0; c < script.size(); ++c) {
        const LineChange& ch = script[c];
        if (ch.old_start > ch.old_end || ch.new_start > ch.new_end || ch.old_end > a.size() ||
            ch.new_end > b.size()) {
            why = "range out of order or bounds at change " + std::to_string(c);
            return false;
        }
        if (ch.old_start == ch.old_end && ch.new_start == ch.new_end) {
            why = "empty change " + std::to_string(c);
            return false;
        }
        if (ch.old_start < i || ch.new_start < j || ch.old_start - i != ch.new_start - j) {
            why = "unchanged runs do not pair up before change " + std::to_string(c);
            return false;
        }
        if (c > 0 && ch.old_start == i) {
            why = "no unchanged line between changes " + std::to_string(c - 1) + " and " + std::to_string(c);
            return false;
        }
        for (; i < ch.old_start; ++i, ++j) {
            if (a[i] != b[j]) {
                why = "unchanged old line " + std::to_string(i) + " differs from new line " + std::to_string(j);
                return false;
            }
        }
        i = ch.old_end;
        j = ch.new_end;
    }
    if (a.size() - i != b.size() - j) {
        why = "tails differ in length";
        return false;
    }
    for (; i < a.size(); ++i, ++j) {
        if (a[i] != b[j]) {
            why = "unchanged tail line " + std::to_string(i) + " differs";
            return false;
        }
    }
    return true;
}

inline std::size_t changed_lines(const std::vector<LineChange>& script) {
    std::size_t n = 0;
    for (const auto& c : script) n += (c.old_end - c.old_start) + (c.new_end - c.new_start);
    return n;
}

struct Reference {
    std::size_t min_changed = 0; // removed plus inserted lines of a minimal script
    bool unique = false;         // exactly one set of unchanged line pairs achieves it
};

// The minimal number of changed lines and whether the minimal script is unique, by the
// longest-common-subsequence table with a count of distinct optimal matchings (capped at 2).
inline Reference reference_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::uint32_t> len((n + 1) * (m + 1), 0);
    std::vector<std::uint8_t> cnt((n + 1) * (m + 1), 1);
    auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::uint32_t up = len[at(i - 1, j)], left = len[at(i, j - 1)], diag = len[at(i - 1, j - 1)];
            const bool match = a[i - 1] == b[j - 1];
            std::uint32_t best = std::max(up, left);
            if (match) best = std::max(best, diag + 1);
            len[at(i, j)] = best;
            // Matchings that use the pair (i-1, j-1), plus those that avoid a[i-1] or b[j-1].
            int c = 0;
            if (match && diag + 1 == best) c += cnt[at(i - 1, j - 1)];
            if (up == best) c += cnt[at(i - 1, j)];
            if (left == best) c += cnt[at(i, j - 1)];
            if (diag == best) c -= cnt[at(i - 1, j - 1)];
            cnt[at(i, j)] = static_cast<std::uint8_t>(std::clamp(c, 0, 2));
        }
    }
    const std::uint32_t lcs = len[at(n, m)];
    return {n + m - 2 * lcs, cnt[at(n, m)] == 1};
}

// Random texts made of a small vocabulary of lines, so that lines repeat and the diff
// has real choices to make.
class TextGen {
public:
    explicit TextGen(std::uint32_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::string line(std::size_t vocabulary) {
        std::size_t v = below(vocabulary);
        switch (v % 7) {
        case 0: return "\n";
        case 1: return "  indented " + std::to_string(v) + "\r\n";
        default: return "line " + std::to_string(v) + "\n";
        }
    }

    std::vector<std::string> lines(std::size_t count, std::size_t vocabulary) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(line(vocabulary));
        return out;
    }

    // A few deletions, insertions and replacements of single lines or short runs.
    std::vector<std::string> edit(std::vector<std::string> v, std::size_t edits, std::size_t vocabulary) {
        for (std::size_t e = 0; e < edits; ++e) {
            std::size_t run = 1 + below(3);
            std::size_t pos = below(v.size() + 1);
            switch (below(3)) {
            case 0:
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(pos),
                        v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), pos + run)));
                break;
            case 1:
                for (std::size_t r = 0; r < run; ++r)
                    v.insert(v.begin() + static_cast<std::ptrdiff_t>(pos), line(vocabulary));
                break;
            default:
                for (std::size_t r = 0; r < run && pos + r < v.size(); ++r) v[pos + r] = line(vocabulary);
                break;
            }
        }
        return v;
    }

    // Joins lines, sometimes dropping the final line feed.
    std::string join(const std::vector<std::string>& v, bool drop_final_newline) {
        std::string s;
        for (const auto& l : v) s += l;
        if (drop_final_newline && !s.empty() && s.back() == '\n') {
            s.pop_back();
            if (!s.empty() && s.back() == '\r') s.pop_back();
        }
        return s;
    }

private:
    std::mt19937 rng_;
};

} // namespace zerva::linediff::testing
