#include "linediff/linediff.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/jsontext.hpp"
#include "core/utf8.hpp"

namespace zerva::linediff {
namespace {

// Interns the lines of one comparison: equal contents get equal ids, numbered in order of
// first appearance. Open addressing with linear probing; a slot holds only part of the
// hash and the id, and the line itself is found through its first occurrence. The table
// starts at the size that two similar texts need and doubles only when they are not.
template <class Id>
class Interner {
public:
    Interner(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines)
        : old_(old_lines), new_(new_lines) {
        first_.reserve(std::max(old_lines.size(), new_lines.size()));
        resize(std::bit_ceil(std::max<std::size_t>(16, 2 * std::max(old_lines.size(), new_lines.size()))));
    }

    // `index` counts the old lines first, then the new ones.
    Id intern(std::size_t index) {
        if ((first_.size() + 1) * 4 > (mask_ + 1) * 3) resize(2 * (mask_ + 1));
        const std::string_view line = at(index);
        const std::size_t h = std::hash<std::string_view>{}(line);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == kEmpty) {
                s = {tag, static_cast<Id>(first_.size())};
                first_.push_back(static_cast<Id>(index));
                return s.id;
            }
            if (s.tag == tag && at(first_[s.id]) == line) return s.id;
        }
    }

private:
    static constexpr Id kEmpty = static_cast<Id>(-1);
    struct Slot {
        std::uint32_t tag;
        Id id;
    };

    std::string_view at(std::size_t index) const {
        return index < old_.size() ? old_[index] : new_[index - old_.size()];
    }

    void resize(std::size_t cap) {
        slots_ = std::make_unique_for_overwrite<Slot[]>(cap);
        std::fill_n(slots_.get(), cap, Slot{0, kEmpty});
        mask_ = cap - 1;
        for (std::size_t id = 0; id < first_.size(); ++id) {
            const std::size_t h = std::hash<std::string_view>{}(at(first_[id]));
            std::size_t i = h & mask_;
            while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
            slots_[i] = {static_cast<std::uint32_t>(h >> 32), static_cast<Id>(id)};
        }
    }

    std::span<const std::string_view> old_, new_;
    std::unique_ptr<Slot[]> slots_;
    std::vector<Id> first_; // id -> index of its first line
    std::size_t mask_ = 0;
};

// Every comparison may spend this many diagonal steps; searching a region to depth D costs
// (D + 1)^2. Past it, differing regions are reported as replaced whole, which keeps a large,
// thoroughly different pair of files from taking quadratic time.
constexpr std::int64_t kWorkBudget = 20'000'000;

// Myers' linear-space search for the middle snake, splitting each region at it and
// recursing, with the common prefix and suffix of each region trimmed first.
template <class LineId>
class Search {
public:
    Search(const std::vector<LineId>& a, const std::vector<LineId>& b)
        : a_(a), b_(b), changed_a_(a.size(), 0), changed_b_(b.size(), 0) {}

    void run() { region(0, a_.size(), 0, b_.size()); }

    std::vector<LineChange> script() const {
        std::vector<LineChange> out;
        const std::size_t na = a_.size(), nb = b_.size();
        std::size_t i = 0, j = 0;
        while (i < na || j < nb) {
            if (i < na && j < nb && !changed_a_[i] && !changed_b_[j]) {
                ++i, ++j;
                continue;
            }
            std::size_t i2 = i, j2 = j;
            while (i2 < na && changed_a_[i2]) ++i2;
            while (j2 < nb && changed_b_[j2]) ++j2;
            if (i2 == i && j2 == j) {
                // Unpaired unchanged lines cannot come out of the search; should they ever,
                // replacing the rest whole still turns old into new.
                i2 = na, j2 = nb;
            }
            out.push_back({i, i2, j, j2});
            i = i2, j = j2;
        }
        return out;
    }

private:
    using Point = std::pair<std::size_t, std::size_t>;

    void mark(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        std::fill(changed_a_.begin() + static_cast<std::ptrdiff_t>(alo),
                  changed_a_.begin() + static_cast<std::ptrdiff_t>(ahi), 1);
        std::fill(changed_b_.begin() + static_cast<std::ptrdiff_t>(blo),
                  changed_b_.begin() + static_cast<std::ptrdiff_t>(bhi), 1);
    }

