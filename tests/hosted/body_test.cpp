// The streaming body reader: one whole value under a byte limit, the token walk the commit
// route does, and what a body that ends, overflows or breaks gives, whatever sizes the
// body arrives in.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/http.hpp"
#include "core/sha256.hpp"
#include "hosted/body.hpp"
#include "tests/hosted/generated_body.hpp"
#include "tests/support/async.hpp"
#include "tests/support/deep_json.hpp"

namespace zerva::hosted {
namespace {

using core::http::RequestBody;

// Hands out a body in pieces of chosen sizes (the last size repeats), then ends or fails
// with `failure`. Counts the bytes given and the reads made.
class PieceSource final : public RequestBody::Source {
public:
    struct Counts {
        std::size_t bytes = 0;
        std::size_t reads = 0;
    };
    // `declared`: the body tells how many bytes are still to come, as one sent with a
    // length does.
    PieceSource(std::string bytes, std::vector<std::size_t> sizes, std::optional<std::string> failure,
                std::shared_ptr<Counts> counts, bool declared = false)
        : bytes_(std::move(bytes)), sizes_(std::move(sizes)), failure_(std::move(failure)),
          counts_(std::move(counts)), declared_(declared) {}

    core::Task<core::Result<std::size_t>> read_some(std::span<char> buf) override {
        ++counts_->reads;
        if (off_ == bytes_.size()) {
            if (failure_) co_return core::fail(*failure_);
            co_return std::size_t{0};
        }
        std::size_t size = sizes_.empty() ? bytes_.size() : sizes_[std::min(piece_, sizes_.size() - 1)];
        ++piece_;
        std::size_t n = std::min({buf.size(), size, bytes_.size() - off_});
        std::memcpy(buf.data(), bytes_.data() + off_, n);
        off_ += n;
        counts_->bytes += n;
        co_return n;
    }
    bool at_end() const override { return off_ == bytes_.size() && !failure_; }
    std::optional<std::uint64_t> size_hint() const override {
        if (!declared_) return std::nullopt;
        return bytes_.size() - off_;
    }

private:
    std::string bytes_;
    std::vector<std::size_t> sizes_;
    std::optional<std::string> failure_;
    std::shared_ptr<Counts> counts_;
    bool declared_;
    std::size_t off_ = 0;
    std::size_t piece_ = 0;
};

RequestBody pieces(std::string bytes, std::vector<std::size_t> sizes = {},
                   std::optional<std::string> failure = std::nullopt,
                   std::shared_ptr<PieceSource::Counts> counts = std::make_shared<PieceSource::Counts>()) {
    return RequestBody(std::make_unique<PieceSource>(std::move(bytes), std::move(sizes), std::move(failure),
                                                     std::move(counts)));
}

// The outcome as one text: the value, or "error <kind>: <text>".
std::string outcome(const DecodeResult<std::string>& r) {
    if (r) return *r;
    return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + request_body_error_text(r.error());
}

std::string read_one(RequestBody body, std::size_t limit = 1 << 20) {
    return outcome(zerva::testing::run(decode_request_body(body, limit), 1));
}

const std::string kEof = "error 1: EOF";
const std::string kUnexpectedEof = "error 2: unexpected EOF";
const std::string kTooLarge = "error 3: http: request body too large";
std::string syntax(const std::string& text) { return "error 0: " + text; }

TEST(BodyDecoder, ReadsOneValue) {
    struct Case {
        std::string body;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", kEof},
        {" \t\r\n ", kEof},
        {"\"abc", kUnexpectedEof},
        {"{\"a\":[1,2", kUnexpectedEof},
        {"  {\"a\" ", kUnexpectedEof},
        {"123", "123"}, // a number at the very end of the body
        {"-1.5e3\n", "-1.5e3"},
        {"  {\"a\":1}  {\"b\":", "{\"a\":1}"}, // what follows the value is never looked at
        {"[1,2]]", "[1,2]"},
        {"\"a\\\"b\" x", "\"a\\\"b\""},
        {"true", "true"},
        {"nul", kUnexpectedEof},
        {"{\"a\" 1}", syntax("invalid character '1' after object key")},
        {"[1,,2]", syntax("invalid character ',' looking for beginning of value")},
        {"{\"a\":tx}", syntax("invalid character 'x' in literal true (expecting 'r')")},
        {std::string(10001, '['), syntax("invalid character '[' exceeded max depth")},
    };
    for (const auto& c : cases) {
        for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{65536}}) {
            EXPECT_EQ(read_one(pieces(c.body, {size})), c.want) << c.body.substr(0, 40) << " in pieces of " << size;
        }
        EXPECT_EQ(read_one(RequestBody::from_string(c.body)), c.want) << c.body.substr(0, 40);
    }
}

