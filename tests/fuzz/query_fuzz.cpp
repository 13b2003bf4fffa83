// query_value on any query and name: it never fails, answers text, and a pair written
// with every byte percent-escaped is found wherever the first byte of input puts it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/jsontext.hpp"
#include "core/utf8.hpp"
#include "hosted/path.hpp"

using namespace zerva::hosted;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string escape_all(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        out += '%';
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // The raw input as a query, asked for a few names.
    for (std::string_view name : {"a", "service", "", "expires"}) check(zerva::core::is_valid_utf8(query_value(in, name)));

    // Split the input into a name, a value and a prefix; the name is asked for as text.
    if (size < 3) return 0;
    const size_t a = 1 + data[0] % (size - 1), b = a + (size - a) / 2;
    const std::string name = zerva::core::lossy_utf8(in.substr(1, a - 1));
    const std::string_view value = in.substr(a, b - a);
    const std::string_view prefix = in.substr(b);
    // A prefix whose pairs could match the name first is stripped of its "=" so it
    // cannot; its pairs still have to be walked over.
    std::string safe_prefix(prefix);
    for (auto& c : safe_prefix)
        if (c == '=') c = '.';
    const std::string query = safe_prefix + "&" + escape_all(name) + "=" + escape_all(value) + "&" +
                              escape_all(name) + "=second";
    const std::string got = query_value(query, name);
    const bool prefix_matches = [&] {
        // A pair of the prefix without "=" is a key alone, with the empty value.
        size_t start = 0;
        while (start <= safe_prefix.size()) {
            size_t end = safe_prefix.find('&', start);
            if (end == std::string::npos) end = safe_prefix.size();
            const std::string_view pair = std::string_view(safe_prefix).substr(start, end - start);
            start = end + 1;
            if (pair.find(';') != std::string_view::npos) continue;
            auto key = unescape_query_component(pair);
            if (key && zerva::core::lossy_utf8(*key) == name) return true;
        }
        return false;
    }();
    if (prefix_matches) check(got.empty());
    else check(got == zerva::core::lossy_utf8(value));
    return 0;
}
