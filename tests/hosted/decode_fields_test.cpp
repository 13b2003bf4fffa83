// The field decoders: value kinds and object splitting, key matching with case folding,
// string unquoting, the request records with their error texts, the commit change with
// its base64 content, and agreement with Python's base64 and case mappings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "hosted/json/base64.hpp"
#include "hosted/json/errors.hpp"
#include "hosted/json/fields.hpp"
#include "hosted/json/records.hpp"
#include "hosted/json/text.hpp"
#include "tests/support/process.hpp"

namespace zerva::hosted {
namespace {

std::string hex_of(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The cast to unsigned char comes before the shift because char may be signed: byte e2 would
    // otherwise be negative and index outside kHex. With it, e2 gives 14 and 2, so the text "e2".
    for (char c : bytes) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    // Two digits make one byte, and an odd last digit is dropped since the loop needs i + 1 inside
    // the text. A pair that starts with no hex digit makes std::stoi throw, so callers pass hex
    // only.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Runs a Python program with one input per line (hex) and gives back its output lines.
std::vector<std::string> python_lines(const std::string& program, const std::vector<std::string>& inputs) {
    std::string stdin_text;
    // Hex keeps a line break or NUL inside an input from breaking the rule of one input per line.
    // An empty input still sends its own empty line, so line numbers and input indexes stay in
    // step.
    for (const auto& in : inputs) stdin_text += hex_of(in) + "\n";
    zerva::testing::ProcessOptions options;
    options.input = stdin_text;
    const auto r = zerva::testing::run_process({"python3", "-c", program}, options);
    // A fatal ASSERT cannot be used in a function that returns a value, so after a failure this
    // goes on with whatever was printed. Callers therefore check the number of lines before they
    // rely on them.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream ss(r.out);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

TEST(JsonValues, KindsEndsAndObjectMembers) {
    // Blanks before the value are skipped, and Number is also the answer for a text with nothing
    // in it, so a kind of Number does not prove that digits are there.
    const std::vector<std::pair<std::string, JsonKind>> kinds = {
        {"\"x\"", JsonKind::String}, {" [1]", JsonKind::Array}, {"true", JsonKind::Bool}, {"false", JsonKind::Bool},
        {"null", JsonKind::Null},    {"\t{}", JsonKind::Object}, {"-1", JsonKind::Number}, {"", JsonKind::Number},
    };
    for (const auto& [raw, kind] : kinds) EXPECT_EQ(json_kind(raw), kind) << raw;

    // Brackets count only outside strings. The "]" at 3 and the "}" at 14 sit inside quotes, and
    // the quote at 13 is escaped, so the array closes at 17 and the end is 18.
    EXPECT_EQ(json_value_end(R"(["a]",{"b":"\"}"}] x)", 0), 18u);
    // The two backslashes at 2 and 3 are one escaped backslash, so the quote at 4 does close the
    // string. In the next case a single backslash escapes the quote at 3 and the string runs on to
    // the one at 5.
    EXPECT_EQ(json_value_end(R"("a\\"b")", 0), 5u);
    EXPECT_EQ(json_value_end(R"("a\"b" )", 0), 6u);
    // A number or word has no closing mark of its own: it ends before the comma or bracket that
    // follows, which is not counted.
    EXPECT_EQ(json_value_end("12.5e3,", 0), 6u);
    EXPECT_EQ(json_value_end("true]", 0), 4u);
    EXPECT_EQ(json_value_end("[[1]", 0), 4u); // the text ends first

    const auto members = split_json_object(R"( { "a" : [1, {"b": "}"}] , "c\u0041":"x\"y" , "d" : 12,"e":{} } )");
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[0].value, R"([1, {"b": "}"}])");
    EXPECT_EQ(members[1].key, "cA");
    EXPECT_EQ(members[1].value, R"("x\"y")");
    EXPECT_EQ(members[2].value, "12");
    EXPECT_EQ(members[3].value, "{}");
    EXPECT_TRUE(split_json_object("{}").empty());
    EXPECT_TRUE(split_json_object(" { } ").empty());
}

