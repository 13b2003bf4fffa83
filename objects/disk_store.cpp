#include "objects/disk_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/blocking.hpp"
#include "core/pathops.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "core/temp_entry.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "objects/task_group.hpp"

namespace zerva::objects {

namespace {

using core::IoError;
using core::run_blocking;
using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kCopyBuffer = 65536;          // the most one read of a body asks for
constexpr size_t kWriteBlock = 8 * kCopyBuffer; // the bytes one write to the file carries
constexpr int kTempNameTries = 100;
constexpr std::string_view kTempPrefix = "put-";
constexpr size_t kTempSuffixLength = 6;
// A temporary file left this long without a write belongs to a put that is gone.
constexpr int kStaleTempSeconds = 3600;
constexpr off_t kWriteBackStep = off_t{2} << 20;
// The least a session's object is for it to be synced as soon as it is written (a
// pushed commit's manifest is hundreds of KiB).
constexpr size_t kSessionSyncEarly = size_t{64} << 10;

std::string join(std::string_view a, std::string_view b) {
    std::string out(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

bool is_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempSuffixLength || !name.starts_with(kTempPrefix)) return false;
    return std::all_of(name.begin() + kTempPrefix.size(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// A put cut short by a crash leaves its temporary file behind, and nothing else would
// ever remove it. Only plain files named as a put names them go: those of a process that
// no longer runs, as their owner mark tells, and unmarked ones untouched for over an hour
// (a younger one may be the file of a put that another process is still writing).
// Whatever fails here is left as it is; the store works without it.
void remove_stale_temp_files(const std::string& tmp_dir) {
    DIR* dir = ::opendir(tmp_dir.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temp_name(entry->d_name)) continue;
        const std::string path = join(tmp_dir, entry->d_name);
        if (core::is_leftover(path, core::EntryKind::file, std::chrono::seconds(kStaleTempSeconds)))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// A temporary file of a put: closed, and removed unless it was renamed into place. The
// put releases it explicitly on the blocking pool; the destructor only covers a put that
// is torn down half-way (its runtime stopped while it waited).
struct TempFile {
    core::UniqueFd fd;
    std::string path;

    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    void discard() {
        fd.reset();
        if (!path.empty()) ::unlink(path.c_str());
        path.clear();
    }
};

std::expected<void, IoError> create_temp(const std::string& tmp_dir, TempFile& out) {
    auto made = core::create_unique(tmp_dir, {.prefix = kTempPrefix, .tries = kTempNameTries, .mark = true});
    if (!made) return std::unexpected(std::move(made).error().error);
    out.fd = std::move(made->fd);
    out.path = std::move(made->path).string();
    return {};
}

std::expected<void, IoError> write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os());
        }
        if (w == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        data += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

// Forces a file's or a folder's contents to stable storage. Files are named, not held
// open: a session closes its temporary files as soon as they are written (thousands open
// at once would run into the process's limit).
std::expected<void, IoError> sync_path(const std::string& path, int flags) {
    core::UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (!fd) return std::unexpected(IoError::last_os());
    if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os());
    return {};
}
std::expected<void, IoError> sync_folder(const std::string& path) { return sync_path(path, O_DIRECTORY); }
std::expected<void, IoError> sync_file(const std::string& path) { return sync_path(path, 0); }

// The folder an object lies in: root/xx.
std::string prefix_folder(std::string_view root, std::string_view id) { return join(root, id.substr(0, 2)); }

// Runs each(0) .. each(n - 1) spread over at most `jobs` blocking-pool jobs that run at
// once; the first failure. The syncs of many files or folders go this way: issued side
// by side, the file system commits them together instead of one journal commit each.
Task<ObjectResult<>> spread_on_pool(size_t n, size_t jobs, std::function<std::expected<void, IoError>(size_t)> each) {
    if (n == 0) co_return ObjectResult<>{};
    jobs = std::clamp<size_t>(jobs, 1, n);
    auto shared = std::make_shared<const std::function<std::expected<void, IoError>(size_t)>>(std::move(each));
    auto ex = co_await boost::asio::this_coro::executor;
    TaskGroup group;
    for (size_t j = 0; j < jobs; ++j) {
        auto job = [](std::shared_ptr<const std::function<std::expected<void, IoError>(size_t)>> one, size_t from,
                      size_t to) -> Task<ObjectResult<>> {
            co_return co_await run_blocking([&]() -> ObjectResult<> {
                for (size_t i = from; i < to; ++i)
                    if (auto r = (*one)(i); !r) return object_fail(ObjectError::io(std::move(r).error()));
                return {};
            });
        };
        group.start(ex, job(shared, n * j / jobs, n * (j + 1) / jobs), 0);
    }
    co_return co_await group.wait_all();
}

// Reads an object file; every read runs on the blocking pool. A small object comes read
// whole by the job that opened it, so its reads need no further trip to the pool.
class FileReader final : public ByteReader {
public:
    FileReader(int fd, uint64_t size, std::optional<std::string> whole)
        : fd_(fd), left_(size), whole_(std::move(whole)) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    Task<ReadResult> read(std::span<char> buf) override {
        if (buf.empty()) co_return size_t{0};
        if (whole_) {
            const size_t n = std::min(buf.size(), whole_->size() - taken_);
            std::copy_n(whole_->data() + taken_, n, buf.data());
            taken_ += n;
            left_ -= std::min<uint64_t>(left_, n);
            co_return n;
        }
        int fd = fd_.get();
        ReadResult got = co_await run_blocking([fd, buf]() -> ReadResult { return read_some(fd, buf); });
        if (got) left_ -= std::min<uint64_t>(left_, *got);
        co_return got;
    }
    std::optional<uint64_t> size_hint() const override { return left_; }

    static ReadResult read_some(int fd, std::span<char> buf) {
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return std::unexpected(ReadError(IoError::last_os()));
        }
    }

private:
    core::UniqueFd fd_;
    uint64_t left_; // from the length at opening
    std::optional<std::string> whole_; // every byte up to the end, when read at opening
    size_t taken_ = 0;
};

// Objects up to this size are read whole when opened (most files of a source tree are).
constexpr uint64_t kReadWholeAtOpen = 16 * 1024;

} // namespace

std::string disk_object_path(std::string_view root, std::string_view id) {
    return join(prefix_folder(root, id), id);
}

DiskStore::DiskStore(std::string root) : root_(std::move(root)), tmp_dir_(join(root_, "tmp")) {}

ObjectResult<std::shared_ptr<DiskStore>> DiskStore::open(std::string root) {
    auto store = std::make_shared<DiskStore>(std::move(root));
    if (auto made = core::mkdir_all(store->tmp_dir_, 0755); !made)
        return object_fail(ObjectError::other(made.error().text()));
    remove_stale_temp_files(store->tmp_dir_);
    return store;
}

std::string DiskStore::describe() const { return core::lossy_utf8_subparts(root_); }

Task<ObjectResult<bool>> DiskStore::exists(std::string_view, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return false;
    std::string path = disk_object_path(root_, id);
    co_return co_await run_blocking([&path]() -> ObjectResult<bool> {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) return true;
        if (errno == ENOENT) return false;
        return object_fail(ObjectError::io(IoError::last_os()));
    });
}

Task<ObjectResult<int64_t>> DiskStore::size(std::string_view, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::not_found());
    std::string path = disk_object_path(root_, id);
    co_return co_await run_blocking([&path]() -> ObjectResult<int64_t> {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) return static_cast<int64_t>(st.st_size);
        if (errno == ENOENT) return object_fail(ObjectError::not_found());
        return object_fail(ObjectError::io(IoError::last_os()));
    });
}

