#pragma once
// Shared libraries that only some commands need, loaded when first needed instead of
// mapped at every start of the program.

#include <expected>
#include <string>

namespace zerva::core {

// The handle of a shared library by its file name (for example "libpq.so.5"), loaded
// with its symbols kept to itself; the loader's message when it cannot be loaded. The
// handle is never closed: what it gave may be in use until the process ends.
std::expected<void*, std::string> load_library(const char* name);

} // namespace zerva::core