TEST(JsonValues, Unquote) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\ud800x")", "\xef\xbf\xbdx"},
        {R"("\udc00")", "\xef\xbf\xbd"},
        {R"("\ud800\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
        {R"("\ud800\ude00\udc00")", "\xf0\x90\x88\x80\xef\xbf\xbd"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"\xe2\x82" "a\"", "\xef\xbf\xbd\xef\xbf\xbd" "a"},
        {"\"\xe2\x82" "a\\n\"", "\xef\xbf\xbd\xef\xbf\xbd" "a\n"},
        {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
        {R"("")", ""},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(unquote_json_string(raw), want) << raw;
    // Reading starts at the given offset and takes digits of both cases. Fewer than four
    // characters left gives -1, which no four digits can yield.
    EXPECT_EQ(hex4_value("x00eF", 1), 0xef);
    EXPECT_EQ(hex4_value("00e", 0), -1);
}

// The streamed decoding against unquote_json_string on the whole value: split at every
// place (inside escapes, surrogate pairs and characters too), with a limit on the bytes
// held, and what it tells of the whole.
TEST(JsonValues, TextDecodedInPiecesAsWhole) {
    const std::vector<std::string> contents = {
        "plain", R"(\"\\\/\b\f\n\r\t)", R"(\u00e9\u00E9)", R"(\ud83d\ude00)", R"(\ud800x)", R"(\ud800\ud800\udc00)",
        R"(\ud800\u0041)", R"(a\u0000b)", "\xe2\x82" "a\\n", "\xf0\x9f\x98\x80\xf0\x9f", "\xc3", "\xed\xa0\x80",
        R"(\ud800)", R"( \t\u3000\u2028)", "\xe3\x80\x80 x", "",
    };
    for (const std::string& content : contents) {
        // The contents are listed without quotes because the decoder is fed only what stands
        // between them, while unquote_json_string takes the whole literal.
        const std::string whole = unquote_json_string("\"" + content + "\"");
        for (size_t keep : {SIZE_MAX, size_t{0}, size_t{3}}) {
            // Both ends are included, so one of the two pieces may be empty, and feeding nothing
            // must change nothing.
            for (size_t at = 0; at <= content.size(); ++at) {
                TextDecoder text(keep);
                text.feed(std::string_view(content).substr(0, at));
                text.feed(std::string_view(content).substr(at));
                const DecodedText got = std::move(text).finish();
                EXPECT_EQ(got.text, whole.substr(0, keep)) << content << " split at " << at;
                // The size and the flags below describe the whole text, even the part not held.
                // For U+3000, a blank and "x" under a limit of 3, only the three bytes of U+3000
                // are kept, yet blank must be false because of the "x".
                EXPECT_EQ(got.size, whole.size()) << content;
                EXPECT_EQ(got.over_limit, whole.size() > keep) << content;
                EXPECT_EQ(got.nul, whole.find('\0') != std::string::npos) << content;
                EXPECT_EQ(got.blank, core::trim_white_space(whole).empty()) << content;
            }
        }
    }
    // One byte at a time: what the body reader may hand on.
    TextDecoder bytes;
    // The view points at the loop variable, which is gone after each pass, so the decoder has to
    // copy what it needs of an unfinished escape. The surrogate pair here is spread over twelve
    // feeds.
    for (char c : std::string(R"(\ud83d\ude00\u00e9)")) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(std::move(bytes).finish().text, "\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(FieldNames, FoldAndMatch) {
    EXPECT_EQ(fold_name("Name"), "NAME");
    EXPECT_EQ(fold_name("content_base64"), "CONTENT_BASE64");
    // Folding is lower case first, then upper case. Upper case alone would leave the Kelvin sign
    // as it is; by way of "k" it becomes the plain letter K.
    EXPECT_EQ(fold_name("\xe2\x84\xaa"), "K");       // Kelvin sign
    EXPECT_EQ(fold_name("\xc5\xbf"), "S");           // long s
    // A fold can change the length in characters, here from one to two, so names cannot be
    // compared place by place before both are folded.
    EXPECT_EQ(fold_name("stra\xc3\x9f" "e"), "STRASSE"); // sharp s
    EXPECT_EQ(fold_name("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");

    const std::vector<std::string_view> fields = {"Name", "name", "scope"};
    EXPECT_EQ(match_field_name("name", fields), 1u);  // byte-equal wins over an earlier fold
    EXPECT_EQ(match_field_name("NAME", fields), 0u);  // else the first that folds alike
    EXPECT_EQ(match_field_name("\xc5\xbf" "cope", fields), 2u);
    EXPECT_EQ(match_field_name("nickname", fields), std::nullopt);
    EXPECT_EQ(match_field_name("", fields), std::nullopt);
}

// The folding table against Python's full case mappings, for every character.
TEST(FieldNames, FoldAgreesWithPythonForEveryCharacter) {
    // Only characters that the fold changes are printed, as the code point and the UTF-8 bytes in
    // hex. Surrogates are skipped here and in the loop below, since they have no UTF-8 form.
    const auto lines = python_lines(
        "import sys\n"
        "for cp in range(0x110000):\n"
        "    if 0xD800 <= cp <= 0xDFFF: continue\n"
        "    f = chr(cp).lower().upper()\n"
        "    if f != chr(cp): print(cp, f.encode().hex())\n",
        {});
    // A near-empty table would turn ordinary lower-case letters into mismatches, so the test stops
    // here if Python gave too little.
    ASSERT_GT(lines.size(), 1000u);
    std::map<char32_t, std::string> folds;
    for (const auto& line : lines) {
        const auto blank = line.find(' ');
        // A line such as "97 41" says that code point 97, "a", folds to the byte 41, "A". The
        // number before the blank is decimal, the part after it hex.
        folds[static_cast<char32_t>(std::stoul(line.substr(0, blank)))] = from_hex(line.substr(blank + 1));
    }
    size_t wrong = 0;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string c;
        core::append_utf8(c, cp);
        auto it = folds.find(cp);
        // A character that is not in the table is one that Python leaves alone, so it must fold to
        // itself.
        const std::string& want = it == folds.end() ? c : it->second;
        // The count goes up only on a mismatch, because && skips the rest otherwise. Ten are
        // reported one by one; the total is checked after the loop, so a bad table does not flood
        // the output.
        if (fold_name(c) != want && ++wrong <= 10) ADD_FAILURE() << "U+" << std::hex << uint32_t(cp);
    }
    EXPECT_EQ(wrong, 0u);
}

std::string err_text(const DecodeError& e) { return request_body_error_text(e); }

TEST(Records, RepoRequest) {
    // A body of null is accepted and leaves the record at its defaults. For a string field null
    // likewise changes nothing, so an earlier value stays, while a repeated key overwrites it even
    // when spelled in another case.
    EXPECT_EQ(decode_repo_request("null").value().name, "");
    EXPECT_EQ(decode_repo_request(R"({"NAME":"a"})").value().name, "a");
    EXPECT_EQ(decode_repo_request(R"({"name":"a","Name":"b"})").value().name, "b");
    EXPECT_EQ(decode_repo_request(R"({"name":"a","name":null})").value().name, "a");
    // Unknown keys are skipped together with their whole value, so the "name" nested inside "x"
    // must not reach the record.
    EXPECT_EQ(decode_repo_request(R"({"nickname":"a","x":[1,{"name":"b"}]})").value().name, "");
    EXPECT_EQ(decode_repo_request(R"({"name":"caf\u00e9"})").value().name, "caf\xc3\xa9");

    // A body of the wrong kind names the whole struct type, a member of the wrong kind only its
    // field. The field appears under its own name: the key sent as "Name" is reported as .name.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[]", R"(json: cannot unmarshal array into Go value of type struct { Name string "json:\"name\"" })"},
        {"\"x\"", R"(json: cannot unmarshal string into Go value of type struct { Name string "json:\"name\"" })"},
        {"12", R"(json: cannot unmarshal number into Go value of type struct { Name string "json:\"name\"" })"},
        {"true", R"(json: cannot unmarshal bool into Go value of type struct { Name string "json:\"name\"" })"},
        {R"({"Name":1})", "json: cannot unmarshal number into Go struct field .name of type string"},
        {R"({"name":{}})", "json: cannot unmarshal object into Go struct field .name of type string"},
    };
    for (const auto& [raw, want] : refused) {
        auto r = decode_repo_request(raw);
        // Stops the test here, since reading error() from a result that holds a value would not be
        // valid.
        ASSERT_FALSE(r) << raw;
        EXPECT_EQ(err_text(r.error()), want);
    }
    // The route's message around it.
    EXPECT_EQ(route_body_error(decode_repo_request("[]").error()).text(),
              R"(the body is not the JSON this route takes: json: cannot unmarshal array into Go value of type struct { Name string "json:\"name\"" })");
}

