// The streaming body reader: one whole value under a byte limit, the token walk the commit
// route does, and what a body that ends, overflows or breaks gives, whatever sizes the
// body arrives in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "hosted/body.hpp"
#include "tests/support/async.hpp"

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
    PieceSource(std::string bytes, std::vector<std::size_t> sizes, std::optional<std::string> failure,
                std::shared_ptr<Counts> counts)
        : bytes_(std::move(bytes)), sizes_(std::move(sizes)), failure_(std::move(failure)),
          counts_(std::move(counts)) {}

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
    std::optional<std::uint64_t> size_hint() const override { return std::nullopt; }

private:
    std::string bytes_;
    std::vector<std::size_t> sizes_;
    std::optional<std::string> failure_;
    std::shared_ptr<Counts> counts_;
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
    return outcome(testing::run(decode_request_body(body, limit), 1));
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
    auto texts = testing::run(run(), 1);
    EXPECT_EQ(texts, (std::vector<std::string>(3, "http: request body too large")));
    EXPECT_EQ(counts2->reads, reads);
    EXPECT_EQ(dec.taken(), 10000u);
}

// Walks a body with a script of operations: t next_token, v next_value, m more_items.
// The transcript names each result: "[" "]" "{" "}" for delimiters, "k:name" for keys,
// "v:raw" for values, "m:1"/"m:0", and "e:text" for failures.
std::string walk(RequestBody body, const std::string& script, std::size_t limit = 1 << 20) {
    auto go = [](RequestBody& body, std::string script, std::size_t limit) -> core::Task<std::string> {
        BodyDecoder dec(body, limit);
        std::string out;
        for (char op : script) {
            if (!out.empty()) out += ' ';
            if (op == 'm') {
                out += (co_await dec.more_items()) ? "m:1" : "m:0";
            } else if (op == 'v') {
                auto v = co_await dec.next_value();
                out += v ? "v:" + std::string(*v) : "e:" + request_body_error_text(v.error());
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
    return testing::run(go(body, script, limit), 1);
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

} // namespace
} // namespace zerva::hosted
