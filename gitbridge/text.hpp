#pragma once
// Splitting git's text at Unicode white space, as its answers and identity lines need.

#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace zerva::gitbridge {

// The position just after the white space that starts at `pos`.
inline size_t skip_white_space(std::string_view s, size_t pos) {
    while (pos < s.size()) {
        core::Utf8Char c = core::decode_utf8(s, pos);
        if (c.len == 0 || !core::is_white_space(c.value)) break;
        pos += c.len;
    }
    return pos;
}

// The position of the first white space at or after `pos`, or s.size(). A byte that is
// not valid UTF-8 is not white space.
inline size_t find_white_space(std::string_view s, size_t pos) {
    while (pos < s.size()) {
        core::Utf8Char c = core::decode_utf8(s, pos);
        if (c.len == 0) {
            ++pos;
            continue;
        }
        if (core::is_white_space(c.value)) break;
        pos += c.len;
    }
    return pos;
}

// The fields between runs of white space.
inline std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> fields;
    for (size_t pos = skip_white_space(s, 0); pos < s.size(); pos = skip_white_space(s, pos)) {
        const size_t end = find_white_space(s, pos);
        fields.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

} // namespace zerva::gitbridge