TEST(Records, TokenRequest) {
    auto ok = decode_token_request(
        R"({"name":"laptop","scope":"write","expires_at":"2030-01-02T03:04:05.5+02:00","other":1})");
    ASSERT_TRUE(ok) << err_text(ok.error());
    EXPECT_EQ(ok->name, "laptop");
    EXPECT_EQ(ok->scope, "write");
    ASSERT_TRUE(ok->expires_at);
    // The time keeps the offset and the fraction it was sent with; it is not turned into UTC.
    EXPECT_EQ(core::format_rfc3339_nano(*ok->expires_at), "2030-01-02T03:04:05.5+02:00");
    // Null clears this field, even after an earlier time, whereas for the string fields null keeps
    // what was there.
    EXPECT_FALSE(decode_token_request(R"({"expires_at":null})").value().expires_at);
    EXPECT_FALSE(decode_token_request(R"({"expires_at":"2030-01-02T03:04:05Z","expires_at":null})").value().expires_at);

    // The first error wins; the later ones are dropped.
    auto both = decode_token_request(R"({"name":5,"scope":true})");
    ASSERT_FALSE(both);
    EXPECT_EQ(err_text(both.error()), "json: cannot unmarshal number into Go struct field .name of type string");
    // Which error is first depends on the order in the body, not on the order of the record's
    // fields: the time stands before the name here, so its error is the one reported.
    auto time_first = decode_token_request(R"({"expires_at":"2030-13-01T00:00:00Z","name":5})");
    ASSERT_FALSE(time_first);
    EXPECT_EQ(err_text(time_first.error()), R"(parsing time "2030-13-01T00:00:00Z": month out of range)");
    // The time field has its own error for a value that is no string, without the field name or
    // the kind found that the other fields give.
    auto not_string = decode_token_request(R"({"Expires_At":12})");
    ASSERT_FALSE(not_string);
    EXPECT_EQ(err_text(not_string.error()), "Time.UnmarshalJSON: input is not a JSON string");
    EXPECT_EQ(err_text(decode_token_request("[]").error()),
              R"(json: cannot unmarshal array into Go value of type struct { Name string "json:\"name\""; Scope string "json:\"scope\""; ExpiresAt *time.Time "json:\"expires_at\"" })");
}

