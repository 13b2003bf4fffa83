#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/sha256.hpp"
#include "tests/support/file_rights.hpp"
#include "tests/support/process.hpp"
#include "workdir/format.hpp"
#include "workdir/scan.hpp"

namespace zerva::workdir {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kSecond = 1'000'000'000;

// Sets a file's modification time (nanoseconds since the epoch), not following links.
void set_mtime(const fs::path& p, int64_t nanos) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {nanos / kSecond, nanos % kSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void set_mode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

std::string describe(const std::vector<StatusChange>& changes) {
    std::string out;
    for (const auto& c : changes) {
        out += c.kind == ChangeKind::Added ? "A " : c.kind == ChangeKind::Modified ? "M " : "D ";
        out += c.path;
        if (c.mode_only) out += " mode";
        if (c.executable) out += " x";
        out += "\n";
    }
    return out;
}

// A working folder whose state records every file below it as it is now, with its
// modification time set well in the past so that scans take the fast path.
struct Folder {
    TempDir dir;
    WorkingFolder wf;
    int64_t old_time = now_nanos() - 3600 * kSecond;

    Folder() { wf.root = dir.path().string(); }

    void file(const std::string& rel, const std::string& content, bool exec = false) {
        testing::write_file(dir / rel, content);
        set_mode(dir / rel, exec ? 0755 : 0644);
        set_mtime(dir / rel, old_time);
    }
    // Records the file as tracked, as it is on disk.
    void track(const std::string& rel) {
        struct stat st;
        ASSERT_EQ(::lstat((dir / rel).c_str(), &st), 0);
        wf.state.files[rel] = FileState{core::sha256_hex(testing::read_file(dir / rel)), st.st_size,
                                        st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec, (st.st_mode & 0111) != 0};
    }
    void save() { ASSERT_TRUE(write_state(wf)); }
    FolderStatus scan() {
        auto st = scan_changes(wf.root, wf.state);
        EXPECT_TRUE(st) << st.error().text();
        return st ? std::move(*st) : FolderStatus{};
    }
};

// A folder whose listing is far longer than one read of it brings: every name is seen
// once, tracked or not, and an ignore file among them still applies.
TEST(Scan, SeesEveryEntryOfALongListing) {
    Folder f;
    const std::string stem(60, 'n');
    constexpr int kFiles = 2000;
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = "big/" + stem + std::to_string(i);
        f.file(rel, "x");
        if (i % 2 == 0) f.track(rel);
    }
    f.file("big/.zervaignore", "*.skip\n");
    f.track("big/.zervaignore");
    f.file("big/left.skip", "x");
    const FolderStatus st = f.scan();
    ASSERT_EQ(st.changes.size(), static_cast<size_t>(kFiles / 2));
    for (const auto& c : st.changes) {
        EXPECT_EQ(c.kind, ChangeKind::Added) << c.path;
        EXPECT_EQ(std::stoi(c.path.substr(4 + stem.size())) % 2, 1) << c.path;
    }
    EXPECT_TRUE(st.untracked.empty());
}

TEST(Scan, ReportsEachKindOfChange) {
    Folder f;
    f.file("same.txt", "same");
    f.file("edit.txt", "before");
    f.file("size.txt", "short");
    f.file("mode.sh", "echo");
    f.file("unmode.sh", "echo", true);
    f.file("gone.txt", "bye");
    f.file("to-link.txt", "x");
    f.file("sub/deep/a.txt", "a");
    for (auto p : {"same.txt", "edit.txt", "size.txt", "mode.sh", "unmode.sh", "gone.txt", "to-link.txt",
                   "sub/deep/a.txt"})
        f.track(p);
    f.save();

    f.file("edit.txt", "BEFORE"); // same size, same old mtime: the fast path trusts it...
    set_mtime(f.dir / "edit.txt", f.old_time + kSecond); // ...until the mtime moves
    f.file("size.txt", "much longer");
    set_mode(f.dir / "mode.sh", 0755);
    set_mode(f.dir / "unmode.sh", 0644);
    fs::remove(f.dir / "gone.txt");
    fs::remove(f.dir / "to-link.txt");
    fs::create_symlink("same.txt", f.dir / "to-link.txt");
    f.file("new.sh", "new", true);
    f.file("sub/new.txt", "n");
    fs::create_directory_symlink("/", f.dir / "sub/rootlink");
    ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0644), 0);

    const FolderStatus st = f.scan();
    EXPECT_EQ(describe(st.changes), "M edit.txt\n"
                                    "D gone.txt\n"
                                    "M mode.sh mode x\n"
                                    "A new.sh x\n"
                                    "M size.txt\n"
                                    "A sub/new.txt\n"
                                    "D to-link.txt\n"
                                    "M unmode.sh mode\n");
    EXPECT_EQ(st.untracked, (std::vector<std::string>{"fifo", "sub/rootlink", "to-link.txt"}));
    EXPECT_TRUE(st.refreshed.empty());
}