TEST(BodyDecoder, LimitCountsTheBytesTaken) {
    struct Case {
        std::string body;
        std::size_t limit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"\"abcdef\"", 8, "\"abcdef\""},   // exactly the limit
        {"\"abcdefg\"", 8, kTooLarge},     // one byte more, needed by the value
        {"{\"a\":1}x", 7, "{\"a\":1}"},    // one byte more, after the value ends: never read
        {"123", 3, "123"},                 // a number needs the end of the body to end...
        {"1234", 3, kTooLarge},            // ...so the byte beyond the limit is needed
        {"123 ", 3, kTooLarge},
        {"  ", 1, kTooLarge},
    };
    for (const auto& c : cases)
        for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{64}})
            EXPECT_EQ(read_one(pieces(c.body, {size}), c.limit), c.want) << c.body << " limit " << c.limit;
}

TEST(BodyDecoder, StopsReadingAtTheLimit) {
    auto counts = std::make_shared<PieceSource::Counts>();
    std::string body = "\"" + std::string(1 << 20, 'a') + "\"";
    EXPECT_EQ(read_one(pieces(body, {4096}, std::nullopt, counts), 10000), kTooLarge);
    EXPECT_LE(counts->bytes, 10001u);
    auto reads = counts->reads;

    // Once over, the reader takes nothing more.
    auto counts2 = std::make_shared<PieceSource::Counts>();
    RequestBody b = pieces(body, {4096}, std::nullopt, counts2);
    BodyDecoder dec(b, 10000);
    auto run = [&]() -> core::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
            auto v = co_await dec.next_value();
            out.push_back(v ? std::string(*v) : request_body_error_text(v.error()));
        }
        co_return out;
    };
    auto texts = zerva::testing::run(run(), 1);
    EXPECT_EQ(texts, (std::vector<std::string>(3, "http: request body too large")));
    EXPECT_EQ(counts2->reads, reads);
    EXPECT_EQ(dec.taken(), 10000u);
}

// Walks a body with a script of operations: t next_token, v next_value, m more_items,
// s stream_value, x skip_value (and S, X: next_value shown as s and x show a value).
// The transcript names each result: "[" "]" "{" "}" for delimiters, "k:name" for keys,
// "v:raw" for values, "m:1"/"m:0", and "e:text" for failures; s and x show a value as
// "s:" with its first byte, s then with a string's text between its quotes.
std::string walk(RequestBody body, const std::string& script, std::size_t limit = 1 << 20) {
    auto go = [](RequestBody& source, std::string steps, std::size_t most) -> core::Task<std::string> {
        BodyDecoder dec(source, most);
        std::string out;
        for (char op : steps) {
            if (!out.empty()) out += ' ';
            if (op == 'm') {
                out += (co_await dec.more_items()) ? "m:1" : "m:0";
            } else if (op == 'v') {
                auto v = co_await dec.next_value();
                out += v ? "v:" + std::string(*v) : "e:" + request_body_error_text(v.error());
            } else if (op == 'S' || op == 'X') {
                auto v = co_await dec.next_value();
                if (!v) {
                    out += "e:" + request_body_error_text(v.error());
                    continue;
                }
                out += "s:";
                out += v->substr(0, 1);
                if (op == 'S' && v->front() == '"') out += v->substr(1, v->size() - 2);
            } else if (op == 's' || op == 'x') {
                std::string text;
                const std::function<void(std::string_view)> piece = [&text](std::string_view t) { text += t; };
                DecodeResult<unsigned char> first = std::unexpected(DecodeError::eof());
                if (op == 's') first = co_await dec.stream_value(piece);
                else first = co_await dec.skip_value();
                out += first ? "s:" + std::string(1, static_cast<char>(*first)) + text
                             : "e:" + request_body_error_text(first.error());
            } else {
                auto t = co_await dec.next_token();
                if (!t) out += "e:" + request_body_error_text(t.error());
                else if (t->kind == BodyToken::Kind::Delim) out += t->delim;
                else if (t->kind == BodyToken::Kind::Key) out += "k:" + t->key;
                else out += "v:" + std::string(t->value);
            }
        }
        co_return out;
    };
    return zerva::testing::run(go(body, script, limit), 1);
}

