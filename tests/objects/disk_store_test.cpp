// The folder object store on a real folder: layout, the checks of put, reads, deletion,
// opening, bad input, injected file-system faults and concurrent puts.

#include "objects/disk_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "objects/blob_uploader.hpp"
#include "objects/s3_settings.hpp"
#include "tests/objects/support.hpp"
#include "tests/support/file_rights.hpp"
#include "tests/support/process.hpp"

namespace zerva::objects {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using test::Blob;
using test::run;
using test::ScriptedReader;

class DiskStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = (dir / "objects").string();
        auto opened = DiskStore::open(root);
        ASSERT_TRUE(opened) << opened.error().text();
        store = *opened;
    }

    ObjectResult<> put(std::string_view id, std::string_view bytes, int64_t max_size = 0) {
        return run([&]() -> Task<ObjectResult<>> {
            BytesReader body(bytes);
            co_return co_await store->put("ws", id, body, max_size);
        });
    }
    ObjectResult<std::string> read(std::string_view id) {
        return run([&] { return read_object(*store, "ws", id); });
    }
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(fs::path(root) / "tmp")) out.push_back(e.path().filename());
        return out;
    }
    std::string object_file(std::string_view id) const { return disk_object_path(root, id); }

    testing::TempDir dir;
    std::string root;
    std::shared_ptr<DiskStore> store;
};

TEST_F(DiskStoreTest, LayoutAndRoundTrip) {
    Blob blob("hello, objects\n");
    ASSERT_TRUE(put(blob.id, blob.bytes));

    const fs::path file = fs::path(root) / blob.id.substr(0, 2) / blob.id;
    EXPECT_EQ(object_file(blob.id), file.string());
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(testing::read_file(file), blob.bytes);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(temp_files().empty());

    EXPECT_TRUE(*run([&] { return store->exists("any", blob.id); }));
    EXPECT_EQ(*run([&] { return store->size("other", blob.id); }), static_cast<int64_t>(blob.bytes.size()));
    EXPECT_EQ(*read(blob.id), blob.bytes);
    EXPECT_EQ(store->describe(), root);

    Blob absent("never put");
    EXPECT_FALSE(*run([&] { return store->exists("ws", absent.id); }));
    EXPECT_TRUE(run([&] { return store->size("ws", absent.id); }).error().is(ObjectError::Kind::NotFound));
    EXPECT_TRUE(run([&] { return store->get("ws", absent.id); }).error().is(ObjectError::Kind::NotFound));

    Blob empty("");
    ASSERT_TRUE(put(empty.id, ""));
    EXPECT_EQ(*read(empty.id), "");
    EXPECT_EQ(*run([&] { return store->size("ws", empty.id); }), 0);
}

// A body that looks into the tmp folder while the put reads it.
class PeekingReader final : public ByteReader {
public:
    PeekingReader(fs::path tmp, std::string bytes) : tmp_(std::move(tmp)), body_(std::move(bytes)), rest_(body_) {}
    Task<ReadResult> read(std::span<char> buf) override {
        for (auto& e : fs::directory_iterator(tmp_)) {
            seen.push_back(e.path().filename());
            mode = fs::status(e.path()).permissions() & fs::perms::all;
        }
        co_return co_await rest_.read(buf);
    }
    std::vector<std::string> seen;
    fs::perms mode{};

private:
    fs::path tmp_;
    std::string body_;
    BytesReader rest_;
};

