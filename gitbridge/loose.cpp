/*
 * Compresses git objects with zlib and puts them into a mirror's object folder, either as a stream
 * or as a batch of bodies already in memory. Both ways deflate into a temporary file in that
 * folder, close it, make it read-only and rename it, so an object appears under its final name
 * only when complete. The streaming writer goes through `create`, any number of `write_all` calls,
 * then `persist`, which consumes it; dropped earlier, it removes its temporary file. File work
 * runs on the blocking pool, while the writer's compression runs in the calling task. The id is
 * taken as given and not computed from the bytes.
 */
#include "gitbridge/loose.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "core/blocking.hpp"
#include "core/temp_entry.hpp"
#include "gitbridge/gitobj.hpp"

namespace zerva::gitbridge {

namespace {

constexpr size_t kWriteThreshold = 65536;
constexpr size_t kChunk = 32 * 1024;

core::IoError at_path(const core::IoError& e, const std::filesystem::path& path) {
    return core::IoError::other(e.display() + " at path \"" + path.string() + "\"");
}

// Loops because a write may take only part of the bytes: if 4 of 10 are taken, the next round
// offers the remaining 6. An interrupted call is retried with nothing removed. Empty input makes
// no system call.
core::Expected<void, core::IoError> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(core::IoError::last_os());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// A compression stream at git's level for loose objects.
struct DeflateStream {
    // zlib's internal state points back at this struct, so it must stay at one address; hence no
    // copies.
    z_stream z{};
    DeflateStream() { deflateInit(&z, 6); }
    ~DeflateStream() { deflateEnd(&z); }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
};

} // namespace

// Held through a pointer, so moving a writer leaves the zlib stream where it is.
struct LooseObjectWriter::Deflater : DeflateStream {};

std::filesystem::path loose_object_path(const std::filesystem::path& git_dir, std::string_view id) {
    const std::filesystem::path objects = git_dir / "objects";
    // `substr(2)` throws on an id shorter than two bytes, so such an id becomes a plain name under
    // "objects". Otherwise the first two digits name the folder: "ab12cd" gives "objects/ab/12cd".
    if (id.size() < 2) return objects / std::string(id);
    return objects / std::string(id.substr(0, 2)) / std::string(id.substr(2));
}

LooseObjectWriter::LooseObjectWriter(std::filesystem::path temp, core::UniqueFd fd, std::unique_ptr<Deflater> deflater)
    : temp_(std::move(temp)), fd_(std::move(fd)), deflater_(std::move(deflater)) {}

// The old writer's path is emptied explicitly, since a non-empty path tells the destructor to
// delete the file the new writer now owns.
LooseObjectWriter::LooseObjectWriter(LooseObjectWriter&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)), deflater_(std::move(other.deflater_)),
      out_(std::move(other.out_)) {}

LooseObjectWriter::~LooseObjectWriter() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

namespace {

// A new temporary file in the object folder, open for writing.
core::Expected<std::pair<std::filesystem::path, int>, core::IoError> open_temp(const std::filesystem::path& objects) {
    std::error_code ec;
    // The temporary file lives under the same "objects" folder as its target, because a rename
    // can't cross file systems. The path is made absolute so that later steps don't depend on the
    // working directory.
    const std::filesystem::path folder = std::filesystem::absolute(objects, ec);
    if (ec) return std::unexpected(at_path(core::IoError::from(ec), objects));
    auto made = core::create_unique(folder, {.prefix = "tmp_obj_", .flags = O_WRONLY});
    if (!made && made.error().exhausted)
        return std::unexpected(core::IoError::other("too many temporary files exist at path \"" + folder.string() + "\""));
    if (!made) return std::unexpected(at_path(made.error().error, made.error().path));
    // `release` hands over a bare descriptor: the caller must wrap it and close it.
    return std::pair{std::move(made->path), made->fd.release()};
}

// Read-only, then under its final name (replacing an identical one).
core::Expected<void, core::IoError> rename_into_place(const std::filesystem::path& temp,
                                                      const std::filesystem::path& target) {
    if (::chmod(temp.c_str(), 0444) != 0) return std::unexpected(core::IoError::last_os());
    // An upkeep's repack removes the object folders it empties, and runs beside this
    // writer: a folder made here may be gone by the rename, so it is made again.
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(core::IoError::from(ec));
        if (::rename(temp.c_str(), target.c_str()) == 0) return {};
        // Only a missing path is worth another try, and at most four are made (attempts 0 to 3);
        // any other error ends the loop at once.
        if (errno != ENOENT || attempt == 3) return std::unexpected(core::IoError::last_os());
    }
}

} // namespace

core::Task<core::Expected<LooseObjectWriter, core::IoError>> LooseObjectWriter::create(std::filesystem::path git_dir) {
    auto job = [objects = git_dir / "objects"]() -> core::Expected<std::pair<std::filesystem::path, int>, core::IoError> {
        return open_temp(objects);
    };
    auto made = co_await core::run_blocking(std::move(job));
    if (!made) co_return std::unexpected(std::move(made).error());
    co_return LooseObjectWriter(std::move(made->first), core::UniqueFd(made->second), std::make_unique<Deflater>());
}

