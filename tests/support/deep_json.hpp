#pragma once
// JSON nested a million levels deep, the same few megabytes for every reader of the
// system: a reader that recursed once per level without a bound would overflow its stack
// on each of these, and one that walked them whole would be slow. Each reader's tests run
// them and expect the reader's own text for nesting beyond its limit.

#include <cstddef>
#include <string>
#include <string_view>

namespace zerva::testing {

inline std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

inline constexpr std::size_t kDeepLevels = 1000000;

struct DeepJson {
    std::string brackets = repeated("[", kDeepLevels);                           // [[[...
    std::string closed_brackets = brackets + repeated("]", kDeepLevels);         // [[[...]]]
    std::string braces = repeated("{\"a\":", kDeepLevels);                       // {"a":{"a":...
    std::string closed_braces = braces + "0" + repeated("}", kDeepLevels);       // {"a":{"a":...0}}
};

} // namespace zerva::testing