TEST_F(DiskStoreTest, TemporaryFileWhileWriting) {
    Blob blob("watched while written");
    PeekingReader body(fs::path(root) / "tmp", blob.bytes);
    ASSERT_TRUE(run([&] { return store->put("ws", blob.id, body, 0); }));
    ASSERT_FALSE(body.seen.empty());
    for (const std::string& name : body.seen) {
        ASSERT_EQ(name.size(), 10u) << name;
        EXPECT_EQ(name.substr(0, 4), "put-");
        for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    }
    EXPECT_EQ(body.mode, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(DiskStoreTest, LargeBodyStreamsThroughInChunks) {
    std::string bytes(5 * 524288 + 123, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 977);
    Blob blob(bytes);
    ASSERT_TRUE(put(blob.id, blob.bytes, static_cast<int64_t>(bytes.size())));
    EXPECT_EQ(*read(blob.id), blob.bytes);
}

TEST_F(DiskStoreTest, MismatchLeavesNothingBehind) {
    Blob claimed("what the id names"), sent("what was sent");
    auto r = put(claimed.id, sent.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Mismatch));
    EXPECT_EQ(r.error().text(), "object content does not match its sha256");
    EXPECT_FALSE(fs::exists(object_file(claimed.id)));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(DiskStoreTest, SizeLimit) {
    struct Case {
        std::string bytes;
        int64_t max_size;
        bool ok;
    };
    const Case cases[] = {
        {std::string(11, 'a'), 10, false}, {std::string(10, 'a'), 10, true}, {std::string(100000, 'b'), 0, true},
        {std::string(100001, 'c'), -1, true}, {"", 1, true},
    };
    for (const Case& c : cases) {
        Blob blob(c.bytes);
        auto r = put(blob.id, blob.bytes, c.max_size);
        EXPECT_EQ(r.has_value(), c.ok) << c.bytes.size() << " " << c.max_size;
        if (!c.ok) {
            EXPECT_EQ(r.error().text(), "object too large");
            EXPECT_FALSE(fs::exists(object_file(blob.id)));
        }
    }
    // Too long is told before a wrong hash, since the rest was never read.
    auto r = put(Blob("x").id, std::string(11, 'z'), 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::TooLarge));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(DiskStoreTest, LimitIsEnforcedWhileStreaming) {
    const std::string id = Blob("").id;
    for (int64_t limit : {int64_t{10}, int64_t{65536}, int64_t{200000}, int64_t{1500000}}) {
        test::EndlessReader body;
        auto r = run([&] { return store->put("ws", id, body, limit); });
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ObjectError::Kind::TooLarge));
        EXPECT_EQ(body.handed, static_cast<uint64_t>(limit) + 1); // never more than one byte past the limit
    }
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(DiskStoreTest, BodyReadErrorsBecomeObjectErrors) {
    struct Case {
        ReadError error;
        ObjectError::Kind kind;
    };
    const Case cases[] = {
        {ReadError::from_object(ObjectError::mismatch()), ObjectError::Kind::Mismatch},
        {ReadError::from_object(ObjectError::quota(1, 2, 3)), ObjectError::Kind::Quota},
        {ReadError(core::IoError::os(ECONNRESET)), ObjectError::Kind::Io},
    };
    const std::string id = Blob("partial and more").id;
    for (const Case& c : cases) {
        ScriptedReader body(std::vector<ScriptedReader::Step>{{"partial", {}}, {"", c.error}});
        auto r = run([&] { return store->put("ws", id, body, 0); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
    }
    // A failure after several megabytes, while earlier bytes are still being written.
    test::EndlessReader long_body(3000000, ReadError(core::IoError::os(ECONNRESET)));
    auto r = run([&] { return store->put("ws", id, long_body, 0); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connection reset by peer");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(DiskStoreTest, RepeatedPutOnlyRefreshesTimes) {
    Blob blob("stored once");
    ASSERT_TRUE(put(blob.id, blob.bytes));
    const std::string file = object_file(blob.id);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Age the stored file, then put it again.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);

    ASSERT_TRUE(put(blob.id, blob.bytes));
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file, not a replacement
    EXPECT_GT(after.st_mtim.tv_sec, 1000);
    EXPECT_GT(after.st_atim.tv_sec, 1000);
    EXPECT_TRUE(temp_files().empty());

    // A repeat whose bytes are wrong is refused and leaves the stored object alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_FALSE(put(blob.id, "not the same"));
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000);
    EXPECT_EQ(*read(blob.id), blob.bytes);
}

TEST_F(DiskStoreTest, DeleteOlderThan) {
    Blob blob("to delete");
    ASSERT_TRUE(put(blob.id, blob.bytes));
    const std::string file = object_file(blob.id);
    struct timespec at[2] = {{1700000000, 500}, {1700000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), at, 0), 0);
    const WallTime mtime = WallTime(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(500);

    auto del = [&](std::string_view id, WallTime t) {
        return run([&] { return store->delete_older_than("ws", id, t); });
    };
    EXPECT_TRUE(del(blob.id, mtime - std::chrono::nanoseconds(1)));
    EXPECT_TRUE(fs::exists(file)); // written after the cutoff: kept
    EXPECT_TRUE(del(blob.id, mtime));
    EXPECT_FALSE(fs::exists(file)); // at the cutoff: removed
    EXPECT_TRUE(del(blob.id, mtime)); // already gone: fine
    EXPECT_TRUE(del("not-an-id", mtime));

    // A put of an object just before its deletion refreshes it and so saves it.
    ASSERT_TRUE(put(blob.id, blob.bytes));
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), at, 0), 0);
    ASSERT_TRUE(put(blob.id, blob.bytes));
    EXPECT_TRUE(del(blob.id, std::chrono::system_clock::now() - std::chrono::seconds(900)));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(DiskStoreTest, BadIdsNeverReachTheFileSystem) {
    const std::string valid = Blob("x").id;
    std::string upper = valid;
    upper[10] = 'A';
    const std::string ids[] = {
        "",
        "abc",
        upper,
        valid.substr(1),
        valid + "0",
        "../../../../../../etc/passwd/" + std::string(35, '0'),
        "/" + valid.substr(1),
        valid.substr(0, 63) + "/",
        std::string("ab\0", 3) + valid.substr(3),
        valid.substr(0, 30) + "../" + valid.substr(33),
    };
    // With a plain file where the folder should be, every file-system call fails with an
    // I/O error (not a directory), so an answer without one never reached the disk.
    fs::remove_all(root);
    testing::write_file(root, "");
    for (const std::string& id : ids) {
        SCOPED_TRACE(::testing::PrintToString(id));
        auto seen = run([&] { return store->exists("ws", id); });
        ASSERT_TRUE(seen);
        EXPECT_FALSE(*seen);
        EXPECT_TRUE(run([&] { return store->get("ws", id); }).error().is(ObjectError::Kind::NotFound));
        EXPECT_TRUE(run([&] { return store->size("ws", id); }).error().is(ObjectError::Kind::NotFound));
        EXPECT_TRUE(run([&] { return store->delete_older_than("ws", id, std::chrono::system_clock::now()); }));
        ScriptedReader body(std::vector<ScriptedReader::Step>{{"body", {}}});
        auto r = run([&] { return store->put("ws", id, body, 0); });
        ASSERT_FALSE(r);
        ASSERT_NE(r.error().get_if<ObjectError::BadId>(), nullptr);
        EXPECT_EQ(r.error().get_if<ObjectError::BadId>()->id, id);
        EXPECT_EQ(body.handed, 0u); // refused before the body is read
    }
    EXPECT_TRUE(fs::is_regular_file(root));
    // A valid id does reach the file system.
    EXPECT_TRUE(run([&] { return store->exists("ws", valid); }).error().is(ObjectError::Kind::Io));
    EXPECT_TRUE(run([&] { return store->get("ws", valid); }).error().is(ObjectError::Kind::Io));
    EXPECT_TRUE(run([&] { return store->size("ws", valid); }).error().is(ObjectError::Kind::Io));
    auto del = run([&] { return store->delete_older_than("ws", valid, std::chrono::system_clock::now()); });
    EXPECT_TRUE(del.error().is(ObjectError::Kind::Io));
    EXPECT_TRUE(put(valid, "x").error().is(ObjectError::Kind::Io));
}

TEST_F(DiskStoreTest, AlteredObjectIsReportedWhenRead) {
    Blob blob("original bytes");
    ASSERT_TRUE(put(blob.id, blob.bytes));
    const std::string file = object_file(blob.id);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    testing::write_file(file, "damaged bytes!");
    auto r = read(blob.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Mismatch));

    // Read chunk by chunk, the damage shows at the end only, after every byte.
    auto reader = run([&] { return store->get("ws", blob.id); });
    ASSERT_TRUE(reader);
    auto out = run([&] { return test::read_all(**reader, 4); });
    EXPECT_EQ(out.got, "damaged bytes!");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(object_error_from_io(*out.error).is(ObjectError::Kind::Mismatch));
}

