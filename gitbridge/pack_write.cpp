#include "gitbridge/pack_write.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <numeric>
#include <random>

#include "core/sha256.hpp"
#include "core/unescape.hpp"
#include "gitbridge/loose.hpp"

namespace zerva::gitbridge {

namespace {

// Compressed bytes reach the file in writes of about this size.
constexpr size_t kWriteThreshold = size_t{1} << 20;
constexpr size_t kChunk = 32 * 1024;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kIdBytes = 20;

core::IoError corrupt_stream() { return core::IoError::other("corrupt deflate stream"); }

void put_be32(std::string& out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

uint8_t kind_code(std::string_view kind) {
    if (kind == "commit") return 1;
    if (kind == "tree") return 2;
    if (kind == "blob") return 3;
    return 4; // tag
}

core::Expected<void, core::IoError> pwrite_all(int fd, std::string_view bytes, uint64_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(core::IoError::last_os());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    return {};
}

struct Sha1 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha1() { EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr); }
    ~Sha1() { EVP_MD_CTX_free(ctx); }
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
    std::string finish() {
        std::string raw(kIdBytes, '\0');
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(raw.data()), &len);
        return raw;
    }
};

std::string hex(std::string_view raw) {
    std::string out;
    core::append_hex(out, std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    return out;
}

} // namespace