namespace {

struct OpenedObject {
    int fd;
    uint64_t size;
    std::optional<std::string> whole;
};

// Opens an object file and, when it is small, reads it whole. With `cached_only` it never
// waits on the disk: the path must resolve from the kernel's name cache and the bytes
// come from the page cache, or the answer is nothing (and the caller asks again on the
// blocking pool); so is any failure, which the blocking pool then meets and reports.
std::optional<ObjectResult<OpenedObject>> open_object(const std::string& path, bool cached_only) {
    int fd = -1;
    if (cached_only) {
        struct open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        how.resolve = RESOLVE_CACHED;
        fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
        if (fd < 0) return std::nullopt;
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return ObjectResult<OpenedObject>(object_fail(ObjectError::not_found()));
            return ObjectResult<OpenedObject>(object_fail(ObjectError::io(IoError::last_os())));
        }
    }
    struct stat st;
    const bool sized = ::fstat(fd, &st) == 0;
    if (cached_only && !sized) {
        ::close(fd);
        return std::nullopt;
    }
    uint64_t size = sized && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::optional<std::string> whole;
    if (sized && size <= kReadWholeAtOpen) {
        // One byte of room past the length meets the end in the same reads; a read
        // failure leaves the reading to the reader, which then reports it.
        std::string bytes(size + 1, '\0');
        size_t have = 0;
        bool ended = false;
        while (have < bytes.size()) {
            const std::span<char> room(bytes.data() + have, bytes.size() - have);
            ReadResult got;
            if (cached_only) {
                // At the offset, so the file's position stays at its start.
                struct iovec iov{room.data(), room.size()};
                const ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(have), RWF_NOWAIT);
                if (n < 0) {
                    ::close(fd);
                    return std::nullopt;
                }
                got = static_cast<size_t>(n);
            } else {
                got = FileReader::read_some(fd, room);
            }
            if (!got) break;
            if (*got == 0) {
                ended = true;
                break;
            }
            have += *got;
        }
        if (ended) {
            bytes.resize(have);
            whole = std::move(bytes);
        } else if (!cached_only) {
            ::lseek(fd, 0, SEEK_SET); // longer than its length said, or unreadable: the reader sees to it
        }
    }
    return OpenedObject{fd, size, std::move(whole)};
}

} // namespace