// Small objects are read whole when opened, larger ones piece by piece: both ways give
// the bytes in reads of any size, report the size left, and catch damage at the end.
TEST_F(DiskStoreTest, ReadsOnEitherSideOfTheReadWholeSize) {
    for (size_t size : {size_t{1}, size_t{4096}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{70000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
        Blob blob(bytes);
        ASSERT_TRUE(put(blob.id, blob.bytes));
        for (size_t chunk : {size_t{1000}, size_t{65536}}) {
            auto reader = run([&] { return store->get("ws", blob.id); });
            ASSERT_TRUE(reader);
            EXPECT_EQ((*reader)->size_hint(), size);
            auto out = run([&] { return test::read_all(**reader, chunk); });
            EXPECT_FALSE(out.error);
            EXPECT_EQ(out.got, bytes);
            EXPECT_EQ((*reader)->size_hint(), 0u);
        }
        // The same length with one byte changed, and one byte more than was stored.
        const std::string file = object_file(blob.id);
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        for (const std::string& damaged : {std::string(bytes).replace(size - 1, 1, 1, static_cast<char>(bytes.back() ^ 1)),
                                           bytes + "!"}) {
            testing::write_file(file, damaged);
            auto r = read(blob.id);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(ObjectError::Kind::Mismatch));
        }
    }
}

TEST(DiskStoreOpen, CreatesFoldersAndNamesTheOneItCannot) {
    testing::TempDir dir;
    const std::string root = (dir / "a/b/objects").string();
    ASSERT_TRUE(DiskStore::open(root));
    EXPECT_TRUE(fs::is_directory(root + "/tmp"));
    EXPECT_TRUE(DiskStore::open(root)); // tmp already there

    testing::write_file(dir / "plain", "a file");
    auto as_file = DiskStore::open((dir / "plain").string());
    ASSERT_FALSE(as_file);
    EXPECT_EQ(as_file.error().text(), "mkdir " + (dir / "plain").string() + ": not a directory");
    auto under_file = DiskStore::open((dir / "plain/deeper").string());
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().text(), "mkdir " + (dir / "plain").string() + ": not a directory");

    fs::create_directories(dir / "with-tmp-file");
    testing::write_file(dir / "with-tmp-file/tmp", "");
    auto tmp_file = DiskStore::open((dir / "with-tmp-file").string());
    ASSERT_FALSE(tmp_file);
    EXPECT_EQ(tmp_file.error().text(), "mkdir " + (dir / "with-tmp-file/tmp").string() + ": not a directory");
}

