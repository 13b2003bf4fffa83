/*
 * Checks JSON syntax one byte at a time, with all progress kept in the JsonScanner, so input may
 * be cut at any byte between calls. `step` says what the next byte may be, and `parse_stack` says
 * what a finished value belongs to and so which separator or bracket may follow it.
 * json_syntax_step holds the whole grammar. json_syntax_scan_run loops over a buffer, takes the
 * frequent transitions itself and hands every other byte to that step, so a change to one of those
 * transitions has to be made in both functions.
 */
#include "hosted/json/scan.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/jsontext.hpp"
#include "hosted/json/errors.hpp"

namespace zerva::hosted {

namespace {

bool is_hex(unsigned char c) { return core::hex_digit_value(c) >= 0; }

// `context` completes the sentence, so callers pass a phrase that reads on from the quoted
// character. For `-x` the text is "invalid character 'x' in numeric literal".
ScanOp scan_error(JsonScanner& s, unsigned char c, std::string_view context) {
    s.step = ScanState::Error;
    std::string text = "invalid character ";
    text += quote_json_char(c);
    text += ' ';
    text += context;
    s.error = std::move(text);
    return ScanOp::Error;
}

ScanOp scan_push(JsonScanner& s, unsigned char c, ParseState entry, ScanOp result) {
    // The size is tested before the push, so the stack holds at most kMaxJsonDepth entries and the
    // next opening bracket is the byte that fails.
    if (s.parse_stack.size() >= kMaxJsonDepth) return scan_error(s, c, "exceeded max depth");
    s.parse_stack.push_back(entry);
    return result;
}

// Needs a non-empty stack. Closing the outermost container completes the value on the bracket
// itself, whereas a nested container becomes a finished value of its parent, which EndValue then
// handles.
void scan_pop(JsonScanner& s) {
    s.parse_stack.pop_back();
    if (s.parse_stack.empty()) {
        s.step = ScanState::EndTop;
        s.end_top = true;
    } else {
        s.step = ScanState::EndValue;
    }
}

// A literal's next expected byte: in state `at`, byte `want` moves on to `next`.
ScanOp scan_literal(JsonScanner& s, unsigned char c, char want, ScanState next, std::string_view context) {
    if (c != static_cast<unsigned char>(want)) return scan_error(s, c, context);
    s.step = next;
    return ScanOp::Continue;
}

} // namespace

ScanOp detail::json_syntax_step(JsonScanner& s, unsigned char c) {
    // A `continue` in the switch examines the same byte again in the new state; a `return`
    // consumes it. In `[12]` the bracket passes through Digits, Zero and EndValue before it pops
    // the array.
    for (;;) {
        switch (s.step) {
        case ScanState::BeginValue:
            if (is_json_space(c)) return ScanOp::SkipSpace;
            switch (c) {
            case '{':
                // The step is set before the push because scan_push may fail, and scan_error must
                // have the last word on `step`.
                s.step = ScanState::BeginStringOrEmpty;
                return scan_push(s, c, ParseState::ObjectKey, ScanOp::BeginObject);
            case '[':
                s.step = ScanState::BeginValueOrEmpty;
                return scan_push(s, c, ParseState::ArrayValue, ScanOp::BeginArray);
            case '"': s.step = ScanState::InString; return ScanOp::BeginLiteral;
            case '-': s.step = ScanState::Neg; return ScanOp::BeginLiteral;
            // A leading zero goes to Zero, not Digits, so no further digit can join the number: in
            // `[01]` the 1 is refused "after array element".
            case '0': s.step = ScanState::Zero; return ScanOp::BeginLiteral;
            case 't': s.step = ScanState::LitT; return ScanOp::BeginLiteral;
            case 'f': s.step = ScanState::LitF; return ScanOp::BeginLiteral;
            case 'n': s.step = ScanState::LitN; return ScanOp::BeginLiteral;
            default:
                if (c >= '1' && c <= '9') {
                    s.step = ScanState::Digits;
                    return ScanOp::BeginLiteral;
                }
                return scan_error(s, c, "looking for beginning of value");
            }
        case ScanState::BeginValueOrEmpty:
            if (is_json_space(c)) return ScanOp::SkipSpace;
            // A `]` is sent to EndValue, where the ArrayValue entry closes the empty array.
            // BeginValue itself has no case for `]`, which is why `[1,]` fails after its comma.
            s.step = c == ']' ? ScanState::EndValue : ScanState::BeginValue;
            continue;
        case ScanState::BeginStringOrEmpty:
            if (is_json_space(c)) return ScanOp::SkipSpace;
            if (c == '}') {
                // EndValue accepts `}` only under ObjectValue, so the entry is changed first; left
                // as ObjectKey, `{}` would fail with "after object key".
                s.parse_stack.back() = ParseState::ObjectValue;
                s.step = ScanState::EndValue;
            } else {
                s.step = ScanState::BeginString;
            }
            continue;
        // Reached after a comma, where a key is required, so `{"a":1,}` is refused at the brace.
        case ScanState::BeginString:
            if (is_json_space(c)) return ScanOp::SkipSpace;
            if (c == '"') {
                // Keys and string values share the InString states. After the closing quote, the
                // entry on top of the stack tells which one it was: ObjectKey means a colon is
                // due.
                s.step = ScanState::InString;
                return ScanOp::BeginLiteral;
            }
            return scan_error(s, c, "looking for beginning of object key string");
        case ScanState::EndValue: {
            // A top-level string, number or literal is seen as complete only here, on the byte
            // after it, so `end_top` stays false if no further byte is fed. This test must precede
            // the white space test, or a space after such a value would answer SkipSpace instead
            // of End.
            if (s.parse_stack.empty()) {
                s.step = ScanState::EndTop;
                s.end_top = true;
                continue;
            }
            if (is_json_space(c)) return ScanOp::SkipSpace;
            // A reference, so the assignments below change the stack in place. It dangles once
            // scan_pop has run and must not be used after that.
            ParseState& top = s.parse_stack.back();
            switch (top) {
            case ParseState::ObjectKey:
                if (c == ':') {
                    top = ParseState::ObjectValue;
                    s.step = ScanState::BeginValue;
                    return ScanOp::ObjectKey;
                }
                return scan_error(s, c, "after object key");
            case ParseState::ObjectValue:
                if (c == ',') {
                    top = ParseState::ObjectKey;
                    s.step = ScanState::BeginString;
                    return ScanOp::ObjectValue;
                }
                if (c == '}') {
                    scan_pop(s);
                    return ScanOp::EndObject;
                }
                return scan_error(s, c, "after object key:value pair");
            case ParseState::ArrayValue:
                if (c == ',') {
                    s.step = ScanState::BeginValue;
                    return ScanOp::ArrayValue;
                }
                if (c == ']') {
                    scan_pop(s);
                    return ScanOp::EndArray;
                }
                return scan_error(s, c, "after array element");
            }
            return scan_error(s, c, "after array element"); // not reached: every entry is one of the three
        }
        case ScanState::EndTop:
            // The result of scan_error is dropped on purpose: it has set `error` and `step`, so
            // this byte answers End and later ones answer Error. White space leaves the state
            // alone and answers End each time.
            if (!is_json_space(c)) scan_error(s, c, "after top-level value");
            return ScanOp::End;
        case ScanState::InString:
            if (c == '"') {
                s.step = ScanState::EndValue;
                return ScanOp::Continue;
            }
            if (c == '\\') {
                s.step = ScanState::InStringEsc;
                return ScanOp::Continue;
            }
            // Bytes from 0x80 up pass unchecked; whether they form valid UTF-8 is not decided by
            // this scan.
            if (c < 0x20) return scan_error(s, c, "in string literal");
            return ScanOp::Continue;
        case ScanState::InStringEsc:
            switch (c) {
            case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
                s.step = ScanState::InString;
                return ScanOp::Continue;
            case 'u':
                s.step = ScanState::InStringEscU;
                return ScanOp::Continue;
            default:
                return scan_error(s, c, "in string escape code");
            }
        case ScanState::InStringEscU:
        case ScanState::InStringEscU1:
        case ScanState::InStringEscU12:
        case ScanState::InStringEscU123:
            if (!is_hex(c)) return scan_error(s, c, "in \\u hexadecimal character escape");
            // The four states count the hex digits read and rely on consecutive enum values: 8, 9,
            // 10, 11, then back to InString. Reordering ScanState would break this step.
            s.step = s.step == ScanState::InStringEscU123 ? ScanState::InString
                                                           : static_cast<ScanState>(static_cast<uint8_t>(s.step) + 1);
            return ScanOp::Continue;
        case ScanState::Neg:
            if (c == '0') {
                s.step = ScanState::Zero;
                return ScanOp::Continue;
            }
            if (c >= '1' && c <= '9') {
                s.step = ScanState::Digits;
                return ScanOp::Continue;
            }
            return scan_error(s, c, "in numeric literal");
        case ScanState::Digits:
            if (c >= '0' && c <= '9') return ScanOp::Continue;
            // Zero means that the integer part is finished, so the handling of a point or an
            // exponent is written once for `0` and for longer numbers.
            s.step = ScanState::Zero;
            continue;
        case ScanState::Zero:
            if (c == '.') {
                s.step = ScanState::Dot;
                return ScanOp::Continue;
            }
            if (c == 'e' || c == 'E') {
                s.step = ScanState::Exp;
                return ScanOp::Continue;
            }
            s.step = ScanState::EndValue;
            continue;
        // At least one digit must follow the point, so `1.` and `1.e5` are refused.
        case ScanState::Dot:
            if (c >= '0' && c <= '9') {
                s.step = ScanState::DotDigits;
                return ScanOp::Continue;
            }
            return scan_error(s, c, "after decimal point in numeric literal");
        case ScanState::DotDigits:
            if (c >= '0' && c <= '9') return ScanOp::Continue;
            if (c == 'e' || c == 'E') {
                s.step = ScanState::Exp;
                return ScanOp::Continue;
            }
            s.step = ScanState::EndValue;
            continue;
        case ScanState::Exp:
            if (c == '+' || c == '-') {
                s.step = ScanState::ExpSign;
                return ScanOp::Continue;
            }
            // The sign is optional: in `1e5` the 5 is examined again in ExpSign, which insists on
            // a digit whether or not a sign came before.
            s.step = ScanState::ExpSign;
            continue;
        case ScanState::ExpSign:
            if (c >= '0' && c <= '9') {
                s.step = ScanState::ExpDigits;
                return ScanOp::Continue;
            }
            return scan_error(s, c, "in exponent of numeric literal");
        case ScanState::ExpDigits:
            if (c >= '0' && c <= '9') return ScanOp::Continue;
            s.step = ScanState::EndValue;
            continue;
        // Each state names the letters already read. The last letter leads to EndValue, so
        // anything glued on, as in `[truex]`, is refused there.
        case ScanState::LitT: return scan_literal(s, c, 'r', ScanState::LitTr, "in literal true (expecting 'r')");
        case ScanState::LitTr: return scan_literal(s, c, 'u', ScanState::LitTru, "in literal true (expecting 'u')");
        case ScanState::LitTru: return scan_literal(s, c, 'e', ScanState::EndValue, "in literal true (expecting 'e')");
        case ScanState::LitF: return scan_literal(s, c, 'a', ScanState::LitFa, "in literal false (expecting 'a')");
        case ScanState::LitFa: return scan_literal(s, c, 'l', ScanState::LitFal, "in literal false (expecting 'l')");
        case ScanState::LitFal: return scan_literal(s, c, 's', ScanState::LitFals, "in literal false (expecting 's')");
        case ScanState::LitFals:
            return scan_literal(s, c, 'e', ScanState::EndValue, "in literal false (expecting 'e')");
        case ScanState::LitN: return scan_literal(s, c, 'u', ScanState::LitNu, "in literal null (expecting 'u')");
        case ScanState::LitNu: return scan_literal(s, c, 'l', ScanState::LitNul, "in literal null (expecting 'l')");
        case ScanState::LitNul: return scan_literal(s, c, 'l', ScanState::EndValue, "in literal null (expecting 'l')");
        // Returns without calling scan_error, so the text of the first failure is kept.
        case ScanState::Error: return ScanOp::Error;
        }
        return ScanOp::Error; // not reached: every state is handled above
    }
}

namespace {

// The first byte from `p` on that ends a run of plain string content: a double quote, a
// backslash or a byte below 0x20; `end` when there is none.
const unsigned char* skip_string_content(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    // SSE2 has no unsigned byte comparison, so the control test uses a maximum: max(v, 0x1F)
    // equals 0x1F exactly when v is at most 0x1F. A byte such as 0xC3 stays larger and counts as
    // content.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    // Full blocks only, so the load never reads past `end`; the byte loop below takes the
    // remainder, or all of it without SSE2.
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        const int mask = _mm_movemask_epi8(hit);
        // Bit i of the mask stands for byte i, so the lowest set bit is the first hit.
        // __builtin_ctz is undefined for 0, hence the test.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
    return p;
}

const unsigned char* skip_digits(const unsigned char* p, const unsigned char* end) {
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p;
}

} // namespace

ScanRun json_syntax_scan_run(JsonScanner& s, std::string_view bytes) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    const unsigned char* p = begin;
    while (p < end) {
        // The commonest steps are taken here, each exactly as json_syntax_step takes
        // it; none of them can end the value or fail. Everything else goes to the step.
        switch (s.step) {
        case ScanState::InString:
            // May stop at `end`, at a quote, or at a backslash or control byte; the last two go to
            // the step.
            p = skip_string_content(p, end);
            if (p < end && *p == '"') {
                s.step = ScanState::EndValue;
                ++p;
                continue;
            }
            break;
        case ScanState::Digits:
        case ScanState::DotDigits:
        // Only the run of digits is skipped. The byte after it decides how the number goes on, and
        // the step takes it.
        case ScanState::ExpDigits: p = skip_digits(p, end); break;
        case ScanState::BeginValue:
        case ScanState::BeginString:
            // A quote and white space mean the same in both states, so they share this code.
            if (*p == '"') {
                s.step = ScanState::InString;
                ++p;
                continue;
            }
            if (is_json_space(*p)) {
                ++p;
                continue;
            }
            break;
        case ScanState::EndValue:
            // With an empty stack a top-level value has just ended, and the step must set
            // `end_top` and answer End.
            if (!s.parse_stack.empty()) {
                ParseState& top = s.parse_stack.back();
                // A comma straight after a key is an error and is left to the step. Closing
                // brackets are left to it too, since they may complete the value.
                if (*p == ',' && top != ParseState::ObjectKey) {
                    s.step = top == ParseState::ArrayValue ? ScanState::BeginValue : ScanState::BeginString;
                    if (top == ParseState::ObjectValue) top = ParseState::ObjectKey;
                    ++p;
                    continue;
                }
                if (*p == ':' && top == ParseState::ObjectKey) {
                    top = ParseState::ObjectValue;
                    s.step = ScanState::BeginValue;
                    ++p;
                    continue;
                }
                if (is_json_space(*p)) {
                    ++p;
                    continue;
                }
            }
            break;
        default: break;
        }
        // A skipped run can use up the buffer; without this check the next line would read beyond
        // it.
        if (p == end) break;
        const ScanOp op = detail::json_syntax_step(s, *p++);
        // A nested closing bracket does not stop the run. In `{"a":[1]} x` the `]` is passed and
        // the `}` returns 9 used bytes with EndObject; `12 ` returns 3 with End, counting the
        // space.
        if (op == ScanOp::End || op == ScanOp::Error ||
            ((op == ScanOp::EndObject || op == ScanOp::EndArray) && s.end_top))
            return {static_cast<size_t>(p - begin), op};
    }
    return {bytes.size(), ScanOp::Continue};
}

} // namespace zerva::hosted