    void region(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        // The half before each split point recurses; the half after it loops here.
        for (;;) {
            while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) ++alo, ++blo;
            while (alo < ahi && blo < bhi && a_[ahi - 1] == b_[bhi - 1]) --ahi, --bhi;
            if (alo == ahi || blo == bhi) {
                mark(alo, ahi, blo, bhi);
                return;
            }
            auto split = middle_snake(alo, ahi, blo, bhi);
            if (!split || *split == Point{alo, blo} || *split == Point{ahi, bhi}) {
                mark(alo, ahi, blo, bhi);
                return;
            }
            region(alo, split->first, blo, split->second);
            alo = split->first;
            blo = split->second;
        }
    }

    // The split point of a region whose first and last lines differ on the two sides, or
    // nothing when the budget runs out first.
    std::optional<Point> middle_snake(std::size_t alo, std::size_t ahi, std::size_t blo,
                                      std::size_t bhi) {
        const auto n = static_cast<std::ptrdiff_t>(ahi - alo);
        const auto m = static_cast<std::ptrdiff_t>(bhi - blo);
        const std::ptrdiff_t delta = n - m;
        const bool odd = (delta & 1) != 0;
        const std::ptrdiff_t max_d = (n + m + 1) / 2;
        const std::ptrdiff_t len = 2 * max_d + 2;

        // Both frontier arrays live in one buffer shared by all regions (a region is done
        // with it before its halves are searched). Only the diagonals within d + 1 of the
        // centre are ever read by step d, so entries are set to -1 as that window widens
        // rather than all at once; an entry outside the window reads as -1.
        if (scratch_size_ < static_cast<std::size_t>(2 * len)) {
            scratch_ = std::make_unique_for_overwrite<std::ptrdiff_t[]>(static_cast<std::size_t>(2 * len));
            scratch_size_ = static_cast<std::size_t>(2 * len);
        }
        std::ptrdiff_t* vf = scratch_.get() + max_d; // indexed by diagonal k in [-max_d, max_d + 1]
        std::ptrdiff_t* vb = vf + len;
        vf[-1] = vf[0] = vb[-1] = vb[0] = -1;
        vf[1] = vb[1] = 0;
        std::ptrdiff_t window = 1; // entries [-window, window] are initialised
        const auto get = [&window](const std::ptrdiff_t* v, std::ptrdiff_t k) {
            return k >= -window && k <= window ? v[k] : -1;
        };

        const LineId* a = a_.data() + alo;
        const LineId* b = b_.data() + blo;
        const LineId* a_end = a_.data() + ahi; // backward snakes index from the ends
        const LineId* b_end = b_.data() + bhi;

        std::ptrdiff_t f_lo = 0, f_hi = 0, b_lo = 0, b_hi = 0;
        for (std::ptrdiff_t d = 0; d < max_d; ++d) {
            budget_ -= 2 * d + 1;
            if (budget_ < 0) return std::nullopt;
            if (d + 1 > window) {
                window = d + 1;
                vf[-window] = vf[window] = vb[-window] = vb[window] = -1;
            }

            for (std::ptrdiff_t k = f_lo - d; k <= d - f_hi; k += 2) {
                std::ptrdiff_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
                std::ptrdiff_t y = x - k;
                if (x >= 0 && y >= 0)
                    while (x < n && y < m && a[x] == b[y]) ++x, ++y;
                vf[k] = x;
                if (x > n) {
                    f_hi += 2;
                } else if (y > m) {
                    f_lo += 2;
                } else if (odd) {
                    std::ptrdiff_t kb = delta - k;
                    if (const auto xb = get(vb, kb); xb != -1 && x + xb >= n) return checked(alo, ahi, blo, bhi, x, y);
                }
            }

            for (std::ptrdiff_t k = b_lo - d; k <= d - b_hi; k += 2) {
                std::ptrdiff_t x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
                std::ptrdiff_t y = x - k;
                if (x >= 0 && y >= 0)
                    while (x < n && y < m && a_end[-1 - x] == b_end[-1 - y]) ++x, ++y;
                vb[k] = x;
                if (x > n) {
                    b_hi += 2;
                } else if (y > m) {
                    b_lo += 2;
                } else if (!odd) {
                    std::ptrdiff_t kf = delta - k;
                    if (const auto xf = get(vf, kf); xf != -1 && xf >= n - x)
                        return checked(alo, ahi, blo, bhi, xf, xf - kf);
                }
            }
        }
        return std::nullopt;
    }

    // A split point within the region's bounds. Any such point gives a correct
    // script; one outside them (which a sound search never produces) abandons the region.
    static std::optional<Point> checked(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi,
                                        std::ptrdiff_t x, std::ptrdiff_t y) {
        if (x < 0 || y < 0 || static_cast<std::size_t>(x) > ahi - alo || static_cast<std::size_t>(y) > bhi - blo)
            return std::nullopt;
        return Point{alo + static_cast<std::size_t>(x), blo + static_cast<std::size_t>(y)};
    }

    const std::vector<LineId>& a_;
    const std::vector<LineId>& b_;
    std::vector<std::uint8_t> changed_a_;
    std::vector<std::uint8_t> changed_b_;
    std::unique_ptr<std::ptrdiff_t[]> scratch_;
    std::size_t scratch_size_ = 0;
    std::int64_t budget_ = kWorkBudget;
};

