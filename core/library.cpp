/*
 * Opens a shared library at run time and turns a failure into a message.
 */
#include "core/library.hpp"

#include <dlfcn.h>

namespace zerva::core {

std::expected<void*, std::string> load_library(const char* name) {
    // RTLD_NOW resolves symbols here, so a missing one fails the load, not a later call.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    const char* why = dlerror();
    return std::unexpected(why ? std::string(why) : std::string(name) + " could not be loaded");
}

} // namespace zerva::core