// Appends compressed output to `out_` in 32 KiB steps and trims the unused tail after each. With
// 40,000 bytes to give, the first round fills 32,768 and the second 7,232; the space left over
// shows that zlib has no more for now. When finishing, only the stream's end marker stops the
// loop. A buffer error isn't a failure here: it just means a round had nothing to do.
core::Expected<void, core::IoError> LooseObjectWriter::deflate(std::string_view bytes, int flush) {
    z_stream& z = deflater_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    while (true) {
        const size_t used = out_.size();
        out_.resize(used + kChunk);
        z.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
        z.avail_out = static_cast<uInt>(kChunk);
        const int rc = ::deflate(&z, flush);
        out_.resize(used + kChunk - z.avail_out);
        if (rc == Z_STREAM_ERROR) return std::unexpected(core::IoError::other("corrupt deflate stream"));
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
}

core::Task<core::Expected<void, core::IoError>> LooseObjectWriter::write_out() {
    // The job owns the bytes while it runs on another thread, and `out_` starts empty again. After
    // a failed write they are gone, so the object can't be continued.
    std::string pending = std::exchange(out_, {});
    auto job = [fd = fd_.get(), data = std::move(pending)]() { return write_fd(fd, data); };
    auto written = co_await core::run_blocking(std::move(job));
    co_return written;
}

// Adds no object header: the caller's bytes must begin with it. Small output may stay in `out_`
// until a later call or `persist` writes it.
core::Task<core::Expected<void, core::IoError>> LooseObjectWriter::write_all(std::string_view bytes) {
    // Large bodies are compressed in pieces, so the buffer never holds much more than
    // one write.
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, 1 << 20);
        bytes.remove_prefix(piece.size());
        if (auto ok = deflate(piece, Z_NO_FLUSH); !ok) co_return ok;
        if (out_.size() >= kWriteThreshold) {
            auto written = co_await write_out();
            if (!written) co_return written;
        }
    }
    co_return core::Expected<void, core::IoError>();
}

core::Task<core::Expected<void, core::IoError>> LooseObjectWriter::persist(LooseObjectWriter writer,
                                                                           std::filesystem::path git_dir,
                                                                           std::string id) {
    // Finishing with no input still emits what zlib holds back, plus the stream's trailer.
    if (auto ok = writer.deflate({}, Z_FINISH); !ok) co_return ok;
    auto written = co_await writer.write_out();
    if (!written) co_return written;
    writer.fd_.reset(); // every write has reached the system; no fsync
    auto job = [temp = writer.temp_, target = loose_object_path(git_dir, id)]() -> core::Expected<void, core::IoError> {
        return rename_into_place(temp, target); // on failure the writer deletes the temporary file
    };
    auto renamed = co_await core::run_blocking(std::move(job));
    // Clearing the path stops the destructor from unlinking it; on each earlier return the path is
    // still set and the file is deleted.
    if (renamed) writer.temp_.clear();
    co_return renamed;
}

// Handles the whole batch in one blocking job, which refers to `git_dir` and the objects without
// copying them, so the caller must keep both alive until the task ends. It stops at the first
// failure; objects already renamed stay.
core::Task<core::Expected<void, core::IoError>> write_whole_objects(const std::filesystem::path& git_dir,
                                                                    std::span<const WholeObject> objects) {
    if (objects.empty()) co_return core::Expected<void, core::IoError>();
    auto job = [&git_dir, objects]() -> core::Expected<void, core::IoError> {
        const std::filesystem::path folder = git_dir / "objects";
        DeflateStream stream; // one, reset for each object rather than made anew
        z_stream& z = stream.z;
        std::string out;
        for (const WholeObject& object : objects) {
            const std::string header = object_header(object.kind, object.body.size());
            if (deflateReset(&z) != Z_OK) return std::unexpected(core::IoError::other("corrupt deflate stream"));
            // Room for the worst case of header and body together, so one finishing call must
            // reach the stream's end; anything else is an error.
            out.resize(deflateBound(&z, header.size() + object.body.size()));
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(header.data()));
            z.avail_in = static_cast<uInt>(header.size());
            if (::deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) return std::unexpected(core::IoError::other("corrupt deflate stream"));
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(object.body.data()));
            z.avail_in = static_cast<uInt>(object.body.size());
            if (::deflate(&z, Z_FINISH) != Z_STREAM_END) return std::unexpected(core::IoError::other("corrupt deflate stream"));
            // A view into `out`, good only until the next object reuses that buffer.
            const std::string_view compressed(out.data(), out.size() - z.avail_out);

            auto made = open_temp(folder);
            if (!made) return std::unexpected(std::move(made).error());
            const std::filesystem::path& temp = made->first;
            core::UniqueFd fd(made->second);
            auto done = write_fd(fd.get(), compressed);
            fd.reset(); // as the writer: no fsync
            if (done) done = rename_into_place(temp, loose_object_path(git_dir, object.id));
            // No writer owns this temporary file, so a failed write or rename removes it here.
            if (!done) {
                ::unlink(temp.c_str());
                return done;
            }
        }
        return {};
    };
    co_return co_await core::run_blocking(std::move(job));
}

} // namespace zerva::gitbridge