// `a + b` without wrapping around.
std::size_t add_sat(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

void append_line(std::string& out, char prefix, std::string_view line) {
    out.push_back(prefix);
    out.append(line);
    if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

} // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    // Counting first sizes the list once; the count is a fast scan, growth copies are not.
    std::size_t count = 1;
    for (const char* p = text.data(), *end = p + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
        ++count;
    lines.reserve(count);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
        std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

namespace {

template <class Id>
std::vector<LineChange> diff_with_ids(std::span<const std::string_view> old_lines,
                                      std::span<const std::string_view> new_lines) {
    Interner<Id> interner(old_lines, new_lines);
    std::vector<Id> a(old_lines.size()), b(new_lines.size());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = interner.intern(i);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = interner.intern(a.size() + i);
    Search<Id> search(a, b);
    search.run();
    return search.script();
}

} // namespace

std::vector<LineChange> diff_lines(std::span<const std::string_view> old_lines,
                                   std::span<const std::string_view> new_lines) {
    // 32-bit ids halve the memory the search walks; texts of four billion lines and more
    // (which only a caller without size limits can hand over) take 64-bit ones.
    if (old_lines.size() + new_lines.size() < UINT32_MAX) return diff_with_ids<std::uint32_t>(old_lines, new_lines);
    return diff_with_ids<std::uint64_t>(old_lines, new_lines);
}

std::string hunk_range(std::size_t start, std::size_t end) {
    std::size_t count = end - start;
    std::size_t first = count > 0 ? start + 1 : start;
    if (count == 1) return std::to_string(first);
    return std::to_string(first) + "," + std::to_string(count);
}

std::string unified_diff_bytes(std::string_view old_label, std::string_view new_label,
                               std::string_view old_text, std::string_view new_text,
                               std::size_t context) {
    const auto a = split_lines(old_text);
    const auto b = split_lines(new_text);
    const auto script = diff_lines(a, b);
    std::string out;
    if (script.empty()) return out;
    out.reserve(old_text.size() / 4 + new_text.size() / 4 + 64);
    out.append("--- ").append(old_label).append("\n+++ ").append(new_label).append("\n");

    const std::size_t join_gap = add_sat(context, context);
    for (std::size_t first = 0; first < script.size();) {
        std::size_t last = first;
        while (last + 1 < script.size() && script[last + 1].old_start - script[last].old_end <= join_gap) ++last;
        const LineChange& f = script[first];
        const LineChange& l = script[last];
        const std::size_t old_lo = f.old_start > context ? f.old_start - context : 0;
        const std::size_t old_hi = std::min(a.size(), add_sat(l.old_end, context));
        const std::size_t new_lo = f.new_start > context ? f.new_start - context : 0;
        const std::size_t new_hi = std::min(b.size(), add_sat(l.new_end, context));
        out.append("@@ -").append(hunk_range(old_lo, old_hi));
        out.append(" +").append(hunk_range(new_lo, new_hi)).append(" @@\n");

        std::size_t p = old_lo;
        for (std::size_t c = first; c <= last; ++c) {
            const LineChange& ch = script[c];
            for (; p < ch.old_start; ++p) append_line(out, ' ', a[p]);
            for (std::size_t i = ch.old_start; i < ch.old_end; ++i) append_line(out, '-', a[i]);
            for (std::size_t j = ch.new_start; j < ch.new_end; ++j) append_line(out, '+', b[j]);
            p = ch.old_end;
        }
        for (; p < old_hi; ++p) append_line(out, ' ', a[p]);
        first = last + 1;
    }
    return out;
}

std::string unified_diff(std::string_view old_label, std::string_view new_label,
                         std::string_view old_text, std::string_view new_text,
                         std::size_t context) {
    std::string patch = unified_diff_bytes(old_label, new_label, old_text, new_text, context);
    if (core::is_valid_utf8(patch)) return patch;
    return core::lossy_utf8(patch);
}

} // namespace zerva::linediff