// What a crash mid-put leaves in tmp, aged through the modification time: opening the
// store removes the stale leftovers of puts and nothing else.
TEST(DiskStoreOpen, RemovesTemporaryFilesOfPutsCutShortLongAgo) {
    testing::TempDir dir;
    const fs::path root = dir / "objects";
    const fs::path tmp = root / "tmp";
    fs::create_directories(tmp);
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::chrono::seconds age; // negative: a time in the future
        bool folder;
        bool removed;
    };
    const Case cases[] = {
        {"put-Ab3xZ9", 2h, false, true},
        {"put-000000", 61min, false, true},
        {"put-zzzzzz", 24h * 400, false, true},
        {"put-Young1", 59min, false, false},   // another process may still be writing it
        {"put-Later1", -1h, false, false},
        {"put-Short", 2h, false, false},       // not a name a put makes
        {"put-Abc123x", 2h, false, false},
        {"put-Ab_x.9", 2h, false, false},
        {"PUT-Ab3xZ9", 2h, false, false},
        {"notes.txt", 2h, false, false},
        {"put-Folder", 2h, true, false},       // only plain files
    };
    const auto now = fs::file_time_type::clock::now();
    for (const Case& c : cases) {
        if (c.folder) fs::create_directory(tmp / c.name);
        else testing::write_file(tmp / c.name, "half an upload");
        fs::last_write_time(tmp / c.name, now - c.age);
    }
    // A link named like a temporary file is left alone, and so is what it points to.
    testing::write_file(dir / "elsewhere", "not the store's");
    fs::last_write_time(dir / "elsewhere", now - 2h);
    fs::create_symlink(dir / "elsewhere", tmp / "put-Link00");

    auto opened = DiskStore::open(root.string());
    ASSERT_TRUE(opened) << opened.error().text();
    for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(tmp / "put-Link00"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere"));

    // The store works as ever, beside the leftovers it keeps.
    Blob blob("after the clean-up");
    ASSERT_TRUE(run([&]() -> Task<ObjectResult<>> {
        BytesReader body(blob.bytes);
        co_return co_await (*opened)->put("ws", blob.id, body, 0);
    }));
    EXPECT_EQ(testing::read_file(disk_object_path(root.string(), blob.id)), blob.bytes);
}

