#pragma once
// A pack of whole (undeltified) objects written into a mirror, for an export that adds
// thousands of objects at once: one file and its index instead of a file per object,
// and objects that git's clones send on without compressing them again. The pack is
// built under a temporary name in the pack folder and renamed to its checksum's name
// only when complete, its index only after it: git finds a pack by its index, so a
// reader never sees half a pack, and a writer stopped on the way leaves temporary files
// that git ignores.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ioerror.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace zerva::gitbridge {

// create; add or begin, write_body... and end for each object; finish. The caller
// computed each id from the object's header and body. Dropped before finish, the
// writer deletes its temporary file.
class PackWriter {
public:
    static core::Task<core::Expected<PackWriter, core::IoError>> create(std::filesystem::path git_dir);

    PackWriter(PackWriter&&) noexcept;
    PackWriter& operator=(PackWriter&&) = delete;
    ~PackWriter();

    // An object held whole (its body must live until the call completes). An id the
    // pack holds already is left out.
    core::Task<core::Expected<void, core::IoError>> add(std::string_view kind, std::string_view id,
                                                        std::string_view body);
    // An object whose body comes in pieces that add up to `size`: a blob streamed from
    // the object store. Nothing else is added between begin and end.
    void begin(std::string_view kind, uint64_t size);
    core::Task<core::Expected<void, core::IoError>> write_body(std::string_view piece);
    // The id the body hashed to; the caller adds each content once.
    core::Expected<void, core::IoError> end(std::string_view id);

    bool contains(std::string_view id) const { return ids_.contains(std::string(id)); }
    size_t objects() const { return entries_.size(); }

    // Completes the pack and writes its index, then gives both their final names. A
    // pack without objects is only deleted.
    static core::Task<core::Expected<void, core::IoError>> finish(PackWriter writer);

    const std::filesystem::path& temp_path() const { return temp_; }

private:
    struct Deflater;
    struct Entry {
        std::string raw_id; // 20 bytes
        uint64_t offset = 0;
        uint32_t crc = 0;
    };
    PackWriter(std::filesystem::path pack_dir, std::filesystem::path temp, core::UniqueFd fd,
               std::unique_ptr<Deflater> deflater);
    // The entry header of an object of `kind` and `size` at the current end.
    void start_entry(std::string_view kind, uint64_t size);
    // Compresses `bytes` with `flush` onto the buffer, the entry's CRC following.
    core::Expected<void, core::IoError> deflate(std::string_view bytes, int flush);
    core::Expected<void, core::IoError> record(std::string_view id);
    core::Task<core::Expected<void, core::IoError>> write_out();

    std::filesystem::path pack_dir_;
    std::filesystem::path temp_; // empty once finished (or moved from)
    core::UniqueFd fd_;
    std::unique_ptr<Deflater> deflater_;
    std::string out_;          // compressed bytes not yet in the file, the buffer reused
    uint64_t written_ = 0;     // bytes in the file, the 12 of the header included
    Entry current_;            // the object being added
    std::vector<Entry> entries_;
    std::unordered_set<std::string> ids_;
};

} // namespace zerva::gitbridge