Task<ObjectResult<ObjectReader>> DiskStore::get(std::string_view, std::string_view id) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::not_found());
    std::string path = disk_object_path(root_, id);
    // Most downloads are of objects the system has cached: those are read on this thread,
    // which spares each the two thread wake-ups of a trip to the blocking pool.
    std::optional<ObjectResult<OpenedObject>> opened = open_object(path, true);
    if (!opened) opened = co_await run_blocking([&path] { return *open_object(path, false); });
    if (!*opened) co_return object_fail(std::move(*opened).error());
    OpenedObject& o = **opened;
    co_return std::make_unique<VerifyingReader>(std::string(id),
                                                std::make_unique<FileReader>(o.fd, o.size, std::move(o.whole)));
}

Task<ObjectResult<>> DiskStore::put(std::string_view, std::string_view id, ByteReader& body,
                                    int64_t max_size) const {
    if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::bad_id(std::string(id)));

    std::string object_path = disk_object_path(root_, id);

    TempFile temp;
    bool stored_before = false;
    auto created = co_await run_blocking([this, &temp, &object_path, &stored_before] {
        struct stat st;
        stored_before = ::stat(object_path.c_str(), &st) == 0;
        return create_temp(tmp_dir_, temp);
    });
    if (!created) co_return object_fail(ObjectError::io(std::move(created).error()));

    // Every way out below the copy must remove the temporary file on the blocking pool.
    auto discard = [&temp]() -> Task<void> { co_await run_blocking([&temp] { temp.discard(); }); };

    // The body is read in 64 KiB steps and hashed as it arrives into one of two blocks;
    // while the blocking pool writes one block, this task fills the other, so reading,
    // hashing and writing overlap in one pass over the bytes, with one pool hop per block.
    std::unique_ptr<char[]> buffers(new char[2 * kWriteBlock]);
    char* block[2] = {buffers.get(), buffers.get() + kWriteBlock};
    core::Sha256 sha;
    int64_t copied = 0;
    struct Filled {
        size_t bytes = 0;
        bool end = false;
    };
    auto fill = [&body, &sha, &copied, max_size](char* buf) -> Task<ObjectResult<Filled>> {
        Filled f;
        while (f.bytes < kWriteBlock) {
            size_t want = std::min(kCopyBuffer, kWriteBlock - f.bytes);
            if (max_size > 0) {
                // At most max_size + 1 bytes are ever read from the body.
                int64_t left = max_size + 1 - copied;
                if (left <= 0) break;
                if (static_cast<uint64_t>(left) < want) want = static_cast<size_t>(left);
            }
            ReadResult got = co_await body.read(std::span<char>(buf + f.bytes, want));
            if (!got) co_return object_fail(object_error_from_io(got.error()));
            if (*got == 0) {
                f.end = true;
                break;
            }
            sha.update(buf + f.bytes, *got);
            f.bytes += *got;
            copied += static_cast<int64_t>(*got);
        }
        if (max_size > 0 && copied > max_size) f.end = true;
        co_return f;
    };
    // A new object will be forced to disk before it is published; starting the write-back
    // of each few MiB as soon as they are written lets the disk work while the rest is
    // still hashed, instead of all at once at the end. Writes run one at a time, so the
    // offsets need no lock.
    const bool write_back_early = !stored_before;
    off_t written = 0, sent_back = 0;
    auto write_block = [fd = temp.fd.get(), write_back_early, &written,
                        &sent_back](const char* data, size_t n) -> Task<ObjectResult<>> {
        co_return co_await run_blocking([fd, data, n, write_back_early, &written, &sent_back]() -> ObjectResult<> {
            if (auto wrote = write_all(fd, data, n); !wrote) return object_fail(ObjectError::io(wrote.error()));
            written += static_cast<off_t>(n);
            if (write_back_early && written - sent_back >= kWriteBackStep) {
                // Only a hint to start; the fsync before publishing is what counts.
                ::sync_file_range(fd, sent_back, written - sent_back, SYNC_FILE_RANGE_WRITE);
                sent_back = written;
            }
            return {};
        });
    };
    std::optional<ObjectError> failed;
    size_t pending = 0; // bytes of block[1 - cur] still to be written
    int cur = 0;
    for (bool end = false; !end;) {
        ObjectResult<Filled> filled;
        if (pending > 0) {
            auto [wrote, f] = co_await (write_block(block[1 - cur], pending) && fill(block[cur]));
            pending = 0;
            if (!wrote) {
                failed = std::move(wrote).error();
                break;
            }
            filled = std::move(f);
        } else {
            filled = co_await fill(block[cur]);
        }
        if (!filled) {
            failed = std::move(filled).error();
            break;
        }
        end = filled->end;
        pending = filled->bytes;
        cur = 1 - cur;
    }
    if (!failed && pending > 0) {
        if (auto wrote = co_await write_block(block[1 - cur], pending); !wrote) failed = std::move(wrote).error();
    }
    if (failed) {
        co_await discard();
        co_return object_fail(std::move(*failed));
    }

    // Too long is told before a mismatch: the rest of such a body was never read.
    if (max_size > 0 && copied > max_size) {
        co_await discard();
        co_return object_fail(ObjectError::too_large());
    }
    if (sha.hex_digest() != id) {
        co_await discard();
        co_return object_fail(ObjectError::mismatch());
    }

    // The bytes reach stable storage before the name can: a rename that survives a power
    // loss must never point at a file whose data did not. An object that is already there
    // needs no second copy on disk.
    Pending item{std::string(id), {}, false};
    Touched touched;
    auto published = co_await run_blocking([this, &temp, &item, &object_path, &touched]() -> std::expected<void, IoError> {
        struct stat st;
        if (::stat(object_path.c_str(), &st) != 0) {
            if (::fsync(temp.fd.get()) != 0) return std::unexpected(IoError::last_os());
            item.synced = true;
        }
        item.temp = temp.path;
        auto r = publish(item, touched);
        if (item.temp.empty()) temp.path.clear(); // it is the object now, or removed
        temp.discard();
        return r;
    });
    if (!published) co_return object_fail(ObjectError::io(std::move(published).error()));
    co_return co_await sync_touched(touched);
}