TEST(BodyDecoder, WalksTokens) {
    struct Case {
        std::string body;
        std::string script;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":[true,"x",null],"c":{}})", "tmtvmttmtmtmtmtmtttmt",
         "{ m:1 k:a v:1 m:1 k:b [ m:1 v:true m:1 v:\"x\" m:1 v:null m:0 ] m:1 k:c { } m:0 }"},
        {R"( { "a\u0062" : "v" } )", "ttvmt", "{ k:ab v:\"v\" m:0 }"},
        {"[]", "tmt", "[ m:0 ]"},
        // Two elements without a comma: the value level and the token level say it differently.
        {"[1 2]", "tvv", "[ v:1 e:expected comma after array element"},
        {"[1 2]", "tvt", "[ v:1 e:invalid character '2' after array element"},
        {R"({"a" 1})", "ttv", "{ k:a e:expected colon after object key"},
        {"{,}", "tt", "{ e:invalid character ','"},
        {R"({"a":1,,})", "ttvt", "{ k:a v:1 e:invalid character ',' looking for beginning of object key string"},
        {R"({"a":1 "b":2})", "ttvt", "{ k:a v:1 e:invalid character '\"' after object key:value pair"},
        {"]", "t", "e:invalid character ']' looking for beginning of value"},
        {"[1]", "tvv", "[ v:1 e:expected comma after array element"},
        {R"({"a":1})", "tv", "{ e:not at beginning of value"},
        {R"({"a":[1,)", "tttvmv", "{ k:a [ v:1 m:1 e:EOF"},
        {R"({"a":"x)", "ttv", "{ k:a e:unexpected EOF"},
        {R"({"a":1)", "ttvmt", "{ k:a v:1 m:0 e:EOF"},
    };
    for (const auto& c : cases)
        for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{65536}})
            EXPECT_EQ(walk(pieces(c.body, {size}), c.script), c.want) << c.body << " in pieces of " << size;
}

// A value read without being held (s: stream_value, x: skip_value) ends, fails and moves
// the walk on exactly as next_value does (S and X: next_value, shown as the other two show
// a value: its first byte, and for s a string's text as it stands in the body).
TEST(BodyDecoder, StreamedValuesAsWhole) {
    struct Case {
        std::string body;
        std::string script; // with v where a value is read
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":[true,"x",null],"c":"q\"\\\u0041","d":{"e":[1,{}]}})", "tmtvmtvmtvmtvmt"},
        {R"( { "a" : "v" } )", "ttvmt"},
        {"123", "v"},
        {"-1.5e3\n", "v"},
        {"\"a\\\"b\" x", "v"},
        {"[1 2]", "tvv"},
        {R"({"a" 1})", "ttv"},
        {R"({"a":1})", "tv"},
        {R"({"a":[1,)", "tttvmv"},
        {R"({"a":"x)", "ttv"},
        {R"({"a":tx})", "ttv"},
        {R"({"a":"b)" "\x01" R"("})", "ttv"},
        {"", "v"},
        {"  ", "v"},
        {"nul", "v"},
        {std::string(10002, '['), "tv"},
        {"[\"" + std::string(200000, 'y') + "\",2]", "tvv"},
    };
    for (const auto& c : cases) {
        for (auto [whole, streamed] : {std::pair{'S', 's'}, std::pair{'X', 'x'}}) {
            std::string want_script = c.script, got_script = c.script;
            std::replace(want_script.begin(), want_script.end(), 'v', whole);
            std::replace(got_script.begin(), got_script.end(), 'v', streamed);
            const std::string want = walk(RequestBody::from_string(c.body), want_script);
            for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
                EXPECT_EQ(walk(pieces(c.body, {size}), got_script), want)
                    << c.body.substr(0, 60) << " " << streamed << " in pieces of " << size;
            }
        }
    }
}

