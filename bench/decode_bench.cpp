// The request-body syntax scan against Boost.JSON on the same 10 MiB documents: one of
// many small records (keys, short strings, numbers, literals, nesting) and one shaped
// like a commit body (long base64 strings). The scan is measured fed one byte at a time
// and through json_syntax_scan_run, which skips string content and digit runs. Boost.JSON is measured twice: building its DOM (boost::json::parse)
// and validating alone (basic_parser with a handler that keeps nothing).
//
// Then a commit's largest content, 50 MiB: its base64 text fed to the content decoder as
// the commit route feeds it (a JSON string's text, in pieces of 1 MiB) and its id taken,
// beside the SHA-256 of the same bytes alone, the one pass over them that no decoder can
// spare (counters as compare.hpp describes them).

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <string>

#include "bench/compare.hpp"
#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "hosted/json/base64.hpp"
#include "hosted/json/scan.hpp"

namespace {

using namespace zerva::hosted;

constexpr size_t k10MiB = 10u << 20;

// One xorshift step, which advances the caller's state in place. The same seed gives the same
// sequence, so the documents are identical from run to run. A nonzero state never becomes zero.
uint64_t next_random(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Built once, on the first call. The size is tested before each record, so the text ends a little
// past 10 MiB, always on a whole record.
const std::string& records_document() {
    static const std::string doc = [] {
        std::string s = "[";
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int i = 0; s.size() < k10MiB; ++i) {
            if (i) s += ",\n  ";
            const uint64_t r = next_random(x);
            s += R"({"id":)" + std::to_string(r % 100000) + R"(,"path":"src/module_)" + std::to_string(r % 977) +
                 R"(/file \"quoted\" \u00e9.txt","size":)" + std::to_string(r % 52428800) +
                 R"(,"ratio":)" + std::to_string(r % 1000) + "." + std::to_string(r % 97) + "e-" +
                 std::to_string(r % 9) + R"(,"executable":)" + (r & 1 ? "true" : "false") +
                 R"(,"previous":null,"tags":["a","bc","d\/e"],"author":{"id":"u-)" + std::to_string(r % 31) +
                 R"(","name":"Ann Example"}})";
        }
        s += "]";
        return s;
    }();
    return doc;
}

const std::string& commit_document() {
    static const std::string doc = [] {
        std::string s = R"({"base":null,"ref":"main","message":"import","changes":[)";
        uint64_t x = 0x2545F4914F6CDD1Dull;
        for (int i = 0; s.size() < k10MiB; ++i) {
            if (i) s += ",";
            s += R"({"path":"assets/)" + std::to_string(i) + R"(.bin","content_base64":")";
            // A multiple of 4 between 4,000 and 123,996 characters, so each string consists of
            // whole base64 groups and needs no padding.
            const size_t n = 4 * (1000 + next_random(x) % 30000);
            // The mask keeps the index within 0 to 63, the 64 letters of the alphabet.
            for (size_t k = 0; k < n; ++k) s += zerva::core::kBase64Alphabet[next_random(x) & 63];
            s += R"(","executable":false})";
        }
        s += "]}";
        return s;
    }();
    return doc;
}

// Feeds a new scanner byte by byte and gives up at the first Error. The verdict comes from one
// blank fed after the last byte: the document counts as accepted only if that blank yields End.
bool scan_all(const std::string& doc) {
    JsonScanner s;
    for (char c : doc)
        if (json_syntax_scan(s, static_cast<unsigned char>(c)) == ScanOp::Error) return false;
    return json_syntax_scan(s, ' ') == ScanOp::End;
}

