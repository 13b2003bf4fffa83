// The JSON-RPC framing of `zerva mcp` as a client pipes lines into the built program:
// which lines are answered, with what, in order, and nothing else on standard output.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tests/mcp/mcp_session.hpp"
#include "tests/support/deep_json.hpp"

namespace zerva::testing {
namespace {

// No request below reaches the proxy, so any URL does.
ProcessResult serve(std::string input, std::vector<std::string> extra = {}) {
    // Input is taken by value and moved on, so a caller finished with a large buffer can hand it
    // over. TheLineLimitIsExact does both: it passes a copy while it still needs the buffer, then
    // moves it.
    return GitMirrorSession("http://127.0.0.1:9").run(std::move(input), std::move(extra));
}

// The id is null even when the refused line contains one: the deeply nested tools/call further
// down carries id 1 and still gets this answer.
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";

// A line that is an object without an id is a notification and gets no answer, even for
// tools/call, while an explicit null id is answered. A bare null and blank lines are passed over
// in silence; a number or an array is a parse error. Ids come back rewritten, not copied: spaces
// inside them go and "<" becomes an escape. Missing params for tools/call is a protocol error, but
// null params counts as a call with an empty tool name and yields a tool result.
TEST(Framing, EachLineGetsItsAnswerOrNoneInOrder) {
    struct Case {
        std::string line;
        std::string answer; // empty: no answer at all
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"id":"a<b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})"},
        {R"({"id": { "k" : [1, 2] } ,"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1,2]},"result":{}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"method":"tools/call","params":{"name":"repo_log","arguments":{"repo":"a/b"}}})", ""},
        {"null", ""},
        {"", ""},
        {"   \t", ""},
        {R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])", kParseError},
        {"42", kParseError},
        {"{not json", kParseError},
        {R"({"id":4,"method":"Ping"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: Ping"}})"},
        {R"({"id":5,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
        {R"({"id":6})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found: "}})"},
        {R"({"id":7,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params"}})"},
        {R"({"id":8,"method":"tools/call","params":null})",
         R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}})"},
        {R"({"id":9,"method":"tools/call","params":{"name":"repo_log"}})",
         R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"repo must look like \"owner/name\"","type":"text"}],"isError":true}})"},
        // A client asking for progress names its token by a number or a string.
        {R"({"id":10,"method":"tools/call","params":{"name":"repo_log","_meta":{"progressToken":0}}})",
         R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"text":"repo must look like \"owner/name\"","type":"text"}],"isError":true}})"},
        {R"({"id":11,"method":"tools/call","params":{"name":"repo_log","_meta":{"progressToken":"t"}}})",
         R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"text":"repo must look like \"owner/name\"","type":"text"}],"isError":true}})"},
        // Other metadata may be of any kind; the tool runs all the same.
        {R"({"id":12,"method":"tools/call","params":{"name":"repo_log","_meta":{"other":0}}})",
         R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"text":"repo must look like \"owner/name\"","type":"text"}],"isError":true}})"},
        {R"({"id":13,"method":"tools/call","params":{"name":"repo_log","_meta":{"client/task":{"id":"t","tags":["a"]}}}})",
         R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"text":"repo must look like \"owner/name\"","type":"text"}],"isError":true}})"},
        {R"({"id":14,"method":"tools/call","params":{"name":"repo_log","_meta":{"progressToken":{"id":1}}}})",
         R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"invalid params"}})"},
    };
    std::string input, want;
    for (const Case& c : cases) {
        // For the row whose text ends in a carriage return this makes a CRLF line ending, which
        // the server has to accept.
        input += c.line + "\n";
        if (!c.answer.empty()) want += c.answer + "\n";
    }
    // A last line without a newline is answered too.
    input += R"({"id":"last","method":"ping"})";
    // The answer to the unterminated line still ends in a line feed.
    want += R"({"jsonrpc":"2.0","id":"last","result":{}})"
            "\n";
    ProcessResult r = serve(input);
    EXPECT_EQ(r.status, 0) << r.err;
    // All answers are compared as one string, so a stray line, a missing answer or a changed order
    // fails, not just a wrong answer.
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