// A message far over its limit is read to its end without the decoder holding it: the
// buffer stays one read's size, and the text only its limit.
TEST(BodyDecoder, HugeMessageIsNotHeld) {
    constexpr std::size_t kMessage = 290u << 20; // the body limit is 300 MiB
    constexpr std::size_t kKeep = 65537;
    std::size_t sent = 0;
    int stage = 0;
    auto next = [&](std::string& out) {
        if (stage == 0) out = R"({"message":")";
        else if (sent < kMessage) {
            out.assign(std::min<std::size_t>(1 << 16, kMessage - sent), 'm');
            sent += out.size();
            return true;
        } else if (stage == 1) out = R"(","base":null})";
        else return false;
        ++stage;
        return true;
    };
    RequestBody body(std::make_unique<zerva::testing::GeneratedBody>(next));
    auto go = [](RequestBody& source) -> core::Task<std::string> {
        BodyDecoder dec(source, kCommitBodyLimit);
        std::string out;
        auto open = co_await dec.next_token();
        auto key = co_await dec.next_token();
        if (!open || !key || key->key != "message") co_return "no message";
        TextDecoder text(kKeep);
        auto kind = co_await dec.text_value(text);
        if (!kind || *kind != JsonKind::String) co_return "no string";
        const DecodedText message = std::move(text).finish();
        out += "size=" + std::to_string(message.size) + " held=" + std::to_string(message.text.size()) +
               " over=" + std::to_string(message.over_limit);
        // The buffer was never much more than one read: nothing of the message piled up.
        out += dec.buffer_capacity() <= 2 * core::http::kChunkSize ? " small" : " buffer " + std::to_string(dec.buffer_capacity());
        auto more = co_await dec.more_items();
        auto next_key = co_await dec.next_token();
        out += more && next_key ? " then " + next_key->key : " then nothing";
        co_return out;
    };
    EXPECT_EQ(zerva::testing::run(go(body), 1),
              "size=" + std::to_string(kMessage) + " held=" + std::to_string(kKeep) + " over=1 small then base");

    // The measure against a value that is held: next_value keeps all of it in the buffer.
    RequestBody held = pieces(R"({"message":")" + std::string(8 << 20, 'm') + R"("})", {1 << 16});
    auto whole = [](RequestBody& source) -> core::Task<std::size_t> {
        BodyDecoder dec(source, kCommitBodyLimit);
        (void)co_await dec.next_token();
        (void)co_await dec.next_token();
        (void)co_await dec.next_value();
        co_return dec.buffer_capacity();
    };
    EXPECT_GE(zerva::testing::run(whole(held), 1), std::size_t{8} << 20);
}

TEST(BodyDecoder, LargeValuesAmongSmallOnes) {
    // A value far larger than one read, then small ones: the buffer grows, gives the
    // memory back, and keeps every byte in order.
    const std::string big(6 << 20, 'x');
    const std::string body = "[\"" + big + "\", 1 ,\"y\"  ,  " + std::string(3 << 20, ' ') + "{\"k\":2}]";
    const std::string want = "[ v:\"" + big + "\" v:1 v:\"y\" { k:k v:2 } ]";
    for (std::size_t size : {std::size_t{1000}, std::size_t{65536}, std::size_t{1 << 22}}) {
        const std::string got = walk(pieces(body, {size}), "tvvvttvtt", 16 << 20);
        EXPECT_TRUE(got == want) << "pieces of " << size << ": " << got.substr(0, 60) << " ... "
                                 << got.substr(got.size() > 60 ? got.size() - 60 : 0);
    }
}

TEST(BodyDecoder, StreamFailureStays) {
    auto counts = std::make_shared<PieceSource::Counts>();
    EXPECT_EQ(walk(pieces("[1,", {2}, "read tcp: connection reset by peer", counts), "tvmtvt"),
              "[ v:1 m:1 e:read tcp: connection reset by peer e:read tcp: connection reset by peer "
              "e:read tcp: connection reset by peer");
    // "[1", ",", then the failure, which is never asked again.
    EXPECT_EQ(counts->bytes, 3u);
    EXPECT_EQ(counts->reads, 3u);
    // The same failure inside a value keeps its own text, not "unexpected EOF".
    EXPECT_EQ(read_one(pieces("{\"a\":", {}, "unexpected EOF in chunked body")),
              "error 4: unexpected EOF in chunked body");
}

