// The texts the git-mirror tools show for the proxy's answers, and the two tool tables.

#include <gtest/gtest.h>

#include <string>

#include "core/jsontext.hpp"
#include "mcp/git_tools.hpp"
#include "mcp/hosted.hpp"
#include "mcp/jsondecode.hpp"
#include "mcp/render.hpp"

namespace zerva::mcp {
namespace {

// Feeds JSON answers to the render functions and compares the display text byte for byte. Each
// function takes the raw answer, and one that does not decode is expected back as its own text, so
// a single call covers good and bad input alike. The later tests pin the string-size and date
// helpers, the two tool tables with their schemas, and the wording of errors. The tests share no
// state and can run in any order.
TEST(RenderLog, ShortIdsDateNameAndSubject) {
    // Ids are cut to 12 characters and shorter ones are not padded. Absent author fields print as
    // empty text but keep their separators (one, one and two spaces), which puts four spaces
    // between "short" and "s2".
    EXPECT_EQ(render_log_answer(R"({"rev":"main","commits":[
        {"oid":"0123456789abcdef0123456789abcdef01234567","author":{"name":"Ann","date":"2024-01-02"},"subject":"s1"},
        {"oid":"short","subject":"s2"}]})"),
              "0123456789ab 2024-01-02 Ann  s1\nshort    s2\n");
    EXPECT_EQ(render_log_answer(R"({"commits":[]})"), "no commits");
    // A JSON null reads as an answer without members, so it gives the same text as an empty list.
    EXPECT_EQ(render_log_answer("null"), "no commits");
    // Shapes that do not fit are shown as they came, even in a field never displayed.
    for (std::string_view raw : {R"({"rev":5,"commits":[]})", R"({"commits":["x"]})", "[1]", "not json", R"({"commits":)"})
        EXPECT_EQ(render_log_answer(raw), raw);
    // Even the fallback is not a plain byte copy: 0xFF is not valid UTF-8 and comes out as U+FFFD,
    // the bytes EF BF BD.
    EXPECT_EQ(render_log_answer("bad \xFF"), "bad \xEF\xBF\xBD");
}

TEST(RenderDiff, HeaderFilesPatchAndTruncation) {
    // A rename shows the old path before the new one. The patch follows after a blank line, and
    // the truncation note is set off by another newline on top of the one that ends the patch.
    EXPECT_EQ(render_diff_answer(R"({"base":"aaaaaaaaaaaaaaaa","head":"bbbbbbbbbbbbbbbb","files":[
        {"status":"M","path":"a.c"},{"status":"R","path":"new.c","old_path":"old.c"}],
        "patch":"--- a\n+++ b\n","truncated":true})"),
              "aaaaaaaaaaaa..bbbbbbbbbbbb, 2 files changed\n  M a.c\n  R old.c -> new.c\n\n--- a\n+++ b\n"
              "\n[patch truncated; narrow it with path]\n");
    // An empty patch adds no blank line, and the word "files" stays plural for a count of 1.
    EXPECT_EQ(render_diff_answer(R"({"base":"a","head":"b","files":[{"status":"A","path":"x"}],"patch":""})"),
              "a..b, 1 files changed\n  A x\n");
    EXPECT_EQ(render_diff_answer(R"({"files":{}})"), R"({"files":{}})");
}

TEST(RenderGrep, MatchesAndTheMoreLine) {
    // A null line number reads as 0 instead of making the answer unreadable.
    EXPECT_EQ(render_grep_answer(R"({"matches":[{"path":"a","line":3,"text":"x"},{"path":"b","line":null,"text":"y"}],
        "truncated":true})"),
              "a:3: x\nb:0: y\n[more matches not shown; raise max or narrow path]\n");
    // Without matches the truncated flag has no effect: the note appears only below printed
    // matches.
    EXPECT_EQ(render_grep_answer(R"({"matches":[],"truncated":true})"), "no matches");
    // A line must be written as an integer. 3.0 equals 3 but does not fit, and one such element
    // sends the whole answer back as it came.
    const std::string fractional = R"({"matches":[{"path":"a","line":3.0,"text":"x"}]})";
    EXPECT_EQ(render_grep_answer(fractional), fractional);
}