TEST(DiskStoreOpen, ObjectsSetting) {
    testing::TempDir dir;
    const std::string base = dir.path().string();
    struct Case {
        std::string setting;
        std::string error; // empty: a folder store opens there
    };
    const Case cases[] = {
        {"", "objects: a directory or s3://bucket/prefix is required"},
        {"pelm", "objects: pelm storage needs pelm-web's origin and the storage secret"},
        {base + "/S3:/bucket", ""},
        {base + "/pelm/", ""},
        {base + "/plain", ""},
    };
    for (const Case& c : cases) {
        auto s = open_object_store(c.setting, S3Settings{});
        if (c.error.empty()) {
            ASSERT_TRUE(s) << c.setting << ": " << s.error().text();
            EXPECT_EQ((*s)->describe(), c.setting);
            EXPECT_TRUE(fs::is_directory(c.setting + "/tmp")) << c.setting;
            EXPECT_FALSE((*s)->batch_limits());
            EXPECT_FALSE((*s)->keeps_blob_keys());
        } else {
            ASSERT_FALSE(s) << c.setting;
            EXPECT_EQ(s.error().text(), c.error);
        }
    }
    auto s3 = open_object_store("s3://bucket/prefix", S3Settings{});
    ASSERT_FALSE(s3);
    EXPECT_TRUE(s3.error().is(ObjectError::Kind::Other));
}

// Faults are injected with files where folders should be and with a file-size limit:
// both stop root too, which permissions do not.
TEST_F(DiskStoreTest, FaultsGiveIoErrorAndNoHalfObject) {
    Blob blob("under a fault");

    // The tmp folder is gone and a file is in its place.
    fs::remove(fs::path(root) / "tmp");
    testing::write_file(fs::path(root) / "tmp", "");
    auto r = put(blob.id, blob.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not a directory");
    fs::remove(fs::path(root) / "tmp");
    fs::create_directory(fs::path(root) / "tmp");

    // The object's folder cannot be made.
    testing::write_file(fs::path(root) / blob.id.substr(0, 2), "");
    r = put(blob.id, blob.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Io));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(run([&] { return store->exists("ws", blob.id); }).error().is(ObjectError::Kind::Io));
    EXPECT_TRUE(run([&] { return store->get("ws", blob.id); }).error().is(ObjectError::Kind::Io));
    fs::remove(fs::path(root) / blob.id.substr(0, 2));

    // The disk fills up during the copy.
    std::string big(300000, 'f');
    Blob large(big);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    r = put(large.id, large.bytes);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "file too large");
    EXPECT_FALSE(fs::exists(object_file(large.id)));
    EXPECT_TRUE(temp_files().empty());
    ASSERT_TRUE(put(large.id, large.bytes)); // and it works again once there is room
}