// The commit route's elements of `changes`, read whole (next_value, then decode_change)
// and streamed (read_change): one transcript of the array walk, a change as its fields
// (its content in hex) or a failure as its kind and text.
// The change as one text. Every content decoded has the id of its bytes, whichever
// content_base64 member gave it.
std::string change_text(const DecodeResult<ChangeRequest>& r) {
    if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + request_body_error_text(r.error());
    if (r->content_state == ChangeRequest::Content::Bytes) {
        EXPECT_EQ(r->content_id, core::sha256_hex(r->content)) << r->path;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string content;
    for (char c : r->content) {
        content += kHex[static_cast<unsigned char>(c) >> 4];
        content += kHex[static_cast<unsigned char>(c) & 15];
    }
    return "path=" + r->path + " blob=" + r->blob + " delete=" + std::to_string(r->delete_) +
           " executable=" + (r->executable ? std::to_string(*r->executable) : "-") +
           " content=" + std::to_string(static_cast<int>(r->content_state)) + ":" + content;
}

std::string walk_changes(RequestBody body, bool streamed, std::size_t max_content, std::size_t limit) {
    auto go = [](RequestBody& source, bool stream, std::size_t content_max,
                 std::size_t most) -> core::Task<std::string> {
        BodyDecoder dec(source, most);
        std::string out;
        auto open = co_await dec.next_token();
        if (!open || !open->is_delim('[')) co_return "no array";
        while (co_await dec.more_items()) {
            DecodeResult<ChangeRequest> change = std::unexpected(DecodeError::eof());
            if (stream) {
                change = co_await read_change(dec, content_max);
            } else {
                auto raw = co_await dec.next_value();
                change = raw ? decode_change(*raw) : DecodeResult<ChangeRequest>(std::unexpected(raw.error()));
            }
            out += change_text(change) + "\n";
            if (!change) co_return out;
        }
        auto close = co_await dec.next_token();
        out += close ? std::string(1, close->delim) : "error " + request_body_error_text(close.error());
        co_return out;
    };
    return zerva::testing::run(go(body, streamed, max_content, limit), 1);
}

// What the whole-value reading gives, with contents over `max_content` as the streamed
// reader reports them: OverLimit, without bytes.
std::string whole_with_limit(const std::string& body, std::size_t max_content, std::size_t limit) {
    std::string want = walk_changes(RequestBody::from_string(body), false, SIZE_MAX, limit);
    std::string out;
    std::size_t at = 0;
    while (at < want.size()) {
        std::size_t eol = want.find('\n', at);
        std::string line = want.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        const std::string bytes_tag = " content=" + std::to_string(static_cast<int>(ChangeRequest::Content::Bytes)) + ":";
        if (auto c = line.find(bytes_tag);
            max_content != SIZE_MAX && c != std::string::npos && line.size() - c - bytes_tag.size() > 2 * max_content)
            line = line.substr(0, c) + " content=" + std::to_string(static_cast<int>(ChangeRequest::Content::OverLimit)) + ":";
        out += line;
        if (eol == std::string::npos) break;
        out += '\n';
        at = eol + 1;
    }
    return out;
}

TEST(ReadChange, StreamedAsReadWhole) {
    const std::vector<std::string> elements = {
        R"({"path":"a","content_base64":"aGk="})",
        R"( { "content_base64" : "aGk=" , "path" : "a" , "executable" : true } )",
        R"({"content_base64":"aGVsbG8gd29ybGQ=","path":"a"})",
        // JSON escapes inside the text: line breaks are dropped, the others stand for their character.
        R"({"content_base64":"aG\nk=","path":"a"})",
        R"({"content_base64":"aG\r\nk\u003d"})",
        R"({"content_base64":"aGk\/"})",
        R"({"content_base64":"\u0061Gk\u003D"})",
        R"({"content_base64":"aG\tk="})",
        R"({"content_base64":"aG\\k="})",
        R"({"content_base64":"aG\"k="})",
        R"({"content_base64":"aG\"nk="})", // not the line break it would be without the quote
        R"({"content_base64":"\u00e9"})",
        R"({"content_base64":"\ud83d\ude00"})",
        R"({"content_base64":"\ud800\u0041"})",
        R"({"content_base64":"aGk=\n"})",
        // Not base64, though valid JSON.
        R"({"content_base64":"aG k="})",
        R"({"content_base64":"aGk*"})",
        R"({"content_base64":"-_-_"})",
        "{\"content_base64\":\"\xc3\xa9\"}",
        R"({"content_base64":"hello world"})",
        R"({"content_base64":"aGk"})",
        R"({"content_base64":"aGk=="})",
        R"({"content_base64":"aG=k"})",
        R"({"content_base64":"aGk=aGk="})",
        R"({"content_base64":"a==="})",
        R"({"content_base64":"aGk=x"})",
        R"({"content_base64":""})",
        // Syntax errors inside the string.
        R"({"content_base64":"aG\qk="})",
        "{\"content_base64\":\"aG\x01k=\"}",
        R"({"content_base64":"aG\u12x4"})",
        R"({"content_base64":"aGk=)",
        R"({"content_base64":"aGk=" x})",
        R"({"content_base64":"aGk="  "path":"a"})",
        // Not a string.
        R"({"content_base64":5})",
        R"({"content_base64":true,"path":"a"})",
        R"({"content_base64":[1,{"a":"b"}]})",
        R"({"content_base64":{}})",
        R"({"content_base64":null,"path":"a"})",
        R"({"content_base64":  -1.5e3 })",
        // The key written otherwise, and repeated: the last string is the content.
        R"({"Content_Base64":"aGk="})",
        R"({"CONTENT_BASE64":"aGk=","content\u005fbase64":"aGV5"})",
        R"({"content_base64":"!!","Content_Base64":"aGk="})",
        R"({"content_base64":"aGk=","content_base64":"!!"})",
        R"({"content_base64":"aGk=","content_base64":null})",
        R"({"content_base64":"aGk=","content_base64":1})",
        R"({"content_base64":null,"content_base64":"aGk="})",
        // Before and after path, blob and delete; the first failing member is the change's.
        R"({"delete":true,"content_base64":"aGk=","path":"p"})",
        R"({"content_base64":"aGk=","blob":"x","delete":null})",
        R"({"blob":"x","content_base64":"aGk=","executable":null})",
        R"({"path":1,"content_base64":"aGk="})",
        R"({"content_base64":"!!","delete":"x","path":1})",
        R"({"executable":true,"executable":null,"delete":true,"delete":null})",
        // Members of no field, skipped whatever they hold.
        R"({"x":{"y":[1,"}\"",{}]},"path":"a","z":"aGk="})",
        R"({"x":1,"path":"a"})",
        R"({"x":1 ,"path":"a","y":2})",
        R"({"x":1.})",
        R"({"x":01})",
        R"({"x":tru})",
        // The object's own grammar.
        "{}",
        " { } ",
        "{,}",
        R"({"a" 1})",
        R"({"a":})",
        R"({"a":1,})",
        R"({"a":1 "b":2})",
        R"({"a":1])",
        "{]",
        R"({"a"})",
        R"({"path":"a"}})",
        "{\"pa\x01th\":1}",
        R"({"pa\u0074h":"a"})",
        // Elements that are not objects.
        "null",
        "1",
        R"("aGk=")",
        "[]",
        "]",
        // Nesting counts from the change: 10000 levels in all are taken, 10001 are not.
        R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}",
        R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
    };
    const std::string next = R"(,{"path":"next","content_base64":"eA=="}])";
    for (const std::string& element : elements) {
        // Whole, truncated after the element, and truncated inside it.
        std::vector<std::string> bodies = {"[" + element + next, "[" + element, "[ " + element.substr(0, element.size() / 2)};
        for (const std::string& body : bodies) {
            const bool small = body.size() < 200;
            for (std::size_t limit : {std::size_t{1} << 20, body.size() - 2}) {
                const std::string want = whole_with_limit(body, SIZE_MAX, limit);
                const std::string want_max2 = whole_with_limit(body, 2, limit);
                EXPECT_EQ(walk_changes(RequestBody::from_string(body), true, SIZE_MAX, limit), want) << body;
                EXPECT_EQ(walk_changes(pieces(body, {1}), true, SIZE_MAX, limit), want) << body << " in single bytes";
                EXPECT_EQ(walk_changes(pieces(body, {1}), true, 2, limit), want_max2) << body << " at most 2 bytes";
                if (!small) continue;
                // Split once at every offset, escapes and the limit's edge included.
                for (std::size_t at = 1; at < body.size(); ++at) {
                    EXPECT_EQ(walk_changes(pieces(body, {at, 1 << 20}), true, SIZE_MAX, limit), want)
                        << body << " split at " << at << " limit " << limit;
                    EXPECT_EQ(walk_changes(pieces(body, {at, 1 << 20}), true, 2, limit), want_max2)
                        << body << " split at " << at << " at most 2 bytes";
                }
            }
        }
    }
}