TEST(Records, MissingBlobsAndMerge) {
    using List = std::optional<std::vector<std::string>>;
    // A null element takes up a place as an empty string, so the list keeps its length of three.
    EXPECT_EQ(decode_missing_blobs_request(R"({"blobs":["a",null,"b"]})").value().blobs,
              List(std::vector<std::string>{"a", "", "b"}));
    // An empty list and no list are different results: [] gives a list with nothing in it, while
    // null or a missing key gives none, and a later null also drops a list already read.
    EXPECT_EQ(decode_missing_blobs_request(R"({"blobs":[ ]})").value().blobs, List(std::vector<std::string>{}));
    EXPECT_EQ(decode_missing_blobs_request(R"({"blobs":null})").value().blobs, List());
    EXPECT_EQ(decode_missing_blobs_request(R"({"blobs":["a"],"blobs":null})").value().blobs, List());
    EXPECT_EQ(decode_missing_blobs_request("{}").value().blobs, List());
    EXPECT_EQ(decode_missing_blobs_request("null").value().blobs, List());
    // An element of the wrong kind is reported against the element type, string; in the next case
    // the field as a whole is wrong and the type is []string.
    EXPECT_EQ(err_text(decode_missing_blobs_request(R"({"blobs":["a",1]})").error()),
              "json: cannot unmarshal number into Go struct field .blobs of type string");
    EXPECT_EQ(err_text(decode_missing_blobs_request(R"({"blobs":"a"})").error()),
              "json: cannot unmarshal string into Go struct field .blobs of type []string");

    // A failed element leaves the field as it was.
    List field = std::vector<std::string>{"x"};
    // The "b" is good and comes before the bad element, yet it must not show up in the field.
    EXPECT_FALSE(decode_string_list_field(R"(["b",[]])", "blobs", field));
    EXPECT_EQ(field, List(std::vector<std::string>{"x"}));

    auto merge = decode_merge_request(
        R"({"ref":"main","base":"b","OURS":"o","theirs":"t","me\u017f\u017fage":"Merge \ud83d\ude00"})");
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->ref, "main");
    EXPECT_EQ(merge->base, "b");
    EXPECT_EQ(merge->ours, "o");
    EXPECT_EQ(merge->theirs, "t");
    EXPECT_EQ(merge->message, "Merge \xf0\x9f\x98\x80");
    EXPECT_EQ(err_text(decode_merge_request(R"({"theirs":false})").error()),
              "json: cannot unmarshal bool into Go struct field .theirs of type string");
}

TEST(Records, StringValue) {
    // The starting text shows that null succeeds without writing to the destination, which an
    // empty string could not tell apart from being cleared.
    std::string dest = "kept";
    EXPECT_TRUE(decode_string_value("null", dest));
    EXPECT_EQ(dest, "kept");
    EXPECT_TRUE(decode_string_value(R"("a\tb")", dest));
    EXPECT_EQ(dest, "a\tb");
    for (auto [raw, kind] : std::vector<std::pair<std::string, std::string>>{
             {"1", "number"}, {"[]", "array"}, {"{}", "object"}, {"false", "bool"}}) {
        auto r = decode_string_value(raw, dest);
        ASSERT_FALSE(r);
        // A value decoded by itself has no field to name, so the text speaks of a Go value of type
        // string.
        EXPECT_EQ(err_text(r.error()), "json: cannot unmarshal " + kind + " into Go value of type string");
    }
}