// An answer is read a member at a time and a list an element at a time, with the rules
// of reading the whole answer at once: the member a field selects, the last of a repeated
// key, kinds checked in selected members only, and the whole text checked as one value.
TEST(RenderGrep, MembersAreSelectedAndCheckedAsInTheWholeAnswer) {
    // The two lists differ in path, line and text, so the output shows which of them was selected.
    const std::string match_a = R"([{"path":"a","line":1,"text":"x"}])", match_b = R"([{"path":"b","line":2,"text":"y"}])";
    // The brackets sit inside the answer's own object, which adds one level: nested(126) reaches
    // 127 levels and is accepted, nested(127) reaches 128 and is refused.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Keys match in any letter case, and the exact spelling has no preference. Among several
    // spellings the first in byte order is selected: "Matches" beats "matches" because M (0x4D)
    // sorts before m (0x6D). That is why a 5 under "matches" is ignored next to "Matches", while a
    // 5 under "Matches" spoils the answer.
    struct Case {
        std::string body;
        std::string text; // empty: the body itself
    } cases[] = {
        {R"({"matches":)" + match_a + R"(,"Matches":)" + match_b + "}", "b:2: y\n"},
        {R"({"matches":)" + match_a + R"(,"MATCHES":)" + match_b + "}", "b:2: y\n"}, // the first folded key in byte order
        {R"({"Matches":)" + match_a + R"(,"Matches":)" + match_b + "}", "b:2: y\n"}, // the last of a repeated key
        {R"({"Matches":)" + match_b + R"(,"Matches":)" + match_a + "}", "a:1: x\n"},
        {R"({"m\u0061tches":)" + match_a + "}", "a:1: x\n"},
        {R"({"Matches":)" + match_a + R"(,"matches":5})", "a:1: x\n"}, // a member not selected is not read
        {R"({"matches":)" + match_a + R"(,"Matches":5})", ""},
        {R"({"matches":[{"path":"a","PATH":"b","line":1,"text":"x","Text":"z"}]})", "b:1: z\n"},
        {R"({"matches":[null,{"path":"a","line":1,"text":"x"}]})", ":0: \na:1: x\n"},
        {R"({"matches":[{"path":"a","line":1,"text":"x"},"s"]})", ""},
        {R"({"matches":[{"path":"a","line":1,"text":"x"},{"line":"2"}]})", ""},
        {R"({"matches":)" + match_a + R"(,"truncated":"yes"})", ""},
        {R"({"matches":)" + match_a + R"(,"truncated":null})", "a:1: x\n"},
        {" {\n \"matches\" : [ { \"path\" : \"a\" , \"line\" : 1 , \"text\" : \"x\" } , null ] , \"truncated\" : true } ",
         "a:1: x\n:0: \n[more matches not shown; raise max or narrow path]\n"},
        {R"({"matches":[{"path":"a\ud800","line":1,"text":"\u00e9\ud83d\ude00"}]})",
         "a\xEF\xBF\xBD:1: \xC3\xA9\xF0\x9F\x98\x80\n"},
        {R"({"matches":[{"path":"a","line":1,"text":"x)" "\xFF" R"("}]})", "a:1: x\xEF\xBF\xBD\n"},
        // Whatever a member holds, the whole text must be one value a decoded answer can
        // hold: no number past a double, no more than 127 levels.
        {R"({"matches":)" + match_a + R"(,"other":1e400})", ""},
        {R"({"matches":)" + match_a + R"(,"other":)" + nested(126) + "}", "a:1: x\n"},
        {R"({"matches":)" + match_a + R"(,"other":)" + nested(127) + "}", ""},
        {R"({"matches":)" + match_a + R"(} x)", ""},
        {"null", "no matches"},
        {"[]", ""},
    };
    // A body that fails late, say at its second match, must come back whole, so lines already
    // rendered for earlier matches may not show. No case expects empty output, which leaves the
    // empty text free to mean the body.
    for (const Case& c : cases)
        EXPECT_EQ(render_grep_answer(c.body), c.text.empty() ? core::lossy_utf8(c.body) : c.text) << c.body;
}

