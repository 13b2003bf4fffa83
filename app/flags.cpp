/*
 * Parses a command's flags into typed values, writes such values back as text and builds the usage
 * listing. A command declares its flags with define, calls parse, then reads them through the
 * getters, with the positional arguments left in args. parse_args takes arguments off the front of
 * args and gives each value's text to FlagValue::set, which picks the parser for the flag's kind.
 * Those parsers answer with a short reason, which fail prints inside a full message with the
 * usage; finish then returns the error or ends the process.
 */
#include "app/flags.hpp"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "core/jsontext.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"

namespace zerva::app {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// The magnitude of the least int64_t. Negative values may reach it, positive ones stop one below,
// and so magnitudes are held in uint64_t until the sign is applied.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal came before any byte was written, so trying again neither loses nor repeats
            // text.
            if (errno == EINTR) continue;
            return;
        }
        // Without this a descriptor that accepts nothing would keep the loop running forever.
        if (n == 0) return;
        // write may take only part of the text; the next round goes on with what is left.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

const std::string kParseError = "parse error";
const std::string kRangeError = "value out of range";

// Only these exact spellings count: "tRUE" and "yes" are parse errors.
std::expected<bool, std::string> parse_bool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::unexpected(kParseError);
}

// Reads an optional sign, then a base prefix, then digits: "0x1F" is 31, "-0b101" is -5, and a
// bare leading zero means octal, so "010" is 8.
std::expected<int64_t, std::string> parse_int(std::string_view text) {
    if (text.empty()) return std::unexpected(kParseError);
    std::string_view s = text;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty()) return std::unexpected(kParseError);
    }
    // Kept with its prefix for underscores_ok, which accepts "0x_1F" but would refuse the bare
    // "_1F".
    const std::string_view unsigned_part = s;
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s[0] == '0') {
        // "0" alone also comes here: nothing is left after the zero, the loop does not run and n
        // stays 0. So does "0x" without digits, whose x counts as 33 and is refused as no octal
        // digit.
        base = 8;
        s.remove_prefix(1);
    }
    uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            // Skipped here; whether it stands in an allowed place is checked once after the loop.
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'Z') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::unexpected(kParseError);
        }
        // Letters up to z were given values from 10 to 35, so this one test refuses any digit the
        // base lacks, such as the 8 in "08".
        if (d >= base) return std::unexpected(kParseError);
        // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with
        // n at 1844674407370955161, a next digit 5 gives exactly the largest uint64_t and passes,
        // while 6 is out of range.
        if (n > (kMaxU64 - d) / base) return std::unexpected(kRangeError);
        n = n * base + d;
    }
    if (underscores && !underscores_ok(unsigned_part)) return std::unexpected(kParseError);
    if (negative) {
        // "-9223372036854775808" is the least value that passes; one further down is out of range.
        if (n > kTwo63) return std::unexpected(kRangeError);
        return static_cast<int64_t>(0 - n); // two's complement: 2^63 gives the least value
    }
    if (n > kTwo63 - 1) return std::unexpected(kRangeError);
    return static_cast<int64_t>(n);
}