TEST(Framing, InitializeNamesTheProtocolAndTheModesInstructions) {
    // Asks for a version outside the table below, so the expected reply carries the newest version
    // the server speaks.
    const std::string init = R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
                             "\n";
    ProcessResult git = serve(init);
    EXPECT_EQ(git.out,
              R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":"Read GitHub repositories )"
              R"(without cloning: history, blame, diffs, file reads, directory listings with sizes, and code search. Pass )"
              R"(a full commit id as rev for exact answers; branch names are at most a few seconds behind GitHub.",)"
              R"("protocolVersion":"2025-06-18","serverInfo":{"name":"zerva","version":"dev"}}})"
              "\n");
    // Flag parsing stops at the first word: a --hosted after it is not read.
    ProcessResult words = serve(init, {"extra", "--hosted"});
    // Equal output shows that the mode did not change, since the instructions belong to the mode.
    EXPECT_EQ(words.out, git.out);

    // A version this server speaks is answered as asked; any other gets the newest.
    struct Case {
        // params is raw JSON pasted after the key, which lets the table express null, an array or
        // a number where a string belongs. None of these is an error for initialize: they get the
        // newest version, unlike the bad params of tools/call in the test above.
        std::string params, answered;
    } cases[] = {
        {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
        {R"({"protocolVersion":"2024-11-05 "})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {R"({"ProtocolVersion":"2024-11-05"})", "2024-11-05"}, // member names match as everywhere
        {"null", "2025-06-18"},
        {"[]", "2025-06-18"},
    };
    std::string input;
    // Every request has id 1, so answers are matched to cases by their order alone.
    for (const Case& c : cases) input += R"({"id":1,"method":"initialize","params":)" + c.params + "}\n";
    input += R"({"id":1,"method":"initialize"})"
             "\n";
    ProcessResult r = serve(input);
    std::vector<std::string> answered;
    // The condition moves pos to the next match and the body moves it past that match, so the loop
    // needs no step of its own. The key with its quotes is 17 characters, the colon and the
    // opening quote make 19, and pos then stands on the first character of the value, which runs
    // to the next quote.
    for (std::size_t pos = 0; (pos = r.out.find(R"("protocolVersion":")", pos)) != std::string::npos;) {
        pos += 19;
        answered.push_back(r.out.substr(pos, r.out.find('"', pos) - pos));
    }
    std::vector<std::string> want;
    for (const Case& c : cases) want.push_back(c.answered);
    // Stands for the last request, the one with no params at all. Comparing the whole vectors also
    // checks that each of the ten requests was answered once.
    want.push_back("2025-06-18");
    EXPECT_EQ(answered, want) << r.out;
}

TEST(Framing, TheLineLimitIsExact) {
    // {"id":1,"method":"ping","x":"aaa..."} padded to exactly the limit. Both inputs are
    // made in one buffer, changed in place: under the sanitizer each new 64 MB copy costs
    // a second of fresh pages.
    const std::string head = R"({"id":1,"method":"ping","x":")";
    const std::string answered = R"({"id":0,"method":"ping"})"
                                 "\n";
    // This is 67108863 bytes, counted without the line feed that ends the line.
    const std::size_t limit = (std::size_t{1} << 26) - 1;
    std::string input;
    // The 2 covers the line feed and the one extra byte inserted later; with answered.size() for
    // the line put in front, no later change needs a new allocation.
    input.reserve(answered.size() + limit + 2);
    // The 2 subtracted is the closing quote and brace. The head has 29 bytes, so 67108832 letters
    // are added, and 29 + 67108832 + 2 is the limit.
    input.append(head).append(limit - head.size() - 2, 'a').append("\"}");
    ASSERT_EQ(input.size(), limit);
    input += '\n';
    // Passes a copy, because the same buffer is extended for the second run.
    ProcessResult ok = serve(input);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                      "\n");
    // One byte over, after a line that is answered.
    input.insert(head.size(), "a");
    // Has to come after the insertion at head.size(), which counts from the start of the buffer:
    // with this line in front, that position would fall outside the padded value. The long line is
    // still valid JSON, so its length is the one thing wrong with it.
    input.insert(0, answered);
    ProcessResult too_long = serve(std::move(input));
    // An overlong line ends the server with status 1 and gets no answer, unlike a parse error,
    // after which serving goes on. The answer already given to the line before it is kept.
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.out, R"({"jsonrpc":"2.0","id":0,"result":{}})"
                            "\n");
    EXPECT_EQ(too_long.err, "zerva: read standard input: line scanner: token too long\n");
}

TEST(Framing, DeepNestingIsAParseErrorAndTheNextLineIsServed) {
    const DeepJson deep;
    // The line counts as one level: an id of 9999 levels is the deepest that is echoed.
    const std::string deepest_id = repeated("[", 9999) + repeated("]", 9999);
    // The last two rows stand on either side of the limit: 9999 levels of id plus the line's own
    // object make 10000 and are echoed, while one more pair of brackets makes 10001 and is
    // refused.
    struct Case {
        std::string line, answer;
    } cases[] = {
        {deep.brackets, kParseError},
        {deep.braces, kParseError},
        {R"({"id":)" + deep.closed_brackets + R"(,"method":"ping"})", kParseError},
        {R"({"id":1,"method":"tools/call","params":{"name":"repo_log","arguments":)" + deep.closed_braces + "}}",
         kParseError},
        {R"({"id":)" + deepest_id + R"(,"method":"ping"})", R"({"jsonrpc":"2.0","id":)" + deepest_id + R"(,"result":{}})"},
        {R"({"id":[)" + deepest_id + R"(],"method":"ping"})", kParseError},
    };
    std::string input, want;
    int id = 0;
    for (const Case& c : cases) {
        const std::string next = std::to_string(++id);
        // A ping with its own id follows each case, which shows that a refused line used up
        // exactly itself and left the reader at the start of the next one.
        input += c.line + "\n{\"id\":" + next + ",\"method\":\"ping\"}\n";
        want += c.answer + "\n{\"jsonrpc\":\"2.0\",\"id\":" + next + ",\"result\":{}}\n";
    }
    ProcessResult r = serve(std::move(input));
    EXPECT_EQ(r.status, 0);
    // Compares inside EXPECT_TRUE and prints at most 1000 bytes, because EXPECT_EQ would write
    // both deeply nested texts out in full on a failure.
    EXPECT_TRUE(r.out == want) << r.out.substr(0, 1000);
    EXPECT_TRUE(r.err.empty()) << r.err.substr(0, 1000);
}

TEST(Framing, FlagErrorsAndHelpEndBeforeAnyInputIsRead) {
    // The input holds a request that would be answered, so empty output shows that the flag error
    // came first. The message names the flag with one dash even though two were given.
    ProcessResult bad = serve("{\"id\":1,\"method\":\"ping\"}\n", {"--nope"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of mcp:\n")) << bad.err;
    ProcessResult help = serve("", {"-h"});
    // Asking for help is a success with status 0, yet its text goes to standard error, as the
    // usage after a bad flag does.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("serve the Zerva repo tools (ZERVA_URL) instead of the GitHub ones"), std::string::npos);
}

} // namespace
} // namespace zerva::testing