// Validation only: every event accepted, nothing stored.
struct NullHandler {
    // -1 converts to the largest size_t, so none of these four limits is met in practice.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;
    // Returning true tells the parser to go on. A handler that returned false would stop the
    // parse, so each event here must return true for the whole document to be validated.
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t, ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    bool on_object_end(std::size_t, ec_t&) { return true; }
    // The parser may hand over a long string in several parts, the last through on_string. Nothing
    // is joined here, so no string content is copied by the handler.
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    bool on_key_part(sv, std::size_t, ec_t&) { return true; }
    bool on_key(sv, std::size_t, ec_t&) { return true; }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double, sv, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options boost_options() {
    boost::json::parse_options o;
    // Replaces the library's default depth of 32 with the limit named for our JSON code. Both
    // documents nest only three deep, so neither comes near the default.
    o.max_depth = kMaxJsonDepth;
    o.allow_invalid_utf8 = true; // the scan does not check UTF-8 either
    return o;
}

void run_scan(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        bool ok = scan_all(doc);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("the scan refused the document");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// Hands the whole document to one call. The records document closes with a bracket and the commit
// document with a brace, so either closing op counts as accepted. No blank follows the text here,
// which is why the test differs from the End that scan_all waits for.
void run_scan_runs(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        JsonScanner s;
        const ScanRun run = json_syntax_scan_run(s, doc);
        bool ok = run.op == ScanOp::EndArray || run.op == ScanOp::EndObject;
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("the scan refused the document");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void run_boost_dom(benchmark::State& state, const std::string& doc) {
    const auto options = boost_options();
    for (auto _ : state) {
        boost::system::error_code ec;
        // The value is destroyed at the end of each pass, so the time covers freeing the DOM as
        // well as building it.
        auto v = boost::json::parse(doc, ec, {}, options);
        benchmark::DoNotOptimize(v);
        if (ec) state.SkipWithError("boost refused the document");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void run_boost_validate(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        // A parser holds the state of one document, so each pass makes its own.
        boost::json::basic_parser<NullHandler> p(boost_options());
        boost::system::error_code ec;
        // The false says that no more input follows, so a document cut short would set ec instead
        // of leaving the parser waiting.
        p.write_some(false, doc.data(), doc.size(), ec);
        if (ec) state.SkipWithError("boost refused the document");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// In these wrappers the document is fetched as an argument, before the callee's loop starts, so
// building it is not timed.
void BM_JsonScanRecords10MiB(benchmark::State& state) { run_scan(state, records_document()); }
void BM_JsonScanRunRecords10MiB(benchmark::State& state) { run_scan_runs(state, records_document()); }
void BM_BoostJsonParseRecords10MiB(benchmark::State& state) { run_boost_dom(state, records_document()); }
void BM_BoostJsonValidateRecords10MiB(benchmark::State& state) { run_boost_validate(state, records_document()); }
void BM_JsonScanCommit10MiB(benchmark::State& state) { run_scan(state, commit_document()); }
void BM_JsonScanRunCommit10MiB(benchmark::State& state) { run_scan_runs(state, commit_document()); }
void BM_BoostJsonParseCommit10MiB(benchmark::State& state) { run_boost_dom(state, commit_document()); }
void BM_BoostJsonValidateCommit10MiB(benchmark::State& state) { run_boost_validate(state, commit_document()); }

// 50 MiB of bytes and their base64 text, as a client sends a file at the size limit.
struct Content50MiB {
    std::string bytes;
    std::string text;
};

// Built once and kept: 52,428,800 bytes become 69,905,068 characters of base64, four for every
// three bytes with the last group padded.
const Content50MiB& content_50mib() {
    static const Content50MiB c = [] {
        Content50MiB out;
        out.bytes.resize(50u << 20);
        uint64_t x = 0x853C49E6748FEA9Bull;
        for (size_t i = 0; i < out.bytes.size(); i += 8) {
            const uint64_t r = next_random(x);
            // Splits each draw into eight bytes, lowest first: k = 1 takes bits 8 to 15. The
            // second condition guards a size that is not a multiple of 8; this one is.
            for (size_t k = 0; k < 8 && i + k < out.bytes.size(); ++k) out.bytes[i + k] = static_cast<char>(r >> 8 * k);
        }
        zerva::core::append_base64(out.text, out.bytes);
        return out;
    }();
    return c;
}

// The decoded bytes and their id, as the commit route takes them from a change.
std::string decode_content(std::string_view text, std::string& bytes) {
    // The limit passed equals the size of the test content exactly, so the benchmark runs at the
    // limit and not below it.
    Base64ContentDecoder decoder(50u << 20);
    constexpr size_t kPiece = 1u << 20;
    // Makes 67 pieces of the text, the last of 699,052 characters. 1 MiB is a multiple of 4, so no
    // cut falls inside a base64 group.
    for (size_t at = 0; at < text.size(); at += kPiece) decoder.feed_json(text.substr(at, kPiece));
    // Any other outcome returns an empty id and leaves `bytes` as it was. The caller notices
    // because the id then differs from the expected one.
    if (decoder.finish() != Base64ContentDecoder::Outcome::Bytes) return {};
    bytes = decoder.take_bytes();
    return decoder.take_id();
}

void BM_Base64Content50MiB(benchmark::State& state) {
    const Content50MiB& c = content_50mib();
    // The expected id is computed once, outside both timed parts.
    const std::string want = zerva::core::sha256_hex(c.bytes);
    // The 1.5 is only reported beside the ratios; exceeding it fails nothing. For example, 60 ms
    // against 45 ms gives a ratio of 1.33.
    zerva::bench::Comparison hash("sha256", 1.5);
    for (auto _ : state) {
        std::string bytes, id;
        const double ours = zerva::bench::seconds_of([&] { id = decode_content(c.text, bytes); });
        // Checked after the clock has stopped, so the comparison of 50 MiB costs neither side
        // anything. A wrong result ends the loop before its time is recorded.
        if (id != want || bytes != c.bytes) {
            state.SkipWithError("the content decoded otherwise");
            break;
        }
        std::string reference;
        // Hashes the original bytes rather than the decoded ones, right after our side, so each
        // pair of times comes from the same moment.
        const double theirs = zerva::bench::seconds_of([&] { reference = zerva::core::sha256_hex(c.bytes); });
        benchmark::DoNotOptimize(reference);
        hash.add(ours, theirs);
        state.SetIterationTime(ours);
    }
    // Must follow the loop, since the minimum and median need the samples of all runs.
    hash.report(state);
    // Counts the base64 text taken in, so the rate is about a third higher than one counted in
    // decoded bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text.size()));
}
// The iteration count is fixed because each iteration is one sample: with the default of 9, the
// median is the fifth time in sorted order. Manual time makes the benchmark report our side alone,
// without the reference or the checks.
BENCHMARK(BM_Base64Content50MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(zerva::bench::runs(9));

BENCHMARK(BM_JsonScanRecords10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonScanRunRecords10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParseRecords10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonValidateRecords10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonScanCommit10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonScanRunCommit10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParseCommit10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonValidateCommit10MiB)->Unit(benchmark::kMillisecond);

} // namespace
