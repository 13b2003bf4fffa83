/*
 * Compares the text of reports, folder errors, times and listings with whole expected strings, so
 * a changed space or line break fails. It needs no server and no folder on disk: the values are
 * built by hand. Apart from the tree listing, each test is a table whose rows go through one loop
 * at its end. Two fixed ids run through the tables, and where a text shortens an id it shows the
 * first 12 characters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "workdir/format.hpp"

namespace zerva::workdir {
namespace {

// The two ids differ from the first character on, so their short forms, 0123456789ab and
// fedcba987654, show which one a text has used.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Works for each report type that has fmt, which writes into the string it is given.
template <class Report>
std::string text_of(const Report& r) {
    std::string out;
    r.fmt(out);
    return out;
}

// Sets the id alone: the commit text takes its three counts from the report and nothing else from
// the changeset.
client::Changeset changeset(std::string id) {
    client::Changeset c;
    c.id = std::move(id);
    return c;
}

TEST(Reports, Texts) {
    using C = StatusChange;
    // Twenty links are the most a status lists. With 20 there is no closing line; with 25 the
    // first twenty, l0 to l19, are followed by "and 5 more". Both rows share listed20.
    std::vector<std::string> links25, links20;
    for (int i = 0; i < 25; ++i) links25.push_back("l" + std::to_string(i));
    links20.assign(links25.begin(), links25.begin() + 20);
    std::string listed20;
    for (const auto& l : links20) listed20 += "  " + l + "\n";

    struct Case {
        const char* name;
        // A function, so that a row can fill a report field by field before rendering it; it runs
        // in the loop at the end.
        std::function<std::string()> text;
        std::string want;
    };
    // Some rules shown only by the rows: counts are printed as given, so 1 reads "1 files" and -1
    // stays -1. An empty id reads as no changeset. A checkout speaks of main only when main's id
    // is known and differs from the folder's new one. An export prints its id in full, the other
    // reports shorten it.
    const std::vector<Case> cases = {
        {"status, empty folder", [] { return text_of(StatusReport{"app", "", {}, {}, {}}); },
         "app at no changesets yet\nnothing to commit, the folder matches its base\n"},
        {"status, changes",
         [&] {
             // For a modified file the first flag chooses the wording about the executable bit and
             // the second says which way it went: a.sh with true, true is "now executable", b.sh
             // with true, false is "no longer executable". With the first flag false, d is plainly
             // "modified". The file c has the second flag set and still reads "added".
             return text_of(StatusReport{"app", kId,
                                         {C{"a.sh", true, true, ChangeKind::Modified},
                                          C{"a.txt", false, false, ChangeKind::Added},
                                          C{"b.sh", true, false, ChangeKind::Modified},
                                          C{"c", false, true, ChangeKind::Added},
                                          C{"d", false, false, ChangeKind::Modified},
                                          C{"e", false, false, ChangeKind::Deleted}},
                                         {},
                                         {}});
         },
         "app at 0123456789ab\n"
         "  now executable a.sh\n"
         "  added     a.txt\n"
         "  no longer executable b.sh\n"
         "  added     c\n"
         "  modified  d\n"
         "  deleted   e\n"},
        {"status, conflicts without changes",
         [] { return text_of(StatusReport{"app", kId, {}, {"x.txt", "y"}, {}}); },
         "app at 0123456789ab\nnothing to commit, the folder matches its base\n"
         "conflicts to resolve before committing:\n  x.txt\n  y\n"},
        {"status, 25 links", [&] { return text_of(StatusReport{"app", kId, {}, {}, links25}); },
         "app at 0123456789ab\nnothing to commit, the folder matches its base\n"
         "not tracked (links and other special files):\n" + listed20 + "  and 5 more\n"},
        {"status, 20 links", [&] { return text_of(StatusReport{"app", kId, {}, {}, links20}); },
         "app at 0123456789ab\nnothing to commit, the folder matches its base\n"
         "not tracked (links and other special files):\n" + listed20},
        {"clone, empty repo", [] { return text_of(CloneReport{"ws/app", "/w/app", "", 0}); },
         "cloned ws/app into /w/app: the repo is empty, your first commit starts main\n"},
        {"clone", [] { return text_of(CloneReport{"ws/app", "/w/app", kId, 12}); },
         "cloned ws/app into /w/app at 0123456789ab, 12 files\n"},
        {"commit", [] { return text_of(CommitReport{changeset(kId), 1, 2, 3}); },
         "committed 0123456789ab on main: 1 added, 2 modified, 3 deleted\n"},
        {"pull, up to date", [] {
             PullReport r;
             r.up_to_date = true;
             r.to = kId;
             // Filled in to show that up_to_date wins: the list is not printed.
             r.updated = {"ignored"};
             return text_of(r);
         },
         "already up to date with main (0123456789ab)\n"},
        {"pull, up to date and empty", [] {
             // `to` stays empty, as for a repo without commits, and reads "no changeset".
             PullReport r;
             r.up_to_date = true;
             return text_of(r);
         },
         "already up to date with main (no changeset)\n"},
        {"pull, everything",
         [] {
             // One entry in each list, to fix the order of the sections and of the advice after
             // them. The text conflict and the binary one share the label "conflict" but get
             // different advice. The last flag is true, yet the line about uncommitted changes is
             // absent, unlike in the next row.
             PullReport r{"", kId, {"u"}, {"m"}, {"c.txt"}, {"logo.png"}, {"k"}, {"r"}, false, true};
             return text_of(r);
         },
         "pulled main: no changeset to 0123456789ab\n"
         "  updated   u\n  merged    m\n  conflict  c.txt\n  conflict  logo.png\n  kept      k\n  restored  r\n"
         "Resolve each conflict: keep what should stay between <<<<<<< yours and >>>>>>> theirs (\"=======\" "
         "divides yours from main's), delete the markers, then commit.\n"
         "logo.png changed on both sides: yours stays, main's is in logo.png.theirs. Keep one, then commit.\n"
         "Kept files main deleted, because you changed them; they go back in with your next commit unless you "
         "delete them.\n"
         "Restored files you deleted, because main changed them; delete them again if they should go.\n"},
        {"pull, local changes", [] {
             // The same flag with only an updated file: now the text ends with the advice to
             // commit the local changes.
             PullReport r{kId2, kId, {"u"}, {}, {}, {}, {}, {}, false, true};
             return text_of(r);
         },
         "pulled main: fedcba987654 to 0123456789ab\n  updated   u\n"
         "Your own changes are on top of the new main and still uncommitted; commit them now.\n"},
        {"checkout behind main", [] { return text_of(CheckoutReport{"", kId, kId2, 4}); },
         "the folder is at 0123456789ab now (was no changeset), 4 files changed\n"
         "main is at fedcba987654; a commit from here is refused until you run zerva pull, which merges your "
         "changes onto main\n"},
        {"checkout at main", [] { return text_of(CheckoutReport{kId2, kId, kId, 0}); },
         "the folder is at 0123456789ab now (was fedcba987654), 0 files changed\n"},
        {"checkout, main unknown", [] { return text_of(CheckoutReport{kId2, kId, "", 1}); },
         "the folder is at 0123456789ab now (was fedcba987654), 1 files changed\n"},
        {"export", [] { return text_of(ExportReport{"ws/app", kId, 3, -1}); },
         "exported ws/app at " + kId + ": 3 files, -1 bytes, every sha256 checked\n"},
    };
    // The row's name is printed on a mismatch, since all rows fail at this same line.
    for (const auto& c : cases) EXPECT_EQ(c.text(), c.want) << c.name;
}

TEST(FolderErrors, Texts) {
    struct Case {
        // text is the message for people, debug the form that shows the kind of error and its raw
        // fields.
        FolderError error;
        std::string text, debug;
    };
    // An id shorter than 12 characters, such as "short", is printed whole, and an empty one as "no
    // changeset", while debug quotes ids uncut. In a ConflictError the text files share one
    // sentence, joined by commas, and the binary file has its own, naming the .theirs copy. With
    // both lists empty only the opening sentence is left.
    const std::vector<Case> cases = {
        {NotFolder{},
         "not in a Zerva working folder (no .zerva/state.json here or above); run zerva clone <name> first",
         "NotFolder"},
        {NothingToCommit{}, "nothing to commit, the folder matches its base", "NothingToCommit"},
        {StaleError{"", kId},
         "main has moved on since this folder's base (main is at 0123456789ab, the folder is at no changeset). "
         "Nothing was committed. Run zerva pull to bring in the new changes, then zerva commit again.",
         "StaleError { base: \"\", head: \"" + kId + "\" }"},
        {StaleError{"short", kId2},
         "main has moved on since this folder's base (main is at fedcba987654, the folder is at short). "
         "Nothing was committed. Run zerva pull to bring in the new changes, then zerva commit again.",
         "StaleError { base: \"short\", head: \"" + kId2 + "\" }"},
        {ConflictError{{"a.txt", "b/c.md"}, {}},
         "nothing was committed: resolve the conflicts from the last pull first. Still marked: a.txt, b/c.md. In "
         "each, keep what should stay between \"<<<<<<< yours\" and \">>>>>>> theirs\" (the \"=======\" line "
         "divides yours from main's) and delete the markers.",
         "ConflictError { text: [\"a.txt\", \"b/c.md\"], binary: [] }"},
        {ConflictError{{}, {"logo.png"}},
         "nothing was committed: resolve the conflicts from the last pull first. logo.png changed on both sides: "
         "yours is in logo.png and main's is in logo.png.theirs; keep one (move it over logo.png or delete it), "
         "then commit.",
         "ConflictError { text: [], binary: [\"logo.png\"] }"},
        {ConflictError{}, "nothing was committed: resolve the conflicts from the last pull first.",
         "ConflictError { text: [], binary: [] }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Turning the error into the general type must keep the message word for word.
        EXPECT_EQ(c.error.to_general().text(), c.text);
    }
    // as<T>() holds only for the kind stored inside, so a caller can tell a stale base from the
    // other errors without comparing texts.
    EXPECT_TRUE(FolderError(StaleError{}).as<StaleError>());
    EXPECT_FALSE(FolderError(StaleError{}).as<NotFolder>());
}

TEST(TimeText, UtcWithAndWithoutSeconds) {
    struct Case {
        core::DateTime t;
        std::string minutes, seconds;
    };
    // The parse result is used without a check, so each text in the table must be valid RFC 3339.
    auto at = [](const char* text) { return *core::parse_rfc3339(text); };
    // Fractions are cut, not rounded: 09.999 stays 09. Offsets are taken out, so 01:30 at +02:00
    // is 23:30 the day before, here in the previous year, and 23:30 at -01:00 on 29 February is
    // 00:30 on 1 March. Years keep four digits, as in 0099.
    const std::vector<Case> cases = {
        {at("2024-03-07T14:05:09.999Z"), "2024-03-07 14:05", "2024-03-07 14:05:09 UTC"},
        {at("2024-01-01T01:30:00+02:00"), "2023-12-31 23:30", "2023-12-31 23:30:00 UTC"},
        {at("2024-02-29T23:30:00-01:00"), "2024-03-01 00:30", "2024-03-01 00:30:00 UTC"},
        {at("0099-01-01T00:00:00Z"), "0099-01-01 00:00", "0099-01-01 00:00:00 UTC"},
    };
    for (const auto& c : cases) {
        // Without seconds the "UTC" suffix is missing too; the flag governs both.
        EXPECT_EQ(format_time_utc(c.t, false), c.minutes);
        EXPECT_EQ(format_time_utc(c.t, true), c.seconds);
    }
}

TEST(Listings, LogLines) {
    auto at = [](const char* text) { return client::OptionalTime(*core::parse_rfc3339(text)); };
    auto entry = [](std::string id, client::OptionalTime t, client::Author who, std::string message,
                    std::size_t parents = 1) {
        client::LogEntry e;
        e.id = std::move(id);
        // Only the number of parents matters to the text: the merge row passes 2 and gets "merge",
        // while the default of 1 adds nothing.
        e.parents.assign(parents, kId2);
        e.author = std::move(who);
        e.message = std::move(message);
        e.at = t;
        // The same counts in each entry, giving "(+3 ~0 -12)"; the zero is printed too.
        e.changes.added.count = 3;
        e.changes.modified.count = 0;
        e.changes.deleted.count = 12;
        return e;
    };
    // anon has no display name, so its line falls back on the id, agent-7.
    const client::Author ursula{"u1", "Ursula"}, anon{"agent-7", ""};
    struct Case {
        const char* name;
        client::LogPage page;
        std::string this_folder;
        std::string want;
    };
    // The subject is the first line that is not blank, without its leading spaces; a message of
    // nothing but white space, the wide space U+3000 included, gives an empty one. Missing parts
    // keep their separators, hence four spaces where the time is absent. An empty page prints no
    // paging line even with a next id. The folder mark compares whole ids: the 13-character id is
    // cut to the same 12 characters as the folder's and is still not marked.
    const std::vector<Case> cases = {
        {"empty page, next set", {{}, kId}, kId, "no changesets\n"},
        {"merge that is the folder's base, then the paging line",
         {{entry(kId, at("2024-01-01T01:30:00+02:00"), ursula, "  \n\n  merge side\r\nmore\n", 2),
           entry(kId2, std::nullopt, anon, " \t\n\u3000")},
          kId2},
         kId,
         kId.substr(0, 12) + "  2023-12-31 23:30  Ursula  merge side\r  (+3 ~0 -12)  merge  (this folder)\n" +
             kId2.substr(0, 12) + "    agent-7    (+3 ~0 -12)\n" + "older changesets: pass before=" + kId2 + "\n"},
        {"an empty folder id marks no entry, even one without id",
         {{entry("", std::nullopt, ursula, "x")}, ""},
         "",
         "    Ursula  x  (+3 ~0 -12)\n"},
        {"short ids: 12 bytes whole, 13 cut",
         {{entry("abcdefabcdef", std::nullopt, ursula, "a"), entry("abcdefabcdef0", std::nullopt, ursula, "b")}, ""},
         "abcdefabcdef",
         "abcdefabcdef    Ursula  a  (+3 ~0 -12)  (this folder)\nabcdefabcdef    Ursula  b  (+3 ~0 -12)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_lines(c.page, c.this_folder), c.want) << c.name;
}

TEST(Listings, TreeListing) {
    EXPECT_EQ(format_tree_listing(client::Tree{kId, {}}), "0 files at " + kId.substr(0, 12) + "\n");
    // Entries keep the order given: sorted by bytes, README.md would come before bin/run. An empty
    // file still shows its size, and only the executable one gets a suffix.
    EXPECT_EQ(format_tree_listing(client::Tree{kId, {{"bin/run", kId2, 10, true}, {"README.md", kId2, 0, false}}}),
              "2 files at " + kId.substr(0, 12) + "\n  bin/run  10 bytes  executable\n  README.md  0 bytes\n");
}

} // namespace
} // namespace zerva::workdir
