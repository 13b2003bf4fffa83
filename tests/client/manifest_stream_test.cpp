// A manifest answer read as it arrives must come out exactly as the record reader reads
// the whole body: the same files in the same order, and for an answer it cannot read the
// same text to the byte, however the bytes are split on the way in.

#include <gtest/gtest.h>

#include "client/api.hpp"
#include "client/manifest_stream.hpp"
#include "tests/support/deep_json.hpp"

namespace zerva::client {
namespace {

// The answer as one line of text: every record and field, or the failure's text.
std::string manifest_text(const ApiResult<Manifest>& r) {
    if (!r) return "error: " + r.error().text();
    std::string out = "at=" + r->at;
    for (const auto& f : r->files)
        out += " [" + f.path + "|" + f.blob + "|" + std::to_string(f.size) + "|" + (f.executable ? "x" : "-") + "|" +
               f.url + "]";
    return out;
}

// What the stream makes of `body` fed `piece` bytes at a time (0: all at once).
struct Streamed {
    std::string text;
    bool streamed = false;
};
Streamed stream_in_pieces(std::string_view body, std::size_t piece, ManifestFilter keep = {}) {
    ManifestStream stream(std::move(keep));
    const std::size_t step = piece == 0 ? std::max<std::size_t>(body.size(), 1) : piece;
    for (std::size_t at = 0; at < body.size(); at += step) stream.feed(body.substr(at, step));
    Streamed out;
    out.text = manifest_text(stream.finish(body));
    out.streamed = stream.streamed();
    return out;
}

std::string read_whole(std::string_view body) {
    return manifest_text(ApiClient::decode_answer<Manifest>(body, parse_manifest));
}

constexpr std::size_t kPieces[] = {0, 1, 2, 7, 64};

const std::string kServerAnswer =
    R"({"at":"c1","files":[{"path":"a.txt","blob":"b1","size":3,"executable":false,"url":"/o/b1?e=1&s=x"},)"
    R"({"path":"bin/run","blob":"b2","size":0,"executable":true,"url":"http://127.0.0.1:9/o/b2"},)"
    R"({"path":"d/\u00e9\"q\\","blob":"b1","size":-1,"executable":false,"url":""}]})";

TEST(ManifestStream, ReadsAsTheRecordReaderDoes) {
    testing::DeepJson deep;
    const std::string nested_127 = R"({"x":)" + testing::repeated("[", 126) + testing::repeated("]", 126) + "}";
    const std::string nested_128 = R"({"x":)" + testing::repeated("[", 127) + testing::repeated("]", 127) + "}";
    struct Case {
        std::string body;
        bool streamed; // taken without the record reader
    };
    const std::vector<Case> cases = {
        // The server's shape, spaced out, fields missing, null and in another order.
        {kServerAnswer, true},
        {" \n{ \"files\" : [ { \"url\" : \"u\" , \"path\" : \"p\" } ] , \"at\" : \"c\" }\r\n\t", true},
        {R"({})", true},
        {R"({"at":null,"files":null})", true},
        {R"({"files":[{}]})", true},
        {R"({"files":[{"path":null,"blob":null,"size":null,"executable":null,"url":null}]})", true},
        {R"({"files":[],"at":"late"})", true},
        // Keys it does not know are passed over, whatever they hold, and may repeat.
        {R"({"next":{"deep":[1,{"files":[null]}]},"files":[{"extra":[{"path":5}],"path":"a","size":7}],"next":2})", true},
        {R"({"x":1,"x":"two","files":[{"y":true,"y":null}]})", true},
        {nested_127, true},
        // Left to the record reader: blank bodies and the record as an array.
        {"", false},
        {" \f\n", false},
        {R"(["c",[{"path":"a","size":1}]])", false},
        {R"(["c",[],1])", false},
        // Wrong kinds.
        {"null", false},
        {R"("x")", false},
        {"5", false},
        {R"({"at":5})", false},
        {R"({"at":{}})", false},
        {R"({"files":{}})", false},
        {R"({"files":"x"})", false},
        {R"({"files":[null]})", false},
        {R"({"files":["x"]})", false},
        {R"({"files":[3]})", false},
        {R"({"files":[["p"]]})", false},
        {R"({"files":[{"path":true}]})", false},
        {R"({"files":[{"blob":[]}]})", false},
        {R"({"files":[{"url":{}}]})", false},
        {R"({"files":[{"size":"1"}]})", false},
        {R"({"files":[{"size":1.0}]})", false},
        {R"({"files":[{"size":18446744073709551615}]})", false},
        {R"({"files":[{"size":true}]})", false},
        {R"({"files":[{"executable":1}]})", false},
        // Fields given twice, also with a file's record between the two.
        {R"({"at":"a","at":"b"})", false},
        {R"({"files":[],"files":[]})", false},
        {R"({"files":[{"path":"a"}],"at":"x","files":null})", false},
        {R"({"files":[{"path":"a","url":"u","path":"b"}]})", false},
        {R"({"files":[{"path":"a"},{"size":1,"size":2}]})", false},
        {R"({"files":[{"executable":true,"blob":"b","executable":false}]})", false},
        // Too deep, inside a key passed over as well.
        {nested_128, false},
        {deep.closed_brackets, false},
        {R"({"x":)" + deep.closed_braces + "}", false},
        // Syntax and what follows the value.
        {R"({} x)", false},
        {R"({}{})", false},
        {R"({"files":[{"path":"a"},]})", false},
        {R"({"files":[{"path":"a\x"}]})", false},
        {"{\"files\":[{\"path\":\"\xff\"}]}", false},
        {R"({} // note)", false},
        {R"({"at":"c",})", false},
    };
    for (const auto& c : cases) {
        const std::string want = read_whole(c.body);
        for (std::size_t piece : kPieces) {
            const Streamed got = stream_in_pieces(c.body, piece);
            EXPECT_EQ(got.text, want) << c.body.substr(0, 80) << " in pieces of " << piece;
            EXPECT_EQ(got.streamed, c.streamed) << c.body.substr(0, 80) << " in pieces of " << piece;
        }
    }
    EXPECT_EQ(read_whole(R"({"files":[{"path":"a"},{"size":1,"size":2}]})"),
              "error: the Zerva server sent an answer this client can't read: duplicate field `size` at line 1 column "
              "39");
}