TEST(RenderGrep, ManyMatchesComeOutAsTheirLines) {
    std::string body = R"({"matches":[)", want;
    for (int i = 0; i < 20000; ++i) {
        if (i) body += ',';
        const std::string n = std::to_string(i);
        body += R"({"path":"p)" + n + R"(","line":)" + n + R"(,"text":"t\")" + n + R"("})";
        want += "p" + n + ":" + n + ": t\"" + n + "\n";
    }
    // The flag comes after the list, so the note depends on a member that is read behind all the
    // matches.
    body += R"(],"truncated":true})";
    want += "[more matches not shown; raise max or narrow path]\n";
    EXPECT_EQ(render_grep_answer(body), want);
}

TEST(AnswerString, ItsSizeIsWhatIsWritten) {
    // Tries all 256 byte values, among them control characters, the quote, the backslash and bytes
    // that break UTF-8, since each group may take a different length when written.
    for (int b = 0; b < 256; ++b) {
        // The count-and-character constructor keeps a zero byte, which a C string would end at.
        // U+2028 and "<" follow because JSON writers may escape them.
        const std::string text = "a" + std::string(1, static_cast<char>(b)) + "\xE2\x80\xA8<";
        // Starting from a non-empty string shows that the size counts only what is appended; the 1
        // taken off below is this "x".
        std::string out = "x";
        append_answer_string(out, text);
        EXPECT_EQ(out.size() - 1, answer_string_size(text)) << b;
    }
}

TEST(RenderTree, FoldersSubmodulesAndSizes) {
    // Only the blob shows a size. A folder gets a trailing slash, and an entry of type commit is
    // marked as a submodule.
    EXPECT_EQ(render_tree_answer(R"({"rev":"0123456789abcdef","path":"src","entries":[
        {"name":"lib","type":"tree"},{"name":"vendor","type":"commit"},{"name":"a","type":"blob","size":10}]})"),
              "/src at 0123456789ab\n  lib/\n  vendor (submodule)\n  a  10 bytes\n");
    // Missing path and entries are no error: the path prints as the root and the list is empty.
    EXPECT_EQ(render_tree_answer(R"({"rev":"r"})"), "/ at r\n");
}

TEST(RenderBlame, FixedColumns) {
    // Ids are cut to 10 characters but not padded, so "ab" shifts its row. Authors are cut or
    // padded to 16 characters, not bytes: the two-letter accented name takes 14 spaces of padding
    // although it is 4 bytes long. Line numbers are right-aligned in 5 places, and a wider one
    // such as 123456 is printed whole.
    EXPECT_EQ(render_blame_answer(R"({"lines":[
        {"line":7,"oid":"0123456789abcdef","author":"Ann","author_time":0,"text":"int x;"},
        {"line":123456,"oid":"ab","author":"A very long author name","author_time":-1,"text":""},
        {"line":1,"oid":"c","author":"\u00e9\u00e9","author_time":1709820309,"text":"t"}]})"),
              "0123456789 Ann              1970-01-01     7| int x;\n"
              "ab A very long auth 1969-12-31 123456| \n"
              "c \xC3\xA9\xC3\xA9               2024-03-07     1| t\n");
    // Unlike the log and grep texts, an empty blame has no wording of its own.
    EXPECT_EQ(render_blame_answer(R"({"lines":[]})"), "");
}

TEST(UtcDate, FloorsNegativeTimesAndPadsTheYear) {
    EXPECT_EQ(utc_date(0), "1970-01-01");
    // Division that rounds toward zero would put -1 in day 0 and give 1970-01-01; the day must be
    // rounded down.
    EXPECT_EQ(utc_date(-1), "1969-12-31");
    EXPECT_EQ(utc_date(-86400), "1969-12-31");
    // One second before the start of day -1 already belongs to day -2.
    EXPECT_EQ(utc_date(-86401), "1969-12-30");
    EXPECT_EQ(utc_date(-62167219200), "0000-01-01");
    // This is 365 days before the start of year 0. The sign stands before the four padded digits.
    EXPECT_EQ(utc_date(-62198755200), "-0001-01-01");
    // The first second after year 9999: the padding is a minimum width, so the fifth digit stays.
    EXPECT_EQ(utc_date(253402300800), "10000-01-01");
}

