/*
 * Returns two configured folder constants as filesystem paths, without checking them.
 */
#include "tests/support/process.hpp"

namespace zerva::testing {

std::filesystem::path source_dir() { return ZERVA_SOURCE_DIR; }
std::filesystem::path binary_dir() { return ZERVA_BINARY_DIR; }

} // namespace zerva::testing
