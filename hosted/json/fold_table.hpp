#pragma once
// The tables behind fold_name (generated into hosted/json/fold_table.cpp by
// scripts/gen-unicode-fold): for every character c whose upper case of its lower case
// (full mappings, those that hold in every context) is not c itself, either a range of
// characters that fold by one offset or the two or three characters c folds to. Both
// tables are sorted by their first character; ranges never overlap.

#include <cstddef>
#include <cstdint>

namespace zerva::hosted::fold {

// Every character from lo to hi (stride 1), or every second one from lo (stride 2),
// folds to itself plus delta.
struct Range {
    char32_t lo, hi;
    int32_t delta;
    uint8_t stride;
};

// A character that folds to several; unused places of `out` are 0.
struct Special {
    char32_t cp;
    char32_t out[3];
};

extern const Range ranges[];
extern const size_t ranges_size;
extern const Special specials[];
extern const size_t specials_size;

} // namespace zerva::hosted::fold
