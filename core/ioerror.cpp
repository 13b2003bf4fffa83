/*
 * Turns error codes into IoError values and renders them as text. `from` keeps an operating-system
 * error as its number and any other error only as its message. The renderers then branch on
 * has_os_code() and look the system's wording up anew on each call. The free functions at the end
 * send both kinds of input through this same path.
 */
#include "core/ioerror.hpp"

#include <locale.h>
#include <string.h>
#include <wctype.h>

#include <cerrno>

#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace zerva::core {

namespace {

// Generic codes are errno values as well, so both categories can share one numeric form.
bool is_os_category(const std::error_category& cat) {
    return cat == std::system_category() || cat == std::generic_category();
}

// Lower-cases the first character (any script; the C library's UTF-8 case table).
std::string lower_first(std::string s) {
    if (s.empty()) return s;
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
        if (b >= 'A' && b <= 'Z') s[0] = static_cast<char>(b - 'A' + 'a');
        return s;
    }
    auto ch = decode_utf8(s, 0);
    if (ch.len == 0) return s;
    // Created once, on first use, and kept for the life of the process; naming the locale makes
    // the result independent of setlocale().
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!utf8) return s;
    auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(ch.value), utf8));
    if (lower == ch.value) return s;
    std::string out;
    out.reserve(s.size() + 2);
    append_utf8(out, lower);
    // ch.len counts the bytes of the original character, which its lower-case form need not match.
    out.append(s, ch.len);
    return out;
}

} // namespace

std::string os_error_message(int errno_value) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* msg = strerror_r(errno_value, buf, sizeof buf);
    return msg ? std::string(msg) : std::string("Unknown error ") + std::to_string(errno_value);
}

// Call this right after the failed call, since later library calls may overwrite errno.
IoError IoError::last_os() { return os(errno); }

IoError IoError::from(std::error_code ec) {
    if (!ec) return IoError{};
    if (is_os_category(ec.category())) return IoError{std::error_code(ec.value(), std::system_category()), {}};
    return other(ec.message());
}

std::string IoError::display() const {
    if (!has_os_code()) return message;
    // On Linux, code 2 gives "No such file or directory (os error 2)"; text() gives "no such file
    // or directory".
    return os_error_message(code.value()) + " (os error " + std::to_string(code.value()) + ")";
}

std::string IoError::text() const {
    if (!has_os_code()) return message;
    return lower_first(os_error_message(code.value()));
}

std::string IoError::debug() const {
    auto quoted = [](const std::string& s) {
        std::string out;
        append_debug_string(out, s);
        return out;
    };
    if (has_os_code())
        return "Os { code: " + std::to_string(code.value()) + ", message: " + quoted(os_error_message(code.value())) +
               " }";
    return "Custom { message: " + quoted(message) + " }";
}

std::string io_error_display(std::error_code ec) { return IoError::from(ec).display(); }
std::string io_error_display(const IoError& e) { return e.display(); }
std::string io_error_text(std::error_code ec) { return IoError::from(ec).text(); }
std::string io_error_text(const IoError& e) { return e.text(); }

} // namespace zerva::core
