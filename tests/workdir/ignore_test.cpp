/*
 * Checks how ignore-file lines become regular expressions, how the rules of one file and of
 * stacked files decide about a path, and whether those decisions match the real git. The first
 * tests work on strings alone. The later ones take a Layout, have build() write it to a temporary
 * folder as a git repository with equal .gitignore and .zervaignore texts, then compare
 * zerva_verdicts() with git_ignored(), or with what walk_folder() lists. Both sides read the rules
 * from disk, so build() must come first. Paths are relative to the root and carry no trailing
 * slash when they are compared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "tests/support/process.hpp"
#include "workdir/ignore.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(IgnoreRules, TranslatesPatterns) {
    struct Case {
        std::string line, regex;
        bool negated = false, dir_only = false;
    };
    const std::vector<Case> cases = {
        {"*.pyc", R"(^(?:.*/)?[^/]*\.pyc$)"},
        {".env*", R"(^(?:.*/)?\.env[^/]*$)"},
        {"dist/", R"(^(?:.*/)?dist$)", false, true},
        {"/build", R"(^build$)"},
        {"doc/*.md", R"(^doc/[^/]*\.md$)"},
        {"**/tmp", R"(^(?:.*/)?tmp$)"},
        {"a/**/b", R"(^a/(?:.*/)?b$)"},
        {"logs/**", R"(^logs/.*$)"},
        {"!keep.log", R"(^(?:.*/)?keep\.log$)", true},
        {"file[0-9].txt", R"(^(?:.*/)?file[0-9]\.txt$)"},
        {"[!a]bc", R"(^(?:.*/)?[^a]bc$)"},
        {"a[b", R"(^(?:.*/)?a\[b$)"},
        {"a**b", R"(^(?:.*/)?a[^/]*b$)"},
        {"x?", R"(^(?:.*/)?x[^/]$)"},
        {"[\\&[~^-]", R"(^(?:.*/)?[\\\&\[\~^-]$)"},
        {"\\#x", R"(^(?:.*/)?\#x$)"},
        {"\\!x", R"(^(?:.*/)?!x$)"},
        {" #x", R"(^(?:.*/)? \#x$)"},
        {"a  ", R"(^(?:.*/)?a$)"},
        {"a\\ ", R"(^(?:.*/)?a $)"},
        {"a\\  ", R"(^(?:.*/)?a $)"},
        {"a\t", "^(?:.*/)?a\t$"},
        {"tail\\", R"(^(?:.*/)?tail\\$)"},
        {"caf\xc3\xa9/", "^(?:.*/)?caf\xc3\xa9$", false, true},
        {"a/b//", R"(^a/b$)", false, true},
        {"{x}+(y)|$", R"(^(?:.*/)?\{x\}\+\(y\)\|\$)" "$"},
    };
    for (const auto& c : cases) {
        auto t = translate_ignore_line(c.line);
        // The result is dereferenced below, so a line without a translation has to end the test
        // here.
        ASSERT_TRUE(t) << c.line;
        EXPECT_EQ(t->regex, c.regex) << c.line;
        EXPECT_EQ(t->negated, c.negated) << c.line;
        EXPECT_EQ(t->dir_only, c.dir_only) << c.line;
        // Equal text does not show that the expression compiles, so each one is also given to the
        // engine.
        EXPECT_TRUE(re2::RE2(t->regex).ok()) << c.line;
    }
    // Lines that leave no pattern: blank ones, comments, a "!" or slashes with nothing else, and
    // classes that are empty because a "]" straight after "[" or "[!" closes them. One empty class
    // drops the whole line, as in "[]a[b]".
    for (std::string line : {"", "\r", "# comment", "   ", "!", "/", "!//", "[]", "[!]", "[]a[b]", "[!]x]"})
        EXPECT_FALSE(translate_ignore_line(line)) << line;
}

