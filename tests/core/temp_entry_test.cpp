/*
 * Exercises temporary files and folders that carry the mark of the process that made them, and the
 * decision whether a later start may remove them. The marks come from two real processes, the test
 * itself and a child that is killed, so both a running and an ended owner are at hand. The tests
 * build on each other: first a mark is judged as text, then as written by creation, and last
 * together with the entry's age and kind.
 */
#include "core/temp_entry.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zerva::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mark of a process that ran and has ended.
std::string ended_process_mark() {
    // The child does nothing but wait, so it is surely alive when its mark is read and ends only
    // by the signal below.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // Read before the kill: once waitpid has reaped the child, its pid no longer names it and may
    // go to another process.
    const std::string mark = process_mark(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return mark;
}

// A folder carries its mark in a file inside it, a file in an extended attribute, which leaves its
// content alone. The ASSERT returns from this helper only, so after a failed setxattr the calling
// test is marked as failed but goes on.
void put_mark(const fs::path& path, EntryKind kind, const std::string& mark) {
    if (kind == EntryKind::folder) testing::write_file(path / std::string(kOwnerFile), mark);
    else ASSERT_EQ(::setxattr(path.c_str(), "user.zerva.owner", mark.data(), mark.size(), 0), 0);
}

TEST(OwnerMark, NamesARunningProcessAmongAllThatEverRan) {
    const std::string own = own_process_mark();
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(own.starts_with(std::to_string(::getpid()) + " "));
    EXPECT_EQ(process_mark(static_cast<int>(::getpid())), own);
    const std::string ended = ended_process_mark();
    ASSERT_FALSE(ended.empty());
    // A mark is three parts parted by blanks: pid, start and system. The last blank therefore
    // begins the system part.
    const std::string system = own.substr(own.rfind(' ') + 1);
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string mark;
        Owner want;
    };
    // The fourth mark is the own one without its system part. Were the own mark "812 5000 sys:1",
    // the substring would start at 4 and take 8 - 3 - 1 = 4 characters, giving "812 5000". Marks
    // with a malformed pid or no start count as unmarked, not as gone, so they do not condemn an
    // entry.
    const Case cases[] = {
        {own, Owner::runs},
        {ended, Owner::gone},
        {pid + " 1 " + system, Owner::gone},             // the same pid, another start: used again
        {pid + " " + own.substr(pid.size() + 1, own.rfind(' ') - pid.size() - 1), Owner::runs}, // an older version's
        {pid + " 1 another-boot:1", Owner::unmarked},    // another machine's or container's: not judged here
        {"", Owner::unmarked},
        {"12x 5", Owner::unmarked},
        {"12", Owner::unmarked},
    };
    for (const Case& c : cases) EXPECT_EQ(mark_owner(c.mark), c.want) << c.mark;
}

