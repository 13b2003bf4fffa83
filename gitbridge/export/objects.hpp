#pragma once
// The export's own errors and its writes of objects held whole; the presence test and
// write_object are declared in gitbridge/export.hpp.

#include <string>
#include <string_view>

#include "core/repo_error.hpp"
#include "core/runtime.hpp"
#include "gitbridge/export.hpp"

namespace zerva::gitbridge::exporting {

inline constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view kEmptyBlobId = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

inline core::RepoError message_error(std::string text) { return core::RepoError::internal(std::move(text)); }

// Writes one object the mirror lacks, under the id its body hashes to; refused when that
// is not `id`.
core::Task<core::RepoResult<void>> write_loose(ExportContext& ctx, std::string_view kind, std::string id,
                                               std::string_view body);

// Holds an object to be written with the others of the run; `missing`: the mirror is
// known to lack it. An id held already is held once. Past HeldObjects::kBytes the objects
// held are written.
core::Task<core::RepoResult<void>> hold_object(ExportContext& ctx, std::string_view kind, std::string id,
                                               std::string body, bool missing);

// Forgets the objects held since `mark`, those of a changeset that failed, unless they
// were written meanwhile, and the folders kept for edits.
void drop_held_since(ExportContext& ctx, HeldObjects::Mark mark);

// Writes the objects held that the mirror lacks, in one job.
core::Task<core::RepoResult<void>> write_held(ExportContext& ctx);

} // namespace zerva::gitbridge::exporting