TEST(Records, Change) {
    using Content = ChangeRequest::Content;
    auto full = decode_change(
        R"({"path":"a/b.txt","content_base64":"aGk=","blob":"","delete":false,"executable":true})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->path, "a/b.txt");
    EXPECT_EQ(full->content_state, Content::Bytes);
    EXPECT_EQ(full->content, "hi");
    EXPECT_FALSE(full->delete_);
    EXPECT_EQ(full->executable, true);

    // A null change is accepted and has Absent content. That is not the same as Bytes with nothing
    // in them, which an empty string gives further down.
    auto null_change = decode_change("null");
    ASSERT_TRUE(null_change);
    EXPECT_EQ(null_change->content_state, Content::Absent);
    EXPECT_FALSE(null_change->executable);

    struct ContentCase {
        std::string value;
        Content state;
        std::string bytes;
    };
    const std::vector<ContentCase> contents = {
        {R"("aGk=")", Content::Bytes, "hi"},
        {R"("aGk")", Content::NotBase64, ""},
        {R"("aG\nk=")", Content::Bytes, "hi"},
        {R"("aG\r\nk\u003d")", Content::Bytes, "hi"},
        {R"("aG k=")", Content::NotBase64, ""},
        {R"("")", Content::Bytes, ""},
        {"null", Content::Absent, ""},
    };
    for (const auto& c : contents) {
        auto r = decode_change(R"({"path":"p","content_base64":)" + c.value + "}");
        // Bad base64 does not fail the decoding of the record. The result is still a change, and
        // only content_state tells that the string was no base64, so callers must look at it
        // before they use content.
        ASSERT_TRUE(r) << c.value;
        EXPECT_EQ(r->content_state, c.state) << c.value;
        EXPECT_EQ(r->content, c.bytes) << c.value;
    }
    // A later null drops the content held before; a later string replaces it.
    EXPECT_EQ(decode_change(R"({"content_base64":"aGk=","content_base64":null})")->content_state, Content::Absent);
    // The first string is no base64 at all. Its state must not stick once a good string follows,
    // even under a key that matches only by folding.
    EXPECT_EQ(decode_change(R"({"content_base64":"!!","Content_Base64":"aGk="})")->content, "hi");
    // delete: null leaves it; executable: null makes it absent again.
    EXPECT_TRUE(decode_change(R"({"delete":true,"delete":null})")->delete_);
    EXPECT_FALSE(decode_change(R"({"executable":true,"executable":null})")->executable);

    // A content_base64 of the wrong JSON kind refuses the whole record, unlike a string with bad
    // base64 in it. Where both path and delete are wrong, the path error is reported because it
    // comes first.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"delete":"yes"})", "json: cannot unmarshal string into Go struct field .delete of type bool"},
        {R"({"executable":1})", "json: cannot unmarshal number into Go struct field .executable of type bool"},
        {R"({"content_base64":[]})", "json: cannot unmarshal array into Go struct field .content_base64 of type string"},
        {R"({"path":true,"delete":"x"})", "json: cannot unmarshal bool into Go struct field .path of type string"},
        {"[]", std::string("json: cannot unmarshal array into Go value of type ") + std::string(kChangeRequestType)},
    };
    for (const auto& [raw, want] : refused) {
        auto r = decode_change(raw);
        ASSERT_FALSE(r) << raw;
        EXPECT_EQ(err_text(r.error()), want);
    }
}

