/*
 * Builds a git pack and its index in blocking file I/O, or hands small batches to the loose-object
 * writer. Entries are deflated one after another into a buffer that is hashed and written out in
 * pieces, while each entry's offset and CRC are kept aside for the index. The pack has to be
 * finished before the index is built, since the index carries the pack's hash and both files are
 * named after it. Both grow under temporary names, and an early return removes whichever has not
 * been renamed.
 */
#include "gitbridge/pack_write.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/blocking.hpp"
#include "core/sha256.hpp"
#include "core/unescape.hpp"
#include "core/unique_fd.hpp"
#include "gitbridge/gitobj.hpp"

namespace zerva::gitbridge {

namespace {

// Pieces of the pack are written out once this many bytes are buffered.
constexpr size_t kPackWriteBytes = size_t{1} << 20;

// The numbers git's pack format gives to whole, undeltified objects. The caller shifts the result
// left by four, into bits 4 to 6 of an entry's first byte.
int pack_type(std::string_view kind) {
    switch (object_kind(kind)) {
    case ObjectKind::Commit: return 1;
    case ObjectKind::Tree: return 2;
    case ObjectKind::Blob: return 3;
    case ObjectKind::Tag: return 4;
    case ObjectKind::Other: break;
    }
    return 0;
}

// Appends the value with its high byte first, as the pack and index formats want every integer: 2
// becomes 00 00 00 02, whatever the machine's own byte order.
void put_be32(std::string& out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

core::IoError deflate_failure() { return core::IoError::other("corrupt deflate stream"); }

// A running SHA-1 that owns its OpenSSL context. Copying is deleted because two owners would free
// the same context. Call finish once, after the last update: the context is not set up again for
// more bytes.
struct Sha1 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha1() { EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr); }
    ~Sha1() { EVP_MD_CTX_free(ctx); }
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
    std::string finish() {
        std::array<unsigned char, 20> digest{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, digest.data(), &n);
        // Gives the 20 raw bytes, not hex, because that is the form both files store.
        return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
};

// A file written in pieces, its bytes hashed as they go; removed unless kept.
class HashedFile {
public:
    explicit HashedFile(std::string path) : path_(std::move(path)) {}
    ~HashedFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    HashedFile(const HashedFile&) = delete;
    HashedFile& operator=(const HashedFile&) = delete;