TEST(IgnoreRules, DropsWhatTheEngineRefusesAndKeepsTheRest) {
    // Only "*.log" and "*.tmp" survive of this text. "[z-a]" is a well-formed class for the
    // translation but a reversed range for RE2, and the rules after it must still load. The
    // carriage return after "*.log" must not become part of the pattern, or "x.log" would not
    // match.
    auto file = compile_ignore_file("", "# only comments\n\n  \n[z-a]\n*.log\r\n[]\n!\n/\n*.tmp");
    EXPECT_EQ(file->rules().size(), 2u);
    EXPECT_EQ(file->verdict("x.log", false), IgnoreVerdict::Ignore);
    EXPECT_EQ(file->verdict("x.tmp", false), IgnoreVerdict::Ignore);
    EXPECT_TRUE(compile_ignore_file("", "")->rules().empty());
    EXPECT_TRUE(compile_ignore_file("", "# a\n#b\n \n")->rules().empty());
}

TEST(IgnoreRules, Verdicts) {
    struct Case {
        std::string prefix, text, path;
        bool folder;
        IgnoreVerdict want;
    };
    using V = IgnoreVerdict;
    // Each row asks a single file, with no built-in set behind it, so NoOpinion means that no rule
    // matched. The last matching rule decides: "foo/" then "!foo/" gives Keep, the reverse order
    // gives Ignore. The prefix is the folder the file lies in, while the path still starts at the
    // root. A verdict covers the path itself and not its parents, so "*.log" has no opinion on
    // "d/x.log/y".
    const std::vector<Case> cases = {
        {"", "build/", "build", true, V::Ignore},
        {"", "build/", "build", false, V::NoOpinion},
        {"", "build/", "x/build", true, V::Ignore},
        {"", "/build", "build", false, V::Ignore},
        {"", "/build", "x/build", true, V::NoOpinion},
        {"", "a/b", "a/b", false, V::Ignore},
        {"", "a/b", "x/a/b", false, V::NoOpinion},
        {"", "b", "x/y/b", false, V::Ignore},
        {"", "*.log", "d/x.log", false, V::Ignore},
        {"", "*.log", "d/x.log/y", false, V::NoOpinion},
        {"", "d/*.log", "d/e/x.log", false, V::NoOpinion},
        {"", "d/**/x.log", "d/x.log", false, V::Ignore},
        {"", "d/**/x.log", "d/e/f/x.log", false, V::Ignore},
        {"", "logs/**", "logs", true, V::NoOpinion},
        {"", "logs/**", "logs/a/b", false, V::Ignore},
        {"", "foo/\n!foo/", "foo", true, V::Keep},
        {"", "!foo/\nfoo/", "foo", true, V::Ignore},
        {"", "\\#x", "#x", false, V::Ignore},
        {"", "\\!x", "!x", false, V::Ignore},
        {"", "!x", "x", false, V::Keep},
        {"", "file[!0-9]", "filex", false, V::Ignore},
        {"", "file[!0-9]", "file1", false, V::NoOpinion},
        {"", "x[a", "x[a", false, V::Ignore},
        {"", "a\\ ", "a ", false, V::Ignore},
        {"", "a  ", "a", false, V::Ignore},
        {"", "caf\xc3\xa9/", "caf\xc3\xa9", true, V::Ignore},
        {"", "caf?", "caf\xc3\xa9", false, V::Ignore}, // one character, not one byte
        {"", "caf\xc3\xa9/", "cafe", true, V::NoOpinion},
        {"", "*.log", "a\nb.log", false, V::Ignore},  // [^/] takes a line feed
        {"", "**/x", "a\nb/x", false, V::NoOpinion},  // "." does not
        {"", "A.txt", "a.txt", false, V::NoOpinion},  // case matters
        {"sub", "*.tmp", "sub", true, V::NoOpinion},  // not the folder itself
        {"sub", "*.tmp", "sub/x.tmp", false, V::Ignore},
        {"sub", "*.tmp", "subx/x.tmp", false, V::NoOpinion},
        {"sub", "/x", "sub/x", false, V::Ignore},
        {"sub", "/x", "sub/d/x", false, V::NoOpinion},
        {"", "a\r\nb\r\n", "b", false, V::Ignore},
        // The literal start of an unanchored pattern may begin any segment, found past
        // an earlier occurrence inside a name; its literal end must end the path.
        {"", "ab*", "xab/ab1", false, V::Ignore},
        {"", "ab*", "xab/cab", false, V::NoOpinion},
        {"", ".env*", "x/.envrc", false, V::Ignore},
        {"", "*.pyc", "x.pyc/y", false, V::NoOpinion},
        {"", "x[!a]y", "x/y", false, V::Ignore}, // a negated class takes a "/"
        {"", "d/a*", "x/d/ab", false, V::NoOpinion},
    };
    for (const auto& c : cases) {
        auto file = compile_ignore_file(c.prefix, c.text);
        EXPECT_EQ(file->verdict(c.path, c.folder), c.want) << c.prefix << " | " << c.text << " | " << c.path;
    }
}

