#pragma once
// The reader of the storage endpoint's answers.

#include <charconv>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objects/pelm_storage.hpp"

namespace zerva::objects {

// A JSON value as a small reader for the storage answers reads it: it keeps members in
// order with their duplicates and places, which the answer rules need.
struct JValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text; // a string's content, or a number as written
    std::vector<JValue> items;
    std::vector<std::pair<std::string, JValue>> members;
    size_t end = 0; // the offset after the value, for messages
};

// The one value of a JSON text, or the reader's message with the place where it stopped.
std::expected<JValue, std::string> read_json_document(std::string_view text);

// A whole number as written (no fraction, no exponent).
template <class Int>
std::optional<Int> whole_number(const JValue& v) {
    if (v.kind != JValue::Kind::Number || v.text.find_first_of(".eE") != std::string::npos) return std::nullopt;
    Int n{};
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
    return n;
}

// The objects of a storage answer, in its order, or the reader's message with the place
// where it stopped.
std::expected<std::vector<OpAnswer>, std::string> read_storage_answer(std::string_view body);

} // namespace zerva::objects
