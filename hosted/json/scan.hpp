#pragma once
// The syntax scan of JSON request bodies: a byte-at-a-time state machine that the
// streaming body reader feeds every byte of a body, to find where one value ends and to
// reject malformed input with the fixed texts clients read ("invalid character 'x' in
// numeric literal").
//
// White space is exactly space, tab, line feed and carriage return, everywhere here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::hosted {

inline bool is_json_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the first byte from `pos` on that is not white space (or the end).
inline size_t skip_json_space(std::string_view s, size_t pos) {
    while (pos < s.size() && is_json_space(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

// Containers open at once; the next one is a syntax error, so deep input cannot exhaust
// the stack of a recursive reader.
inline constexpr size_t kMaxJsonDepth = 10000;

// One open container, innermost last on the scanner's stack.
enum class ParseState : uint8_t {
    ObjectKey = 0,   // inside an object: a key or the end of the object is due
    ObjectValue = 1, // inside an object, after a key
    ArrayValue = 2,  // inside an array
};

// What one byte did.
enum class ScanOp : uint8_t {
    Continue = 0,
    BeginLiteral = 1,
    BeginObject = 2,
    ObjectKey = 3,
    ObjectValue = 4,
    EndObject = 5,
    BeginArray = 6,
    ArrayValue = 7,
    EndArray = 8,
    SkipSpace = 9,
    End = 10, // the byte is the first one after a complete top-level value, not part of it
    Error = 11,
};

enum class ScanState : uint8_t {
    BeginValue = 0,
    BeginValueOrEmpty = 1,  // just after [
    BeginStringOrEmpty = 2, // just after {
    BeginString = 3,        // after a comma inside an object
    EndValue = 4,
    EndTop = 5,
    InString = 6,
    InStringEsc = 7,
    InStringEscU = 8,
    InStringEscU1 = 9,
    InStringEscU12 = 10,
    InStringEscU123 = 11,
    Neg = 12,
    Digits = 13,
    Zero = 14,
    Dot = 15,
    DotDigits = 16,
    Exp = 17,
    ExpSign = 18,
    ExpDigits = 19,
    LitT = 20,
    LitTr = 21,
    LitTru = 22,
    LitF = 23,
    LitFa = 24,
    LitFal = 25,
    LitFals = 26,
    LitN = 27,
    LitNu = 28,
    LitNul = 29,
    Error = 30,
};

// The scan of one value, owned by the reader that drives it and reset before each value.
// Once `step` is Error it stays there, and `error` keeps the text, until the next reset.
struct JsonScanner {
    std::vector<ParseState> parse_stack;
    std::optional<std::string> error;
    bool end_top = false; // the top-level value is complete
    ScanState step = ScanState::BeginValue;

    void reset() {
        step = ScanState::BeginValue;
        parse_stack.clear();
        error.reset();
        end_top = false;
    }
};

namespace detail {
ScanOp json_syntax_step(JsonScanner& scanner, unsigned char byte);
} // namespace detail

// One step of the scan on one byte. A number ends only when the byte after it arrives,
// and a complete top-level value is reported by End on the first byte after it; a byte
// other than white space there is recorded as the error "after top-level value" while End
// is still returned for it. Constant work per byte; the common byte inside a string is
// decided here without a call.
inline ScanOp json_syntax_scan(JsonScanner& scanner, unsigned char byte) {
    if (scanner.step == ScanState::InString && byte >= 0x20 && byte != '"' && byte != '\\') return ScanOp::Continue;
    return detail::json_syntax_step(scanner, byte);
}

// Many steps at once, with the same effect as json_syntax_scan on each byte in turn: the
// bytes are fed until one of them ends the top-level value or fails, that is until a
// step answers End or Error, or a closing bracket completes the top-level value
// (EndObject or EndArray with end_top set). `used` counts the bytes fed, that last one
// included (a byte answered End is fed but is not part of the value); `op` is its answer,
// or Continue when every byte was fed without any of these. Runs of string content and
// of digits are skipped without a step per byte, which is what makes large bodies cheap.
struct ScanRun {
    size_t used = 0;
    ScanOp op = ScanOp::Continue;
};
ScanRun json_syntax_scan_run(JsonScanner& scanner, std::string_view bytes);

} // namespace zerva::hosted