TEST(IgnoreRules, LevelsAndBuiltInSets) {
    // The outer file comes first and a later one overrides it: "sub/keep.tmp" is ignored by
    // "*.tmp" at the root, then brought back by the rule in "sub". That rule does not reach
    // outside its folder, so "keep.tmp" at the root stays ignored with the same stack.
    const IgnoreStack stack = {compile_ignore_file("", "*.tmp\n!dist/"), compile_ignore_file("sub", "!keep.tmp")};
    EXPECT_FALSE(is_ignored(stack, "sub/keep.tmp", false));
    EXPECT_TRUE(is_ignored(stack, "sub/other.tmp", false));
    EXPECT_TRUE(is_ignored(stack, "keep.tmp", false));
    EXPECT_FALSE(is_ignored(stack, "dist", true));  // brought back from the default set
    // With an empty stack only the built-in sets can answer.
    EXPECT_TRUE(is_ignored({}, "dist", true));
    EXPECT_TRUE(is_ignored({}, "a/node_modules", true));
    EXPECT_TRUE(is_ignored({}, ".env.local", false));
    EXPECT_TRUE(is_ignored({}, "x/__pycache__", true));
    EXPECT_FALSE(is_ignored({}, "dist", false)); // a file named dist
    // No ignore file brings back .git or .zerva folders.
    const IgnoreStack keep_all = {compile_ignore_file("", "!.git/\n!.zerva/\n!*")};
    EXPECT_TRUE(is_ignored(keep_all, "a/.git", true));
    EXPECT_TRUE(is_ignored(keep_all, "a/.zerva", true));
    // The protection is for folders, so a plain file named .git follows the ordinary rules, and
    // "!*" keeps it.
    EXPECT_FALSE(is_ignored(keep_all, "a/.git", false));
}

// ---- Against git

// Asks the real git which of `paths` (relative to `root`) its rules ignore.
std::set<std::string> git_ignored(const fs::path& root, const std::vector<std::string>& paths) {
    std::string input;
    // One path per line, so a path given here must not contain a line feed.
    for (const auto& p : paths) input += p + "\n";
    testing::ProcessOptions opt;
    opt.input = input;
    opt.cwd = root;
    // With --no-index git judges by its rules alone, whatever the index holds. It looks at the
    // disk to tell folders from files, so the paths must already exist for a rule such as
    // "build-out/" to apply.
    const auto r = testing::run_process({"git", "check-ignore", "--no-index", "--stdin"}, opt);
    // git exits with 0 when at least one path is ignored and with 1 when none is; both are proper
    // answers, anything else is an error.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.insert(line);
    return out;
}

// One tree of files with the same rules as .gitignore and .zervaignore files, and the
// paths whose verdicts are compared.
struct Layout {
    // Outer folders must come before the ones inside them, because zerva_verdicts() stacks the
    // files in this order and later ones win. An empty folder name is the root.
    std::vector<std::pair<std::string, std::string>> rule_files; // folder, text
    std::vector<std::string> files;                                // created; a trailing "/" makes a folder
};

