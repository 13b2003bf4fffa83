/*
 * Trims the heap once the allocator's free total exceeds 16 MiB (16 << 20 bytes).
 */
#include "relay/internal/base/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace relay {

namespace {

constexpr std::size_t kFreeKept = std::size_t{16} << 20;

} // namespace

void release_free_memory() {
    if (::mallinfo2().fordblks > kFreeKept) ::malloc_trim(0);
}

} // namespace relay