TEST(ReadChange, LargeContentInManyReads) {
    // 3 MiB of content with escaped line breaks in its text, arriving in reads of 64 KiB.
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 9));
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t w = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int sh = 18; sh >= 0; sh -= 6) text += core::kBase64Alphabet[w >> sh & 63];
        if (i % 3072 == 0) text += "\\n";
    }
    const std::string body = R"([{"path":"big","content_base64":")" + text + R"("}])";
    auto counts = std::make_shared<PieceSource::Counts>();
    RequestBody b = pieces(body, {65536}, std::nullopt, counts);
    auto go = [](RequestBody& source, std::size_t max) -> core::Task<std::pair<DecodeResult<ChangeRequest>, std::size_t>> {
        BodyDecoder dec(source, kCommitBodyLimit);
        (void)co_await dec.next_token();
        auto change = co_await read_change(dec, max);
        co_return std::pair{std::move(change), dec.taken()};
    };
    auto [change, taken] = zerva::testing::run(go(b, bytes.size()), 1);
    EXPECT_EQ(taken, body.size());
    ASSERT_TRUE(change) << request_body_error_text(change.error());
    EXPECT_EQ(change->content_state, ChangeRequest::Content::Bytes);
    EXPECT_TRUE(change->content == bytes);

    // One byte fewer allowed: over the limit, the text still read to its end, no bytes kept.
    RequestBody b2 = pieces(body, {65536});
    auto [over, taken2] = zerva::testing::run(go(b2, bytes.size() - 1), 1);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->content_state, ChangeRequest::Content::OverLimit);
    EXPECT_TRUE(over->content.empty());
    EXPECT_EQ(over->path, "big");

    // A later content member replaces the large one, the id with it, and the other way
    // round (change_text checks each id against its bytes).
    const std::string small = R"("content_base64":"aGk=")";
    const std::string big = R"("content_base64":")" + text + "\"";
    for (const auto& [members, want] :
         {std::pair{big + "," + small, std::string("hi")}, std::pair{small + "," + big, bytes}}) {
        RequestBody b3 = pieces("[{" + members + "}]", {65536});
        auto [replaced, taken3] = zerva::testing::run(go(b3, bytes.size()), 1);
        ASSERT_TRUE(replaced);
        EXPECT_EQ(replaced->content_state, ChangeRequest::Content::Bytes);
        EXPECT_TRUE(replaced->content == want);
        change_text(replaced);
    }
}

