/*
 * Checks the state file of a working folder, first as text and then on disk. The parsing tests run
 * tables of JSON texts through parse_state and compare the resulting State, or the exact message
 * with its line and column. The folder tests store a state with write_state and load it with
 * open_working_folder or read_state, where damage comes back as the parser's message behind the
 * file's name. The closing tests set the atomic write against a failing rename, a reader running
 * beside it and a killed writer, and expect a whole file afterwards.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include "tests/support/json_positions.hpp"
#include "tests/support/process.hpp"
#include "tests/support/deep_json.hpp"
#include "workdir/format.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sixty-four characters, the length of a SHA-256 digest in hex. The parser does not insist on it:
// cases below read entries with an empty blob.
const std::string kBlobA(64, 'a');
const std::string kBlobB(64, 'b');

// Compares the whole text, so a change in key order, indentation or escaping fails here even if
// the parser would still read the result.
TEST(StateFile, RendersTheFixedLayout) {
    State s;
    s.repo = "app";
    s.workspace = "ws";
    s.base = std::string(64, 'c');
    // The two entries cover the optional key: executable is written when true and left out when
    // false, while an mtime of 0 is still written. The nanosecond time must come out digit for
    // digit, which a detour through a double would not manage.
    s.files["run.sh"] = FileState{kBlobA, 118, 1700000000123456789, true};
    s.files["z<&>.txt"] = FileState{kBlobB, 912, 0, false};
    // Given out of order on purpose: render_state keeps the list as it stands, z<&>.txt before
    // logo.png. Sorting conflicts is left to write_state, as the folder test further down shows.
    // Like executable, binary appears only when true.
    s.conflicts = {Conflict{"z<&>.txt", false}, Conflict{"logo.png", true}};
    s.written_at = -5;
    EXPECT_EQ(render_state(s), "{\n"
                               "  \"repo\": \"app\",\n"
                               "  \"workspace\": \"ws\",\n"
                               "  \"base\": \"" + std::string(64, 'c') + "\",\n"
                               "  \"files\": {\n"
                               "    \"run.sh\": {\n"
                               "      \"blob\": \"" + kBlobA + "\",\n"
                               "      \"size\": 118,\n"
                               "      \"mtime\": 1700000000123456789,\n"
                               "      \"executable\": true\n"
                               "    },\n"
                               "    \"z\\u003c\\u0026\\u003e.txt\": {\n"
                               "      \"blob\": \"" + kBlobB + "\",\n"
                               "      \"size\": 912,\n"
                               "      \"mtime\": 0\n"
                               "    }\n"
                               "  },\n"
                               "  \"conflicts\": [\n"
                               "    {\n"
                               "      \"path\": \"z\\u003c\\u0026\\u003e.txt\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"path\": \"logo.png\",\n"
                               "      \"binary\": true\n"
                               "    }\n"
                               "  ],\n"
                               "  \"written_at\": -5\n"
                               "}\n");
    // A clone of an empty repo: no workspace key, an empty base, {} for files, no conflicts.
    EXPECT_EQ(render_state(State{"app", "", "", {}, {}, 7}),
              "{\n  \"repo\": \"app\",\n  \"base\": \"\",\n  \"files\": {},\n  \"written_at\": 7\n}\n");
}

// Paths are compared byte by byte, not by folder or by locale. B is 0x42 and sorts before a, 0x61;
// after the shared a, the dot 0x2e comes before the slash 0x2f, so a.b and a.txt both precede a/b;
// the accented letter starts with 0xc3 and comes last.
TEST(StateFile, RoundTripsAndOrdersPathsByBytes) {
    State s;
    // A quote, a backslash, a control character, DEL and the line separator U+2028: characters
    // that an escaping writer may treat specially must come back unchanged.
    s.repo = "r\"\\\x01\x7f\u2028";
    s.files["a/b"] = FileState{kBlobA, 1, 2, false};
    s.files["a.b"] = FileState{kBlobA, 3, 4, true};
    s.files["B.txt"] = FileState{kBlobB, 0, -1, false};
    s.files["a.txt"] = FileState{kBlobB, 5, 6, false};
    s.files["\xc3\xa9"] = FileState{kBlobB, 5, 6, false};
    s.conflicts = {Conflict{"a/b", false}};
    // The largest 64-bit value has to survive exactly, so written_at must be kept as an integer on
    // the way out and back.
    s.written_at = std::numeric_limits<int64_t>::max();
    const std::string text = render_state(s);
    auto back = parse_state(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
    // The order is checked in the parsed map and again in the text below, since a sorted map alone
    // would not show that the file was written in that order.
    std::vector<std::string> order;
    for (const auto& [p, f] : back->files) order.push_back(p);
    EXPECT_EQ(order, (std::vector<std::string>{"B.txt", "a.b", "a.txt", "a/b", "\xc3\xa9"}));
    EXPECT_LT(text.find("\"B.txt\""), text.find("\"a.b\""));
    // The path a/b also stands in the conflicts list, but find returns the first match, which is
    // the key in files because files is written earlier.
    EXPECT_LT(text.find("\"a.b\""), text.find("\"a/b\""));
}

TEST(StateFile, ReadsLeniently) {
    struct Case {
        std::string json;
        State want;
    };
    // The later of two entries for path a. The earlier one has size 9 and no mtime, so a result
    // that kept or merged it would differ from this.
    const FileState f{kBlobA, 1, 2, false};
    const std::vector<Case> cases = {
        {R"({"repo":null,"files":null,"conflicts":null})", State{}},
        {R"({"files":{"a":{"blob":")" + kBlobA + R"(","size":9},"a":{"blob":")" + kBlobA + R"(","size":1,"mtime":2}}})",
         State{"", "", "", {{"a", f}}, {}, 0}},
        {R"({"other":[{"x":[1,-2.5e3,true,null,"\u00e9"]}],"Repo":"x","repo":"app"})", State{"app", "", "", {}, {}, 0}},
        {" {\"repo\":\"a\"} \n\r\t ", State{"a", "", "", {}, {}, 0}},
        {R"({"conflicts":[{"path":"p","binary":null,"x":{}}],"written_at":-9223372036854775808})",
         State{"", "", "", {}, {Conflict{"p", false}}, std::numeric_limits<int64_t>::min()}},
        {R"({"repo":"\ud83d\ude00\/"})", State{"\xf0\x9f\x98\x80/", "", "", {}, {}, 0}},
    };
    for (const auto& c : cases) {
        auto got = parse_state(c.json);
        ASSERT_TRUE(got) << c.json << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.json;
    }
}

// A key given twice: a record's own key is refused wherever the record is, even when
// either value is null; a path of `files` keeps its later entry; an unknown key is
// skipped each time, and a conflict's path may come twice in the list.
TEST(StateFile, KeysGivenTwice) {
    struct Case {
        std::string json;
        std::variant<State, std::string> want; // what is read, or the refusal
    };
    const FileState later{kBlobB, 2, 3, true};
    // The column is that of the second key's closing quote, so the refusal comes before its value
    // is read. In the first case the brace is column 1, the first key 2 to 7, the colon 8, the
    // value 9 to 11, the comma 12 and the second key 13 to 18. With null as the first value, one
    // character longer, it is 19.
    const std::vector<Case> cases = {
        {R"({"repo":"a","repo":"b"})", "duplicate field `repo` at line 1 column 18"},
        {R"({"repo":null,"repo":"b"})", "duplicate field `repo` at line 1 column 19"},
        {R"({"workspace":"a","workspace":"a"})", "duplicate field `workspace` at line 1 column 28"},
        {R"({"base":"a","base":"b"})", "duplicate field `base` at line 1 column 18"},
        {R"({"files":{},"files":{}})", "duplicate field `files` at line 1 column 19"},
        {R"({"files":null,"files":{}})", "duplicate field `files` at line 1 column 21"},
        {R"({"conflicts":[],"conflicts":[]})", "duplicate field `conflicts` at line 1 column 27"},
        {R"({"written_at":1,"written_at":1})", "duplicate field `written_at` at line 1 column 28"},
        {R"({"files":{"a":{"blob":"x","blob":"y"}}})", "duplicate field `blob` at line 1 column 32"},
        {R"({"files":{"a":{"size":1,"size":1}}})", "duplicate field `size` at line 1 column 30"},
        {R"({"files":{"a":{"mtime":1,"mtime":2}}})", "duplicate field `mtime` at line 1 column 32"},
        {R"({"files":{"a":{"executable":true,"executable":null}}})",
         "duplicate field `executable` at line 1 column 45"},
        {R"({"conflicts":[{"path":"a","path":"b"}]})", "duplicate field `path` at line 1 column 32"},
        {R"({"conflicts":[{"binary":true,"binary":true}]})", "duplicate field `binary` at line 1 column 37"},
        // The key as read, escapes decoded.
        {R"({"repo":"a","re\u0070o":"b"})", "duplicate field `repo` at line 1 column 23"},
        {R"({"files":{"a":{"size":9},"a":{"blob":")" + kBlobB + R"(","size":2,"mtime":3,"executable":true}}})",
         State{"", "", "", {{"a", later}}, {}, 0}},
        {R"({"files":{"a":{"size":9},"b":{},"a":{"blob":")" + kBlobB + R"(","size":2,"mtime":3,"executable":true}}})",
         State{"", "", "", {{"a", later}, {"b", FileState{}}}, {}, 0}},
        {R"({"x":1,"x":[2],"repo":"r","x":{}})", State{"r", "", "", {}, {}, 0}},
        {R"({"files":{"a":{"x":1,"x":2}},"conflicts":[{"x":1,"x":2,"path":"p"}]})",
         State{"", "", "", {{"a", FileState{}}}, {Conflict{"p", false}}, 0}},
        {R"({"conflicts":[{"path":"p"},{"path":"p","binary":true}]})",
         State{"", "", "", {}, {Conflict{"p", false}, Conflict{"p", true}}, 0}},
    };
    for (const auto& c : cases) {
        auto got = parse_state(c.json);
        // get_if gives null when the case holds a State, so the type stored in want decides
        // whether the text must be refused or read.
        if (const auto* refusal = std::get_if<std::string>(&c.want)) {
            ASSERT_FALSE(got) << c.json;
            EXPECT_EQ(got.error().text(), *refusal) << c.json;
        } else {
            ASSERT_TRUE(got) << c.json << ": " << got.error().text();
            EXPECT_EQ(*got, std::get<State>(c.want)) << c.json;
        }
    }
}

// The messages are compared in full, position included, so rewording one or reporting it a
// character earlier or later fails here.
TEST(StateFile, RefusesBrokenFiles) {
    struct Case {
        std::string json, want;
    };
    // Columns count from 1 and start again on each line. Input that ends early is reported at its
    // last byte, hence column 0 for an empty text and 7 for the seven bytes of {"repo". A scalar
    // of the wrong type is reported at its last character, so null in columns 15 to 18 gives 18,
    // while a list is reported at its opening bracket. The integer 9223372036854775808 is one more
    // than an i64 can hold.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"repo")", "EOF while parsing an object at line 1 column 7"},
        {R"({"repo":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"repo" "a"})", "expected `:` at line 1 column 9"},
        {R"({"repo":"a" "b"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"repo":"a",})", "trailing comma at line 1 column 13"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"repo":"a"}x)", "trailing characters at line 1 column 13"},
        {"{\n\"repo\":\"a\"\n}\n}", "trailing characters at line 4 column 1"},
        {R"({"repo":"a","repo":"b"})", "duplicate field `repo` at line 1 column 18"},
        {R"({"repo":tru})", "expected ident at line 1 column 12"},
        {R"({"repo":x})", "expected value at line 1 column 9"},
        {R"({"repo":"\x"})", "invalid escape at line 1 column 11"},
        {R"({"repo":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"repo":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {"{\"repo\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"repo\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
        {R"({"repo":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"([])", "invalid type: sequence, expected struct State at line 1 column 1"},
        {R"(null)", "invalid type: null, expected struct State at line 1 column 4"},
        {R"({"files":{"a":null}})", "invalid type: null, expected struct FileState at line 1 column 18"},
        {R"({"files":{"a":{"size":1.5}}})", "invalid type: floating point `1.5`, expected i64 at line 1 column 25"},
        {R"({"files":{"a":{"mtime":"1"}}})", "invalid type: string \"1\", expected i64 at line 1 column 26"},
        {R"({"files":{"a":{"executable":1}}})", "invalid type: integer `1`, expected a boolean at line 1 column 29"},
        {R"({"files":{"a":{"size":9223372036854775808}}})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
        {R"({"files":{"a":{"blob":"x","blob":"y"}}})", "duplicate field `blob` at line 1 column 32"},
        {R"({"files":{"a":{"size":-}}})", "invalid number at line 1 column 24"},
        {R"({"conflicts":[{"path":"a"},]})", "trailing comma at line 1 column 28"},
        {R"({"conflicts":[{"path":"a"} 1]})", "expected `,` or `]` at line 1 column 28"},
        {R"({"conflicts":[{"path":"a"})", "EOF while parsing a list at line 1 column 26"},
        {R"({"conflicts":["a"]})", "invalid type: string \"a\", expected struct Conflict at line 1 column 17"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto got = parse_state(c.json);
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().text(), c.want) << c.json;
    }
}

// However deep a value nests, the reader refuses it at its depth limit or by its kind,
// with the texts of any other damage.
TEST(StateFile, RefusesDeepNestingAtItsLimit) {
    using zerva::testing::repeated;
    const zerva::testing::DeepJson deep;
    struct Case {
        std::string json, want;
    };
    // Text before the nested value moves the position along: the nine characters of {"other": turn
    // column 130 into 139. The limit also holds for a value under an unknown key, although that
    // value is only skipped. In the two cases within the limit the column is that of the opening
    // bracket or brace, 9 and 23, not the innermost level.
    const std::vector<Case> cases = {
        {deep.brackets, "recursion limit exceeded at line 1 column 130"},
        {deep.closed_brackets, "recursion limit exceeded at line 1 column 130"},
        {deep.braces, "recursion limit exceeded at line 1 column 651"},
        {deep.closed_braces, "recursion limit exceeded at line 1 column 651"},
        {R"({"other":)" + deep.brackets, "recursion limit exceeded at line 1 column 139"},
        {R"({"repo":)" + deep.closed_braces + "}", "recursion limit exceeded at line 1 column 654"},
        {R"({"files":{"a":{"blob":)" + deep.closed_brackets + "}}}", "recursion limit exceeded at line 1 column 152"},
        {R"({"conflicts":)" + deep.braces, "recursion limit exceeded at line 1 column 659"},
        // Within the limit, a value of the wrong kind is named as any other.
        {R"({"repo":)" + repeated("[", 40) + repeated("]", 40) + "}",
         "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"files":{"a":{"size":)" + repeated("{\"a\":", 100) + "0" + repeated("}", 100) + "}}}",
         "invalid type: map, expected i64 at line 1 column 23"},
    };
    for (const auto& c : cases) {
        auto got = parse_state(c.json);
        // The inputs are very long, so a failure prints just their first 40 characters.
        ASSERT_FALSE(got) << c.json.substr(0, 40);
        EXPECT_EQ(got.error().text(), c.want) << c.json.substr(0, 40);
    }
}

TEST(StateFile, NamesTheSharedPlaces) {
    // The key zz is not one a State knows, so what follows it goes through the code that skips
    // unknown values. The callback turns a successful parse into nullopt and a refusal into its
    // text.
    zerva::testing::expect_json_positions(R"({"zz":)", "}", true,
                                          [](std::string_view text) -> std::optional<std::string> {
                                              auto got = parse_state(text);
                                              if (got) return std::nullopt;
                                              return got.error().text();
                                          });
}

TEST(StateFile, OpenReadAndWriteThroughTheFolder) {
    TempDir dir;
    const std::string root = dir.path().string();
    auto missing = open_working_folder(root);
    ASSERT_FALSE(missing);
    // The error's type, not just its text, tells a folder without a state file from one whose file
    // can't be read; the end of this test checks the opposite case.
    EXPECT_TRUE(missing.error().as<NotFolder>());
    EXPECT_EQ(missing.error().text(),
              "not in a Zerva working folder (no .zerva/state.json here or above); run zerva clone <name> first");

    // The root is given with a trailing /./ and the conflicts out of order, so this one write
    // covers both an untidy path and the sorting.
    WorkingFolder wf{root + "/./", State{"app", "", "", {}, {Conflict{"b", true}, Conflict{"a", false}}, 0}};
    const int64_t before = now_nanos();
    ASSERT_TRUE(write_state(wf));
    // write_state also updates the caller's copy: it stamps written_at and sorts the conflicts in
    // wf.state. That is why the state read back below can be compared with wf.state directly.
    EXPECT_GE(wf.state.written_at, before);
    EXPECT_EQ(wf.state.conflicts.front().path, "a");
    struct stat st;
    ASSERT_EQ(::stat((dir / ".zerva/state.json").c_str(), &st), 0);
    // The mask 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops
    // the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto opened = open_working_folder(root + "/.");
    ASSERT_TRUE(opened) << opened.error().text();
    // The root comes back normalised, without the /. it was opened with.
    EXPECT_EQ(opened->root, root);
    EXPECT_EQ(opened->state, wf.state);
    // Two writes without a change differ only in written_at.
    const State first = opened->state;
    ASSERT_TRUE(write_state(*opened));
    State second = opened->state;
    // The second write stamps a new time, so it is levelled before the two states are compared.
    second.written_at = first.written_at;
    EXPECT_EQ(second, first);

    testing::write_file(dir / ".zerva/state.json", "{\"repo\": 1}");
    // read_state loads into the folder it is given, so a copy taken beforehand is needed to show
    // that a failed parse has not half-filled it.
    const State kept = opened->state;
    auto damaged = read_state(*opened);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().text(),
              ".zerva/state.json is damaged: invalid type: integer `1`, expected a string at line 1 column 10");
    EXPECT_EQ(opened->state, kept); // a failed read leaves the state

    // A failure other than a missing file names the operation, the path and the cause.
    fs::remove(dir / ".zerva/state.json");
    fs::create_directory(dir / ".zerva/state.json");
    auto unreadable = open_working_folder(root);
    ASSERT_FALSE(unreadable);
    // This must not count as NotFolder: the state path exists but is a directory, and the advice
    // to clone first would mislead.
    EXPECT_FALSE(unreadable.error().as<NotFolder>());
    EXPECT_EQ(unreadable.error().text(), "open " + root + "/.zerva/state.json: is a directory");
}

// The file read through the folder, whatever its size: an empty file, and damage at its
// very last byte where the file ends on a page boundary (nothing past it may be read).
TEST(StateFile, ReadsTheWholeFileAndNothingPastIt) {
    TempDir dir;
    fs::create_directory(dir / ".zerva");
    // Nine bytes, ending just inside an open string. Filled up with 4087 letters it makes exactly
    // 4096, and the end of input is reported at column 4096.
    const std::string open_string = R"({"repo":")";
    struct Case {
        std::string bytes, want;
    };
    // In the last case the object takes 12 bytes and 4084 spaces bring it to 4096, so the stray x
    // is byte 4097, the first one past the boundary. A reader that stopped at 4096 bytes would
    // accept the file.
    const std::vector<Case> cases = {
        {"", ".zerva/state.json is damaged: EOF while parsing a value at line 1 column 0"},
        {open_string + std::string(4096 - open_string.size(), 'a'),
         ".zerva/state.json is damaged: EOF while parsing a string at line 1 column 4096"},
        {R"({"repo":"a"})" + std::string(4096 - 12, ' ') + "x",
         ".zerva/state.json is damaged: trailing characters at line 1 column 4097"},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / ".zerva/state.json", c.bytes);
        auto got = open_working_folder(dir.path().string());
        ASSERT_FALSE(got) << c.bytes.size();
        EXPECT_EQ(got.error().text(), c.want) << c.bytes.size();
    }
    // The good counterpart: 11 bytes, 4084 spaces and the closing brace make exactly 4096, so
    // losing the last byte would turn a valid file into a damaged one.
    const std::string whole = R"({"repo":"a")" + std::string(4096 - 12, ' ') + "}";
    testing::write_file(dir / ".zerva/state.json", whole);
    auto got = open_working_folder(dir.path().string());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->state.repo, "a");
}

TEST(StateFile, AtomicWriteLeavesNoTemporaryFileBehind) {
    TempDir dir;
    const std::string target = (dir / "t").string();
    fs::create_directory(target); // a folder stands at the target: the rename fails
    auto r = write_file_atomically(target, "x", 0644);
    ASSERT_FALSE(r);
    // The temporary name is the target's own path with a suffix and the process id. The file thus
    // lies in the same folder as the target, and a rename within one file system replaces the
    // target in a single step.
    const std::string tmp = target + ".zerva-tmp-" + std::to_string(::getpid());
    EXPECT_EQ(r.error().text(), "rename " + tmp + " " + target + ": is a directory");
    EXPECT_FALSE(fs::exists(tmp));

    // Over an old file: the new bytes with exactly the mode asked, whatever the umask.
    const std::string file = (dir / "f").string();
    testing::write_file(file, "old");
    // With this mask a file created with mode 0755 would end up as 0700, so the full mode appears
    // only if it is set apart from creation. The mask belongs to the whole process and is put back
    // after the write.
    const mode_t old_mask = ::umask(077);
    ASSERT_TRUE(write_file_atomically(file, "new", 0755));
    ::umask(old_mask);
    EXPECT_EQ(testing::read_file(file), "new");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A reader running beside a writer sees either the old file or the new one, whole.
TEST(StateFile, ReadersNeverSeeAPartialFile) {
    TempDir dir;
    WorkingFolder wf{dir.path().string(), State{"app", "", "", {}, {}, 0}};
    // Four hundred entries make the file long enough for a write to take some time, and give the
    // reader a count to check besides the parse.
    for (int i = 0; i < 400; ++i) wf.state.files["f" + std::to_string(i)] = FileState{kBlobA, i, i, i % 2 == 0};
    ASSERT_TRUE(write_state(wf));
    // Set by the writer after its last write and polled by the reading loop, so reads go on for as
    // long as writes do. It is atomic because two threads use it.
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) (void)write_state(wf);
        done = true;
    });
    int reads = 0;
    while (!done) {
        // A separate folder object with an empty state: the writer thread is changing wf.state
        // meanwhile, so the two must meet only through the file.
        WorkingFolder other{wf.root, {}};
        auto r = read_state(other);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(other.state.files.size(), 400u);
        ++reads;
    }
    writer.join();
    // Without at least one read during the writes, the loop would have checked nothing.
    EXPECT_GT(reads, 0);
}

// A writer killed at any moment leaves the old file or the new one, never a broken one;
// what it leaves behind under a temporary name the walk does not see.
TEST(StateFile, SurvivesAWriterKilledAtAnyPoint) {
    TempDir dir;
    WorkingFolder wf{dir.path().string(), State{"app", "", "", {}, {}, 0}};
    // Written before the first fork, so that a child killed before finishing its own first write
    // still leaves a state file to read.
    ASSERT_TRUE(write_state(wf));
    for (int round = 0; round < 20; ++round) {
        // The child works on its own copy of memory, so what it does to wf does not reach the
        // parent. Its loop has no exit, which keeps it from running on into the rest of the test;
        // it ends by the kill alone.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int64_t i = 0;; ++i) {
                wf.state.files.clear();
                // The number of entries runs from 200 to 499 and then starts over, so the file's
                // length keeps changing from write to write and a mix of two versions would not
                // pass for a whole file.
                for (int64_t k = 0; k < 200 + i % 300; ++k)
                    wf.state.files["f" + std::to_string(k)] = FileState{kBlobA, k, i, false};
                (void)write_state(wf);
            }
        }
        // Spreads the kills over different moments of the write loop: 500 microseconds in round 0,
        // 897 in round 1, 5264 in round 12, then 661 in round 13, where the remainder wraps.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 397 % 5000));
        ::kill(child, SIGKILL);
        // The parent waits for the child to be gone before it reads, so the file is judged as the
        // kill left it and no dead process lingers between rounds.
        int status = 0;
        ::waitpid(child, &status, 0);
        WorkingFolder after{wf.root, {}};
        auto r = read_state(after);
        ASSERT_TRUE(r) << "round " << round << ": " << r.error().text();
        EXPECT_EQ(after.state.repo, "app");
    }
    FoundFiles found;
    std::vector<std::string> untracked;
    ASSERT_TRUE(walk_folder(wf.root, "", {}, found, untracked));
    // The paths f0, f1 and so on exist only as entries in the state, never as files. The walk
    // should therefore find nothing, and an unfinished temporary file must not turn up in either
    // list.
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(untracked.empty());
}

} // namespace
} // namespace zerva::workdir
