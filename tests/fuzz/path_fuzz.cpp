// The path rules on any bytes: cleaning gives a canonical path (and cleaning it again
// changes nothing), percent-decoding fails only on a broken escape, and the redirect's
// escaping decodes back to the path it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosted/path.hpp"

using namespace zerva::hosted;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool broken_escape(std::string_view s) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return true;
        i += 2;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string clean = clean_request_path(in);
    check(!clean.empty() && clean.front() == '/');
    check(clean.find("//") == std::string::npos);
    check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
    check(!clean.ends_with("/.") && !clean.ends_with("/.."));
    check(clean_request_path(clean) == clean);
    check(clean == "/" || clean.ends_with('/') == in.ends_with('/'));
    check(clean.size() <= in.size() + 2);

    const auto path = unescape_path(in);
    check(path.has_value() == !broken_escape(in));
    const auto component = unescape_query_component(in);
    check(component.has_value() == path.has_value());
    if (path) {
        check(path->size() <= in.size());
        std::string plus_as_blank = *path;
        for (auto& c : plus_as_blank)
            if (c == '+') c = ' ';
        // Only a literal "+" differs between the two, never a "%2B".
        if (in.find("%2B") == std::string_view::npos && in.find("%2b") == std::string_view::npos)
            check(*component == plus_as_blank);
    }

    const std::string location = escape_redirect_path(in, "");
    check(location.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$&+,-./:;=@_~%") ==
          std::string::npos);
    check(unescape_path(location) == std::string(in));
    check(escape_redirect_path(in, "q=%zz") == location + "?q=%zz");
    return 0;
}
