/*
 * Turns a Boost.JSON value into text by walking it recursively and appending to a string the
 * caller owns, so nested values need no temporary strings. Keys and string values share
 * append_json_string, with the html flag handed down unchanged to each level, and doubles go
 * through append_json_double. The recursion goes as deep as the nesting of the value.
 */
#include "core/jsonwrite.hpp"

#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>

#include "core/jsontext.hpp"

namespace zerva::core {

namespace json = boost::json;

void append_json_double(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // Equality holds for both zeros, so only the sign bit tells -0.0 apart.
    if (x == 0) {
        out += std::signbit(x) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    char digits[24];
    size_t len = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[len++] = c;
    int exp10 = 0;
    // from_chars accepts a minus but no plus, so the plus has to be stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    // The value is 0.digits × 10^kk.
    const long kk = exp10 + 1;
    const auto n = static_cast<long>(len);
    // Whole numbers: 1.234e10 has four digits and kk 11, so seven zeros follow. 1e15 (kk 16) is
    // the last power of ten written plainly.
    if (n <= kk && kk <= 16) {
        out.append(digits, len);
        out.append(static_cast<size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, static_cast<size_t>(kk));
        out += '.';
        out.append(digits + kk, len - static_cast<size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.001234 has kk -2, hence two zeros after the point. 1e-5 (kk -4) still lands here,
        // while 1e-6 gets an exponent.
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out.append(digits, len);
    } else {
        out += digits[0];
        if (len > 1) {
            out += '.';
            out.append(digits + 1, len - 1);
        }
        out += 'e';
        char eb[8];
        // kk - 1 is the exponent of the d.ddd form again, written without a plus or padding zeros.
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

void append_json(std::string& out, const json::value& v, bool html) {
    switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
        out.append(buf, r.ptr);
        return;
    }
    case json::kind::uint64: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        out.append(buf, r.ptr);
        return;
    }
    case json::kind::double_: append_json_double(out, v.get_double()); return;
    case json::kind::string: append_json_string(out, v.get_string(), html); return;
    case json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& el : v.get_array()) {
            if (!first) out += ',';
            first = false;
            append_json(out, el, html);
        }
        out += ']';
        return;
    }
    case json::kind::object: {
        out += '{';
        bool first = true;
        for (const auto& kv : v.get_object()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, kv.key(), html);
            out += ':';
            append_json(out, kv.value(), html);
        }
        out += '}';
        return;
    }
    }
}

std::string to_json(const json::value& v, bool html) {
    std::string out;
    append_json(out, v, html);
    return out;
}

} // namespace zerva::core
