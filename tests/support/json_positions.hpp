#pragma once
// One table of JSON faults and the place every reader of the system names for them
// (core::json_position_text: the line, and the byte's column counted from 1; at the end
// of the text, the bytes on the last line). Each reader's tests run it with the fault as
// the value of a key that the reader skips, so that only the fault decides where it stops.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zerva::testing {

struct JsonPositionCase {
    std::string_view fault;
    std::size_t line, column; // within the fault
    bool at_end = false;      // the text ends inside the fault
};

inline constexpr JsonPositionCase kJsonPositionCases[] = {
    {"x", 1, 1},
    {"[1 2]", 1, 4},
    {"[1,]", 1, 4},
    {"[-x]", 1, 3},
    {"[tx]", 1, 3},
    {R"({"a" 1})", 1, 6},
    {R"({"a":1 "b":2})", 1, 8},
    {R"({"a":1,})", 1, 8},
    {"{1:2}", 1, 2},
    {R"("a\qb")", 1, 4},
    {R"("\u12g4")", 1, 6},
    {"\"a\tb\"", 1, 3},
    {"[\n  1\n  2]", 3, 3},
    {"[\n1,\n", 3, 0, true},
    {"[1,", 1, 3, true},
    {R"({"a")", 1, 4, true},
    {R"("ab)", 1, 3, true},
};

// Runs every case as `before + fault + after` (`after` left off where the text ends
// inside the fault) through `read`, which gives the reader's error text or nothing when
// it read the text. `before` holds no line feed. A reader that names no place for a text
// cut short (`places_end` false) skips those cases.
template <class Read>
void expect_json_positions(std::string_view before, std::string_view after, bool places_end, Read&& read) {
    for (const JsonPositionCase& c : kJsonPositionCases) {
        if (c.at_end && !places_end) continue;
        std::string text(before);
        text += c.fault;
        if (!c.at_end) text += after;
        const std::optional<std::string> error = read(std::string_view(text));
        const std::size_t column = c.line == 1 ? before.size() + c.column : c.column;
        const std::string place = " at line " + std::to_string(c.line) + " column " + std::to_string(column);
        ASSERT_TRUE(error.has_value()) << text;
        EXPECT_TRUE(error->ends_with(place)) << text << ": " << *error << " (want" << place << ")";
    }
}

} // namespace zerva::testing