TEST(ManifestStream, EveryCutOfAnAnswerReadsAsTheRecordReaderReadsIt) {
    for (std::size_t end = 0; end <= kServerAnswer.size(); ++end) {
        const std::string_view cut = std::string_view(kServerAnswer).substr(0, end);
        const std::string want = read_whole(cut);
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}})
            EXPECT_EQ(stream_in_pieces(cut, piece).text, want) << cut << " in pieces of " << piece;
    }
}

TEST(ManifestStream, KeepsOnlyTheFilesTheFilterKeeps) {
    auto keep = [](std::string_view path) { return path != "bin/run"; };
    const std::string all = read_whole(kServerAnswer);
    ASSERT_EQ(stream_in_pieces(kServerAnswer, 0).text, all);
    for (std::size_t piece : kPieces) {
        const Streamed got = stream_in_pieces(kServerAnswer, piece, keep);
        EXPECT_TRUE(got.streamed);
        EXPECT_EQ(got.text, R"(at=c1 [a.txt|b1|3|-|/o/b1?e=1&s=x] [d/é"q\|b1|-1|-|])") << piece;
    }
    // A file the filter drops by its path is not read further; what follows it, in any
    // order of fields and members, reads as the whole body filtered.
    const std::vector<std::string> orders = {
        R"({"files":[{"path":"bin/run","blob":"b2","url":"u2"},{"path":"k","url":"u","blob":"b"}],"at":"late"})",
        R"({"files":[{"url":"u2","path":"bin/run","blob":"b2"},{"blob":"b","url":"u","path":"k"}]})",
        R"({"files":[{"path":"bin/run","blob":"b2","url":"u2"}],"at":"after a dropped file"})",
        R"({"files":[{"path":"k","blob":"b"},{"path":"bin/run","url":"u2"},{"url":"u3","path":"k3"}]})",
    };
    for (const std::string& body : orders) {
        auto whole = ApiClient::decode_answer<Manifest>(body, parse_manifest);
        ASSERT_TRUE(whole) << body;
        std::erase_if(whole->files, [&](const ManifestFile& f) { return !keep(f.path); });
        for (std::size_t piece : kPieces) {
            const Streamed got = stream_in_pieces(body, piece, keep);
            EXPECT_TRUE(got.streamed) << body;
            EXPECT_EQ(got.text, manifest_text(whole)) << body << " in pieces of " << piece;
        }
    }
    // An answer left to the record reader is filtered the same way.
    const std::string as_array = R"(["c",[{"path":"a"},{"path":"bin/run"},{"path":"b"}]])";
    EXPECT_EQ(stream_in_pieces(as_array, 0, keep).text, "at=c [a||0|-|] [b||0|-|]");
    EXPECT_EQ(stream_in_pieces(R"({"files":[{"path":"bin/run"}]})", 1, keep).text, "at=");
}

} // namespace
} // namespace zerva::client