// Maps each path of the layout, without its trailing slash, to whether it is ignored. The rule
// texts are read back from the .zervaignore files, so build() must have run on the same root.
std::map<std::string, bool> zerva_verdicts(const fs::path& root, const Layout& layout) {
    // The walk's own answer: what it would list, with its folder stack.
    std::map<std::string, bool> out;
    for (const auto& f : layout.files) {
        const bool folder = f.ends_with('/');
        const std::string path = folder ? f.substr(0, f.size() - 1) : f;
        IgnoreStack stack;
        for (const auto& [dir, text] : layout.rule_files) {
            // The added slash keeps the rules of "sub" away from "subx/..." and from the folder
            // "sub" itself, which is judged by the levels above it.
            if (dir.empty() || path.starts_with(dir + "/"))
                stack.push_back(compile_ignore_file(dir, testing::read_file(root / dir / ".zervaignore")));
        }
        out[path] = is_ignored(stack, path, folder);
    }
    return out;
}

void build(const fs::path& root, const Layout& layout) {
    // git check-ignore works only inside a repository. ASSERT_EQ needs a function that returns
    // void, which is why build() returns nothing.
    ASSERT_EQ(testing::run_process({"git", "init", "-q", root.string()}).status, 0);
    for (const auto& [dir, text] : layout.rule_files) {
        testing::write_file(root / dir / ".gitignore", text);
        testing::write_file(root / dir / ".zervaignore", text);
    }
    for (const auto& f : layout.files) {
        if (f.ends_with('/')) fs::create_directories(root / f);
        else testing::write_file(root / f, "x");
    }
}

// The three levels override one another in turn. "sub/a.log" is ignored at the root and brought
// back in "sub", and "sub/deeper/a.log" is ignored again one level down. "sub/deeper/x.tmp" goes
// the other way: ignored by "sub", kept by "sub/deeper".
const Layout kAgreeing = {
    {{"", "*.log\n!keep.log\nbuild-out/\n/only-top\ndoc/*.md\na/**/z\nlogs/**\nfile[0-9].txt\n[!a]bc\n"
          "\\#hash\n\\!bang\ntrail  \nsp\\ \n"},
     {"sub", "!*.log\n*.tmp\n/anchored\n"},
     {"sub/deeper", "*.log\n!x.tmp\n"}},
    {"a.log", "keep.log", "d/e/f.log", "build-out/", "x/build-out/", "build-out-file", "only-top",
     "x/only-top", "doc/r.md", "doc/s/r.md", "x/doc/r.md", "a/z", "a/b/c/z", "logs/", "logs/a", "logs/b/c",
     "file1.txt", "filex.txt", "xbc", "abc", "#hash", "!bang", "trail", "trail  ", "sp ", "sub/a.log",
     "sub/a.tmp", "sub/anchored", "sub/x/anchored", "sub/deeper/a.log", "sub/deeper/x.tmp",
     "sub/deeper/y.tmp", "plain.txt", "sub/plain.txt"},
};

TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
    TempDir dir;
    build(dir.path(), kAgreeing);
    std::vector<std::string> paths;
    for (const auto& f : kAgreeing.files) paths.push_back(f.ends_with('/') ? f.substr(0, f.size() - 1) : f);
    const auto git = git_ignored(dir.path(), paths);
    const auto ours = zerva_verdicts(dir.path(), kAgreeing);
    int ignored = 0;
    for (const auto& [path, verdict] : ours) {
        EXPECT_EQ(verdict, git.count(path) == 1) << path;
        ignored += verdict;
    }
    // There are 34 paths, so the two bounds ask for 11 to 23 ignored ones, which leaves at least
    // 11 that are not.
    EXPECT_GT(ignored, 10); // the table does exercise both answers
    EXPECT_LT(ignored, static_cast<int>(ours.size()) - 10);
}

