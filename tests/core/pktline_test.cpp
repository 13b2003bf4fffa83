/*
 * Tests the packet framing of git's wire protocol and the summary of a fetch request built on it.
 * The framing tests cover writing, reading and refusing packets; the request tests assemble bodies
 * with the same encoder and check which lines end up as command, wants and want-refs. A framing
 * error must come through both parsers with the same text.
 */
#include <gtest/gtest.h>

#include "core/pktline.hpp"

namespace zerva::core {
namespace {

// The length counts its own four digits: the service line has 26 bytes, so it is written as 30, or
// 001e. A payload of 65531 bytes reaches ffff, the largest value four digits can hold.
TEST(PktLine, EncodesLengthPlusFourInLowerCaseHex) {
    EXPECT_EQ(encode_pkt_line(""), "0004");
    EXPECT_EQ(encode_pkt_line("a\n"), "0006a\n");
    EXPECT_EQ(encode_pkt_line("# service=git-upload-pack\n"), "001e# service=git-upload-pack\n");
    EXPECT_EQ(encode_pkt_line(std::string(0xab - 4, 'x')).substr(0, 4), "00ab");
    EXPECT_EQ(encode_pkt_line(std::string(65531, 'x')).substr(0, 4), "ffff");
}

TEST(PktLine, ReadsEveryKindOfPacket) {
    // Lengths 0, 1 and 2 are markers without payload, while 0004 is a data packet that happens to
    // be empty. Upper-case digits are accepted when reading, though the encoder writes lower case.
    auto lines = parse_pkt_lines("0000000100020004" + std::string("0009hello") + "00A3" + std::string(0xa3 - 4, 'z'));
    ASSERT_TRUE(lines) << lines.error().text();
    ASSERT_EQ(lines->size(), 6u);
    EXPECT_TRUE(std::holds_alternative<PktFlush>((*lines)[0]));
    EXPECT_TRUE(std::holds_alternative<PktDelim>((*lines)[1]));
    EXPECT_TRUE(std::holds_alternative<PktResponseEnd>((*lines)[2]));
    EXPECT_EQ(std::get<PktData>((*lines)[3]).payload, "");
    EXPECT_EQ(std::get<PktData>((*lines)[4]).payload, "hello");
    EXPECT_EQ(std::get<PktData>((*lines)[5]).payload.size(), 0xa3u - 4);
    EXPECT_TRUE(parse_pkt_lines("")->empty());
}

TEST(PktLine, RefusesBrokenFramingWithItsText) {
    // A good packet before the broken one does not rescue the body. A payload cut short is an
    // "unexpected EOF", one missing altogether a plain "EOF". The literal with ff is split so that
    // the digits after it do not join the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"000", "pktline: short header: unexpected EOF"},
        {"0000" "00", "pktline: short header: unexpected EOF"},
        {"00g1", "pktline: bad length \"00g1\""},
        {std::string("0\xff" "01"), "pktline: bad length \"0\\xff01\""},
        {"0003", "pktline: invalid length 3"},
        {"0009abc", "pktline: short payload: unexpected EOF"},
        {"0009", "pktline: short payload: EOF"},
    };
    for (const auto& [body, text] : cases) {
        auto r = parse_pkt_lines(body);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().text(), text);
        auto f = parse_fetch_request(body);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text(), text);
    }
}

std::string body(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        // These two texts go in raw as markers; given a length prefix they would become ordinary
        // data.
        if (l == "0000" || l == "0001") out.append(l);
        else append_pkt_line(out, l);
    }
    return out;
}

TEST(FetchRequest, SumsUpCommandWantsAndWantRefs) {
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    auto v2 = parse_fetch_request(body({"command=\n", "command=fetch\n", "command=ls-refs\n", "agent=git/2.39\n", "0001",
                                        "thin-pack\n", "want " + a + "\n", "want-ref refs/heads/main\n",
                                        "want-ref refs/pull/1/head", "have " + b + "\n", "oid " + c + "\n", "oid \n",
                                        "done\n", "0000"}));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->command, "fetch");
    // Both "want" and "oid" lines count, in order of arrival, and an empty "oid" is kept as an
    // empty string. The command above is the first non-empty one, and reading goes on past the
    // 0001 marker.
    EXPECT_EQ(v2->wants, (std::vector<std::string>{a, c, ""}));
    EXPECT_EQ(v2->want_refs, (std::vector<std::string>{"refs/heads/main", "refs/pull/1/head"}));

    // Version 0: capabilities follow the first want; there is no command.
    auto v0 = parse_fetch_request(body({"want " + a + " multi_ack_detailed side-band-64k ofs-delta\n",
                                        "want\t" + b + "\n", "want-ref\tx\n", "want  " + c + "\n", "want \xc2\xa0\n",
                                        "0000", "done\n"}));
    ASSERT_TRUE(v0);
    EXPECT_EQ(v0->command, "");
    // Only the first word after "want " is taken, which drops the capabilities and allows a second
    // space. The line with a tab does not match the prefix, so b is missing, and a lone no-break
    // space yields no want.
    EXPECT_EQ(v0->wants, (std::vector<std::string>{a, c}));
    EXPECT_TRUE(v0->want_refs.empty());

    auto ls = parse_fetch_request(body({"command=ls-refs\n", "command=fetch\n", "0000"}));
    EXPECT_EQ(ls->command, "ls-refs");
    auto flush = parse_fetch_request("0000");
    ASSERT_TRUE(flush);
    EXPECT_TRUE(flush->command.empty() && flush->wants.empty() && flush->want_refs.empty());
    // Invalid UTF-8 in a value becomes U+FFFD.
    auto bad = parse_fetch_request(body({"want-ref refs/heads/\xff\n"}));
    EXPECT_EQ(bad->want_refs, (std::vector<std::string>{"refs/heads/\xEF\xBF\xBD"}));
}

} // namespace
} // namespace zerva::core
