#pragma once
// The folder's uncommitted changes as patches against its base: a unified patch per text
// file, one line for a binary file or for a change of the executable bit alone. Only the
// base versions a patch shows are downloaded.
//
//   CO_TRY(std::string text, co_await diff_folder(folder, api, "docs"));

#include <memory>
#include <string>
#include <string_view>

#include "client/api.hpp"
#include "core/runtime.hpp"
#include "workdir/format.hpp"

namespace zerva::workdir {

// Whether a change at `path` passes the filter: the whole folder when the filter is
// empty, else the path itself or anything below it ("docs" and "docs/" alike).
bool diff_filter_selects(std::string_view filter, std::string_view path);

// `filter`: a repo path, empty for the whole folder.
core::Task<FolderResult<std::string>> diff_folder(WorkingFolder& folder, std::shared_ptr<const client::ApiClient> api,
                                                  std::string filter);

} // namespace zerva::workdir