TEST_F(DiskStoreTest, ReadOnlyFolder) {
    if (zerva::testing::passes_file_permissions()) {
        EXPECT_TRUE(zerva::testing::rerun_without_file_rights());
        return;
    }
    Blob blob("read only");
    fs::permissions(fs::path(root) / "tmp", fs::perms::owner_write, fs::perm_options::remove);
    auto r = put(blob.id, blob.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "permission denied");
    fs::permissions(fs::path(root) / "tmp", fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(root, fs::perms::owner_write, fs::perm_options::remove);
    r = put(blob.id, blob.bytes);
    fs::permissions(root, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "permission denied");
    EXPECT_TRUE(temp_files().empty());
}

// Many puts of one new id at once, from tasks of a multi-threaded runtime and from plain
// threads with stores of their own (as other processes would), while readers look: the
// end is one complete file, no temporary file, and no reader ever sees part of it.
TEST_F(DiskStoreTest, ConcurrentPutsOfOneId) {
    std::string bytes(700000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i ^ (i >> 9));
    for (int round = 0; round < 3; ++round) {
        bytes[round] ^= 1;
        Blob blob(bytes);
        std::atomic<bool> stop{false};
        std::atomic<int> bad_reads{0}, full_reads{0};

        std::thread reader([&] {
            while (!stop) {
                auto r = read(blob.id);
                if (r) {
                    if (*r != blob.bytes) ++bad_reads;
                    else ++full_reads;
                } else if (!r.error().is(ObjectError::Kind::NotFound)) {
                    ++bad_reads;
                }
            }
        });
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                auto own = DiskStore::open(root);
                if (!own) return (void)++failures;
                for (int i = 0; i < 3; ++i) {
                    auto r = run([&]() -> Task<ObjectResult<>> {
                        BytesReader body(blob.bytes);
                        co_return co_await (*own)->put("ws", blob.id, body, 0);
                    });
                    if (!r) ++failures;
                }
            });
        }
        // Eight tasks at once on the multi-threaded runtime.
        std::atomic<int> task_failures{0};
        auto tasks = core::block_on_multi([&]() -> core::Task<core::Result<>> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto pending = std::make_shared<std::atomic<int>>(8);
            for (int i = 0; i < 8; ++i) {
                boost::asio::co_spawn(
                    ex,
                    [&]() -> Task<ObjectResult<>> {
                        BytesReader body(blob.bytes);
                        co_return co_await store->put("ws", blob.id, body, 0);
                    },
                    [&, pending](std::exception_ptr e, ObjectResult<> r) {
                        if (e || !r) ++task_failures;
                        --*pending;
                    });
            }
            boost::asio::steady_timer tick(ex);
            while (*pending > 0) {
                tick.expires_after(std::chrono::milliseconds(1));
                co_await tick.async_wait(boost::asio::use_awaitable);
            }
            co_return core::Result<>{};
        });
        for (auto& t : threads) t.join();
        stop = true;
        reader.join();

        EXPECT_TRUE(tasks);
        EXPECT_EQ(task_failures, 0);
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(bad_reads, 0);
        EXPECT_EQ(testing::read_file(object_file(blob.id)), blob.bytes);
        EXPECT_TRUE(temp_files().empty());
        size_t in_folder = 0;
        for (auto& e : fs::directory_iterator(fs::path(object_file(blob.id)).parent_path())) {
            (void)e;
            ++in_folder;
        }
        EXPECT_EQ(in_folder, 1u);
    }
}