// An optional sign, digits with at most one point and at least one digit, and an
// optional exponent with at least one digit.
bool is_decimal_float(std::string_view s) {
    // "5." and ".5" pass; "." has no digit and "1e" no exponent digit. In "1.2.3" the scan stops
    // at the second point, so the end test fails.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i])) {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        for (; i < s.size() && is_digit(s[i]); ++i) ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

locale_t c_locale() {
    // strtod takes its decimal point from the locale, and some locales use a comma. This fixed one
    // is made on first use, kept for the life of the process and shared by later calls.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

std::expected<double, std::string> parse_float(std::string_view text) {
    {
        std::string_view rest = text;
        bool negative = false;
        if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
            negative = rest[0] == '-';
            rest.remove_prefix(1);
        }
        // The named values come first because the character filter below refuses letters other
        // than e. "-inf" keeps its sign, while a sign before "nan" has no effect.
        if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity"))
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        if (ascii_iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
    }
    bool underscores = false;
    for (char c : text) {
        // Keeps out forms that strtod would accept by itself, such as leading spaces and
        // hexadecimal numbers.
        if (c == '_') underscores = true;
        else if (!is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
            return std::unexpected(kParseError);
    }
    std::string plain;
    if (underscores) {
        // strtod does not know underscores, so they are checked and then dropped: "1_000.5" is
        // read as 1000.5, while "1_.5" is refused.
        if (!underscores_ok(text)) return std::unexpected(kParseError);
        for (char c : text)
            if (c != '_') plain.push_back(c);
    } else {
        plain.assign(text);
    }
    if (!is_decimal_float(plain)) return std::unexpected(kParseError);
    // glibc's strtod rounds correctly (nearest, ties to even); the text is already known
    // to be a plain decimal number, so it reads all of it. Overflow gives ±HUGE_VAL,
    // underflow zero or a subnormal value, both with ERANGE.
    errno = 0;
    double v = strtod_l(plain.c_str(), nullptr, c_locale());
    // Only overflow is an error: "1e400" is out of range, but "1e-400" is accepted as 0.
    if (std::isinf(v)) return std::unexpected(kRangeError);
    return v;
}

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view s) {
    // The range checks below give this same "parse error", unlike parse_int, which tells the two
    // apart.
    const auto bad = std::unexpected(kParseError);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero, with or without a sign, is the one number accepted without a unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return bad;
    uint64_t total = 0;
    while (!s.empty()) {
        // Each round reads one number and its unit, so "1h30m" takes two. A sign is allowed only
        // before the first, so "1h-5m" is refused.
        if (!(s[0] == '.' || is_digit(s[0]))) return bad;
        // Integer part.
        uint64_t v = 0;
        size_t i = 0;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            // Past this limit a further digit must exceed 2^63. Up to it, v * 10 + 9 still fits in
            // uint64_t, so the exact test after the addition can be trusted not to see a wrapped
            // value.
            if (v > kTwo63 / 10) return bad;
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kTwo63) return bad;
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        // Fraction part: digits past what fits are read and ignored.
        uint64_t f = 0;
        // The fraction is f / scale: ".25" gives f = 25 and scale = 100.
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            size_t j = 0;
            for (; j < s.size() && is_digit(s[j]); ++j) {
                // Keeps walking so that j covers the surplus digits and they are removed with the
                // rest.
                if (overflow) continue;
                if (f > (kTwo63 - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
                if (y > kTwo63) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        // One side of the point may be empty, as in "1.s" or ".5s", but not both.
        if (!pre && !post) return bad;
        // The unit runs up to the next digit or point, so for "1h30m" it is "h" and "30m" waits
        // for the next round.
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
        // A number with no unit, such as "15", is refused.
        if (u == 0) return bad;
        std::string_view unit_text = s.substr(0, u);
        s.remove_prefix(u);
        uint64_t unit;
        // Microseconds can be written us, or with either of two characters that look alike: the
        // micro sign U+00B5 and the Greek letter mu U+03BC.
        if (unit_text == "ns") unit = 1;
        else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") unit = 1000;
        else if (unit_text == "ms") unit = 1000000;
        else if (unit_text == "s") unit = 1000000000;
        else if (unit_text == "m") unit = 60000000000ULL;
        else if (unit_text == "h") unit = 3600000000000ULL;
        else return bad;
        // Dividing the limit avoids an overflow in the product: 2562047h passes and 2562048h does
        // not.
        if (v > kTwo63 / unit) return bad;
        v *= unit;
        if (f > 0) {
            // For "1.5h", f is 5 and scale 10, which adds 5 * 360000000000 ns, or 30 minutes. The
            // cast drops what is below a nanosecond, so "0.5ns" adds nothing.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kTwo63) return bad;
        }
        total += v;
        if (total > kTwo63) return bad;
    }
    // The sum is held as a magnitude and a total of 2^63 is allowed here, where it gives the least
    // value; the next line refuses it without a minus sign.
    if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
    if (total > kTwo63 - 1) return bad;
    return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// The shortest text that reads back to the same double, in the %g style with
// exponent form below 1e-4 and from 1e6 on.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Both zeros compare equal to 0, so the sign bit tells them apart. A default of -0 therefore
    // differs from zero_text and is listed.
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    const core::ShortestDigits d = core::shortest_digits(v);
    const std::string_view digits = d.text();
    std::string out = d.negative ? "-" : "";
    const int x = d.point - 1; // the exponent of the d.ddd form
    const int n = static_cast<int>(digits.size());
    // 1000000 has x = 6 and becomes "1e+06"; 0.00001 has x = -5 and becomes "1e-05".
    if (x < -4 || x >= 6) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        out.push_back(x < 0 ? '-' : '+');
        int ax = x < 0 ? -x : x;
        // The exponent has at least two digits.
        if (ax < 10) out.push_back('0');
        out += std::to_string(ax);
    } else if (x >= 0) {
        // The digits end before the decimal point, so zeros fill the gap: digits "15" with x = 3
        // give "1500".
        if (n <= x + 1) {
            out += digits;
            out.append(static_cast<size_t>(x + 1 - n), '0');
        } else {
            // The point falls inside the digits: "12345" with x = 3 gives "1234.5".
            out.append(digits.substr(0, static_cast<size_t>(x + 1)));
            out.push_back('.');
            out.append(digits.substr(static_cast<size_t>(x + 1)));
        }
    } else {
        out += "0.";
        // Zeros between the point and the first digit: digits "5" with x = -2 need one, giving
        // "0.05".
        out.append(static_cast<size_t>(-x - 1), '0');
        out += digits;
    }
    return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
    int64_t count = d.count();
    // Negating the least int64_t would overflow, so the magnitude is taken by unsigned
    // subtraction, which is defined for it.
    uint64_t u = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    std::string out;
    if (count < 0) out.push_back('-');
    // Whole seconds and leftover nanoseconds go in separately: 1.5 s is passed as 1 and 500000000.
    core::append_duration(out, u / 1000000000, static_cast<uint32_t>(u % 1000000000));
    return out;
}

} // namespace

void write_stderr(std::string_view text) { write_fd(2, text); }
void write_stdout(std::string_view text) { write_fd(1, text); }

// ---- FlagValue ----

std::string_view FlagValue::type_name() const {
    switch (kind()) {
    case Kind::String: return "string";
    // A boolean flag takes no separate argument, so its entry in the listing names no value.
    case Kind::Bool: return "";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Duration: return "duration";
    case Kind::Func: return "value";
    }
    return "";
}

// The std::get numbers follow the order of Kind, because kind() is the variant's index cast to it.
// Kind and Storage must change together, or std::get would throw. Number, boolean and duration
// texts are parsed in full before the store, so a refused text leaves the old value in place.
std::expected<void, std::string> FlagValue::set(std::string_view text) {
    switch (kind()) {
    case Kind::String:
        std::get<0>(v_).assign(text);
        return {};
    case Kind::Bool: {
        auto b = parse_bool(text);
        if (!b) return std::unexpected(std::move(b).error());
        std::get<1>(v_) = *b;
        return {};
    }
    case Kind::Int: {
        auto n = parse_int(text);
        if (!n) return std::unexpected(std::move(n).error());
        std::get<2>(v_) = *n;
        return {};
    }
    case Kind::Float: {
        auto f = parse_float(text);
        if (!f) return std::unexpected(std::move(f).error());
        std::get<3>(v_) = *f;
        return {};
    }
    case Kind::Duration: {
        auto d = parse_duration(text);
        if (!d) return std::unexpected(std::move(d).error());
        std::get<4>(v_) = *d;
        return {};
    }
    case Kind::Func: {
        auto& state = std::get<5>(v_);
        // A flag without a check accepts any text.
        if (state.check) {
            if (auto refused = state.check(text)) return std::unexpected(std::move(*refused));
        }
        // Repeating such a flag adds to the list, whereas for the other kinds the last value wins.
        state.values.emplace_back(text);
        return {};
    }
    }
    return {};
}

std::string FlagValue::text() const {
    switch (kind()) {
    case Kind::String: return std::get<0>(v_);
    case Kind::Bool: return std::get<1>(v_) ? "true" : "false";
    case Kind::Int: return std::to_string(std::get<2>(v_));
    case Kind::Float: return float_text(std::get<3>(v_));
    case Kind::Duration: return duration_text(std::get<4>(v_));
    // The same as its zero_text, so the listing shows no default for this kind.
    case Kind::Func: return "";
    }
    return "";
}

// Must agree with what text() gives for a zeroed value, because format_defaults compares the two;
// a mismatch would print a pointless default such as "(default 0)".
std::string_view FlagValue::zero_text() const {
    switch (kind()) {
    case Kind::String: return "";
    case Kind::Bool: return "false";
    case Kind::Int: return "0";
    case Kind::Float: return "0";
    case Kind::Duration: return "0s";
    case Kind::Func: return "";
    }
    return "";
}

std::string_view FlagValue::as_string() const {
    // The view points into this value, so a later set can invalidate it.
    return kind() == Kind::String ? std::string_view(std::get<0>(v_)) : std::string_view();
}
bool FlagValue::as_bool() const { return kind() == Kind::Bool && std::get<1>(v_); }
int64_t FlagValue::as_int() const { return kind() == Kind::Int ? std::get<2>(v_) : 0; }
double FlagValue::as_float() const { return kind() == Kind::Float ? std::get<3>(v_) : 0.0; }
std::chrono::nanoseconds FlagValue::as_duration() const {
    return kind() == Kind::Duration ? std::get<4>(v_) : std::chrono::nanoseconds(0);
}
const std::vector<std::string>& FlagValue::as_list() const {
    // The function returns a reference, so the empty list for other kinds has to outlive the call.
    static const std::vector<std::string> none;
    return kind() == Kind::Func ? std::get<5>(v_).values : none;
}

std::string default_text(const FlagValue& value) { return value.text(); }

std::string FlagError::text() const { return kind == Kind::Help ? "flag: help requested" : message; }

// Checks only where underscores stand, not whether the digits are valid, so the number parsers
// test those themselves. It remembers the kind of the last character: "1_000" passes, while "_1",
// "1__0" and "1_" fail.
bool underscores_ok(std::string_view s) {
    enum class Last { None, Digit, Underscore, Other };
    Last last = Last::None;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = s[1];
        if (p == 'b' || p == 'B' || p == 'o' || p == 'O' || p == 'x' || p == 'X') {
            hex = p == 'x' || p == 'X';
            s.remove_prefix(2);
            // The prefix counts as a digit, which is what lets an underscore follow it, as in
            // "0x_1F".
            last = Last::Digit;
        }
    }
    for (char c : s) {
        // Letters a to f are digits only after 0x. In "1e_5" the e is something else, so the
        // underscore after it is refused.
        bool digit = is_digit(c) || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (digit) {
            last = Last::Digit;
        } else if (c == '_') {
            if (last != Last::Digit) return false;
            last = Last::Underscore;
        } else {
            if (last == Last::Underscore) return false;
            last = Last::Other;
        }
    }
    // An underscore at the very end has no digit after it.
    return last != Last::Underscore;
}

// ---- FlagSet ----

void FlagSet::define(std::string flag_name, std::string usage_text, FlagValue value) {
    // Taken before the value is moved into the flag on the next line.
    std::string def = default_text(value);
    flags.insert_or_assign(std::move(flag_name), Flag{std::move(usage_text), std::move(def), std::move(value)});
}

std::expected<void, FlagError> FlagSet::parse(const std::vector<std::string>& arguments) {
    // Only args starts afresh. Flag values and set_flags keep what an earlier parse on the same
    // set left in them.
    args = arguments;
    return parse_args();
}

std::expected<void, FlagError> FlagSet::finish(FlagError error) const {
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run.
    if (exit_on_error) std::exit(error.kind == FlagError::Kind::Help ? 0 : 2);
    return std::unexpected(std::move(error));
}

std::expected<void, FlagError> FlagSet::parse_args() {
    while (!args.empty()) {
        // A copy, because flag_name and value are views into this text and the argument itself is
        // erased from args below.
        const std::string s = args.front();
        // A lone "-" counts as positional, as does an empty argument. It stays in args with
        // everything after it, even texts that look like flags.
        if (s.size() < 2 || s[0] != '-') return {};
        std::string_view name_part;
        if (s[1] == '-') {
            if (s.size() == 2) {
                // The "--" itself is dropped; what follows is positional even when it starts with
                // a dash.
                args.erase(args.begin());
                return {};
            }
            name_part = std::string_view(s).substr(2);
        } else {
            name_part = std::string_view(s).substr(1);
        }
        // Refuses "---x" and "-=x". The argument is erased only after this test, so a malformed
        // flag is still at the front of args when the error is returned.
        if (name_part.empty() || name_part[0] == '-' || name_part[0] == '=')
            return finish(fail("bad flag syntax: " + s));
        args.erase(args.begin());

        std::string_view flag_name = name_part;
        std::optional<std::string_view> value;
        // Splits at the first "=", so the value may hold more of them: "--upstream=a=b" sets
        // upstream to "a=b".
        if (size_t eq = name_part.find('=', 1); eq != std::string_view::npos) {
            flag_name = name_part.substr(0, eq);
            value = name_part.substr(eq + 1);
        }
        auto it = flags.find(flag_name);
        if (it == flags.end()) {
            // Tested after the lookup, so a command that defines its own h or help flag gets that
            // instead.
            if (flag_name == "h" || flag_name == "help") {
                usage();
                return finish(FlagError{FlagError::Kind::Help, {}});
            }
            return finish(fail("flag provided but not defined: -" + std::string(flag_name)));
        }
        Flag& flag = it->second;
        // The new value is built on a copy and stored at the end, so a usage callback that runs on
        // an error still sees the old one.
        FlagValue updated = flag.value;
        if (flag.value.kind() == FlagValue::Kind::Bool) {
            // The next argument is not consulted: "-v false" sets v to true and leaves "false" to
            // end the flags as a positional. Turning it off takes "-v=false".
            if (value) {
                if (auto r = updated.set(*value); !r)
                    return finish(fail("invalid boolean value " + core::quote_text(*value) + " for -" +
                                       std::string(flag_name) + ": " + r.error()));
            } else {
                (void)updated.set("true");
            }
        } else {
            // Declared outside the block because value becomes a view of it and is still read in
            // the error message.
            std::string next;
            // "-m=" has a value, the empty text, so it does not reach for the next argument.
            if (!value) {
                if (args.empty()) return finish(fail("flag needs an argument: -" + std::string(flag_name)));
                // Taken whatever it looks like: in "-m -x" the text "-x" becomes the value of m.
                next = std::move(args.front());
                args.erase(args.begin());
                value = next;
            }
            if (auto r = updated.set(*value); !r)
                return finish(fail("invalid value " + core::quote_text(*value) + " for flag -" +
                                   std::string(flag_name) + ": " + r.error()));
        }
        flag.value = std::move(updated);
        set_flags.emplace(flag_name);
    }
    return {};
}

void FlagSet::usage() const {
    // Comes before the silent test, so a callback runs even on a silent set.
    if (usage_callback) {
        usage_callback(*this);
        return;
    }
    if (silent) return;
    std::string out = name.empty() ? std::string("Usage:\n") : "Usage of " + name + ":\n";
    out += format_defaults();
    write_stderr(out);
}

FlagError FlagSet::fail(std::string message) const {
    // The message is printed ahead of the usage, and both before finish can end the process.
    if (!silent) write_stderr(message + "\n");
    usage();
    return FlagError{FlagError::Kind::Invalid, std::move(message)};
}

std::string FlagSet::format_defaults() const {
    std::string out;
    for (const auto& [flag_name, flag] : flags) {
        std::string entry = "  -" + flag_name;
        std::string_view value_name = flag.value.type_name();
        std::string shown = flag.usage;
        // A word in back-quotes in the usage text names the value: "write to `FILE`" lists FILE
        // after the flag and shows the text without the quotes. A single back-quote is left as it
        // is.
        if (size_t first = flag.usage.find('`'); first != std::string::npos) {
            if (size_t second = flag.usage.find('`', first + 1); second != std::string::npos) {
                value_name = std::string_view(flag.usage).substr(first + 1, second - first - 1);
                shown = flag.usage.substr(0, first) + std::string(value_name) + flag.usage.substr(second + 1);
            }
        }
        if (!value_name.empty()) {
            entry += ' ';
            entry += value_name;
        }
        // "  -x" is 4 characters long, so only a one-letter flag with no value name has its
        // description on the same line; others start it on the next.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        for (char c : shown) {
            // Further lines of a usage text get the same indent as the first.
            if (c == '\n') entry += "\n    \t";
            else entry.push_back(c);
        }
        if (flag.default_text != flag.value.zero_text()) {
            entry += " (default ";
            // Strings are quoted so that spaces in a default can be seen.
            entry += flag.value.kind() == FlagValue::Kind::String ? core::quote_text(flag.default_text)
                                                                  : flag.default_text;
            entry += ')';
        }
        entry += '\n';
        out += entry;
    }
    return out;
}

