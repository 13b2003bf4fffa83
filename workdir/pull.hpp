#pragma once
// Bringing main's newest changeset into a working folder file by file: main's changes are
// taken, the folder's own are kept, text changed on both sides is merged line by line and
// a binary file changed on both sides gets main's version beside it as `<path>.theirs`.
// Every download is done and checked before the first file of the folder is touched.
//
//   CO_TRY(auto report, co_await pull_folder(folder, api));

#include <memory>
#include <string_view>

#include "client/api.hpp"
#include "core/runtime.hpp"
#include "workdir/format.hpp"

namespace zerva::workdir {

inline constexpr std::string_view kTheirsSuffix = ".theirs";
inline constexpr std::string_view kOursLabel = "yours";
inline constexpr std::string_view kTheirsLabel = "theirs";

// Pulls main into the folder under the folder lock and moves its base to main's head;
// the state file is rewritten only when the whole plan has been applied.
core::Task<FolderResult<PullReport>> pull_folder(WorkingFolder& folder, std::shared_ptr<const client::ApiClient> api);

} // namespace zerva::workdir