TEST(GitToolTable, EveryToolRequiresRepoFirst) {
    std::vector<std::string> names;
    for (const GitTool& t : git_tools()) names.emplace_back(t.name);
    // The comparison covers order as well as names, so moving a tool in the table fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"repo_resolve", "repo_commit", "repo_log", "repo_tree", "repo_read_file",
                                               "repo_blame", "repo_diff", "repo_grep"}));
    // Object keys come out sorted, while "required" keeps its own order, repo before query. The
    // raw strings need the j delimiter because the text itself contains a closing parenthesis
    // followed by a quote.
    EXPECT_EQ(to_json(list_git_tool(*find_git_tool("repo_grep")).input_schema),
              R"j({"properties":{"ignore_case":{"type":"boolean"},"max":{"description":"Max matches (default 100, max 1000)",)j"
              R"j("type":"integer"},"path":{"description":"Limit to this directory or file","type":"string"},"query":)j"
              R"j({"description":"Text to search for","type":"string"},"regex":{"description":"Treat query as an extended )j"
              R"j(regular expression","type":"boolean"},"repo":{"description":"GitHub repository as \"owner/name\"",)j"
              R"j("type":"string"},"rev":{"description":"Branch, tag or commit id. Default: the default branch.",)j"
              R"j("type":"string"}},"required":["repo","query"],"type":"object"})j");
    EXPECT_EQ(to_json(list_git_tool(*find_git_tool("repo_blame")).input_schema.object()->at("required")),
              R"j(["repo","path"])j");
    EXPECT_FALSE(find_git_tool("repo_diff")->schema().contains("rev"));
}

TEST(HostedToolTable, NamesRequiredArgumentsAndSchemas) {
    std::vector<std::string> names;
    for (const ToolListing& t : list_hosted_tools()) names.emplace_back(t.name);
    // repo_diff, repo_commit, repo_log and repo_tree are also names in the other table, so a name
    // alone does not tell which listing is meant.
    EXPECT_EQ(names, (std::vector<std::string>{"repo_status", "repo_diff", "repo_commit", "repo_pull", "repo_log",
                                               "repo_show", "repo_file", "repo_tree"}));
    const auto listing = list_hosted_tools();
    // Indexes follow the order checked above: 4 is repo_log and 6 is repo_file. Reordering the
    // table means changing them too.
    EXPECT_EQ(to_json(listing[4].input_schema),
              R"j({"properties":{"at":{"description":"Start from this changeset id instead of ref","type":"string"},)j"
              R"j("before":{"description":"For the next page: the id repo_log gave as before=","type":"string"},)j"
              R"j("limit":{"description":"How many (default 30, at most 200)","type":"integer"},"name":{"description":)j"
              R"j("The Zerva repo: <workspace>/<name>, or just <name> in the default workspace, for example my-app",)j"
              R"j("type":"string"},"path":{"description":"Only changesets touching this file or folder","type":"string"},)j"
              R"j("ref":{"description":"Ref to read when at is not given. Default: main","type":"string"}},)j"
              R"j("required":["name"],"type":"object"})j");
    EXPECT_EQ(to_json(listing[6].input_schema.object()->at("required")), R"j(["name","path"])j");
    // Both tools take "at", but their schemas for it must differ.
    EXPECT_NE(to_json(listing[6].input_schema.object()->at("properties").object()->at("at")),
              to_json(listing[4].input_schema.object()->at("properties").object()->at("at")));
}

TEST(HostedErrors, AreWordedForTheModel) {
    // The id is cut by characters: the accented letter plus 11 more make 12, though they take 13
    // bytes. The literal is split after \xA9 because a hex escape would otherwise swallow the
    // digits that follow.
    EXPECT_EQ(hosted_tool_error_text(workdir::FolderError(workdir::StaleError{"b", "\xC3\xA9" "123456789abcdef"})),
              "Nothing was committed: main has moved on since this folder's base (main is at \xC3\xA9"
              "123456789ab). Run repo_pull with the same dir to merge the new changes into the folder, resolve any "
              "conflicts it lists, then call repo_commit again.");
    client::Error not_found;
    not_found.status = 404;
    not_found.code = "not_found";
    EXPECT_EQ(hosted_tool_error_text(client::Failure(not_found)), "not_found (HTTP 404) (HTTP 404)");
    // A wrapped cause is appended after a colon, outermost error first.
    EXPECT_EQ(hosted_tool_error_text(core::Error("a", core::Error("b"))), "a: b");
}

} // namespace
} // namespace zerva::mcp
