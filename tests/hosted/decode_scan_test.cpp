// The syntax scan and its texts: the error of each kind of malformed input, the ops the
// body reader drives itself by, and agreement with Boost.JSON on accept or reject over
// the corpus and its mutations.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hosted/json/errors.hpp"
#include "hosted/json/scan.hpp"
#include "tests/support/process.hpp"

namespace zerva::hosted {
namespace {

struct ScanResult {
    bool ok = false;
    std::string error; // the scan's text, or "unexpected EOF" / "EOF"
};

// A whole document, as a body holding one value and white space around it: every byte
// is fed, then one blank stands for the end of the body.
ScanResult scan_document(std::string_view text) {
    JsonScanner s;
    bool began = false;
    for (char ch : text) {
        const ScanOp op = json_syntax_scan(s, static_cast<unsigned char>(ch));
        if (op == ScanOp::Error || s.step == ScanState::Error) return {false, *s.error};
        if (op != ScanOp::SkipSpace) began = true;
    }
    if (!s.end_top) {
        if (json_syntax_scan(s, ' ') == ScanOp::Error) return {false, *s.error};
        if (!s.end_top) return {false, began ? "unexpected EOF" : "EOF"};
    }
    return {true, {}};
}

// The same document through json_syntax_scan_run, fed in pieces of `piece` bytes as a
// body arrives in frames.
ScanResult scan_document_in_runs(std::string_view text, size_t piece) {
    JsonScanner s;
    bool began = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view chunk = text.substr(pos, piece);
        const ScanRun run = json_syntax_scan_run(s, chunk);
        if (run.op == ScanOp::Error || s.step == ScanState::Error) return {false, *s.error};
        if (chunk.find_first_not_of(" \t\r\n") < run.used) began = true;
        pos += run.used;
        if (run.op == ScanOp::End || s.end_top) break;
    }
    // What follows the value: only white space may (each byte of it answers End).
    while (pos < text.size()) {
        const ScanRun rest = json_syntax_scan_run(s, text.substr(pos));
        if (rest.op == ScanOp::Error || s.step == ScanState::Error) return {false, *s.error};
        pos += rest.used;
    }
    if (!s.end_top) {
        if (json_syntax_scan(s, ' ') == ScanOp::Error) return {false, *s.error};
        if (!s.end_top) return {false, began ? "unexpected EOF" : "EOF"};
    }
    return {true, {}};
}

TEST(JsonScan, RunsStopWhereTheValueEnds) {
    struct Case {
        std::string text;
        size_t used;
        ScanOp op;
    };
    const std::vector<Case> cases = {
        {"[1] 2", 3, ScanOp::EndArray},   {"{\"a\":\"b\"}x", 9, ScanOp::EndObject},
        {"123 ", 4, ScanOp::End},         {"\"abc\"\n", 6, ScanOp::End},
        {"12", 2, ScanOp::Continue},      {"\"ab", 3, ScanOp::Continue},
        {"tru!", 4, ScanOp::Error},       {"  [[\"x\\\"\"]", 10, ScanOp::Continue},
        {"01", 2, ScanOp::End},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonScanner s;
        const ScanRun run = json_syntax_scan_run(s, c.text);
        EXPECT_EQ(run.used, c.used);
        EXPECT_EQ(run.op, c.op);
    }
}

TEST(JsonScan, ErrorTexts) {
    struct Case {
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::string(10001, '['), "invalid character '[' exceeded max depth"},
        {"[0 1]", "invalid character '1' after array element"},
        {"-a", "invalid character 'a' in numeric literal"},
        {"1.e", "invalid character 'e' after decimal point in numeric literal"},
        {"1e}", "invalid character '}' in exponent of numeric literal"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {"{,", "invalid character ',' looking for beginning of object key string"},
        {"tru!", "invalid character '!' in literal true (expecting 'e')"},
        {"t!", "invalid character '!' in literal true (expecting 'r')"},
        {"fa!", "invalid character '!' in literal false (expecting 'l')"},
        {"fals!", "invalid character '!' in literal false (expecting 'e')"},
        {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
        {"n!", "invalid character '!' in literal null (expecting 'u')"},
        {"\"a\tb\"", "invalid character '\\t' in string literal"},
        {R"("\x")", "invalid character 'x' in string escape code"},
        {R"("\u12g")", "invalid character 'g' in \\u hexadecimal character escape"},
        {"\f1", "invalid character '\\f' looking for beginning of value"},
        {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
        {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
        {"'", "invalid character '\\'' looking for beginning of value"},
        {"[1}", "invalid character '}' after array element"},
        {"{} {}", "invalid character '{' after top-level value"},
        {"01", "invalid character '1' after top-level value"},
        {"[1", "unexpected EOF"},
        {"\"abc", "unexpected EOF"},
        {" \n", "EOF"},
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        const ScanResult r = scan_document(c.input);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(JsonScan, DepthLimitIsTenThousand) {
    const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(scan_document(deepest).ok);
    const std::string objects = [] {
        std::string s;
        for (size_t i = 0; i < kMaxJsonDepth; ++i) s += "{\"a\":";
        s += "1";
        for (size_t i = 0; i < kMaxJsonDepth; ++i) s += "}";
        return s;
    }();
    EXPECT_TRUE(scan_document(objects).ok);
    EXPECT_EQ(scan_document("{\"a\":" + deepest + "}").error, "invalid character '[' exceeded max depth");
}

// The ops the body reader relies on: where a value begins, that a closing bracket ends a
// top-level container at once, that a scalar ends only with the byte after it, and that
// the byte after the value is reported as End (and not as part of it).
TEST(JsonScan, OpsOfOneValue) {
    const std::string text = R"({"a":[1,"x"],"b":{}} )";
    const std::vector<ScanOp> want = {
        ScanOp::BeginObject,  ScanOp::BeginLiteral, ScanOp::Continue,   ScanOp::Continue,  ScanOp::ObjectKey,
        ScanOp::BeginArray,   ScanOp::BeginLiteral, ScanOp::ArrayValue, ScanOp::BeginLiteral, ScanOp::Continue,
        ScanOp::Continue,     ScanOp::EndArray,     ScanOp::ObjectValue, ScanOp::BeginLiteral, ScanOp::Continue,
        ScanOp::Continue,     ScanOp::ObjectKey,    ScanOp::BeginObject, ScanOp::EndObject,  ScanOp::EndObject,
        ScanOp::End,
    };
    ASSERT_EQ(text.size(), want.size());
    JsonScanner s;
    for (size_t i = 0; i < text.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(json_syntax_scan(s, static_cast<unsigned char>(text[i])), want[i]);
        EXPECT_EQ(s.end_top, i >= text.size() - 2);
    }

    // A number at the top ends with the byte after it; "01" ends the value 0 at the 1,
    // which is still reported as End while the error is recorded.
    s.reset();
    EXPECT_EQ(json_syntax_scan(s, '0'), ScanOp::BeginLiteral);
    EXPECT_EQ(json_syntax_scan(s, '1'), ScanOp::End);
    EXPECT_EQ(s.step, ScanState::Error);
    EXPECT_EQ(s.error, "invalid character '1' after top-level value");
    EXPECT_EQ(json_syntax_scan(s, ' '), ScanOp::Error);

    // Reset clears everything, including a recorded error and the stack.
    s.reset();
    EXPECT_EQ(json_syntax_scan(s, '['), ScanOp::BeginArray);
    s.reset();
    EXPECT_TRUE(s.parse_stack.empty());
    EXPECT_FALSE(s.error);
    EXPECT_EQ(json_syntax_scan(s, '7'), ScanOp::BeginLiteral);
    EXPECT_EQ(json_syntax_scan(s, '\n'), ScanOp::End);
    EXPECT_EQ(s.step, ScanState::EndTop);
}

TEST(JsonScan, QuoteJsonChar) {
    const std::vector<std::pair<unsigned char, std::string>> cases = {
        {'x', "'x'"},         {'\n', "'\\n'"},       {0x00, "'\\x00'"},     {0xE9, "'\xc3\xa9'"},
        {0x80, "'\\u0080'"},  {'\\', "'\\\\'"},      {0xFF, "'\xc3\xbf'"},  {0xA0, "'\\u00a0'"},
        {'"', "'\"'"},        {'\'', "'\\''"},       {0x7F, "'\\x7f'"},     {0x0B, "'\\v'"},
        {0x1B, "'\\x1b'"},    {0xAD, "'\\u00ad'"},   {0xA1, "'\xc2\xa1'"},  {' ', "' '"},
    };
    for (const auto& [byte, want] : cases) EXPECT_EQ(quote_json_char(byte), want) << int(byte);
}

TEST(JsonScan, TokenLevelErrorTexts) {
    const std::vector<std::pair<TokenState, std::string>> cases = {
        {TokenState::ArrayComma, "invalid character 'x' after array element"},
        {TokenState::ObjectStart, "invalid character 'x'"},
        {TokenState::ObjectKey, "invalid character 'x' looking for beginning of object key string"},
        {TokenState::ObjectColon, "invalid character 'x' after object key"},
        {TokenState::ObjectComma, "invalid character 'x' after object key:value pair"},
        {TokenState::TopValue, "invalid character 'x' looking for beginning of value"},
        {TokenState::ArrayStart, "invalid character 'x' looking for beginning of value"},
        {TokenState::ArrayValue, "invalid character 'x' looking for beginning of value"},
        {TokenState::ObjectValue, "invalid character 'x' looking for beginning of value"},
    };
    for (const auto& [state, want] : cases) EXPECT_EQ(json_syntax_error_text(state, 'x'), want);
    EXPECT_EQ(json_syntax_error_text(TokenState::ObjectComma, '"'),
              "invalid character '\"' after object key:value pair");
}

TEST(BodyErrors, TextsAndApiFailures) {
    using core::ErrorKind;
    struct Case {
        DecodeError error;
        std::string text;
        ErrorKind kind;
        std::string commit_message;
        std::string route_message;
    };
    const std::string syntax = "invalid character 'x' looking for beginning of value";
    const std::string field = "json: cannot unmarshal number into Go struct field .name of type string";
    const std::vector<Case> cases = {
        {DecodeError::eof(), "EOF", ErrorKind::BadRequest, "the body is not valid JSON: EOF",
         "the body is not the JSON this route takes: EOF"},
        {DecodeError::unexpected_eof(), "unexpected EOF", ErrorKind::BadRequest,
         "the body is not valid JSON: unexpected EOF", "the body is not the JSON this route takes: unexpected EOF"},
        {DecodeError::too_large(), "http: request body too large", ErrorKind::TooLarge,
         "the request is over the size limit", "the request is over the size limit"},
        {DecodeError::syntax(syntax), syntax, ErrorKind::BadRequest, "the body is not valid JSON: " + syntax,
         "the body is not the JSON this route takes: " + syntax},
        {DecodeError::type_mismatch(field), field, ErrorKind::BadRequest, "the body is not valid JSON: " + field,
         "the body is not the JSON this route takes: " + field},
        {DecodeError::read_failed("connection reset by peer"), "connection reset by peer", ErrorKind::BadRequest,
         "the body is not valid JSON: connection reset by peer",
         "the body is not the JSON this route takes: connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(request_body_error_text(c.error), c.text);
        const core::RepoError commit = invalid_json_error(c.error);
        EXPECT_EQ(commit.refused_kind(), c.kind);
        EXPECT_EQ(commit.text(), c.commit_message);
        const core::RepoError route = route_body_error(c.error);
        EXPECT_EQ(route.refused_kind(), c.kind);
        EXPECT_EQ(route.text(), c.route_message);
    }

    // RepoErrors met while reading: a wrapped (internal) failure becomes the bad request,
    // the over-size failure and every other refusal pass unchanged.
    const core::RepoError wrapped = invalid_json_error(core::RepoError::internal(field));
    EXPECT_EQ(wrapped.refused_kind(), ErrorKind::BadRequest);
    EXPECT_EQ(wrapped.text(), "the body is not valid JSON: " + field);
    EXPECT_EQ(invalid_json_error(body_too_large_error()).refused_kind(), ErrorKind::TooLarge);
    const core::RepoError stale = invalid_json_error(core::RepoError::stale("main", "abc"));
    ASSERT_TRUE(stale.as_stale());
    EXPECT_EQ(stale.as_stale()->head, "abc");
    EXPECT_EQ(invalid_json_error(core::RepoError::refused(ErrorKind::BadPath, "x: bad")).text(), "x: bad");
}

// ---- Agreement with Boost.JSON

// Boost.JSON's verdict on a whole document, or nothing where it has a limit of its own:
// an exponent beyond its range is refused there. Its refusal of escapes that are not
// valid surrogate pairs is a stricter reading of the same grammar; the scan, like the
// string decoder, takes them (as U+FFFD), so such escapes are replaced by \u0041 before
// Boost sees the text (the hexadecimal digits change, the grammar does not).
std::optional<bool> boost_accepts(std::string text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] == 'u' && i + 5 < text.size()) {
            const std::string_view hex = "0123456789abcdefABCDEF";
            const bool four_hex = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                              text.begin() + static_cast<std::ptrdiff_t>(i) + 6,
                                              [&](char c) { return hex.find(c) != std::string_view::npos; });
            const char a = text[i + 2], b = text[i + 3];
            if (four_hex && (a == 'd' || a == 'D') && std::string_view("89abcdefABCDEF").find(b) != std::string_view::npos)
                text.replace(i + 2, 4, "0041");
        }
        ++i; // the escaped byte
    }
    boost::json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, options);
    if (ec == boost::json::error::exponent_overflow) return std::nullopt;
    return !ec;
}

std::vector<std::string> read_corpus() {
    std::vector<std::string> docs;
    for (const auto& entry : std::filesystem::directory_iterator(zerva::testing::source_dir() / "tests/hosted/corpus"))
        docs.push_back(zerva::testing::read_file(entry.path()));
    return docs;
}

TEST(JsonScan, AgreesWithBoostJsonOnCorpusAndMutations) {
    const std::vector<std::string> corpus = read_corpus();
    ASSERT_GE(corpus.size(), 40u);
    // Bytes that matter to the grammar, most of them.
    using namespace std::literals;
    const std::string_view interesting = "{}[]\",:\\ \t\n\r0123456789-+.eEtrufalsn/bu\x00\x1f\x7f\x80\xff'x"sv;
    std::mt19937 rng(20240229);
    size_t compared = 0, accepted = 0, skipped = 0;
    auto check = [&](const std::string& doc) {
        const auto want = boost_accepts(doc);
        if (!want) {
            ++skipped;
            return;
        }
        const ScanResult got = scan_document(doc);
        for (size_t piece : {size_t{1}, size_t{7}, doc.size() + 1}) {
            const ScanResult in_runs = scan_document_in_runs(doc, piece);
            EXPECT_EQ(in_runs.ok, got.ok) << piece << ": " << doc.substr(0, 200);
            EXPECT_EQ(in_runs.error, got.error) << piece << ": " << doc.substr(0, 200);
        }
        ++compared;
        accepted += got.ok;
        if (got.ok != *want) ADD_FAILURE() << "boost " << (*want ? "accepts" : "refuses") << ": " << doc.substr(0, 200)
                                           << " / scan: " << got.error;
    };
    for (const std::string& doc : corpus) {
        check(doc);
        // Every truncation of a small document, then random edits.
        if (doc.size() <= 400)
            for (size_t n = 0; n < doc.size(); ++n) check(doc.substr(0, n));
        for (int round = 0; round < 2000; ++round) {
            std::string m = doc;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const size_t pos = m.empty() ? 0 : rng() % (m.size() + 1);
                const char byte = interesting[rng() % interesting.size()];
                switch (rng() % 3) {
                case 0: if (pos < m.size()) m[pos] = byte; break;
                case 1: m.insert(m.begin() + static_cast<std::ptrdiff_t>(pos), byte); break;
                default: if (pos < m.size()) m.erase(pos, 1); break;
                }
            }
            check(m);
        }
    }
    // The corpus is meant to exercise both verdicts in quantity.
    EXPECT_GT(compared, 100000u);
    EXPECT_GT(accepted, 10000u);
    EXPECT_LT(skipped, compared / 100);
}

} // namespace
} // namespace zerva::hosted