// The uploader of one task writes through one session: its objects appear at flush, and
// a content that does not hash to the id it was given is refused.
TEST_F(DiskStoreTest, UploaderStoresAtFlush) {
    Blob a("merged text"), b("a tree manifest");
    run([&]() -> Task<int> {
        BlobUploader up(store, "ws", 52428800);
        EXPECT_TRUE(co_await up.add(a.id, a.bytes));
        EXPECT_TRUE(co_await up.add(b.id, b.bytes, IdOrigin::Computed));
        EXPECT_FALSE(fs::exists(object_file(a.id)));
        EXPECT_TRUE(co_await up.flush());
        co_return 0;
    });
    EXPECT_EQ(*read(a.id), a.bytes);
    EXPECT_EQ(*read(b.id), b.bytes);

    Blob claimed("claimed");
    auto wrong = run([&]() -> Task<ObjectResult<>> {
        BlobUploader up(store, "ws", 52428800);
        CO_TRYV(co_await up.add(claimed.id, "other"));
        co_return co_await up.flush();
    });
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(ObjectError::Kind::Mismatch));
    EXPECT_FALSE(fs::exists(object_file(claimed.id)));
    EXPECT_TRUE(temp_files().empty());
}

// A write session over the folder store: its objects appear only in finish, all at once;
// before, only their temporary files are there.
class DiskSessionTest : public DiskStoreTest {
protected:
    ObjectResult<> add(WriteSession& s, const Blob& blob, IdOrigin origin = IdOrigin::Computed,
                       std::string_view bytes = {}) {
        auto shared = std::make_shared<const std::string>(bytes.empty() ? blob.bytes : std::string(bytes));
        return run([&] { return s.add(blob.id, shared, origin); });
    }
    ObjectResult<> finish(WriteSession& s) {
        return run([&] { return s.finish(); });
    }
    bool visible(const Blob& blob) const { return fs::exists(object_file(blob.id)); }
};