// A large folder: its files are looked at over several threads, and the folders whose
// files wait are let go of in batches; each file still comes out once, as it is.
TEST(Scan, ALargeFolderReportsEachFileOnce) {
    Folder f;
    constexpr int kFolders = 300, kFilesEach = 8;
    auto name = [](int d, int n) { return "d" + std::to_string(d) + "/f" + std::to_string(n) + ".txt"; };
    for (int d = 0; d < kFolders; ++d)
        for (int n = 0; n < kFilesEach; ++n) {
            f.file(name(d, n), "file " + std::to_string(d * kFilesEach + n));
            f.track(name(d, n));
        }
    std::vector<std::string> want;
    for (int d = 0; d < kFolders; d += 37) {
        f.file(name(d, 1), "longer than it was"); // modified
        fs::remove(f.dir / name(d, 3));           // deleted
        f.file(name(d, 9), "new");                // added
        for (const std::string& line : {"M " + name(d, 1), "D " + name(d, 3), "A " + name(d, 9)})
            want.push_back(line + "\n");
    }
    std::sort(want.begin(), want.end());
    const FolderStatus st = f.scan();
    std::vector<std::string> got;
    for (const auto& c : st.changes) got.push_back(describe({c}));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(st.untracked.empty());

    FoundFiles found;
    std::vector<std::string> untracked;
    ASSERT_TRUE(walk_folder(f.wf.root, "", {}, found, untracked));
    ASSERT_EQ(found.size(), static_cast<std::size_t>(kFolders * kFilesEach));
    for (const auto& [path, file] : found) {
        struct stat sb;
        ASSERT_EQ(::lstat((f.dir / path).c_str(), &sb), 0) << path;
        EXPECT_EQ(file.size, sb.st_size) << path;
        EXPECT_EQ(file.mtime, sb.st_mtim.tv_sec * kSecond + sb.st_mtim.tv_nsec) << path;
    }
}

TEST(Scan, SkipsNestedFoldersTemporaryFilesAndOddNames) {
    Folder f;
    f.file("a.txt", "a");
    f.file("inner/.zerva/state.json", "{}"); // another working folder: neither entered nor listed
    f.file("inner/file.txt", "x");
    f.file("x.zerva-tmp-123", "left by a crash");
    f.file("d/b.zerva-tmp-9/c", "invisible at any depth");
    f.file("d/.zerva/f", "a .zerva folder below the top is ignored");
    f.file("e/.zerva", "a file of that name below the top is walked");
    testing::write_file(f.dir / std::string("bad\xff name"), "x");
    fs::create_directories(f.dir / std::string("dir\xfe"));
    testing::write_file(f.dir / std::string("dir\xfe") / "inside", "x");
    f.file(".git/config", "x");
    f.file("node_modules/x.js", "x");
    f.file("keep/.env.local", "x");

    const FolderStatus st = f.scan();
    EXPECT_EQ(describe(st.changes), "A a.txt\nA e/.zerva\n");
    EXPECT_EQ(st.untracked, (std::vector<std::string>{"bad\xef\xbf\xbd name", "dir\xef\xbf\xbd"}));
}

