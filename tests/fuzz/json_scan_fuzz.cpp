// The syntax scan on any bytes: its verdict on a whole document matches Boost.JSON's
// (with the two differences the unit test names), and the run form fed in pieces ends
// in exactly the same place with the same error text as one step per byte.

#include <boost/json/src.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "hosted/json/errors.hpp"
#include "hosted/json/scan.hpp"

using namespace zerva::hosted;

namespace {

// Aborting is what the fuzzer records as a failure, and unlike assert it also works under NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// The defaulted comparison covers every field, so two scans agree only if verdict, error text and
// position all match. For a failure, end is the index of the refused byte, or the text's size if
// the input ran out.
struct Verdict {
    bool ok;
    std::string error;
    size_t end; // where the value ended: the byte answered End, or after the closing bracket
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

Verdict by_steps(std::string_view text) {
    JsonScanner s;
    size_t end = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        const ScanOp op = json_syntax_scan(s, static_cast<unsigned char>(text[i]));
        if (op == ScanOp::Error || s.step == ScanState::Error) return {false, *s.error, i};
        // end still being text.size() means no end was seen yet, so the first one counts. In "12 "
        // the blank at 2 ends the number, giving 2; in "[] " the bracket at 1 gives 1 + 1 = 2.
        if (end == text.size() && (op == ScanOp::End || ((op == ScanOp::EndObject || op == ScanOp::EndArray) && s.end_top)))
            end = op == ScanOp::End ? i : i + 1;
    }
    // A number at the very end of the text has no byte after it to finish it, so a blank is fed in
    // its place.
    if (!s.end_top && json_syntax_scan(s, ' ') == ScanOp::Error) return {false, *s.error, text.size()};
    if (!s.end_top) return {false, "incomplete", text.size()};
    return {true, {}, end};
}

Verdict by_runs(std::string_view text, size_t piece) {
    JsonScanner s;
    size_t pos = 0;
    size_t end = text.size();
    while (pos < text.size()) {
        const ScanRun run = json_syntax_scan_run(s, text.substr(pos, piece));
        // A run that used nothing would keep this loop from advancing.
        check(run.used >= 1 && run.used <= piece);
        // The refused byte is the last one used, which makes this the same index as in by_steps.
        if (run.op == ScanOp::Error || s.step == ScanState::Error) return {false, *s.error, pos + run.used - 1};
        if (end == text.size() && run.op != ScanOp::Continue) end = run.op == ScanOp::End ? pos + run.used - 1 : pos + run.used;
        // Continue is allowed only when the whole piece was used; the last piece may be shorter.
        if (run.op == ScanOp::Continue) check(run.used == std::min(piece, text.size() - pos));
        pos += run.used;
    }
    if (!s.end_top && json_syntax_scan(s, ' ') == ScanOp::Error) return {false, *s.error, text.size()};
    if (!s.end_top) return {false, "incomplete", text.size()};
    return {true, {}, end};
}

// Surrogate escapes are overwritten with "0041" in the copy, so that Boost does not refuse lone
// ones. Nothing is returned on exponent overflow, where the verdicts are not compared.
std::optional<bool> boost_accepts(std::string text) {
    static constexpr std::string_view kHex = "0123456789abcdefABCDEF";
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] == 'u' && i + 5 < text.size()) {
            bool four = true;
            // An escape without four hex digits is left alone, so Boost still sees it as broken.
            for (size_t k = i + 2; k < i + 6; ++k) four = four && kHex.find(text[k]) != std::string_view::npos;
            if (four && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
                std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos)
                text.replace(i + 2, 4, "0041");
        }
        ++i;
    }
    boost::json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, options);
    if (ec == boost::json::error::exponent_overflow) return std::nullopt;
    return !ec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets a piece of 1 to 16 bytes, e.g. 35 gives 1 + 3 = 4, and is not part of
    // the text.
    const size_t piece = 1 + data[0] % 16;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Verdict steps = by_steps(text);
    check(by_runs(text, piece) == steps);
    // This piece exceeds the text, so each run is offered all that remains; the + 1 keeps it above
    // zero for an empty text.
    check(by_runs(text, text.size() + 1) == steps);
    if (const auto boost = boost_accepts(std::string(text))) check(*boost == steps.ok);
    return 0;
}