const Flag* FlagSet::find(std::string_view flag_name) const {
    // Map entries do not move when others are added, so the returned pointer stays valid while
    // more flags are defined.
    auto it = flags.find(flag_name);
    return it == flags.end() ? nullptr : &it->second;
}

// The view points into the flag's value; copy it, as git_rebuild does, if it has to outlast the
// set.
std::string_view FlagSet::get_string(std::string_view n) const {
    const Flag* f = find(n);
    return f ? f->value.as_string() : std::string_view();
}
// An undeclared name reads as false with no error, so a misspelt name in the calling code goes
// unnoticed; the other getters act alike with their own zero value.
bool FlagSet::get_bool(std::string_view n) const {
    const Flag* f = find(n);
    return f && f->value.as_bool();
}
int64_t FlagSet::get_int(std::string_view n) const {
    const Flag* f = find(n);
    return f ? f->value.as_int() : 0;
}
double FlagSet::get_float(std::string_view n) const {
    const Flag* f = find(n);
    return f ? f->value.as_float() : 0.0;
}
std::chrono::nanoseconds FlagSet::get_duration(std::string_view n) const {
    const Flag* f = find(n);
    return f ? f->value.as_duration() : std::chrono::nanoseconds(0);
}
const std::vector<std::string>& FlagSet::get_list(std::string_view n) const {
    // Gives a missing flag a list that outlives the call, since the result is a reference.
    static const std::vector<std::string> none;
    const Flag* f = find(n);
    return f ? f->value.as_list() : none;
}

} // namespace zerva::app