TEST(Scan, FastPathAndTheTwoSecondWindow) {
    Folder f;
    f.file("a.txt", "content");
    f.track("a.txt");
    f.save();
    // The same bytes written again: a new mtime, unchanged content.
    f.file("a.txt", "content");
    set_mtime(f.dir / "a.txt", f.old_time + 10 * kSecond);
    FolderStatus st = f.scan();
    EXPECT_TRUE(st.changes.empty());
    ASSERT_EQ(st.refreshed.count("a.txt"), 1u); // hashed and worth storing
    EXPECT_EQ(st.refreshed["a.txt"].mtime, f.old_time + 10 * kSecond);

    // folder_status stores it; the next scan takes the fast path and reads nothing:
    // a changed content of the same size is then not seen.
    auto report = folder_status(f.wf);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(f.wf.state.files["a.txt"].mtime, f.old_time + 10 * kSecond);
    {
        std::string bytes = "CONTENT";
        testing::write_file(f.dir / "a.txt", bytes);
        set_mtime(f.dir / "a.txt", f.old_time + 10 * kSecond);
    }
    EXPECT_TRUE(f.scan().changes.empty());

    // A stored mtime of 0 is always hashed, even when the file's own mtime is 0.
    f.wf.state.files["a.txt"].mtime = 0;
    set_mtime(f.dir / "a.txt", 0);
    EXPECT_EQ(describe(f.scan().changes), "M a.txt\n");

    // An mtime within two seconds of the state's write is not trusted.
    f.wf.state.files["a.txt"].mtime = f.wf.state.written_at - kSecond;
    set_mtime(f.dir / "a.txt", f.wf.state.written_at - kSecond);
    EXPECT_EQ(describe(f.scan().changes), "M a.txt\n");
    // Exactly two seconds before it still is not; a nanosecond more and it is.
    f.wf.state.files["a.txt"].mtime = f.wf.state.written_at - 2 * kSecond;
    set_mtime(f.dir / "a.txt", f.wf.state.written_at - 2 * kSecond);
    EXPECT_EQ(describe(f.scan().changes), "M a.txt\n");
    f.wf.state.files["a.txt"].mtime = f.wf.state.written_at - 2 * kSecond - 1;
    set_mtime(f.dir / "a.txt", f.wf.state.written_at - 2 * kSecond - 1);
    EXPECT_TRUE(f.scan().changes.empty());
}

TEST(Scan, RecentFilesAreNotRefreshed) {
    Folder f;
    f.file("a.txt", "content");
    f.track("a.txt");
    f.wf.state.files["a.txt"].mtime = 0;
    f.save();
    set_mtime(f.dir / "a.txt", now_nanos()); // just now: its mtime cannot be trusted yet
    FolderStatus st = f.scan();
    EXPECT_TRUE(st.changes.empty());
    EXPECT_TRUE(st.refreshed.empty());
}

TEST(Scan, TrackedFilesStayTrackedWhenIgnored) {
    Folder f;
    f.file("dist/out.js", "x");
    f.file("keep/x.log", "x");
    f.track("dist/out.js");
    f.track("keep/x.log");
    f.save();
    f.file(".zervaignore", "*.log\n");
    f.file("dist/out.js", "y");
    set_mtime(f.dir / "dist/out.js", f.old_time + kSecond);
    EXPECT_EQ(describe(f.scan().changes), "A .zervaignore\nM dist/out.js\n");
}

TEST(Scan, AFolderReplacedByALinkHoldsNoneOfItsTrackedFiles) {
    // A tracked, ignored file is found without the walk; when its folder is replaced by
    // a link, the file behind the link is another one, never read as the tracked file.
    TempDir outside;
    testing::write_file(outside / "x.log", "outside bytes");
    Folder f;
    f.file(".zervaignore", "*.log\n");
    f.file("keep/x.log", "x");
    f.track(".zervaignore");
    f.track("keep/x.log");
    f.save();
    fs::remove_all(f.dir / "keep");
    fs::create_directory_symlink(outside.path(), f.dir / "keep");
    const FolderStatus st = f.scan();
    EXPECT_EQ(describe(st.changes), "D keep/x.log\n");
    EXPECT_EQ(st.untracked, std::vector<std::string>{"keep"});
}

TEST(Scan, FolderStatusSavesNothingWhileTheLockIsHeld) {
    Folder f;
    f.file("a.txt", "content");
    f.track("a.txt");
    f.save();
    set_mtime(f.dir / "a.txt", f.old_time + kSecond);
    auto lock = lock_folder(f.wf);
    ASSERT_TRUE(lock);
    const std::string before = testing::read_file(f.dir / ".zerva/state.json");
    auto report = folder_status(f.wf);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->changes.empty());
    EXPECT_EQ(testing::read_file(f.dir / ".zerva/state.json"), before);
}

