/*
 * Exercises how a working folder's files are checked, written, removed and locked, using real
 * temporary folders. A path first passes a check of its text. Its bytes are then written in one
 * call, or through a FolderWriter whose begin, append and commit split one write into steps, and
 * both routes must give the same files, records and refusals. Later tests plant links, damaged
 * state files and aged locks and look at what is left on disk. Error texts are compared whole, so
 * rewording a message breaks these tests. The umask belongs to the whole process, so tests that
 * change it set it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process.hpp"
#include "workdir/format.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits, which lets callers compare with
// plain values such as 0644.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(PathRule, Messages) {
    // 511 + 1 = 512 bytes, the longest path that is accepted.
    const std::string long512 = std::string(511, 'a') + "b";
    // The limit counts bytes: the last character takes two, so 511 + 2 = 513 is refused although a
    // reader sees 512 characters.
    const std::string long513 = std::string(511, 'a') + "\xc3\xa9"; // 513 bytes, 512 characters
    struct Case {
        std::string path, want; // want: "" when accepted
    };
    // Some rows pin which rule wins. "a/.git/../b" breaks two and must be reported for .git, not
    // as a bad path. ".gitignore" passes because a whole segment has to match, while ".GIT" is
    // refused because case is ignored. The rows with a NUL give the length 3, since a string built
    // from the bare literal would stop after "a".
    const std::vector<Case> cases = {
        {"", "empty path"},
        {long512, ""},
        {long513, long513 + ": paths are at most 512 characters"},
        {"/a", "/a: paths are relative"},
        {"a\\b", "a\\b: paths can't hold a backslash or a NUL"},
        {std::string("a\0b", 3), std::string("a\0b", 3) + ": paths can't hold a backslash or a NUL"},
        {"a//b", "a//b: bad path"},
        {"a/", "a/: bad path"},
        {"./a", "./a: bad path"},
        {"a/../b", "a/../b: bad path"},
        {"x/.GIT/config", "x/.GIT/config: .git folders are not allowed"},
        {"a/.git", "a/.git: .git folders are not allowed"},
        {"a/.git/../b", "a/.git/../b: .git folders are not allowed"},
        {"docs/.Zerva", "docs/.Zerva: .zerva/ is never committed"},
        {".gitignore", ""},
        {".zervaignore", ""},
        {"a\nb", ""},
    };
    for (const auto& c : cases) {
        auto r = check_repo_path(c.path);
        if (c.want.empty()) EXPECT_TRUE(r) << c.path;
        else {
            // The assertion must stop the test here, because asking a successful result for its
            // error is undefined.
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().text(), c.want);
        }
    }
}

TEST(WriteFolderFile, WritesWithExactModesAndParents) {
    TempDir dir;
    // Under this mask a plain create would leave 0700 and 0600. Finding 0755 and 0644 below shows
    // that the writer sets the mode itself. The mask is put back before the first ASSERT, so a
    // failure can't leave it on for later tests.
    const mode_t old_mask = ::umask(077);
    auto exec = write_folder_file(dir.path().string(), "bin/tool/run.sh", "#!/bin/sh\n", true);
    auto plain = write_folder_file(dir.path().string(), "a.txt", "abc", false);
    ::umask(old_mask);
    ASSERT_TRUE(exec) << exec.error().text();
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(mode_of(dir / "bin/tool/run.sh"), 0755u);
    EXPECT_EQ(mode_of(dir / "a.txt"), 0644u);
    EXPECT_TRUE(exec->executable);
    EXPECT_EQ(plain->size, 3);
    EXPECT_EQ(testing::read_file(dir / "a.txt"), "abc");
    struct stat st;
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
    // The record holds the time as one count of nanoseconds, so 5 s and 20 ns become
    // 5,000,000,020. It must equal what stat reports, or a scan comparing the two would see a
    // change.
    EXPECT_EQ(plain->mtime, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);

    // A missing root is made as well.
    ASSERT_TRUE(write_folder_file((dir / "new/root").string(), "f", "x", false));
    EXPECT_EQ(testing::read_file(dir / "new/root/f"), "x");

    auto bad = write_folder_file(dir.path().string(), "../escape", "x", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "../escape: bad path");
    // The refusal alone doesn't prove that nothing was written, so the place the path leads to is
    // checked as well.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

// A folder that the folder's user replaced by a link must not carry a repo's file out of
// the working folder.
TEST(WriteFolderFile, NeverWritesThroughALinkedParent) {
    TempDir dir, outside;
    const std::string root = dir.path().string();
    fs::create_directory_symlink(outside.path(), dir / "linked");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(outside.path(), dir / "real/deeper");
    // A plain file standing where a folder is needed is refused with the same message as a link.
    testing::write_file(dir / "file", "x");
    for (std::string rel : {"linked/a.txt", "real/deeper/b/c.txt", "file/x.txt"}) {
        auto r = write_folder_file(root, rel, "payload", false);
        ASSERT_FALSE(r) << rel;
        // Works out which parent the message must name: the first one that isn't a real folder.
        // For "real/deeper/b/c.txt" the search starts at 5, past "real/", and finds the slash at
        // 11, giving "real/deeper". For "linked/a.txt" it starts at 0 and gives "linked".
        const std::string parent = rel.substr(0, rel.find('/', rel.starts_with("real/") ? 5 : 0));
        EXPECT_EQ(r.error().text(),
                  rel + ": " + parent + " is a link or a file in the working folder, so nothing is written through it");
    }
    // Also shows that the folder "b" wasn't made on the far side of the link.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // A link at the file's own place is replaced, not followed.
    testing::write_file(outside / "target", "theirs");
    // The link points at a file that exists, so a writer that followed it would overwrite
    // "theirs".
    fs::create_symlink(outside / "target", dir / "real/f.txt");
    ASSERT_TRUE(write_folder_file(root, "real/f.txt", "ours", false));
    EXPECT_EQ(testing::read_file(outside / "target"), "theirs");
    EXPECT_FALSE(fs::is_symlink(dir / "real/f.txt"));
}

// The writer clone uses: the files and refusals of write_folder_file, with each folder
// made and opened once, over more folders than it keeps open at a time.
TEST(FolderWriter, WritesWhatWriteFolderFileWritesAndRefusesTheSame) {
    TempDir dir, outside;
    const fs::path root = dir / "new/root";
    FolderWriter writer(root.string());
    EXPECT_FALSE(fs::exists(root)); // made at the first write

    const mode_t old_mask = ::umask(077);
    std::vector<std::pair<std::string, FolderFile>> written;
    // Every seventh file goes into the root and the others into numbered folders that come round
    // again 200 files later: f1 and f201 both land in d1/s. By then many other folders have been
    // used, so the writer must cope with returning to one it may have closed.
    for (int i = 0; i < 400; ++i) {
        const std::string rel = i % 7 == 0 ? "top" + std::to_string(i) + ".txt"
                                           : "d" + std::to_string(i % 200) + "/s/f" + std::to_string(i) + ".txt";
        auto w = writer.write(rel, "file " + std::to_string(i), i % 3 == 0);
        ASSERT_TRUE(w) << rel << ": " << w.error().text();
        written.emplace_back(rel, *w);
    }
    ::umask(old_mask);
    // Read back only after the last write, so a later write that damaged an earlier file would
    // show.
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto& [rel, file] = written[i];
        SCOPED_TRACE(rel);
        EXPECT_EQ(testing::read_file(root / rel), "file " + std::to_string(i));
        EXPECT_EQ(mode_of(root / rel), i % 3 == 0 ? 0755u : 0644u);
        struct stat st;
        ASSERT_EQ(::stat((root / rel).c_str(), &st), 0);
        // The whole record is compared: size, time and executable flag.
        EXPECT_EQ(file, (FolderFile{st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec, i % 3 == 0}));
    }

    // The link and the plain file appear behind the writer's back, after it has made the root, and
    // under names it hasn't used yet.
    fs::create_directory_symlink(outside.path(), root / "linked");
    testing::write_file(root / "file", "x");
    // The last path starts in d1, a folder the writer has already made, so having been there
    // before must not let the path skip the check.
    for (std::string rel : {"linked/a.txt", "linked/b/c.txt", "file/x.txt", "../escape", "d1/../../escape"}) {
        SCOPED_TRACE(rel);
        auto ours = writer.write(rel, "payload", false);
        auto one = write_folder_file(root.string(), rel, "payload", false);
        // A refused path has to fail at begin, before there are any bytes to append.
        auto begun = writer.begin(rel, false); // as a download into the folder starts
        ASSERT_FALSE(ours);
        ASSERT_FALSE(one);
        ASSERT_FALSE(begun);
        EXPECT_EQ(ours.error().text(), one.error().text());
        EXPECT_EQ(begun.error().text(), one.error().text());
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // The root is new/root, so both escaping paths would end up at new/escape.
    EXPECT_FALSE(fs::exists(dir / "new/escape"));
    // A refusal must not spoil the writer: d1/s still takes files.
    ASSERT_TRUE(writer.write("d1/s/after.txt", "after", false));
    EXPECT_EQ(testing::read_file(root / "d1/s/after.txt"), "after");
}

// Files written as their bytes arrive: several at once, two of them for one path (a
// manifest may list a path twice), each committed whole or leaving nothing behind.
TEST(FolderWriter, FilesBegunTogetherLandWholeOrNotAtAll) {
    TempDir dir;
    const fs::path root = dir / "w";
    FolderWriter writer(root.string());
    auto first = writer.begin("d/same.txt", false);
    // Same path but executable, so the mode as well as the bytes tells which commit came last.
    auto second = writer.begin("d/same.txt", true);
    auto dropped = writer.begin("d/dropped.txt", false);
    ASSERT_TRUE(first && second && dropped);
    // The appends alternate between the three files, so bytes that strayed from one into another
    // would show in the texts compared below.
    for (const char* piece : {"one ", "two ", "three"}) {
        ASSERT_TRUE(first->append(std::string("first ") + piece));
        ASSERT_TRUE(second->append(std::string("second ") + piece));
        ASSERT_TRUE(dropped->append(piece));
    }
    EXPECT_FALSE(fs::exists(root / "d/same.txt")); // nothing is in place before a commit
    ASSERT_TRUE(first->commit());
    EXPECT_EQ(testing::read_file(root / "d/same.txt"), "first one first two first three");
    // The second commit replaces the first one's file whole, and the last to commit wins.
    auto last = second->commit();
    ASSERT_TRUE(last);
    EXPECT_EQ(testing::read_file(root / "d/same.txt"), "second one second two second three");
    EXPECT_EQ(mode_of(root / "d/same.txt"), 0755u);
    struct stat st;
    ASSERT_EQ(::stat((root / "d/same.txt").c_str(), &st), 0);
    EXPECT_EQ(*last, (FolderFile{st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec, true}));
    {
        // Taking the file over into this block makes it end here uncommitted, before the folder is
        // listed.
        IncomingFile abandoned(std::move(*dropped)); // a download dropped half way
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "d")) names.push_back(e.path().filename().string());
    // One name left means that neither the abandoned file nor the two committed ones leave a
    // partly written file beside the result.
    EXPECT_EQ(names, std::vector<std::string>{"same.txt"});
}

// A file written as its bytes arrive gets its exact mode whatever the umask takes away,
// and its record says what is on disk.
TEST(FolderWriter, BegunFilesGetExactModesUnderAnyUmask) {
    TempDir dir;
    FolderWriter writer((dir / "w").string());
    int n = 0;
    // 022 takes nothing from either mode, 077 turns 0755 into 0700, and 0177 takes the owner's
    // execute bit too, leaving 0600. 022 comes first, so the folders w and d already exist when
    // 0177 would deny search permission on a newly made one.
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0177}}) {
        for (bool executable : {false, true}) {
            const std::string rel = "d/f" + std::to_string(n++);
            SCOPED_TRACE(rel);
            // The mask covers begin alone, as that is where it can act on a file being created.
            // Append and commit run under the usual one.
            const mode_t old_mask = ::umask(mask);
            auto begun = writer.begin(rel, executable);
            ::umask(old_mask);
            ASSERT_TRUE(begun) << begun.error().text();
            ASSERT_TRUE(begun->append("bytes"));
            auto file = begun->commit();
            ASSERT_TRUE(file) << file.error().text();
            EXPECT_EQ(mode_of(dir / "w" / rel), executable ? 0755u : 0644u);
            EXPECT_EQ(file->executable, executable);
            EXPECT_EQ(file->size, 5);
        }
    }
}

TEST(RemoveFolderFile, RemovesEmptiedParents) {
    TempDir dir;
    // The state is empty, so removal doesn't depend on the path being recorded there.
    WorkingFolder wf{dir.path().string(), {}};
    testing::write_file(dir / "a/b/c.txt", "x");
    testing::write_file(dir / "a/keep.txt", "x");
    ASSERT_TRUE(remove_folder_file(wf, "a/b/c.txt"));
    EXPECT_FALSE(fs::exists(dir / "a/b"));
    EXPECT_TRUE(fs::exists(dir / "a/keep.txt"));
    ASSERT_TRUE(remove_folder_file(wf, "a/keep.txt"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir.path())); // never the root
    EXPECT_TRUE(remove_folder_file(wf, "a/missing.txt")); // already gone is fine
}

// Nor may status and diff (the commands and the folder operations the MCP tools share)
// read a file outside the folder on a tampered state file's word: they refuse the state
// as pull, checkout and commit do, before anything is read or asked of the server.
TEST(TamperedState, StatusAndDiffRefuseIt) {
    struct Case {
        std::string key, want;
    };
    const Case cases[] = {
        {"../outside/secret.txt", "../outside/secret.txt: empty, . and .. segments are not allowed"},
        {"a/../../outside/secret.txt", "a/../../outside/secret.txt: empty, . and .. segments are not allowed"},
        {"/tmp/abs", "/tmp/abs: paths are relative to the repo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        TempDir parent;
        const fs::path root = parent / "wf";
        // The text is 19 bytes, the size the state gives, so a size mismatch can't be what keeps
        // the file from being read.
        testing::write_file(parent / "outside/secret.txt", "outside bytes 1234\n");
        testing::write_file(root / "kept.txt", "kept\n");
        testing::write_file(root / ".zerva/state.json",
                            R"({"repo":"app","base":"","files":{")" + c.key +
                                R"(":{"blob":"x","size":19,"mtime":0}},"written_at":0})");
        const std::string want = ".zerva/state.json is damaged: " + c.want;
        auto wf = open_working_folder(root.string());
        ASSERT_TRUE(wf) << wf.error().text(); // the reader takes any key; its users check
        auto st = folder_status(*wf);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), want);
        // The last command names a harmless file: one bad key refuses the whole state, whatever
        // path is asked about.
        for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"diff"}, {"diff", "kept.txt"}}) {
            args.insert(args.begin(), testing::zerva_exe());
            testing::ProcessOptions o;
            o.cwd = root;
            // Nothing is expected to answer at this URL, so a command that asked the server first
            // would print another error than the one compared below.
            o.env = {{"ZERVA_URL", "http://127.0.0.1:1"}, {"ZERVA_TOKEN", "t"}, {"XDG_CONFIG_HOME", std::nullopt},
                     {"HOME", parent.path().string()}};
            auto r = testing::run_process(args, o);
            EXPECT_EQ(r.status, 1) << args[1];
            EXPECT_EQ(r.out, "") << args[1];
            EXPECT_EQ(r.err, "zerva: " + want + "\n") << args[1];
        }
    }
}

// A state file edited by hand (or by anything else) names paths that lead out of the
// folder: removing them must touch nothing outside.
TEST(RemoveFolderFile, TamperedStatePathsStayInside) {
    TempDir parent;
    const fs::path root = parent / "wf";
    // The sizes recorded below, 7 and 11, are the true ones, so the files look unchanged and a
    // removal that trusted the state would go ahead.
    testing::write_file(parent / "precious.txt", "keep me");
    testing::write_file(parent / "elsewhere/b.txt", "keep me too");
    fs::create_directories(root);
    fs::create_directory_symlink(parent / "elsewhere", root / "linked");
    testing::write_file(root / ".zerva/state.json",
                        R"({"repo":"app","base":"","files":{)"
                        R"("../precious.txt":{"blob":"x","size":7,"mtime":0},)"
                        R"("linked/b.txt":{"blob":"x","size":11,"mtime":0},)"
                        R"("/tmp/abs":{"blob":"x","size":1,"mtime":0}},"written_at":0})");
    auto wf = open_working_folder(root.string());
    ASSERT_TRUE(wf) << wf.error().text();
    // All three keys are loaded, so the refusals below come from the removal and not from the
    // reader.
    ASSERT_EQ(wf->state.files.size(), 3u);

    auto up = remove_folder_file(*wf, "../precious.txt");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().text(),
              ".zerva/state.json is damaged: ../precious.txt: empty, . and .. segments are not allowed");
    auto abs = remove_folder_file(*wf, "/tmp/abs");
    ASSERT_FALSE(abs);
    EXPECT_EQ(abs.error().text(), ".zerva/state.json is damaged: /tmp/abs: paths are relative to the repo");
    // This key passes the check of its text, since the trouble is on disk: its parent is a link.
    // The call succeeds without following it.
    EXPECT_TRUE(remove_folder_file(*wf, "linked/b.txt")); // not the folder's any more: nothing to remove
    EXPECT_EQ(testing::read_file(parent / "precious.txt"), "keep me");
    EXPECT_EQ(testing::read_file(parent / "elsewhere/b.txt"), "keep me too");
    EXPECT_TRUE(fs::is_symlink(root / "linked"));
}

// A missing folder is a state and not an error, a hidden file counts as content, and a path that
// is no folder is an error.
TEST(CheckDirEmpty, States) {
    TempDir dir;
    EXPECT_EQ(*check_dir_empty((dir / "none").string()), DirState::Missing);
    EXPECT_EQ(*check_dir_empty(dir.path().string()), DirState::Empty);
    testing::write_file(dir / ".hidden", "");
    EXPECT_EQ(*check_dir_empty(dir.path().string()), DirState::NotEmpty);
    auto file = check_dir_empty((dir / ".hidden").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "open " + (dir / ".hidden").string() + ": not a directory");
}

// ---- Lock

void age_lock(const fs::path& lock, int64_t age_nanos) {
    // A negative age gives a time in the future.
    const int64_t t = now_nanos() - age_nanos;
    // The first slot is the access time, left alone; the second is the modification time, split
    // into seconds and the remaining nanoseconds. Not following links means a link itself would be
    // dated.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {t / 1'000'000'000, t % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FolderLock, TakesAndReleases) {
    TempDir dir;
    // Taking the lock doesn't make this folder; the last case here shows the error when it is
    // absent.
    fs::create_directories(dir / ".zerva");
    WorkingFolder wf{dir.path().string(), {}};
    const fs::path lock = dir / ".zerva/lock";
    {
        // The result owns the lock, and the end of this block releases it.
        auto held = lock_folder(wf);
        ASSERT_TRUE(held) << held.error().text();
        const std::string content = testing::read_file(lock);
        const std::string pid = std::to_string(::getpid()) + " ";
        ASSERT_TRUE(content.starts_with(pid)) << content;
        EXPECT_EQ(content.size(), pid.size() + 21) << content; // 2026-01-01T00:00:01Z and a line feed
        EXPECT_TRUE(content.ends_with("Z\n"));
        // Write bits for group and others are left out of the comparison, so 0664 under a umask of
        // 002 passes like 0644.
        EXPECT_EQ(mode_of(lock) & 0777 & ~0022u, 0644u & ~0022u);

        // The same process is refused too, so holding the lock once doesn't let it be taken again.
        auto second = lock_folder(wf);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), "another zerva command is changing this folder (if none is, delete " +
                                             lock.string() + ")");
    }
    EXPECT_FALSE(fs::exists(lock));

    auto no_folder = lock_folder(WorkingFolder{(dir / "none").string(), {}});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().text(), "open " + (dir / "none/.zerva/lock").string() + ": no such file or directory");
}

TEST(FolderLock, TakesOverOnlyStaleLocks) {
    constexpr int64_t kSec = 1'000'000'000;
    struct Case {
        int64_t age; // nanoseconds before now; negative: in the future
        bool taken;
    };
    // Ages are measured a moment before the lock is asked for, so "exactly 600 s" is
    // checked a hair later and the boundary cases use a margin on the respected side.
    const std::vector<Case> cases = {{599 * kSec, false}, {600 * kSec - kSec / 10, false},
                                     {600 * kSec + kSec / 2, true}, {601 * kSec, true},
                                     {-3600 * kSec, false}, {0, false}};
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / ".zerva");
        WorkingFolder wf{dir.path().string(), {}};
        // The text names a date in 2020, yet some cases must respect the lock: its age comes from
        // the file's modification time, not from what is written in it.
        testing::write_file(dir / ".zerva/lock", "1 2020-01-01T00:00:00Z\n");
        age_lock(dir / ".zerva/lock", c.age);
        auto lock = lock_folder(wf);
        EXPECT_EQ(static_cast<bool>(lock), c.taken) << c.age;
        // A lock taken over is rewritten with this process's id, and a respected one keeps its
        // bytes.
        if (lock) EXPECT_TRUE(testing::read_file(dir / ".zerva/lock").starts_with(std::to_string(::getpid()) + " "));
        else EXPECT_EQ(testing::read_file(dir / ".zerva/lock"), "1 2020-01-01T00:00:00Z\n");
    }
    // A dangling link cannot be dated: it is respected.
    TempDir dir;
    fs::create_directories(dir / ".zerva");
    fs::create_symlink(dir / "nowhere", dir / ".zerva/lock");
    EXPECT_FALSE(lock_folder(WorkingFolder{dir.path().string(), {}}));
    EXPECT_TRUE(fs::is_symlink(dir / ".zerva/lock"));
}

} // namespace
} // namespace zerva::workdir
