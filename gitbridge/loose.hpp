#pragma once
// Loose objects: the one way the bridge adds objects to a mirror. An object is
// compressed into a temporary file in the object folder and renamed to its final name
// only when complete, so a git process reading the mirror never sees half an object.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"

namespace zerva::gitbridge {

// <git_dir>/objects/<first two of id>/<other 38>
std::filesystem::path loose_object_path(const std::filesystem::path& git_dir, std::string_view id);

// One object being written: create, write_all (header, then body, in any pieces),
// persist. The caller checks the id against the content before persisting. Dropped
// before persist, it deletes its temporary file.
class LooseObjectWriter {
public:
    static core::Task<core::Expected<LooseObjectWriter, core::IoError>> create(std::filesystem::path git_dir);

    LooseObjectWriter(LooseObjectWriter&&) noexcept;
    LooseObjectWriter& operator=(LooseObjectWriter&&) = delete;
    ~LooseObjectWriter();

    // Compresses `bytes` (which must live until the call completes); compressed output
    // reaches the file in pieces of at least 64 KiB.
    core::Task<core::Expected<void, core::IoError>> write_all(std::string_view bytes);
    // Completes the file and gives it its final name (replacing an identical one).
    static core::Task<core::Expected<void, core::IoError>> persist(LooseObjectWriter writer,
                                                                   std::filesystem::path git_dir, std::string id);

    const std::filesystem::path& temp_path() const { return temp_; }

private:
    struct Deflater;
    LooseObjectWriter(std::filesystem::path temp, core::UniqueFd fd, std::unique_ptr<Deflater> deflater);
    // Compresses `bytes` with `flush` into the output buffer.
    core::Expected<void, core::IoError> deflate(std::string_view bytes, int flush);
    core::Task<core::Expected<void, core::IoError>> write_out();

    std::filesystem::path temp_; // empty once persisted (or moved from)
    core::UniqueFd fd_;
    std::unique_ptr<Deflater> deflater_;
    std::string out_;
};

// One object held whole in memory, with the id its header and body hash to.
struct WholeObject {
    std::string_view kind;
    std::string_view id;
    std::string_view body;
};

// Writes each object into its loose file as LooseObjectWriter does, all in one blocking
// job with one compression stream: for the many small trees and commits of an export,
// whose cost is otherwise the hops to the blocking pool. The caller checked each id
// against its body; the objects' views must live until the call completes.
core::Task<core::Expected<void, core::IoError>> write_whole_objects(const std::filesystem::path& git_dir,
                                                                    std::span<const WholeObject> objects);

} // namespace zerva::gitbridge