TEST(Scan, OpenConflicts) {
    Folder f;
    f.file("text.txt", "a\n<<<<<<< yours\r\nb\n");
    f.file("done.txt", "a\n  <<<<<<< yours\n=======\n");
    f.file("theirs-marker.txt", ">>>>>>> theirs");
    f.file("bin.png", "x");
    f.file("bin.png.theirs", "y");
    f.file("bin2.png", "x");
    f.wf.state.conflicts = {Conflict{"text.txt", false}, Conflict{"bin.png", true}, Conflict{"done.txt", false},
                            Conflict{"missing.txt", false}, Conflict{"bin2.png", true},
                            Conflict{"theirs-marker.txt", false}};
    EXPECT_EQ(still_conflicted(f.wf.root, f.wf.state.conflicts),
              (std::vector<std::string>{"text.txt", "bin.png", "theirs-marker.txt"}));
    auto open = unresolved_conflicts(f.wf);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text, (std::vector<std::string>{"text.txt", "theirs-marker.txt"}));
    EXPECT_EQ(open->binary, (std::vector<std::string>{"bin.png"}));
}

// The scan's text for the folder without rights to `locked`.
std::string scan_text_without_rights(const Folder& f) {
    set_mode(f.dir / "locked", 0);
    auto st = scan_changes(f.wf.root, f.wf.state);
    set_mode(f.dir / "locked", 0755);
    return st ? std::string("ok") : st.error().text();
}

TEST(Scan, FailsOnAFolderItCannotOpen) {
    if (testing::passes_file_permissions()) {
        EXPECT_TRUE(testing::rerun_without_file_rights());
        return;
    }
    Folder f;
    f.file("locked/a.txt", "x");
    EXPECT_EQ(scan_text_without_rights(f), "open " + f.wf.root + "/locked: permission denied");
    // Files found before it, in its own folder and in one listed earlier, are looked at
    // later: the failure is still the folder's.
    f.file("a.txt", "x");
    f.file("b/c.txt", "x");
    EXPECT_EQ(scan_text_without_rights(f), "open " + f.wf.root + "/locked: permission denied");
    // Unless a rule ignores it: then it is never opened.
    f.file(".zervaignore", "locked/\n");
    EXPECT_EQ(scan_text_without_rights(f), "ok");
}

TEST(Scan, FileDiffersFromBlobAndRelativePaths) {
    Folder f;
    f.file("a.txt", "abc");
    fs::create_symlink("a.txt", f.dir / "link");
    fs::create_directory(f.dir / "d");
    const std::string blob = core::sha256_hex("abc");
    auto same = file_differs_from_blob(f.wf, "a.txt", blob);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    EXPECT_TRUE(*file_differs_from_blob(f.wf, "a.txt", std::string(64, '0')));
    EXPECT_FALSE(*file_differs_from_blob(f.wf, "missing", blob));
    EXPECT_FALSE(*file_differs_from_blob(f.wf, "d", blob));
    EXPECT_TRUE(*file_differs_from_blob(f.wf, "link", blob));

    EXPECT_EQ(*folder_relative_path(f.wf, ""), "");
    EXPECT_EQ(*folder_relative_path(f.wf, f.wf.root), "");
    EXPECT_EQ(*folder_relative_path(f.wf, f.wf.root + "/d/../a.txt"), "a.txt");
    auto outside = folder_relative_path(f.wf, f.wf.root + "x/a");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), f.wf.root + "x/a is outside the working folder " + f.wf.root);
}

TEST(Scan, HashFileStreamsLargeFiles) {
    TempDir dir;
    std::string big(3 * 65536 + 17, 'z');
    testing::write_file(dir / "big", big);
    auto h = hash_file((dir / "big").string());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->blob, core::sha256_hex(big));
    EXPECT_EQ(h->size, static_cast<int64_t>(big.size()));
    auto missing = hash_file((dir / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + (dir / "none").string() + ": no such file or directory");
}

