// The field decoders and the time reader on the values the scan accepts (and, for memory
// safety alone, on any bytes): json_value_end finds the value's end where the scan does,
// an object splits into as many members as the scan saw keys, strings unquote to valid
// UTF-8, to what Boost.JSON reads and to the same text when decoded in pieces, the two
// time readers agree, a time read back from its own text is the same, and base64
// decodes what it encodes.

#include <boost/json/src.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/timetext.hpp"
#include "core/utf8.hpp"
#include "hosted/json/base64.hpp"
#include "hosted/json/fields.hpp"
#include "hosted/json/records.hpp"
#include "hosted/json/scan.hpp"
#include "hosted/json/text.hpp"
#include "hosted/jsontime.hpp"

using namespace zerva::hosted;
using zerva::core::is_valid_utf8;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_text(const std::string& s) { check(is_valid_utf8(s)); }

// Every decoder once; results must be text.
void decode_everything(std::string_view raw) {
    if (auto r = decode_repo_request(raw)) check_text(r->name);
    if (auto r = decode_missing_blobs_request(raw); r && r->blobs)
        for (const auto& b : *r->blobs) check_text(b);
    if (auto r = decode_token_request(raw)) {
        check_text(r->name);
        check_text(r->scope);
    }
    if (auto r = decode_merge_request(raw)) {
        for (const auto* s : {&r->ref, &r->base, &r->ours, &r->theirs, &r->message}) check_text(*s);
    }
    if (auto r = decode_change(raw)) {
        check_text(r->path);
        check_text(r->blob);
        if (r->content_state != ChangeRequest::Content::Bytes) check(r->content.empty());
    }
    std::string dest;
    if (decode_string_value(raw, dest)) check_text(dest);
    for (const auto& m : split_json_object(raw)) check_text(m.key);
    (void)parse_rfc3339(raw);
}

void check_time(std::string_view value) {
    const auto fast = detail::parse_rfc3339_fast(value);
    const auto general = detail::parse_rfc3339_general(value);
    if (fast) check(general && *general == *fast);
    if (!general) return;
    check(general->nanosecond < 1000000000u);
    // Its own text reads back as the same time, where that text is one the reader takes.
    if (general->offset_seconds > -86400 && general->offset_seconds < 86400) {
        const std::string text = zerva::core::format_rfc3339_nano(*general);
        auto again = parse_rfc3339("\"" + text + "\"");
        check(again && *again && **again == *general);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    decode_everything(in); // any bytes: only memory safety is asked
    (void)decode_base64_content(in);
    check(decode_base64_content(zerva::core::base64_encode(in)) == std::string(in));
    check_time(in);
    check_text(unquote_json_string(in));
    if (is_valid_utf8(in)) check_text(fold_name(in));

    // The value the scan accepts at the front of the input, without white space around.
    JsonScanner s;
    size_t start = 0, end = 0, top_keys = 0;
    bool done = false;
    for (size_t i = 0; i < in.size() && !done; ++i) {
        const ScanOp op = json_syntax_scan(s, data[i]);
        if (op == ScanOp::Error) return 0;
        if (op == ScanOp::SkipSpace && start == i && s.parse_stack.empty() && !s.end_top) start = i + 1;
        if (op == ScanOp::ObjectKey && s.parse_stack.size() == 1) ++top_keys;
        if (op == ScanOp::End) {
            end = i;
            done = true;
        } else if ((op == ScanOp::EndObject || op == ScanOp::EndArray) && s.end_top) {
            end = i + 1;
            done = true;
        }
    }
    if (!done) {
        if (json_syntax_scan(s, ' ') != ScanOp::End) return 0;
        end = in.size();
    }
    const std::string_view value = in.substr(start, end - start);
    check(!value.empty());
    check(json_value_end(value, 0) == value.size());
    decode_everything(value);

    const JsonKind kind = json_kind(value);
    if (kind == JsonKind::Object) check(split_json_object(value).size() == top_keys);
    if (kind == JsonKind::String) {
        const std::string text = unquote_json_string(value);
        check_text(text);
        // Decoded as it streams in, cut anywhere, it is the same text.
        const std::string_view content = value.substr(1, value.size() - 2);
        const size_t cut = content.empty() ? 0 : data[0] % (content.size() + 1);
        TextDecoder streamed;
        streamed.feed(content.substr(0, cut));
        streamed.feed(content.substr(cut));
        check(std::move(streamed).finish().text == text);
        check_time(value.substr(1, value.size() - 2));
        // Boost.JSON reads the same string wherever it takes it (it refuses lone
        // surrogates, and keeps invalid bytes that are replaced here).
        if (is_valid_utf8(value)) {
            boost::system::error_code ec;
            const auto v = boost::json::parse(value, ec);
            if (!ec) check(std::string_view(v.as_string()) == text);
        }
    }
    return 0;
}