// base64 against Python's strict decoder, with line breaks removed first on both sides.
TEST(Base64, AgreesWithPython) {
    // Some texts leave bits over in their last character: in "aGl=" the "l" is 37, 100101, and its
    // last two bits belong to neither of the two bytes. Both decoders must treat such texts alike.
    // The case with a NUL gives its length, or the NUL would be lost.
    std::vector<std::string> inputs = {
        "",     "aGk=", "aGk",  "aGk==", "aG==", "aG=",  "a",        "ab==", "aGl=",  "aGk=aGk=", "====",
        "a===", "aG=k", "+/+/", "-_-_",  "aGk*", "YQ==YQ==", "YQ",   "YQ=",  "YWI=",  "YWJj",     "=YWJ",
        "Y===", "YW==", "AB==", "AAB=",  "//8=", "QUJD RA==", std::string("aGk=\0", 5), "\xc3\xa9",
        "aGVsbG8gd29ybGQ=", "aG\r\nk=", "\n", "aGk=\n", "\raGk=", "a\nG\nk\n=", "aG==\r\n\r\n", "aG=\n=", "aGk=\nx",
    };
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n";
    for (int i = 0; i < 600; ++i) {
        std::string s;
        const size_t n = rng() % 14;
        for (size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
        inputs.push_back(s);
    }
    // Proper encodings of random bytes, so the decoded bytes are compared too.
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 200; ++i) {
        std::string bytes;
        for (size_t k = 0, n = rng() % 40; k < n; ++k) bytes += static_cast<char>(rng());
        std::string enc;
        for (size_t k = 0; k < bytes.size(); k += 3) {
            // Three bytes fill 24 bits, cut into four values of six. "hi" gives 686900, which is
            // 26, 6, 36 and 0, so "aGk", and since there is no third byte the last place takes
            // "=". The shift binds tighter than &, so w >> 18 & 63 needs no brackets.
            uint32_t w = static_cast<unsigned char>(bytes[k]) << 16;
            if (k + 1 < bytes.size()) w |= static_cast<unsigned char>(bytes[k + 1]) << 8;
            if (k + 2 < bytes.size()) w |= static_cast<unsigned char>(bytes[k + 2]);
            enc += kB64[w >> 18 & 63];
            enc += kB64[w >> 12 & 63];
            enc += k + 1 < bytes.size() ? kB64[w >> 6 & 63] : '=';
            enc += k + 2 < bytes.size() ? kB64[w & 63] : '=';
        }
        inputs.push_back(enc);
    }
    std::vector<std::string> stripped;
    for (const auto& s : inputs) {
        std::string t;
        for (char c : s)
            if (c != '\r' && c != '\n') t += c;
        stripped.push_back(t);
    }
    const auto lines = python_lines(
        "import sys, base64, binascii\n"
        "for line in sys.stdin:\n"
        "    try: print('ok', base64.b64decode(bytes.fromhex(line.strip()), validate=True).hex())\n"
        "    except (binascii.Error, ValueError): print('err')\n",
        stripped);
    // Results are paired with inputs by index alone, so a missing line would shift every later
    // comparison or read past the end.
    ASSERT_EQ(lines.size(), inputs.size());
    // One difference: Python's strict mode takes "=" after a whole last group ("AAAA="),
    // which is an extra "=" here and refused.
    const auto extra_padding = [](const std::string& s) {
        // For "AAAA=" the last data character is at 3, so four characters of data, a whole group,
        // are followed by "=" and the answer is true. "aGk==" has three and is left to Python. The
        // last condition excludes texts such as "aGk=YWJj=", with an earlier "=" among the data.
        const size_t data = s.find_last_not_of('=');
        return data != std::string::npos && data + 1 < s.size() && (data + 1) % 4 == 0 &&
               s.find('=') == data + 1;
    };
    size_t differing = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto got = decode_base64_content(inputs[i]);
        std::string want = lines[i];
        // Only an accepted text is turned into a refusal and counted. If Python refuses it too,
        // the two already agree and nothing is excused.
        if (extra_padding(stripped[i]) && want.starts_with("ok")) {
            want = "err";
            ++differing;
        }
        // An empty result still compares equal: Python prints "ok", a blank and an empty hex text,
        // which is what is built here.
        EXPECT_EQ(got ? "ok " + hex_of(*got) : std::string("err"), want) << "input " << hex_of(inputs[i]);
    }
    // Bounds how often the exception may apply, so that it cannot hide a wider disagreement. With
    // 839 inputs, at most 40 may be excused.
    EXPECT_LT(differing, inputs.size() / 20);
    EXPECT_EQ(decode_base64_content("AAAA="), std::nullopt);
    EXPECT_EQ(decode_base64_content("aGk=="), std::nullopt);
}

// The decoder fed in pieces against decode_base64_content on the whole text: plain text
// split anywhere, the same text written as a JSON string with escapes (split inside them
// too), and a limit on the bytes held.
TEST(Base64, FedInPiecesAsWhole) {
    using Outcome = Base64ContentDecoder::Outcome;
    std::mt19937 rng(11);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> texts = {"", "aGk=", "aGk", "aGk==", "aG=k", "aGk=\n", "aGk=x", "\r\n", "YWJj\nYWJj"};
    for (int i = 0; i < 400; ++i) {
        std::string s;
        const size_t groups = rng() % 40;
        for (size_t k = 0; k < 4 * groups; ++k) s += alphabet[rng() % alphabet.size()];
        // Whole groups get one of these endings: two kinds of proper padding, one stray character
        // at a random place, or a lost last character that leaves a group short. The default
        // leaves the text intact. The empty check is needed because pop_back on an empty string is
        // undefined.
        switch (rng() % 6) {
        case 0: s += "QQ=="; break;
        case 1: s += "QUI="; break;
        case 2: s.insert(rng() % (s.size() + 1), std::string(1, "\n\r= *-"[rng() % 6])); break;
        case 3: if (!s.empty()) s.pop_back(); break;
        default: break;
        }
        texts.push_back(s);
    }
    // The text as a JSON string's content: some characters written as escapes.
    const auto as_json = [&](const std::string& text) {
        std::string out;
        for (char c : text) {
            const unsigned r = rng() % 8;
            if (c == '/' && r == 0) out += "\\/";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (r == 1) {
                char esc[8];
                std::snprintf(esc, sizeof esc, r % 2 ? "\\u%04X" : "\\u%04x", static_cast<unsigned char>(c));
                out += esc;
            } else out += c;
        }
        return out;
    };
    for (const std::string& text : texts) {
        const auto want = decode_base64_content(text);
        const std::string json = as_json(text);
        for (int round = 0; round < 4; ++round) {
            // The first round has no limit, so the complete bytes are compared at least once for
            // each text; the others draw a limit from 0 to 39.
            const size_t keep = round == 0 ? SIZE_MAX : rng() % 40;
            Base64ContentDecoder plain(keep), escaped(keep);
            for (size_t at = 0; at < text.size();) {
                const size_t n = std::min<size_t>(1 + rng() % 9, text.size() - at);
                plain.feed_text(std::string_view(text).substr(at, n));
                at += n;
            }
            for (size_t at = 0; at < json.size();) {
                const size_t n = std::min<size_t>(1 + rng() % 9, json.size() - at);
                escaped.feed_json(std::string_view(json).substr(at, n));
                at += n;
            }
            // Bad text comes before the limit: a defect found after the limit has been passed must
            // still give NotBase64, so the decoder has to go on checking characters it no longer
            // stores.
            const Outcome outcome = !want ? Outcome::NotBase64 : want->size() > keep ? Outcome::OverLimit : Outcome::Bytes;
            for (auto* d : {&plain, &escaped}) {
                EXPECT_EQ(d->finish(), outcome) << text << " as " << json << " keep " << keep;
                if (outcome != Outcome::NotBase64) { // over the limit, nothing is held
                    EXPECT_EQ(d->take_bytes(), outcome == Outcome::Bytes ? *want : std::string()) << text;
                }
            }
        }
    }
    // An escape outside ASCII is never base64, nor is a backslash written as text.
    Base64ContentDecoder high;
    high.feed_json("aGk\\u00");
    high.feed_json("e9");
    EXPECT_EQ(high.finish(), Outcome::NotBase64);
    Base64ContentDecoder slash;
    // To feed_text a backslash is a character like others and lies outside the alphabet. Only
    // feed_json would read this pair as an escaped "/".
    slash.feed_text("aG\\/");
    EXPECT_EQ(slash.finish(), Outcome::NotBase64);
}

