/*
 * Pins the low-level JSON text rules on which content ids depend: escaping and unescaping, UTF-8
 * repair, number text, and the canonical bytes of trees and changesets. An id is the SHA-256 of
 * those bytes, so one changed byte changes the id. The encoders are checked against fixed strings
 * and again against Python and sha256sum. The streaming decoders are fed each input at every pair
 * of cut points and must give the same result as for the whole, provided that finish() is called
 * last.
 */
#include "core/jsontext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::core {
namespace {

TEST(JsonEscape, TheOneStringRule) {
    struct Case {
        std::string in, plain, html;
    };
    // The two columns differ only for <, > and &. U+2027 and U+202A share their first two bytes
    // with U+2028, so they show that the third byte is checked before anything is escaped.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"plain", "plain", "plain"},
        {"\"q\" \\", R"(\"q\" \\)", R"(\"q\" \\)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)", R"(\b\t\n\f\r)"},
        {std::string("\0\x01\x1b\x1f", 4), R"(\u0000\u0001\u001b\u001f)", R"(\u0000\u0001\u001b\u001f)"},
        {"<a href=\"x\">&</a>", R"(<a href=\"x\">&</a>)", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
        {"line\u2028para\u2029", R"(line\u2028para\u2029)", R"(line\u2028para\u2029)"},
        {"\x7f/\u00e9\u20ac\u2027\u202a\U0001F600", "\x7f/\u00e9\u20ac\u2027\u202a\U0001F600",
         "\x7f/\u00e9\u20ac\u2027\u202a\U0001F600"},
        {"\xe2\x80", "\xe2\x80", "\xe2\x80"}, // a lead byte at the end is copied, not read past
    };
    for (const auto& c : cases) {
        // The bracket already in the buffer shows that the function appends and does not
        // overwrite.
        std::string out = "[";
        append_json_escaped(out, c.in, false);
        EXPECT_EQ(out, "[" + c.plain) << c.plain;
        out = "[";
        append_json_escaped(out, c.in, true);
        EXPECT_EQ(out, "[" + c.html) << c.html;
        out.clear();
        // With true as its first argument the fragment form gives the same text as the HTML-safe
        // column, again without surrounding quotes.
        append_json_fragment(true, out, c.in);
        EXPECT_EQ(out, c.html);
    }
    std::string s;
    append_json_string(s, "a\"b");
    EXPECT_EQ(s, R"("a\"b")");
}

// 64 hex digits, the length of a SHA-256 id. The repeated digit makes a swapped pair easy to spot
// in a failed comparison.
constexpr const char* kBlobA = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kBlobB = "2222222222222222222222222222222222222222222222222222222222222222";

TEST(TreeJson, CanonicalBytes) {
    // An empty tree is still a document: its id is the hash of the two bytes "[]", not of no
    // bytes.
    EXPECT_EQ(encode_tree_json({}).json, "[]");
    EXPECT_EQ(encode_tree_json({}).id, sha256_hex("[]"));

    std::vector<TreeEntry> one = {{"a.txt", kBlobA, 5, false}};
    EXPECT_EQ(encode_tree_json(one).json,
              std::string(R"([{"path":"a.txt","blob":")") + kBlobA + R"(","size":5,"executable":false}])");
    // A blob that is not an id (no checked tree has one) is escaped like any text.
    std::vector<TreeEntry> odd = {{"a", "x\"\ny", 1, false}};
    EXPECT_EQ(encode_tree_json(odd).json, R"([{"path":"a","blob":"x\"\ny","size":1,"executable":false}])");