struct PackWriter::Deflater {
    z_stream z{};
    Deflater() { deflateInit(&z, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

PackWriter::PackWriter(std::filesystem::path pack_dir, std::filesystem::path temp, core::UniqueFd fd,
                       std::unique_ptr<Deflater> deflater)
    : pack_dir_(std::move(pack_dir)), temp_(std::move(temp)), fd_(std::move(fd)), deflater_(std::move(deflater)),
      written_(kHeaderBytes) {}

PackWriter::PackWriter(PackWriter&& other) noexcept
    : pack_dir_(std::move(other.pack_dir_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)),
      deflater_(std::move(other.deflater_)), out_(std::move(other.out_)), written_(other.written_),
      current_(std::move(other.current_)), entries_(std::move(other.entries_)), ids_(std::move(other.ids_)) {}

PackWriter::~PackWriter() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

core::Task<core::Expected<PackWriter, core::IoError>> PackWriter::create(std::filesystem::path git_dir) {
    std::filesystem::path pack_dir = git_dir / "objects" / "pack";
    auto job = [&pack_dir]() -> core::Expected<std::pair<std::filesystem::path, int>, core::IoError> {
        std::error_code ec;
        std::filesystem::create_directory(pack_dir, ec); // in the object folder, which must be there
        if (ec) return std::unexpected(core::IoError::other(core::IoError::from(ec).display() + " at path \"" +
                                                            pack_dir.string() + "\""));
        std::mt19937_64 random(std::random_device{}());
        auto made = create_temp_file(pack_dir, "tmp_pack_", random);
        if (!made) return made;
        // The header's object count is known only at the end; its place is kept.
        if (auto ok = write_fd(made->second, std::string(kHeaderBytes, '\0')); !ok) {
            ::close(made->second);
            ::unlink(made->first.c_str());
            return std::unexpected(std::move(ok).error());
        }
        return made;
    };
    auto made = co_await core::run_blocking(job);
    if (!made) co_return std::unexpected(std::move(made).error());
    co_return PackWriter(std::move(pack_dir), std::move(made->first), core::UniqueFd(made->second),
                         std::make_unique<Deflater>());
}

void PackWriter::start_entry(std::string_view kind, uint64_t size) {
    current_ = Entry{{}, written_ + out_.size(), 0};
    // The kind and the size, four bits of it first, then seven bits a byte, low first.
    char header[16];
    size_t n = 0;
    uint8_t byte = static_cast<uint8_t>((kind_code(kind) << 4) | (size & 0x0f));
    size >>= 4;
    while (size != 0) {
        header[n++] = static_cast<char>(byte | 0x80);
        byte = static_cast<uint8_t>(size & 0x7f);
        size >>= 7;
    }
    header[n++] = static_cast<char>(byte);
    out_.append(header, n);
    current_.crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(header), static_cast<uInt>(n)));
    ::deflateReset(&deflater_->z);
}

core::Expected<void, core::IoError> PackWriter::deflate(std::string_view bytes, int flush) {
    z_stream& z = deflater_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    while (true) {
        const size_t used = out_.size();
        const size_t room = std::max(kChunk, static_cast<size_t>(::deflateBound(&z, z.avail_in)));
        out_.resize(used + room);
        z.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
        z.avail_out = static_cast<uInt>(room);
        const int rc = ::deflate(&z, flush);
        const size_t made = room - z.avail_out;
        out_.resize(used + made);
        current_.crc = static_cast<uint32_t>(
            ::crc32(current_.crc, reinterpret_cast<const Bytef*>(out_.data() + used), static_cast<uInt>(made)));
        if (rc == Z_STREAM_ERROR) return std::unexpected(corrupt_stream());
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
}

core::Expected<void, core::IoError> PackWriter::record(std::string_view id) {
    auto raw = core::decode_hex(id);
    if (!raw || raw->size() != kIdBytes) return std::unexpected(core::IoError::other("not an object id: " + std::string(id)));
    current_.raw_id = std::move(*raw);
    ids_.insert(std::string(id));
    entries_.push_back(std::move(current_));
    return {};
}

core::Task<core::Expected<void, core::IoError>> PackWriter::write_out() {
    // The buffer stays with the writer, which waits here, so its room is kept for the next.
    auto job = [fd = fd_.get(), data = std::string_view(out_)] { return write_fd(fd, data); };
    auto written = co_await core::run_blocking(job);
    if (written) {
        written_ += out_.size();
        out_.clear();
    }
    co_return written;
}

core::Task<core::Expected<void, core::IoError>> PackWriter::add(std::string_view kind, std::string_view id,
                                                                std::string_view body) {
    if (contains(id)) co_return core::Expected<void, core::IoError>();
    start_entry(kind, body.size());
    while (true) { // large bodies in pieces, so the buffer never holds much more than one write
        const std::string_view piece = body.substr(0, kWriteThreshold);
        body.remove_prefix(piece.size());
        if (auto ok = deflate(piece, body.empty() ? Z_FINISH : Z_NO_FLUSH); !ok) co_return ok;
        if (body.empty()) break;
        if (out_.size() >= kWriteThreshold) {
            auto written = co_await write_out();
            if (!written) co_return written;
        }
    }
    if (auto ok = record(id); !ok) co_return ok;
    if (out_.size() >= kWriteThreshold) co_return co_await write_out();
    co_return core::Expected<void, core::IoError>();
}

void PackWriter::begin(std::string_view kind, uint64_t size) { start_entry(kind, size); }

core::Task<core::Expected<void, core::IoError>> PackWriter::write_body(std::string_view piece) {
    if (auto ok = deflate(piece, Z_NO_FLUSH); !ok) co_return ok;
    if (out_.size() >= kWriteThreshold) co_return co_await write_out();
    co_return core::Expected<void, core::IoError>();
}

core::Expected<void, core::IoError> PackWriter::end(std::string_view id) {
    if (auto ok = deflate({}, Z_FINISH); !ok) return ok;
    return record(id);
}

namespace {

// The index (version 2) of a pack, its entries in id order: fan-out, ids, CRCs, offsets
// (those past 2 GiB in a table of their own), the pack's checksum and the index's own.
std::string encode_index(std::span<const std::string* const> ids, std::span<const uint32_t> crcs,
                         std::span<const uint64_t> offsets, std::string_view pack_checksum) {
    const size_t n = ids.size();
    std::string out;
    out.reserve(8 + 256 * 4 + n * (kIdBytes + 8) + 2 * kIdBytes);
    out.append("\377tOc", 4);
    put_be32(out, 2);
    size_t at = 0;
    for (unsigned first = 0; first < 256; ++first) {
        while (at < n && static_cast<uint8_t>((*ids[at])[0]) <= first) ++at;
        put_be32(out, static_cast<uint32_t>(at));
    }
    for (const std::string* id : ids) out += *id;
    for (uint32_t crc : crcs) put_be32(out, crc);
    std::string large;
    uint32_t large_count = 0;
    for (uint64_t offset : offsets) {
        if (offset < (uint64_t{1} << 31)) {
            put_be32(out, static_cast<uint32_t>(offset));
        } else {
            put_be32(out, 0x80000000u | large_count++);
            put_be32(large, static_cast<uint32_t>(offset >> 32));
            put_be32(large, static_cast<uint32_t>(offset));
        }
    }
    out += large;
    out += pack_checksum;
    Sha1 sha;
    sha.update(out);
    out += sha.finish();
    return out;
}

} // namespace

core::Task<core::Expected<void, core::IoError>> PackWriter::finish(PackWriter writer) {
    if (writer.entries_.empty()) co_return core::Expected<void, core::IoError>(); // the destructor deletes it
    if (!writer.out_.empty()) {
        auto written = co_await writer.write_out();
        if (!written) co_return written;
    }
    auto job = [&writer]() -> core::Expected<void, core::IoError> {
        const int fd = writer.fd_.get();
        std::string header = "PACK";
        put_be32(header, 2);
        put_be32(header, static_cast<uint32_t>(writer.entries_.size()));
        if (auto ok = pwrite_all(fd, header, 0); !ok) return ok;
        // The checksum covers the header, which was written last: the pack is read back
        // once, from the page cache, into the buffer it was written from.
        Sha1 sha;
        std::string& buffer = writer.out_;
        buffer.resize(kWriteThreshold);
        for (uint64_t at = 0; at < writer.written_;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), writer.written_ - at));
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(core::IoError::last_os());
            if (n == 0) return std::unexpected(core::IoError::other("pack file ended early"));
            sha.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
            at += static_cast<uint64_t>(n);
        }
        const std::string checksum = sha.finish();
        if (auto ok = pwrite_all(fd, checksum, writer.written_); !ok) return ok;
        writer.fd_.reset(); // every write has reached the system; no fsync, as for loose objects

