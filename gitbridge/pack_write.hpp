#pragma once
// Many objects held whole, written into the mirror in one go: as one pack with its index
// when they are many (one file and its index instead of a file each, as git's own
// importer writes them), else as loose objects. Git's upkeep of the mirror folds the
// packs together later.

#include <cstddef>
#include <filesystem>
#include <span>

#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/runtime.hpp"
#include "gitbridge/loose.hpp"

namespace zerva::gitbridge {

// From this many objects on, a batch is written as a pack.
inline constexpr size_t kPackFromObjects = 64;

// Writes the objects as one pack of undeltified entries and its version 2 index, in one
// blocking job: the pack and its index are built under temporary names in objects/pack,
// and the pack is named first, so that git, which finds packs by their index, never sees
// half of one. The caller checked each id against its body; no id may stand twice.
core::Task<core::Expected<void, core::IoError>> write_pack(const std::filesystem::path& git_dir,
                                                           std::span<const WholeObject> objects);

// A pack from kPackFromObjects on, loose objects below.
core::Task<core::Expected<void, core::IoError>> write_objects(const std::filesystem::path& git_dir,
                                                              std::span<const WholeObject> objects);

} // namespace zerva::gitbridge