// Where the two rule sets part: the built-in sets and the folders the program keeps to
// itself, and the corners of the pattern language where the translation to a regular
// expression reads a line otherwise than git does.
TEST(IgnoreRules, KnownDifferencesFromGit) {
    struct Case {
        std::string rules; // the root's rule file; empty: none
        std::string file;  // created; a trailing "/" makes a folder
        bool zerva, git;   // ignored by each
        const char* why;
    };
    const std::vector<Case> cases = {
        {"", "dist/", true, false, "default set: build outputs"},
        {"", "x/build/", true, false, "default set"},
        {"", "node_modules/", true, false, "default set"},
        {"", "__pycache__/", true, false, "default set"},
        {"", "m.pyc", true, false, "default set"},
        {"", ".env.local", true, false, "default set"},
        {"", ".DS_Store", true, false, "default set"},
        {"", "x/.zerva/", true, false, "always ignored: another folder's state"},
        {"", "build", false, false, "a file named build: the default rule is for folders"},
        {"[]a]", "a", false, true, "git takes a ] right after [ as a member; here the class is empty, the line dropped"},
        {"[!]a]", "b", false, true, "the same for a negated class"},
        {"[\\]]", "]", false, true, "git escapes inside a class; here the class ends at the first ]"},
        {"[[:alpha:]]", "a", false, true, "git knows character class names; here [ is a member"},
        {"tail\\", "tail\\", true, false, "a final backslash is literal here, and matches nothing in git"},
        {"\xc3\xa9?", "\xc3\xa9\xc3\xa9", true, false, "? is one character here, one byte in git"},
        {"[\xc3\xa9]", "\xc3\xa9", true, false, "a class member is one character here, one byte in git"},
    };
    for (const auto& c : cases) {
        // A fresh repository for each row, so that no rule or file of one row affects the next.
        TempDir dir;
        Layout layout;
        // Without rules no file is written at all, which leaves the built-in sets as the only
        // reason for a verdict.
        if (!c.rules.empty()) layout.rule_files = {{"", c.rules + "\n"}};
        layout.files = {c.file};
        build(dir.path(), layout);
        const std::string path = c.file.ends_with('/') ? c.file.substr(0, c.file.size() - 1) : c.file;
        EXPECT_EQ(zerva_verdicts(dir.path(), layout).at(path), c.zerva) << c.rules << " | " << path << ": " << c.why;
        EXPECT_EQ(git_ignored(dir.path(), {path}).count(path) == 1, c.git) << c.rules << " | " << path << ": " << c.why;
    }
}

// The walk reads the rule files of every level itself.
TEST(IgnoreRules, TheWalkHonoursEveryLevel) {
    TempDir dir;
    build(dir.path(), kAgreeing);
    FoundFiles found;
    std::vector<std::string> untracked;
    ASSERT_TRUE(walk_folder(dir.path().string(), "", {}, found, untracked));
    std::set<std::string> listed;
    for (const auto& [path, file] : found) listed.insert(path);
    const auto ours = zerva_verdicts(dir.path(), kAgreeing);
    for (const auto& [path, ignored] : ours) {
        // The walk lists files, so the absence of a folder from the list says nothing about its
        // verdict.
        if (fs::is_directory(dir.path() / path)) continue;
        // A file under an ignored folder is expected to be missing from the list even when its own
        // verdict is to keep it, since a verdict does not take in the parents.
        bool below_ignored_folder = false;
        for (const auto& [p, ig] : ours)
            if (ig && path.starts_with(p + "/")) below_ignored_folder = true;
        EXPECT_EQ(listed.count(path) == 0, ignored || below_ignored_folder) << path;
    }
    EXPECT_EQ(listed.count(".gitignore"), 1u); // rule files are ordinary files
    EXPECT_EQ(listed.count("sub/.zervaignore"), 1u);
}

} // namespace
} // namespace zerva::workdir