TEST_F(DiskSessionTest, ObjectsAppearOnlyInFinish) {
    Blob a("first of the batch"), b("second of the batch"), big(std::string(3 << 20, 'B'));
    auto session = store->begin_writes("ws", 0);
    for (const Blob* x : {&a, &b, &a, &big}) ASSERT_TRUE(add(*session, *x)); // a twice: written once
    EXPECT_FALSE(visible(a) || visible(b) || visible(big));
    EXPECT_EQ(temp_files().size(), 3u);
    EXPECT_FALSE(*run([&] { return store->exists("ws", a.id); }));

    ASSERT_TRUE(finish(*session));
    for (const Blob* x : {&a, &b, &big}) {
        EXPECT_EQ(*read(x->id), x->bytes);
        EXPECT_EQ(fs::status(object_file(x->id)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(finish(*session)); // nothing more to publish
}

TEST_F(DiskSessionTest, RefusalsOfAdd) {
    Blob claimed("what the id names"), small("0123456789");
    auto session = store->begin_writes("ws", 10);
    // An id from outside is checked against the bytes; nothing of the refused add stays.
    auto wrong = add(*session, claimed, IdOrigin::Given, "sent");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(ObjectError::Kind::Mismatch));
    EXPECT_TRUE(temp_files().empty());
    auto large = add(*session, Blob("eleven byte"), IdOrigin::Given);
    ASSERT_FALSE(large);
    EXPECT_TRUE(large.error().is(ObjectError::Kind::TooLarge));
    auto bad = run([&] { return session->add("not-an-id", nullptr, IdOrigin::Computed); });
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().get_if<ObjectError::BadId>(), nullptr);
    EXPECT_TRUE(add(*session, small, IdOrigin::Given));
    EXPECT_TRUE(temp_files().size() == 1);
    // An id this process computed is taken as it is: the bytes are not hashed again.
    Blob unhashed("named by the caller");
    EXPECT_TRUE(add(*session, unhashed, IdOrigin::Computed, "0123"));
    ASSERT_TRUE(finish(*session));
    EXPECT_EQ(testing::read_file(object_file(unhashed.id)), "0123");
    EXPECT_TRUE(temp_files().empty());
}

// A session dropped before finish, or one whose finish fails, makes nothing more visible
// and removes its temporary files; what it had already published stays.
TEST_F(DiskSessionTest, FailedOrDroppedSessionLeavesNoTrace) {
    Blob a("dropped a"), b("dropped b");
    {
        auto session = store->begin_writes("ws", 0);
        ASSERT_TRUE(add(*session, a));
        ASSERT_TRUE(add(*session, b));
        EXPECT_EQ(temp_files().size(), 2u);
    }
    EXPECT_FALSE(visible(a) || visible(b));
    EXPECT_TRUE(temp_files().empty());

    // The second object's folder cannot be made: the first was published before it.
    Blob first("published first"), blocked("cannot be placed");
    ASSERT_NE(first.id.substr(0, 2), blocked.id.substr(0, 2));
    testing::write_file(fs::path(root) / blocked.id.substr(0, 2), "");
    auto session = store->begin_writes("ws", 0);
    ASSERT_TRUE(add(*session, first));
    ASSERT_TRUE(add(*session, blocked));
    ASSERT_TRUE(add(*session, a));
    auto r = finish(*session);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ObjectError::Kind::Io));
    EXPECT_EQ(*read(first.id), first.bytes);
    EXPECT_FALSE(visible(a));
    EXPECT_TRUE(temp_files().empty());
    fs::remove(fs::path(root) / blocked.id.substr(0, 2));

    // A retry reuses what stayed and places the rest.
    auto retry = store->begin_writes("ws", 0);
    for (const Blob* x : {&first, &blocked, &a}) ASSERT_TRUE(add(*retry, *x));
    ASSERT_TRUE(finish(*retry));
    for (const Blob* x : {&first, &blocked, &a}) EXPECT_EQ(*read(x->id), x->bytes);
    EXPECT_TRUE(temp_files().empty());
}

// One id in two sessions at once, and an id stored before: one file each, its times
// refreshed by the later finish, no temporary file left.
TEST_F(DiskSessionTest, SameIdInConcurrentSessions) {
    Blob shared("in both batches"), old("stored long ago");
    ASSERT_TRUE(put(old.id, old.bytes));
    struct timespec aged[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, object_file(old.id).c_str(), aged, 0), 0);
    struct stat before;
    ASSERT_EQ(::stat(object_file(old.id).c_str(), &before), 0);

    auto one = store->begin_writes("ws", 0), two = store->begin_writes("ws", 0);
    ASSERT_TRUE(add(*one, shared));
    ASSERT_TRUE(add(*two, shared));
    ASSERT_TRUE(add(*two, old));
    auto both = core::block_on_multi([&]() -> core::Task<core::Result<>> {
        auto [r1, r2] = co_await (one->finish() && two->finish());
        if (!r1 || !r2) co_return core::fail("a finish failed");
        co_return core::Result<>{};
    });
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(*read(shared.id), shared.bytes);
    size_t in_folder = 0;
    for (auto& e : fs::directory_iterator(fs::path(object_file(shared.id)).parent_path())) in_folder += e.is_regular_file();
    EXPECT_EQ(in_folder, 1u);
    struct stat after;
    ASSERT_EQ(::stat(object_file(old.id).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_GT(after.st_mtim.tv_sec, 1000);
    EXPECT_TRUE(temp_files().empty());
}

} // namespace
} // namespace zerva::objects