    // Listed in reverse of the wanted order: by byte value B (0x42) comes before a (0x61) and a
    // before b (0x62). Sizes are written as given, from a negative one up to the largest 64-bit
    // value, and <&> stays readable because canonical text does not use the HTML-safe form.
    std::vector<TreeEntry> tree = {
        {"b/<&>.sh", kBlobB, 0, true},
        {"a\u2028\"x\"", kBlobA, -12, false},
        {"B", kBlobA, 9223372036854775807, false},
    };
    const auto before = tree;
    const auto enc = encode_tree_json(tree);
    EXPECT_EQ(tree, before); // the caller's list keeps its order
    EXPECT_EQ(enc.json, std::string("[") +                                                      //
                            R"({"path":"B","blob":")" + kBlobA + R"(","size":9223372036854775807,"executable":false},)" +
                            R"({"path":"a\u2028\"x\"","blob":")" + kBlobA + R"(","size":-12,"executable":false},)" +
                            R"({"path":"b/<&>.sh","blob":")" + kBlobB + R"(","size":0,"executable":true})" + "]");
    EXPECT_EQ(enc.id, sha256_hex(enc.json));
}

TEST(TreeJson, SortIsStableAndBytewise) {
    // "a" < "a/b" < "a0" < "ab" < "\xc3\xa9" (unsigned bytes; "/" has no special place).
    std::vector<TreeEntry> tree = {
        {"\u00e9", kBlobA, 1, false}, {"ab", kBlobA, 2, false}, {"a0", kBlobA, 3, false},
        {"a/b", kBlobA, 4, false},    {"a", kBlobA, 5, false},
    };
    const auto json = encode_tree_json(tree).json;
    size_t last = 0;
    // The quotes belong to the search text: without them "a" would already be found inside "a/b"
    // or a member name. Rising positions then prove the order without spelling out the whole
    // document.
    for (const char* p : {"\"a\"", "\"a/b\"", "\"a0\"", "\"ab\"", "\"\u00e9\""}) {
        const size_t at = json.find(p);
        ASSERT_NE(at, std::string::npos) << p;
        EXPECT_GE(at, last) << p;
        last = at;
    }
}

TEST(ChangesetJson, CanonicalBytes) {
    using namespace std::chrono;
    // The fraction is written with six digits even when fewer would do: half a second becomes
    // .500000. Members come in alphabetical order, from at to tree.
    const DateTime half = DateTime::from_unix(1700000000, 500000000);
    EXPECT_EQ(encode_changeset_json({}, kBlobA, "u1", "first", half),
              std::string(R"({"at":"2023-11-14T22:13:20.500000Z","author":"u1","message":"first","parents":[],"tree":")") +
                  kBlobA + "\"}");

    // Parents keep the order they are given in. B before A here would expose an encoder that sorts
    // them.
    const std::vector<std::string> parents = {kBlobB, kBlobA};
    // Shown at +02:00 and with nanoseconds: hashed in UTC, cut to microseconds.
    DateTime t = DateTime::from_unix(1700000000, 123456789);
    // The offset changes how the time is shown, not the instant. Written in local time it would
    // read 00:13:20 on the following day, and the same commit would get another id in another
    // zone.
    t.offset_seconds = 7200;
    EXPECT_EQ(encode_changeset_json(parents, kBlobA, "id \"7\"", "a\nb\u2028</x>\x7f", t),
              std::string(R"({"at":"2023-11-14T22:13:20.123456Z","author":"id \"7\"","message":"a\nb\u2028</x>)") +
                  "\x7f" + R"(","parents":[")" + kBlobB + R"(",")" + kBlobA + R"("],"tree":")" + kBlobA + "\"}");
    EXPECT_EQ(encode_changeset_json({}, "t", "a", "m", DateTime::from_unix(0, 0)),
              R"({"at":"1970-01-01T00:00:00.000000Z","author":"a","message":"m","parents":[],"tree":"t"})");
}