// A small content that the reads split keeps the buffer at a read's size: the room for a
// batch of a large content is made only once a content has filled a read.
TEST(ReadChange, SmallContentInPiecesKeepsTheBufferSmall) {
    const std::string body = R"([{"path":"a","content_base64":"aGVsbG8gd29ybGQ="}])";
    for (std::size_t size : {std::size_t{1}, std::size_t{40}}) {
        auto go = [](RequestBody source) -> core::Task<std::pair<std::string, std::size_t>> {
            BodyDecoder dec(source, kCommitBodyLimit);
            (void)co_await dec.next_token();
            auto change = co_await read_change(dec, 1 << 20);
            co_return std::pair{change ? change->content : "error " + request_body_error_text(change.error()),
                                dec.buffer_capacity()};
        };
        auto [content, capacity] = zerva::testing::run(go(pieces(body, {size})), 1);
        EXPECT_EQ(content, "hello world") << "pieces of " << size;
        EXPECT_LE(capacity, 2 * core::http::kChunkSize) << "pieces of " << size;
    }
}

// A string member's text in stretches: none shorter than the batch but the last, all of
// it in order (escapes as written, cut anywhere), whatever sizes the reads come in; the
// member after it is read as ever.
TEST(BodyDecoder, BatchedStringStretches) {
    std::string text;
    for (std::size_t i = 0; text.size() < 300000; ++i) text += i % 97 == 0 ? "\\n\\u0041" : "QUJD";
    const std::string body = R"({"a":")" + text + R"(","b":[1]})";
    for (std::size_t read : {std::size_t{7000}, std::size_t{65536}, body.size()}) {
        using Read = std::pair<std::vector<std::string>, std::string>;
        auto go = [](RequestBody& b) -> core::Task<Read> {
            BodyDecoder dec(b, kCommitBodyLimit);
            std::vector<std::string> stretches;
            const std::function<core::Task<void>(std::string_view)> stretch =
                [&stretches](std::string_view t) -> core::Task<void> {
                stretches.emplace_back(t);
                co_return;
            };
            if (!co_await dec.open_object()) co_return Read{};
            auto key = co_await dec.next_member();
            if (!key || *key != "a") co_return Read{};
            if (auto ok = co_await dec.stream_member_string_batched(100000, stretch); !ok) co_return Read{};
            auto next = co_await dec.next_member();
            auto raw = co_await dec.member_value();
            auto end = co_await dec.next_member();
            std::string rest = next && raw && end && !*end ? **next + "=" + std::string(*raw) : "failed";
            co_return Read{std::move(stretches), std::move(rest)};
        };
        RequestBody b = pieces(body, {read});
        auto [stretches, rest] = zerva::testing::run(go(b), 1);
        std::string joined;
        for (std::size_t i = 0; i < stretches.size(); ++i) {
            if (i + 1 < stretches.size()) {
                EXPECT_GE(stretches[i].size(), 100000u) << "reads of " << read;
            }
            joined += stretches[i];
        }
        EXPECT_LE(stretches.size(), text.size() / 100000 + 1) << "reads of " << read;
        EXPECT_TRUE(joined == text) << "reads of " << read;
        EXPECT_EQ(rest, "b=[1]");
    }
}