TEST(CreateUnique, NamesAndMarksFilesAndFolders) {
    testing::TempDir dir;
    auto file = create_unique(dir.path(), {.prefix = "put-", .mark = true});
    ASSERT_TRUE(file) << file.error().error.display();
    const std::string name = file->path.filename().string();
    // Four characters of "put-" and six of suffix. The search below starts at 4 because the prefix
    // need not keep to the alphabet.
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.find_first_not_of(kNameAlphabet, 4), std::string::npos) << name;
    EXPECT_TRUE(file->fd);
    EXPECT_EQ(entry_owner(file->path, EntryKind::file), Owner::runs);
    // Dropping the mark leaves the file in place; from here on it has no owner to be judged by.
    drop_mark(file->path, EntryKind::file);
    EXPECT_EQ(entry_owner(file->path, EntryKind::file), Owner::unmarked);

    auto folder = create_unique(dir.path(), {.kind = EntryKind::folder, .prefix = ".new-app-", .mode = 0700, .mark = true});
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::is_directory(folder->path));
    EXPECT_FALSE(folder->fd);
    EXPECT_EQ(testing::read_file(folder->path / "owner"), own_process_mark());
    EXPECT_EQ(entry_owner(folder->path, EntryKind::folder), Owner::runs);
    drop_mark(folder->path, EntryKind::folder);
    // The owner file was the folder's only content, so without the mark nothing of the creation is
    // left inside.
    EXPECT_TRUE(fs::is_empty(folder->path));

    auto plain = create_unique(dir.path(), {.prefix = "tmp_obj_"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(entry_owner(plain->path, EntryKind::file), Owner::unmarked);

    // Every name taken: the tries end with EEXIST, the name of the last one tried kept.
    auto taken = create_unique(dir.path(), {.prefix = "x", .tries = 3, .suffix = [] { return std::string("same"); }});
    ASSERT_TRUE(taken);
    // The fixed suffix yields "xsame" on each of the 3 tries, and the call above has already made
    // that entry.
    auto again = create_unique(dir.path(), {.prefix = "x", .tries = 3, .suffix = [] { return std::string("same"); }});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().exhausted);
    EXPECT_EQ(again.error().error.os_code(), EEXIST);
    EXPECT_EQ(again.error().path, dir.path() / "xsame");
    // Another name would not help in a folder that does not exist, so this failure comes back as
    // itself and does not count as running out of tries.
    auto missing = create_unique(dir.path() / "none", {.prefix = "put-"});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().exhausted);
    EXPECT_EQ(missing.error().error.os_code(), ENOENT);
}

// What a start removes, by owner and age, for files and folders alike.
TEST(IsLeftover, ByOwnerThenByAgeForUnmarkedOnes) {
    testing::TempDir dir;
    const std::string ended = ended_process_mark();
    struct Case {
        std::string name;
        std::optional<std::string> mark; // none: unmarked
        std::chrono::seconds age;
        // The answer expected under an age limit of one hour.
        bool removed;
    };
    const std::vector<Case> cases = {
        {"running-old", own_process_mark(), 48h, false}, // its owner runs: however old
        {"running-new", own_process_mark(), 0s, false},
        {"ended-new", ended, 0s, true},                  // its owner is gone: however young
        {"ended-old", ended, 48h, true},
        {"unmarked-old", std::nullopt, 2h, true},
        {"unmarked-new", std::nullopt, 59min, false},
        {"elsewhere-old", "1 1 another-boot:1", 2h, true}, // judged by age alone
        {"elsewhere-new", "1 1 another-boot:1", 0s, false},
    };
    // Taken once, so all ages count from the same moment. Time goes on while the test runs, and
    // the 59-minute case leaves a minute before it would cross the limit.
    const auto now = fs::file_time_type::clock::now();
    for (EntryKind kind : {EntryKind::file, EntryKind::folder}) {
        const bool folder = kind == EntryKind::folder;
        for (const Case& c : cases) {
            const fs::path path = dir / ((folder ? "d-" : "f-") + c.name);
            if (folder) fs::create_directory(path);
            else testing::write_file(path, "half written");
            if (c.mark) put_mark(path, kind, *c.mark);
            // Set last, since writing the content, or the owner file into a folder, would bring
            // the modification time back to the present.
            fs::last_write_time(path, now - c.age);
            EXPECT_EQ(is_leftover(path, kind, 1h), c.removed) << path;
            // Without an age rule, unmarked ones always stay.
            EXPECT_EQ(is_leftover(path, kind, std::nullopt), c.removed && c.mark && c.mark->find("another") == std::string::npos) << path;
        }
        // Only the kind asked for, and never through a link.
        EXPECT_FALSE(is_leftover(dir / (folder ? "f-ended-new" : "d-ended-new"), kind, 1h));
        // The link's target is an entry the table expects to be removed, so it is the link itself
        // that must turn the answer to false.
        fs::create_symlink(dir / (folder ? "d-ended-new" : "f-ended-new"), dir / (folder ? "d-link" : "f-link"));
        EXPECT_FALSE(is_leftover(dir / (folder ? "d-link" : "f-link"), kind, 1h));
    }
}

} // namespace
} // namespace zerva::core
