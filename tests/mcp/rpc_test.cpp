// Request lines, tool-call parameters and tool arguments as the MCP server decodes them.

#include <gtest/gtest.h>

#include <string>

#include "mcp/rpc.hpp"

namespace zerva::mcp {
namespace {

// Checks how JSON text from a client is decoded, from the request line down to a single argument.
// A line becomes a request, a notification or unreadable; a request's params then go through the
// tool-call decoder, whose arguments are read as plain text by name. The last tests cover compact
// JSON writing and the owner/name check. Each test passes literal text straight to the decoders,
// so no server runs.
enum class Kind { Request, Notification, Unreadable };

// Any alternative other than the two tested counts as unreadable, so a new one added to the
// variant would be reported as that.
Kind kind_of(const RpcLine& line) {
    if (std::holds_alternative<RpcRequest>(line)) return Kind::Request;
    if (std::holds_alternative<RpcNotification>(line)) return Kind::Notification;
    return Kind::Unreadable;
}

TEST(RequestLine, IsARequestANotificationOrUnreadable) {
    // The presence of an id alone makes a request: a null id counts, and a missing method is no
    // error. A member of the wrong kind makes the whole line unreadable even when the id is good.
    // Key case is ignored, and the last of a repeated id wins.
    struct Case {
        std::string_view line;
        Kind kind;
        std::string_view id = {};
        std::string_view method = {};
    } cases[] = {
        {"null", Kind::Notification},
        {"{}", Kind::Notification},
        {R"({"method":"ping"})", Kind::Notification},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification},
        {"[1]", Kind::Unreadable},
        {"5", Kind::Unreadable},
        {R"("ping")", Kind::Unreadable},
        {"{", Kind::Unreadable},
        {R"([{"id":1,"method":"ping"}])", Kind::Unreadable},
        {R"({"id":1,"method":5})", Kind::Unreadable},
        {R"({"id":1,"jsonrpc":2})", Kind::Unreadable},
        {R"({"id":null,"method":"ping"})", Kind::Request, "null", "ping"},
        {R"({"ID":7,"Method":"ping"})", Kind::Request, "7", "ping"},
        {R"({"id":1,"id":2})", Kind::Request, "2", ""},
        {R"({"id":1,"method":null})", Kind::Request, "1", ""},
        {R"({"id":1,"jsonrpc":"1.0","method":"x"})", Kind::Request, "1", "x"},
        {R"({"id": { "k" : 1 } ,"method":"\ud800"})", Kind::Request, R"({ "k" : 1 })", "\xEF\xBF\xBD"},
        {R"({"id":1e400,"method":"ping"})", Kind::Request, "1e400", "ping"},
    };
    for (const Case& c : cases) {
        RpcLine line = decode_rpc_request(std::string(c.line));
        // A fatal check, because std::get below throws when the line holds another alternative.
        ASSERT_EQ(kind_of(line), c.kind) << c.line;
        if (c.kind != Kind::Request) continue;
        const auto& request = std::get<RpcRequest>(line);
        // The id is compared as JSON text, not as a value: inner spaces stay, and 1e400, too large
        // for a double, is kept as written.
        EXPECT_EQ(request.id(), c.id) << c.line;
        EXPECT_EQ(request.method, c.method) << c.line;
    }
}

TEST(RequestLine, KeepsTheRawParams) {
    RpcLine line = decode_rpc_request(R"({"id":1,"params":{"name":"a\ud800"},"method":"tools/call"})");
    const auto& request = std::get<RpcRequest>(line);
    EXPECT_EQ(request.params().value(), R"({"name":"a\ufffd"})");
    RpcLine none = decode_rpc_request(R"({"id":1})");
    // Absent params stay distinct from a JSON null.
    EXPECT_FALSE(std::get<RpcRequest>(none).params());
}

TEST(ToolCallParams, DecodeNameArgumentsAndMeta) {
    // Missing params are refused, but a JSON null decodes to a call with an empty name and no
    // arguments.
    EXPECT_FALSE(decode_tool_call(std::nullopt));
    auto null_call = decode_tool_call("null");
    ASSERT_TRUE(null_call);
    EXPECT_EQ(null_call->name, "");
    EXPECT_FALSE(null_call->arguments);
    // Unknown members are ignored, whatever they hold.
    EXPECT_TRUE(decode_tool_call(R"({"name":"repo_log","x":[1]})"));
    for (std::string_view bad : {"[1]", "5", R"({"arguments":[1]})", R"({"name":5})", R"({"_meta":[]})",
                                 R"({"_meta":5})", R"({"_meta":{"a":1)", R"({"arguments":"x"})"})
        EXPECT_FALSE(decode_tool_call(bad)) << bad;
    // The progress token alone has a kind: a string, a number or null.
    for (std::string_view bad : {R"({"_meta":{"progressToken":{}}})", R"({"_meta":{"progressToken":[1]}})",
                                 R"({"_meta":{"progressToken":true}})", R"({"_meta":{"a":{},"progressToken":false}})"})
        EXPECT_FALSE(decode_tool_call(bad)) << bad;
    // The last but one shows that progressToken is matched by exact case: "progresstoken" may hold
    // an object, although "Name" below is accepted for name.
    for (std::string_view good :
         {R"({"_meta":{"a":"b","c":null}})", R"({"_meta":{"progressToken":7}})", R"({"_meta":null})",
          R"({"_meta":{"progressToken":-2.5,"a":"b"}})", R"({"_meta":{"progressToken":"p"}})",
          R"({"_meta":{"progressToken":null}})", R"({"_meta":{"a":1}})", R"({"_meta":{"a":{}}})",
          R"({"_meta":{"a":{"b":[1,true,{"c":null}]},"d":[],"e":false}})", R"({"_meta":{"progresstoken":{}}})",
          R"({"_meta":{"a":[1],"progressToken":3}})"})
        EXPECT_TRUE(decode_tool_call(good)) << good;
    // Repeated arguments objects are merged, not replaced: a goes from 1 to 3 and b is added.
    auto merged = decode_tool_call(R"({"Name":"t","arguments":{"a":1},"arguments":{"b":2,"a":3}})");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->name, "t");
    EXPECT_EQ(to_json(JsonValue{*merged->arguments}), R"({"a":3,"b":2})");
    // A later null drops what an earlier arguments object gave.
    auto dropped = decode_tool_call(R"({"arguments":{"a":1},"arguments":null})");
    EXPECT_FALSE(dropped->arguments);
}