// What a decoder ends with; the id is that of its bytes whenever it has them.
struct Decoded {
    Base64ContentDecoder::Outcome outcome;
    std::string bytes;

    bool operator==(const Decoded&) const = default;
};

Decoded decoded(Base64ContentDecoder& d) {
    // The order matters: finish() settles the outcome before the bytes are taken. Values in braces
    // are evaluated from left to right, which a plain function call would not promise. The bytes
    // and the id are taken out, so each decoder goes through here once.
    Decoded out{d.finish(), d.take_bytes()};
    const std::string id = d.take_id();
    // The id is compared only for the Bytes outcome, as the other outcomes have no complete bytes
    // here to hash.
    if (out.outcome == Base64ContentDecoder::Outcome::Bytes) {
        EXPECT_EQ(id, core::sha256_hex(out.bytes));
    }
    return out;
}

// Lets the test library print a mismatch in readable form; the bytes go out as hex because they
// are arbitrary.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
    return os << "outcome " << static_cast<int>(d.outcome) << " bytes " << hex_of(d.bytes);
}

// The fast path (feed_text, and feed_json on the text written as a JSON string) against
// the careful one (feed_text_by_char): the same outcome, bytes and id for texts that put
// each character the fast path must leave (line breaks, "=", escapes, characters outside
// the alphabet) at every place of a group, at the edges of the steps of four groups and of
// the blocks that are hashed, fed whole, cut once at every position and in random pieces,
// under limits at the edge of the size.
TEST(Base64, FastAgreesWithCareful) {
    std::mt19937 rng(23);
    const std::string alphabet(core::kBase64Alphabet);
    const auto encoded = [&](size_t n) {
        std::string bytes;
        for (size_t k = 0; k < n; ++k) bytes += static_cast<char>(rng());
        return core::base64_encode(bytes);
    };
    // Texts of the table: a long one crosses a hashed block (8192 groups) with a defect
    // on either side of it.
    const std::string block = encoded(3 * 8192);
    const std::string last = block.substr(block.size() - 1), but_last = block.substr(0, block.size() - 1);
    // Eighty characters are five full steps of sixteen; 81 leaves one over and 79 with "=" puts
    // the padding in the last place of a step. In the long texts the defect stands just before, at
    // or after the block's end: but_last + "\n" + last, for example, breaks the line inside the
    // final group of the block.
    std::vector<std::string> texts = {
        "", "QUJD", "QUJDRA==", "QUJDREU=", "QUJDREVGQUJD", std::string(80, 'A'), std::string(81, 'A'),
        std::string(79, 'A') + "=", "QUJDQUJDQUJDQUJDQUJD=", "QUJDQUJDQUJDQUJDQUJ=D", "QUJDQUJDQUJDQUJDQU==QUJD",
        "QUJDQUJDQUJDQUJDQUJDQUJ\nD", "Q\r\nUJDQUJDQUJDQUJDQUJDQUJD", "QUJDQUJDQUJDQUJDQUJDQU*D",
        "QUJDQUJDQUJDQUJD\xc3\xa9JDQUJD", std::string("QUJDQUJD\0UJDQUJDQUJDQUJD", 24),
        block + encoded(50), block + "\n" + encoded(50), but_last + "\n" + last + "QUJD", block + "*",
        but_last.substr(0, but_last.size() - 1) + "=" + last, block + "QQ==QUJD",
    };
    for (int i = 0; i < 300; ++i) {
        std::string s = encoded(rng() % 120);
        for (int edits = static_cast<int>(rng() % 4); edits > 0; --edits) {
            // The place is drawn again for each edit because the length has changed. It may equal
            // the size, which is fine for an insert but not for an overwrite, hence the checks in
            // the cases that replace a character.
            const size_t at = rng() % (s.size() + 1);
            switch (rng() % 9) {
            case 0: s.insert(at, "\r\n"); break;
            case 1: s.insert(at, std::string(1, "\r\n"[rng() % 2])); break;
            case 2: s.insert(at, "="); break; // padding mid-text
            case 3: s.insert(at, "=="); break;
            case 4: // a missing character or "="
                if (!s.empty()) s.pop_back();
                break;
            case 5: s += rng() % 2 ? "=" : "QUJD"; break; // an extra "=", or data after padding
            case 6: // outside the alphabet
                // The explicit length of 10 keeps the closing NUL as one of the choices.
                if (at < s.size()) s[at] = std::string_view(" *-_.\"\\\x7f\xff\0", 10)[rng() % 10];
                break;
            case 7: // bits left over in the last character, maybe
                if (at < s.size()) s[at] = alphabet[rng() % 64];
                break;
            default: s.insert(at, encoded(3 * (1 + rng() % 8))); // more whole groups
            }
        }
        texts.push_back(s);
    }
    // The text as a JSON string's content, some characters written as escapes.
    const auto as_json = [&](const std::string& text) {
        std::string out;
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            char esc[8];
            if (c == '"' || c == '\\') (out += '\\') += c;
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (u < 0x20 || (u < 0x80 && rng() % 8 == 0)) {
                std::snprintf(esc, sizeof esc, rng() % 2 ? "\\u%04X" : "\\u%04x", u);
                out += esc;
            } else if (c == '/' && rng() % 2) out += "\\/";
            else out += c;
        }
        return out;
    };
    for (const std::string& text : texts) {
        const std::string json = as_json(text);
        Base64ContentDecoder whole_careful;
        whole_careful.feed_text_by_char(text);
        const Decoded want = decoded(whole_careful);
        std::vector<size_t> keeps = {SIZE_MAX, 0};
        if (want.outcome == Base64ContentDecoder::Outcome::Bytes) {
            // For an empty result size - 1 wraps round to SIZE_MAX, and the check below drops it.
            // For two bytes the limits are 3, 2 and 1, of which only the last is exceeded.
            for (size_t k : {want.bytes.size() + 1, want.bytes.size(), want.bytes.size() - 1})
                if (k <= want.bytes.size() + 1) keeps.push_back(k);
        }
        for (const size_t keep : keeps) {
            Base64ContentDecoder careful(keep), fast(keep), fast_json(keep), pieces(keep);
            // The careful path runs again for each limit, because the expected outcome and bytes
            // change with it; the result without a limit serves only the cuts further down.
            careful.feed_text_by_char(text);
            const Decoded oracle = decoded(careful);
            fast.feed_text(text);
            fast_json.feed_json(json);
            for (size_t at = 0; at < text.size();) {
                // Pieces of up to 40 characters may hold two whole steps of sixteen or less than
                // one group, so the decoder keeps moving between the two paths with a group half
                // read.
                const size_t n = std::min<size_t>(1 + rng() % 40, text.size() - at);
                pieces.feed_text(std::string_view(text).substr(at, n));
                at += n;
            }
            EXPECT_EQ(decoded(fast), oracle) << hex_of(text) << " keep " << keep;
            EXPECT_EQ(decoded(fast_json), oracle) << json << " keep " << keep;
            EXPECT_EQ(decoded(pieces), oracle) << hex_of(text) << " keep " << keep;
        }
        // Cutting at every position decodes the full text each time, so the cost grows with the
        // square of the length. Only the texts built on the long block pass 400; the random ones
        // stay well below.
        if (text.size() > 400) continue;
        for (size_t at = 0; at <= json.size(); ++at) {
            Base64ContentDecoder cut;
            cut.feed_json(std::string_view(json).substr(0, at));
            cut.feed_json(std::string_view(json).substr(at));
            EXPECT_EQ(decoded(cut), want) << json << " cut at " << at;
        }
        for (size_t at = 0; at <= text.size(); ++at) {
            Base64ContentDecoder cut;
            cut.feed_text(std::string_view(text).substr(0, at));
            cut.feed_text(std::string_view(text).substr(at));
            EXPECT_EQ(decoded(cut), want) << hex_of(text) << " cut at " << at;
        }
    }
}

} // namespace
} // namespace zerva::hosted