std::expected<void, IoError> DiskStore::publish(Pending& item, Touched& touched) const {
    const std::string object_path = disk_object_path(root_, item.id);
    std::string folder = prefix_folder(root_, item.id);
    std::lock_guard hold(lock_);
    struct stat st;
    if (::stat(object_path.c_str(), &st) == 0) {
        core::UniqueFd ofd(::open(object_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ofd) return std::unexpected(IoError::last_os());
        if (::futimens(ofd.get(), nullptr) != 0) return std::unexpected(IoError::last_os());
        ofd.reset();
        ::unlink(item.temp.c_str());
        item.temp.clear();
        // Another put may have renamed it in without having synced its folders yet; the
        // object is acknowledged as stored here, so its name must be durable here too.
        touched.folders.insert(std::move(folder));
        touched.root = true;
        return {};
    }
    if (!item.synced) {
        if (auto synced = sync_file(item.temp); !synced) return synced;
        item.synced = true;
    }
    bool new_folder = ::stat(folder.c_str(), &st) != 0;
    if (auto made = core::mkdir_all(folder, 0777); !made) return std::unexpected(made.error().err);
    // Read-only under its name, and without the owner mark its temporary file carried (a
    // file of mode 0444 would keep it: only a writer may change it).
    core::drop_mark(item.temp, core::EntryKind::file);
    if (::chmod(item.temp.c_str(), 0444) != 0) return std::unexpected(IoError::last_os());
    if (::rename(item.temp.c_str(), object_path.c_str()) != 0) return std::unexpected(IoError::last_os());
    item.temp.clear();
    touched.folders.insert(std::move(folder));
    touched.root = touched.root || new_folder;
    return {};
}

// Outside the lock: the folder syncs of concurrent puts overlap instead of queueing.
Task<ObjectResult<>> DiskStore::sync_touched(const Touched& touched) const {
    std::vector<const std::string*> folders;
    folders.reserve(touched.folders.size() + 1);
    for (const std::string& f : touched.folders) folders.push_back(&f);
    if (touched.root) folders.push_back(&root_);
    co_return co_await spread_on_pool(folders.size(), max_in_flight(),
                                      [&folders](size_t i) { return sync_folder(*folders[i]); });
}

size_t DiskStore::max_in_flight() const { return core::blocking_pool_threads(); }

// The write session of the folder store: each add writes its object's temporary file in
// one blocking-pool job (created, written and closed, no sync); finish syncs them all side
// by side, publishes them, and syncs each touched folder once.
class DiskWrites final : public WriteSession {
public:
    DiskWrites(const DiskStore& store, int64_t max_size) : store_(store), max_size_(max_size) {}
    DiskWrites(const DiskWrites&) = delete;
    DiskWrites& operator=(const DiskWrites&) = delete;
    // A session dropped unfinished (its operation failed or was torn down) removes its
    // temporary files at once: there may be no runtime left to run a job on.
    ~DiskWrites() override {
        for (const auto& p : pending_)
            if (!p.temp.empty()) ::unlink(p.temp.c_str());
    }

    Task<ObjectResult<>> add(std::string id, SharedBytes bytes, IdOrigin origin) override {
        if (!core::is_sha256_hex(id)) co_return object_fail(ObjectError::bad_id(std::move(id)));
        const std::string_view data = bytes ? std::string_view(*bytes) : std::string_view();
        if (max_size_ > 0 && data.size() > static_cast<uint64_t>(max_size_))
            co_return object_fail(ObjectError::too_large());
        co_return co_await run_blocking([this, &id, data, origin]() -> ObjectResult<> {
            if (origin == IdOrigin::Given && core::sha256_hex(data) != id) return object_fail(ObjectError::mismatch());
            {
                std::lock_guard hold(mu_);
                if (!ids_.insert(id).second) return {};
            }
            TempFile temp;
            if (auto created = create_temp(store_.tmp_dir_, temp); !created)
                return object_fail(ObjectError::io(std::move(created).error()));
            if (auto wrote = write_all(temp.fd.get(), data.data(), data.size()); !wrote)
                return object_fail(ObjectError::io(std::move(wrote).error()));
            // A large file is synced here, while the operation makes its next objects, so
            // that finish does not wait for the disk to write them all at once; small ones
            // are synced together in finish, where the file system commits them in a few
            // journal commits rather than one each.
            const bool synced = data.size() >= kSessionSyncEarly;
            if (synced && ::fsync(temp.fd.get()) != 0) return object_fail(ObjectError::io(IoError::last_os()));
            // Closed here, not by the guard: a failed close may be a lost write.
            if (::close(temp.fd.release()) != 0) return object_fail(ObjectError::io(IoError::last_os()));
            std::lock_guard hold(mu_);
            pending_.push_back(DiskStore::Pending{std::move(id), std::exchange(temp.path, {}), synced});
            return {};
        });
    }

    Task<ObjectResult<>> finish() override {
        auto done = co_await publish_all();
        if (!done) co_await run_blocking([this] { discard(); });
        pending_.clear(); // published or removed: a later finish has nothing to do
        co_return done;
    }

private:
    Task<ObjectResult<>> publish_all() {
        // The adds have all ended: nothing else touches the list now.
        std::vector<DiskStore::Pending>& items = pending_;
        // The files of objects not stored yet, synced side by side; one stored meanwhile
        // needs no copy on disk.
        CO_TRYV(co_await spread_on_pool(items.size(), store_.max_in_flight(), [this, &items](size_t i)
                                            -> std::expected<void, IoError> {
            if (items[i].synced) return {};
            struct stat st;
            if (::stat(disk_object_path(store_.root_, items[i].id).c_str(), &st) == 0) return {};
            if (auto synced = sync_file(items[i].temp); !synced) return synced;
            items[i].synced = true;
            return {};
        }));
        DiskStore::Touched touched;
        auto published = co_await run_blocking([this, &items, &touched]() -> std::expected<void, IoError> {
            for (auto& item : items)
                if (auto r = store_.publish(item, touched); !r) return r;
            return {};
        });
        if (!published) co_return object_fail(ObjectError::io(std::move(published).error()));
        co_return co_await store_.sync_touched(touched);
    }

    // Removes the temporary files not yet published. Blocking.
    void discard() {
        for (auto& p : pending_) {
            if (!p.temp.empty()) ::unlink(p.temp.c_str());
            p.temp.clear();
        }
    }

    const DiskStore& store_;
    int64_t max_size_;
    std::mutex mu_; // the jobs of adds running at once record their files here
    std::unordered_set<std::string> ids_;
    std::vector<DiskStore::Pending> pending_;
};

std::shared_ptr<WriteSession> DiskStore::begin_writes(std::string_view, int64_t max_size) const {
    return std::make_shared<DiskWrites>(*this, max_size);
}

Task<ObjectResult<>> DiskStore::delete_older_than(std::string_view, std::string_view id, WallTime time) const {
    if (!core::is_sha256_hex(id)) co_return ObjectResult<>{};
    std::string path = disk_object_path(root_, id);
    auto cutoff = std::chrono::time_point_cast<std::chrono::nanoseconds>(time).time_since_epoch().count();
    co_return co_await run_blocking([this, &path, cutoff]() -> ObjectResult<> {
        std::lock_guard hold(lock_);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return object_fail(ObjectError::io(IoError::last_os()));
        }
        // Seconds first, then nanoseconds: no overflow for any file time.
        int64_t cut_s = cutoff / 1'000'000'000, cut_ns = cutoff % 1'000'000'000;
        if (cut_ns < 0) {
            cut_ns += 1'000'000'000;
            --cut_s;
        }
        int64_t m_s = st.st_mtim.tv_sec, m_ns = st.st_mtim.tv_nsec;
        if (m_s > cut_s || (m_s == cut_s && m_ns > cut_ns)) return {};
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return object_fail(ObjectError::io(IoError::last_os()));
        return {};
    });
}

} // namespace zerva::objects