// An independent reproduction: Python's json module writes the canonical forms of the
// same trees and changesets, and sha256sum hashes them; both must agree with ours byte
// for byte. (One run of each: starting processes dominates the test's time.)
TEST(CanonicalJson, AgreesWithPythonAndSha256sum) {
    // The last tree is unsorted and mixes quotes, a control character, U+2028 and characters of
    // two to four bytes, so sorting and escaping are compared together.
    const std::vector<std::vector<TreeEntry>> trees = {
        {},
        {{"a.txt", kBlobA, 5, false}},
        {{"z/y.bin", kBlobB, 52428800, true},
         {"docs/\u00fcber \"quotes\" & <tags>.md", kBlobA, 0, false},
         {"tab\there\x1b\x7f", kBlobB, 77, false},
         {"a\u2028", kBlobA, 1, true},
         {"\U0001F600/x", kBlobA, 2, false}},
    };
    struct Cs {
        std::vector<std::string> parents;
        std::string author, message;
        DateTime at;
    };
    // The times test the cut to microseconds at its edges. 999999999 ns must give .999999 and not
    // carry into the next second. One second before the epoch plus 1000 ns must give
    // 1969-12-31T23:59:59.000001Z.
    const std::vector<Cs> changesets = {
        {{}, "user-1", "first commit", DateTime::from_unix(1700000000, 0)},
        {{kBlobA}, "u", "fix \"it\"\n\nbody with \\ and \u00e9 and \x01", DateTime::from_unix(1700000001, 999999999)},
        {{kBlobA, kBlobB}, "", "merge <b>&</b> \u2028/\u2029", DateTime::from_unix(-1, 1000)},
    };

    // The inputs reach Python as JSON lines: ["tree", entries...] or ["cs", ...].
    testing::TempDir dir("zerva-canonical");
    std::string input;
    // Our encodings in input order, trees first and then changesets. Record n becomes the file
    // n.json, so the index ties a line of input, a file and an expected text together.
    std::vector<std::string> ours;
    for (const auto& tree : trees) {
        input += "[\"tree\"";
        for (const auto& e : tree) {
            input += ",[";
            // The escaping matters for more than quotes: Python's splitlines() also breaks at
            // U+2028 and U+2029, so a raw one in a path would cut the record in two.
            append_json_string(input, e.path);
            // The blob goes in without escaping, which holds as long as the trees above use plain
            // hex ids.
            input += ",\"" + e.blob + "\"," + std::to_string(e.size) + "," + (e.executable ? "true" : "false") + "]";
        }
        input += "]\n";
        ours.push_back(encode_tree_json(tree).json);
    }
    for (const auto& c : changesets) {
        input += "[\"cs\",";
        append_json_string(input, c.author);
        input += ',';
        append_json_string(input, c.message);
        input += "," + std::to_string(c.at.unix_seconds()) + "," + std::to_string(c.at.nanosecond) + ",[";
        for (size_t i = 0; i < c.parents.size(); ++i) input += (i ? ",\"" : "\"") + c.parents[i] + "\"";
        input += "]]\n";
        // The tree id is not part of the input. It is kBlobB here and is spliced into the script
        // below, so the two must change together.
        ours.push_back(encode_changeset_json(c.parents, kBlobB, c.author, c.message, c.at));
    }
    testing::ProcessOptions opts;
    opts.input = input;
    // The script writes its files under relative names, and sha256sum is later started in the same
    // directory to find them.
    opts.cwd = dir.path();
    auto py = testing::run_process(
        {"python3", "-c",
         "import sys, json, datetime\n"
         "def canon(v):\n"
         "    s = json.dumps(v, separators=(',', ':'), ensure_ascii=False)\n"
         "    return s.replace('\\u2028', '\\\\u2028').replace('\\u2029', '\\\\u2029').encode()\n"
         "for n, line in enumerate(sys.stdin.read().splitlines()):\n"
         "    rec = json.loads(line)\n"
         "    if rec[0] == 'tree':\n"
         "        es = sorted(rec[1:], key=lambda e: e[0].encode())\n"
         "        out = canon([{'path': p, 'blob': b, 'size': s, 'executable': x} for p, b, s, x in es])\n"
         "    else:\n"
         "        _, author, message, secs, nanos, parents = rec\n"
         "        t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=secs, microseconds=nanos // 1000)\n"
         "        at = t.strftime('%Y-%m-%dT%H:%M:%S.') + '%06dZ' % t.microsecond\n"
         "        out = canon({'at': at, 'author': author, 'message': message, 'parents': parents,"
         " 'tree': '" + std::string(kBlobB) + "'})\n"
         "    open('%d.json' % n, 'wb').write(out)\n"},
        opts);
    // Stops here with Python's own error output, since without the files all later comparisons
    // would fail too.
    ASSERT_EQ(py.status, 0) << py.err;
    std::vector<std::string> argv = {"sha256sum"};
    for (size_t i = 0; i < ours.size(); ++i) argv.push_back(std::to_string(i) + ".json");
    testing::ProcessOptions sum_opts;
    sum_opts.cwd = dir.path();
    auto sums = testing::run_process(argv, sum_opts);
    ASSERT_EQ(sums.status, 0) << sums.err;
    std::vector<std::string> lines;
    // Splits at newlines. Text after the last newline would be dropped, and the count check below
    // would then show a missing line.
    for (size_t at = 0, nl; (nl = sums.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(sums.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(testing::read_file(dir.path() / (std::to_string(i) + ".json")), ours[i]) << i;
        // sha256sum prints the hash, two spaces and the file name, so a match also proves that the
        // lines are in the expected order.
        EXPECT_EQ(lines[i], sha256_hex(ours[i]) + "  " + std::to_string(i) + ".json") << i;
    }
}

// The limit counts bytes of the input, and shorter ids come back whole. The result can be longer
// than twelve bytes: in the last case one cut-off byte turns into the three bytes of U+FFFD.
TEST(ShortId, FirstTwelveBytes) {
    EXPECT_EQ(short_id(kBlobA), "111111111111");
    EXPECT_EQ(short_id("abcdefabcdef"), "abcdefabcdef");
    EXPECT_EQ(short_id(""), "");
    EXPECT_EQ(short_id("abc"), "abc");
    // Cut inside a character: the cut-off bytes are replaced, not passed on broken.
    EXPECT_EQ(short_id("12345678901\u00e9xyz"), "12345678901\uFFFD");
}

// Many decoders replace a broken sequence once as a whole. Here "\xe2\x82" before an a gives two
// replacements, one for each byte.
TEST(LossyUtf8, EachBadByteBecomesOneReplacement) {
    struct Case {
        std::string in, want;
    };
    // Some literals are split because a hex escape takes in all the hex digits that follow:
    // "\xc3a" would be read as a single number. The case with a NUL needs an explicit length, or
    // the string would end there. The four-byte case starting with \xf4\x90 lies above U+10FFFF.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
        {"\xff", "\uFFFD"},
        {"\xc3" "a", "\uFFFD" "a"},
        {"\xe2\x82" "a", "\uFFFD\uFFFD" "a"},
        {"\xc0\x80", "\uFFFD\uFFFD"},         // over-long
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a\x80" "b\xe2\x82\xac", "a\uFFFD" "b\u20ac"},
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.want;
}

TEST(LossyUtf8, FedInPiecesAsWhole) {
    // Some inputs end inside a character, such as "\xf0\x9f\x98". The stream cannot judge those
    // bytes until more arrive or the input ends.
    const std::vector<std::string> inputs = {
        "plain \u00e9\u20ac\U0001F600", "\xff", "\xc3" "a", "\xe2\x82" "a", "\xc0\x80", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "a\x80" "b\xe2\x82\xac", "\xf0\x9f\x98", "\xe0\x80\x80", "\xf0\x9f\x98\x80\xe2", "\xe2\xe2\x82\xac",
    };
    for (const std::string& in : inputs) {
        const std::string want = lossy_utf8(in);
        // Both cuts run from 0 to the full length, so empty pieces occur at the start, in the
        // middle and at the end.
        for (size_t a = 0; a <= in.size(); ++a) {
            for (size_t b = a; b <= in.size(); ++b) {
                std::string got;
                const auto put = [&got](std::string_view chars) {
                    EXPECT_TRUE(is_valid_utf8(chars)); // whole characters only
                    got.append(chars);
                };
                // A fresh stream for each pair of cuts, because it carries held bytes from one
                // feed to the next.
                LossyUtf8Stream stream;
                stream.feed(std::string_view(in).substr(0, a), put);
                stream.feed(std::string_view(in).substr(a, b - a), put);
                stream.feed(std::string_view(in).substr(b), put);
                // Settles a tail that was still waiting: for "\xf0\x9f\x98" three replacements are
                // due, and they can only come out now.
                stream.finish(put);
                EXPECT_EQ(got, want) << in << " cut at " << a << " and " << b;
            }
        }
    }
}

TEST(JsonEscapes, OneEscapeAndWhereItStops) {
    using enum EscapeStatus;
    struct Case {
        std::string text;
        LoneSurrogate lone;
        EscapeStatus status;
        // On success, the offset after the escape. On failure, the offset where reading stopped.
        size_t end;
        std::string out;
    };
    const auto R = LoneSurrogate::Replace;
    const auto F = LoneSurrogate::Refuse;
    const std::vector<Case> cases = {
        {R"(\n)", F, Ok, 2, "\n"},
        {R"(\/x)", R, Ok, 2, "/"},
        {R"(\u00e9)", F, Ok, 6, "\u00e9"},
        {R"(\u0000)", F, Ok, 6, std::string(1, '\0')},
        {R"(\ud83d\ude00x)", F, Ok, 12, "\U0001F600"},
        {"\\", F, Truncated, 1, ""},
        {R"(\u12)", R, Truncated, 2, ""},
        {R"(\u1g)", F, Truncated, 2, ""}, // too short comes first
        {R"(\u1g34)", F, BadEscape, 3, ""},
        {R"(\q)", R, BadEscape, 1, ""},
        {R"(\ud800)", R, Ok, 6, "\uFFFD"},
        {R"(\ud800)", F, NoLowHalf, 6, ""},
        {R"(\ud800\n)", F, NoLowHalf, 7, ""},
        {R"(\ud800x)", R, Ok, 6, "\uFFFD"},
        {R"(\ud800\u0041)", R, Ok, 6, "\uFFFD"}, // the second escape is read on its own
        {R"(\ud800\u0041)", F, LoneHalf, 12, ""},
        {R"(\ud800\u00)", R, Truncated, 8, ""},
        {R"(\ud800\u00x0)", F, BadEscape, 10, ""},
        {R"(\udc00)", R, Ok, 6, "\uFFFD"},
        {R"(\udc00)", F, LoneHalf, 6, ""},
    };
    for (const auto& c : cases) {
        // The mark in front shows that a refused or truncated escape leaves the output as it was,
        // with no half-written character.
        std::string out = ">";
        const JsonEscape e = read_json_escape(c.text, 0, c.lone, out);
        EXPECT_EQ(e.status, c.status) << c.text;
        EXPECT_EQ(e.end, c.end) << c.text;
        EXPECT_EQ(out, ">" + c.out) << c.text;
    }
    // The second argument is the start offset, and both letter cases are accepted. Fewer than four
    // digits give -1, which no four-digit value can equal.
    EXPECT_EQ(hex4_value("x00eF", 1), 0xef);
    EXPECT_EQ(hex4_value("00e", 0), -1);
}

TEST(JsonEscapes, UnescapedInPiecesAsWhole) {
    struct Case {
        std::string content, want;
    };
    const std::vector<Case> cases = {
        {R"(plain)", "plain"},
        {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
        {R"(\u00e9\ud83d\ude00!)", "\u00e9\U0001F600!"},
        {R"(\ud800\ud800\udc00)", "\uFFFD\U00010000"},
        {R"(\ud800\u0041\ud800)", "\uFFFD" "A\uFFFD"},
        {R"(\ud800\n\udc00x)", "\uFFFD\n\uFFFDx"},
        {R"(x\q\u12)", "x\\q\\u12"}, // only in text a scan refuses: the backslash stays
    };
    for (const auto& c : cases) {
        // Cuts also fall between the two halves of a surrogate pair, so the high half has to be
        // remembered across feeds.
        for (size_t a = 0; a <= c.content.size(); ++a) {
            for (size_t b = a; b <= c.content.size(); ++b) {
                std::string got;
                const auto put = [&got](std::string_view text) { got.append(text); };
                JsonUnescaper u;
                u.feed(std::string_view(c.content).substr(0, a), put);
                u.feed(std::string_view(c.content).substr(a, b - a), put);
                u.feed(std::string_view(c.content).substr(b), put);
                u.finish(put);
                EXPECT_EQ(got, c.want) << c.content << " cut at " << a << " and " << b;
                EXPECT_FALSE(u.pending());
            }
        }
    }
    JsonUnescaper open;
    // The escape still lacks two digits, so pending() reports held input. A caller can use it to
    // notice text that ended too early.
    open.feed(R"(ab\u00)", [](std::string_view) {});
    EXPECT_TRUE(open.pending());
}

TEST(ShortestDouble, DigitsAndPlainText) {
    struct Case {
        double x;
        bool negative;
        std::string digits;
        // The position of the decimal point relative to the digits: the value is 0.digits times
        // ten to this power. 1.5 has digits 15 and point 1. 0.001234 has digits 1234 and point -2,
        // which is 0.1234 times 0.01.
        int point;
        std::string plain;
    };
    const std::vector<Case> cases = {
        {0.0, false, "0", 1, "0"},
        {-0.0, true, "0", 1, "-0"},
        {1.0, false, "1", 1, "1"},
        {42.0, false, "42", 2, "42"},
        {1.5, false, "15", 1, "1.5"},
        {-2.25, true, "225", 1, "-2.25"},
        {0.1, false, "1", 0, "0.1"},
        {0.001234, false, "1234", -2, "0.001234"},
        {1.5e-7, false, "15", -6, "0.00000015"},
        {12340000000.0, false, "1234", 11, "12340000000"},
        {1e20, false, "1", 21, "100000000000000000000"},
        {123456789.125, false, "123456789125", 9, "123456789.125"},
        {std::numeric_limits<double>::max(), false, "17976931348623157", 309, ""},
        {5e-324, false, "5", -323, ""},
    };
    for (const auto& c : cases) {
        const ShortestDigits d = shortest_digits(c.x);
        EXPECT_EQ(d.negative, c.negative) << c.digits;
        EXPECT_EQ(d.text(), c.digits);
        EXPECT_EQ(d.point, c.point) << c.digits;
        // The largest and the smallest double leave plain empty, as their texts would run to 309
        // digits and 324 decimal places.
        if (!c.plain.empty()) {
            EXPECT_EQ(shortest_decimal(c.x), c.plain);
        }
    }
    EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(shortest_decimal(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(shortest_decimal(std::nan("")), "nan");
    // Every text reads back as the double it came from.
    for (double x : {0.1 + 0.2, 1.0 / 3, 2e-300, 9007199254740993.0, 123.456e100}) {
        // Exact equality is intended. 0.1 + 0.2 needs all 17 digits, 0.30000000000000004, and one
        // digit fewer would read back as a different double.
        EXPECT_EQ(std::stod(shortest_decimal(x)), x) << shortest_decimal(x);
    }
}

} // namespace
} // namespace zerva::core