        std::vector<size_t> order(writer.entries_.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return writer.entries_[a].raw_id < writer.entries_[b].raw_id; });
        std::vector<const std::string*> ids;
        std::vector<uint32_t> crcs;
        std::vector<uint64_t> offsets;
        ids.reserve(order.size());
        crcs.reserve(order.size());
        offsets.reserve(order.size());
        for (size_t i : order) {
            ids.push_back(&writer.entries_[i].raw_id);
            crcs.push_back(writer.entries_[i].crc);
            offsets.push_back(writer.entries_[i].offset);
        }
        const std::string index = encode_index(ids, crcs, offsets, checksum);

        const std::string name = "pack-" + hex(checksum);
        if (auto ok = rename_into_place(writer.temp_, writer.pack_dir_ / (name + ".pack")); !ok) return ok;
        writer.temp_.clear();
        std::mt19937_64 random(std::random_device{}());
        auto made = create_temp_file(writer.pack_dir_, "tmp_idx_", random);
        if (!made) return std::unexpected(std::move(made).error());
        core::UniqueFd idx(made->second);
        auto done = write_fd(idx.get(), index);
        idx.reset();
        if (done) done = rename_into_place(made->first, writer.pack_dir_ / (name + ".idx"));
        if (!done) ::unlink(made->first.c_str());
        return done;
    };
    co_return co_await core::run_blocking(job);
}

} // namespace zerva::gitbridge