TEST(StringArgument, ReadsEveryKindAsText) {
    // Fractions are cut toward zero (30.7 to 30, -3.9 to -3), and numbers past the signed 64-bit
    // range stop at its maximum. Booleans become 1 or 0. Strings lose surrounding white space,
    // including U+3000 and U+2029.
    auto call = decode_tool_call(R"({"arguments":{"limit":" 30\n","f":30.7,"neg":-3.9,"big":1e300,"follow":true,
        "no":false,"rev":null,"list":[],"obj":{},"Rev":"x","u":18446744073709551615,"ws":"\u3000a b\u2029"}})");
    ASSERT_TRUE(call);
    struct Case {
        std::string_view name, text;
    } cases[] = {
        {"limit", "30"}, {"f", "30"},  {"neg", "-3"}, {"big", "9223372036854775807"}, {"follow", "1"},
        {"no", "0"},     {"rev", ""},  {"list", ""},  {"obj", ""},                     {"missing", ""},
        {"REV", ""},     {"u", "9223372036854775807"},  {"ws", "a b"},
    };
    // Null, lists, objects and missing names all give empty text, so a caller cannot tell them
    // apart. Names are matched exactly: "REV" finds neither "rev" nor "Rev".
    for (const Case& c : cases) EXPECT_EQ(string_argument(call->arguments, c.name), c.text) << c.name;
    EXPECT_EQ(string_argument(std::nullopt, "limit"), "");
}

TEST(CompactJsonText, DropsSpaceOutsideStringsAndEscapesHtml) {
    // An escaped quote does not end the string, so the "<" after it is still escaped; after an
    // escaped backslash the next character is read afresh. Numbers are copied without conversion,
    // which lets 1e400 through.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"7", "7"},
        {R"( { "k" : "<a&b>" } )", R"({"k":"\u003ca\u0026b\u003e"})"},
        {R"(  " a b "  )", R"(" a b ")"},
        {R"("\"<")", R"("\"\u003c")"},
        {R"("\\<")", R"("\\\u003c")"},
        {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
        {"1e400", "1e400"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_json_text(c.in).value(), c.out) << c.in;
    EXPECT_FALSE(write_json_text("[1"));
    // Empty input is refused, since it holds no value at all.
    EXPECT_FALSE(write_json_text(""));
}

TEST(OwnerName, AcceptsOnlyOwnerSlashName) {
    // Exactly one slash is needed, with text on both sides. A dot may stand inside a part but not
    // begin it.
    for (std::string_view ok : {"octo/hello.world", "a_b/c-d", "a/b"}) EXPECT_TRUE(is_owner_name(ok)) << ok;
    for (std::string_view bad : {"octo", "/x", "x/", "x/y/z", ".x/y", "x/.y", "x y/z", "a/b/", "a/", "a//b", ""})
        EXPECT_FALSE(is_owner_name(bad)) << bad;
}

} // namespace
} // namespace zerva::mcp
