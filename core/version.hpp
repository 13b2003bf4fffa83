#pragma once
// The program's version text: what `zerva version` prints and what its servers send after
// "zerva/" in their User-Agent headers.

#include <string_view>

namespace zerva::core {

inline constexpr std::string_view kProgramVersion = "dev";

} // namespace zerva::core