// Files that end just before, at and after the 64 KiB reads, hashed by the change test:
// each read whole (a change in its last byte is seen), and a refreshed entry saved with
// the right blob.
TEST(Scan, HashesFilesWholeAroundTheReadSize) {
    Folder f;
    std::vector<std::string> modified;
    for (const size_t n : {0, 1, 65535, 65536, 65537, 131072, 131073}) {
        const std::string same = "same" + std::to_string(n), changed = "changed" + std::to_string(n);
        f.file(same, std::string(n, 'a'));
        f.track(same);
        f.wf.state.files[same].mtime = 0; // no trustworthy time: hashed
        if (n == 0) continue;
        f.file(changed, std::string(n, 'a'));
        f.track(changed);
        f.wf.state.files[changed].mtime = 0;
        f.file(changed, std::string(n - 1, 'a') + 'b');
        modified.push_back(changed);
    }
    f.save();
    FolderStatus st = f.scan();
    std::sort(modified.begin(), modified.end());
    std::string want;
    for (const auto& p : modified) want += "M " + p + "\n";
    EXPECT_EQ(describe(st.changes), want);
    ASSERT_EQ(st.refreshed.size(), 7u);
    for (const auto& [path, fs] : st.refreshed) {
        EXPECT_TRUE(path.starts_with("same")) << path;
        FileState want_entry = f.wf.state.files[path];
        want_entry.mtime = f.old_time; // the same blob and size, now with its time
        EXPECT_EQ(fs, want_entry) << path;
    }

    ASSERT_TRUE(folder_status(f.wf));
    auto saved = parse_state(testing::read_file(f.dir / ".zerva" / "state.json"));
    ASSERT_TRUE(saved) << saved.error().text();
    for (const auto& [path, fs] : saved->files)
        EXPECT_EQ(fs.mtime, path.starts_with("same") ? f.old_time : 0) << path;
}

TEST(Scan, MakeFileStateDistrustsRecentTimes) {
    const core::TreeEntry entry{"a", std::string(64, 'a'), 3, true};
    const int64_t now = now_nanos();
    EXPECT_EQ(make_file_state(entry, FolderFile{3, now, true}).mtime, 0);
    EXPECT_EQ(make_file_state(entry, FolderFile{3, now - 3 * kSecond, false}),
              (FileState{std::string(64, 'a'), 3, now - 3 * kSecond, true}));
}

// A diff asks the server only for the base copies of files it shows as changed: with the
// server out of reach, a folder whose changes need none still gets its patch, a change that
// needs one fails on the connection, and a damaged state fails as damaged.
TEST(Scan, DiffNeedsTheServerOnlyForBaseCopies) {
    struct Case {
        std::string name;
        std::string kept_key;          // the tracked path in the state file
        std::string kept_now;          // kept.txt's bytes in the folder
        bool add_new = false;          // a new file, new.txt, beside it
        std::vector<std::string> args; // after "diff"
        int status;
        std::string out, err_start;
    };
    const std::string added = "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+new\n";
    const std::string unreachable = "zerva: can't reach the Zerva server at http://127.0.0.1:1";
    const std::vector<Case> cases = {
        {"nothing changed", "kept.txt", "kept\n", false, {}, 0, "", ""},
        {"only an added file", "kept.txt", "kept\n", true, {}, 0, added, ""},
        {"a tracked file changed", "kept.txt", "changed\n", true, {}, 1, "", unreachable},
        {"the filter leaves out the changed file", "kept.txt", "changed\n", true, {"new.txt"}, 0, added, ""},
        {"a damaged state", "../kept.txt", "kept\n", false, {}, 1, "",
         "zerva: .zerva/state.json is damaged: ../kept.txt: empty, . and .. segments are not allowed"},
    };
    const std::string kept_blob = core::sha256_hex("kept\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "wf";
        testing::write_file(root / "kept.txt", c.kept_now);
        if (c.add_new) testing::write_file(root / "new.txt", "new\n");
        testing::write_file(root / ".zerva/state.json",
                            R"({"repo":"app","workspace":"local","base":")" + std::string(64, 'c') +
                                R"(","files":{")" + c.kept_key + R"(":{"blob":")" + kept_blob +
                                R"(","size":5,"mtime":0}},"written_at":0})");
        std::vector<std::string> args = {testing::zerva_exe(), "diff"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testing::ProcessOptions o;
        o.cwd = root;
        o.env = {{"ZERVA_URL", "http://127.0.0.1:1"}, {"ZERVA_TOKEN", "t"}, {"XDG_CONFIG_HOME", std::nullopt},
                 {"HOME", dir.path().string()}};
        auto r = testing::run_process(args, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

} // namespace
} // namespace zerva::workdir