// A body that declares more than a MiB to come is read a MiB at a time, not in the
// small reads of a short body: here tens of thousands of changes that name blobs.
TEST(BodyDecoder, LargeBodyReadInLargePieces) {
    std::string body = "[";
    for (int i = 0; i < 40000; ++i)
        body += R"({"path":"f)" + std::to_string(i) + R"(","blob":")" + std::string(64, 'a') + R"("},)";
    body.back() = ']';
    for (const bool declared : {true, false}) {
        auto counts = std::make_shared<PieceSource::Counts>();
        RequestBody b(std::make_unique<PieceSource>(body, std::vector<std::size_t>{SIZE_MAX}, std::nullopt, counts,
                                                    declared));
        const std::string walked = walk_changes(std::move(b), true, SIZE_MAX, kCommitBodyLimit);
        EXPECT_TRUE(walked.ends_with("]")) << walked.substr(walked.size() - std::min<std::size_t>(walked.size(), 200));
        EXPECT_EQ(counts->bytes, body.size());
        const std::size_t read = declared ? std::size_t{1} << 20 : core::http::kChunkSize;
        EXPECT_LE(counts->reads, body.size() / read + 2) << "declared " << declared;
        EXPECT_GE(counts->reads, body.size() / read) << "declared " << declared;
    }
}

// While a large content is decoded, the thread that serves the connection runs other
// tasks: here a task that yields after every step, which takes at least one step for
// every stretch of text handed to the blocking pool.
TEST(ReadChange, LargeContentDecodesOffTheThread) {
    std::string bytes(50u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + (i >> 11));
    std::string body = R"([{"path":"big","content_base64":")";
    core::append_base64(body, bytes);
    body += "\"}]";
    struct Ticks {
        std::size_t count = 0;
        bool stop = false;
    };
    auto go = [](RequestBody& b, std::size_t max) -> core::Task<std::pair<DecodeResult<ChangeRequest>, std::size_t>> {
        auto ticks = std::make_shared<Ticks>();
        const auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [ticks, ex]() -> core::Task<void> {
                while (!ticks->stop) {
                    ++ticks->count;
                    co_await boost::asio::post(ex, boost::asio::use_awaitable);
                }
            },
            boost::asio::detached);
        BodyDecoder dec(b, kCommitBodyLimit);
        (void)co_await dec.next_token();
        auto change = co_await read_change(dec, max);
        const std::size_t during = ticks->count;
        ticks->stop = true;
        co_return std::pair{std::move(change), during};
    };
    RequestBody b = RequestBody::from_string(body);
    auto [change, ticks] = zerva::testing::run(go(b, bytes.size()), 1);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->content_state, ChangeRequest::Content::Bytes);
    EXPECT_TRUE(change->content == bytes);
    EXPECT_EQ(change->content_id, core::sha256_hex(bytes));
    EXPECT_GE(ticks, body.size() / kContentBatch / 2);
}

// Nesting deeper than the scan allows fails at the first bracket too many, however the
// body is read, so a million levels cost no more than ten thousand.
TEST(BodyDecoder, AMillionLevelsFailAtTheDepthLimit) {
    const zerva::testing::DeepJson deep;
    const std::string too_deep_bracket = "invalid character '[' exceeded max depth";
    const std::string too_deep_brace = "invalid character '{' exceeded max depth";
    struct Case {
        std::string value, error;
    };
    const Case cases[] = {
        {deep.brackets, too_deep_bracket},
        {deep.closed_brackets, too_deep_bracket},
        {deep.braces, too_deep_brace},
        {deep.closed_braces, too_deep_brace},
    };
    constexpr std::size_t kLimit = 8u << 20;
    for (const Case& c : cases) {
        const std::string what = c.value.substr(0, 12);
        EXPECT_EQ(read_one(RequestBody::from_string(c.value), kLimit), syntax(c.error)) << what;
        EXPECT_EQ(read_one(pieces(c.value, {4096}), kLimit), syntax(c.error)) << what;
        // A member's value skipped or streamed, and a commit's change whole or as a member.
        for (const char* script : {"ttx", "tts"})
            EXPECT_EQ(walk(RequestBody::from_string("{\"a\":" + c.value + "}"), script, kLimit), "{ k:a e:" + c.error)
                << what << " " << script;
        EXPECT_EQ(walk_changes(RequestBody::from_string("[" + c.value + "]"), true, 1 << 20, kLimit),
                  "error 0: " + c.error + "\n")
            << what;
        EXPECT_EQ(walk_changes(RequestBody::from_string("[{\"path\":" + c.value + "}]"), true, 1 << 20, kLimit),
                  "error 0: " + c.error + "\n")
            << what;
    }
}

} // namespace
} // namespace zerva::hosted