    core::Expected<void, core::IoError> open() {
        // mkstemp fills in the X's of the path in place, so from here the path names the real file
        // for the later chmod, rename and unlink.
        const int fd = ::mkstemp(path_.data());
        if (fd < 0) return std::unexpected(core::IoError::last_os());
        fd_ = core::UniqueFd(fd);
        return {};
    }
    std::string& buffer() { return out_; }
    // Position in the whole file of the next byte to be appended, counting what is still buffered.
    // After 1000 bytes flushed and 24 buffered it is 1024.
    uint64_t offset() const { return written_ + out_.size(); }
    core::Expected<void, core::IoError> flush() {
        // The bytes enter the hash before they are written, and a failed write leaves them in the
        // buffer. A second flush would hash them twice, so a file whose flush failed has to be
        // dropped, not retried.
        sha_.update(out_);
        if (auto ok = write_out(out_); !ok) return ok;
        written_ += out_.size();
        out_.clear();
        return {};
    }
    // Writes what is buffered, then the hash of every byte, which it gives.
    core::Expected<std::string, core::IoError> finish() {
        if (auto ok = flush(); !ok) return std::unexpected(ok.error());
        std::string digest = sha_.finish();
        // Written directly and not through the buffer, because the trailing hash must not be part
        // of what is hashed.
        if (auto ok = write_out(digest); !ok) return std::unexpected(ok.error());
        fd_.reset(); // as the loose writer: no fsync
        // mkstemp creates the file readable and writable by its owner alone. Finished packs and
        // indexes are read-only for everyone.
        if (::chmod(path_.c_str(), 0444) != 0) return std::unexpected(core::IoError::last_os());
        return digest;
    }
    // Gives the file its final name.
    core::Expected<void, core::IoError> keep(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(core::IoError::last_os());
        // Set only after the rename succeeded, so that the destructor still removes the temporary
        // file when it failed.
        kept_ = true;
        return {};
    }

private:
    core::Expected<void, core::IoError> write_out(std::string_view bytes) {
        // One write may take only part of the bytes, so the loop goes on with the rest. A call
        // interrupted by a signal before writing anything is tried again.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(core::IoError::last_os());
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

    std::string path_;
    core::UniqueFd fd_;
    std::string out_;
    uint64_t written_ = 0;
    Sha1 sha_;
    bool kept_ = false;
};

core::Expected<void, core::IoError> write_pack_now(const std::filesystem::path& git_dir,
                                                   std::span<const WholeObject> objects) {
    const std::filesystem::path folder = git_dir / "objects" / "pack";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(core::IoError::from(ec));

    // The temporary file lies in the folder of its final name, so the later rename stays within
    // one file system and happens in one step.
    HashedFile pack((folder / "tmp_pack_XXXXXX").string());
    if (auto ok = pack.open(); !ok) return ok;
    std::string& out = pack.buffer();
    out += "PACK";
    put_be32(out, 2);
    put_be32(out, static_cast<uint32_t>(objects.size()));

    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return std::unexpected(deflate_failure());
    // Declared after a successful init, so each return from here on frees zlib's state.
    std::unique_ptr<z_stream, int (*)(z_stream*)> z_end(&z, deflateEnd);
    std::vector<uint64_t> offsets(objects.size());
    std::vector<uint32_t> crcs(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const WholeObject& object = objects[i];
        // The offset counts from the start of the file, while `start` on the next line counts from
        // the start of the buffer, which is emptied by each flush.
        offsets[i] = pack.offset();
        const size_t start = out.size();
        // The entry's header: its type and its size, seven bits a byte after the first four.
        uint64_t size = object.body.size();
        // The first byte holds the type and the low four bits of the size; a set top bit means
        // another byte follows. A blob of 300 bytes: 300 & 15 is 12, giving 0x3c, and 18 is left,
        // so 0xbc goes out, followed by 0x12.
        unsigned char byte = static_cast<unsigned char>((pack_type(object.kind) << 4) | (size & 0x0f));
        size >>= 4;
        while (size != 0) {
            out.push_back(static_cast<char>(byte | 0x80));
            byte = static_cast<unsigned char>(size & 0x7f);
            size >>= 7;
        }
        out.push_back(static_cast<char>(byte));
        // One deflate state serves all entries. The reset starts a new, independent zlib stream
        // without allocating again.
        if (deflateReset(&z) != Z_OK) return std::unexpected(deflate_failure());
        const size_t header_end = out.size();
        // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream;
        // a result other than Z_STREAM_END is therefore a failure. The unused tail is cut off
        // afterwards.
        out.resize(header_end + deflateBound(&z, object.body.size()));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + header_end);
        z.avail_out = static_cast<uInt>(out.size() - header_end);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(object.body.data()));
        z.avail_in = static_cast<uInt>(object.body.size());
        if (::deflate(&z, Z_FINISH) != Z_STREAM_END) return std::unexpected(deflate_failure());
        out.resize(out.size() - z.avail_out);
        // The index wants the CRC of the entry as it lies in the pack, header and compressed bytes
        // together. It must be taken before the flush below empties the buffer.
        crcs[i] = static_cast<uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start)));
        if (out.size() >= kPackWriteBytes)
            if (auto ok = pack.flush(); !ok) return ok;
    }
    auto pack_sum = pack.finish();
    if (!pack_sum) return std::unexpected(pack_sum.error());

    // The index: the ids in order, each with its entry's CRC and offset.
    std::vector<std::string> raw(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        auto decoded = core::decode_hex(objects[i].id);
        // The length matters beyond the message: the fanout reads the first byte of each id, and
        // the index has fixed places of 20 bytes.
        if (!decoded || decoded->size() != 20)
            return std::unexpected(core::IoError::other("not an object id: " + std::string(objects[i].id)));
        raw[i] = std::move(*decoded);
    }
    std::vector<size_t> order(objects.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts positions instead of the ids, so that ids, CRCs and offsets can all be written in the
    // same order from their separate vectors.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return raw[a] < raw[b]; });
    HashedFile index((folder / "tmp_idx_XXXXXX").string());
    if (auto ok = index.open(); !ok) return ok;
    std::string& idx = index.buffer();
    idx.append("\377tOc", 4);
    put_be32(idx, 2);
    std::array<uint32_t, 256> fanout{};
    for (const std::string& id : raw) ++fanout[static_cast<unsigned char>(id[0])];
    // Turns counts per first byte into running totals: entry b is the number of ids whose first
    // byte is at most b. With first bytes 00, 02 and 02, entries 0 and 1 are 1, and entries 2 to
    // 255 are 3.
    for (size_t b = 1; b < fanout.size(); ++b) fanout[b] += fanout[b - 1];
    for (uint32_t count : fanout) put_be32(idx, count);
    for (size_t i : order) idx += raw[i];
    for (size_t i : order) put_be32(idx, crcs[i]);
    for (size_t i : order) {
        // In a version 2 index the top bit of a four-byte offset marks a reference into a table of
        // eight-byte offsets. That table is not written here, so an entry starting at 2 GiB or
        // later is refused.
        if (offsets[i] >= (uint64_t{1} << 31)) return std::unexpected(core::IoError::other("pack too large"));
        put_be32(idx, static_cast<uint32_t>(offsets[i]));
    }
    // The index ends with the pack's hash, which ties the two together, and then its own, which
    // finish adds.
    idx += *pack_sum;
    auto index_sum = index.finish();
    if (!index_sum) return std::unexpected(index_sum.error());

    std::string hex;
    core::append_hex(hex, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pack_sum->data()), pack_sum->size()));
    const std::string name = (folder / ("pack-" + hex)).string();
    // The index takes its name first. Git finds a pack by its index and passes over one
    // whose pack file is not there yet, and a whole repack deletes the packs it listed
    // when it began: had the pack come first, a repack could list it before its index
    // was in place, leave its objects out and delete it under the refs about to point
    // into it. A kill between the two renames leaves an index alone, which upkeep sweeps.
    if (auto ok = index.keep(name + ".idx"); !ok) return ok;
    return pack.keep(name + ".pack");
}

} // namespace

core::Task<core::Expected<void, core::IoError>> write_pack(const std::filesystem::path& git_dir,
                                                           std::span<const WholeObject> objects) {
    if (objects.empty()) co_return core::Expected<void, core::IoError>();
    // The job refers to the caller's path and objects without copying them, so both must stay
    // alive until this task is done.
    co_return co_await core::run_blocking([&git_dir, objects] { return write_pack_now(git_dir, objects); });
}

core::Task<core::Expected<void, core::IoError>> write_objects(const std::filesystem::path& git_dir,
                                                              std::span<const WholeObject> objects) {
    // A batch of 64 becomes a pack, one of 63 loose objects.
    if (objects.size() >= kPackFromObjects) co_return co_await write_pack(git_dir, objects);
    co_return co_await write_whole_objects(git_dir, objects);
}

} // namespace zerva::gitbridge
