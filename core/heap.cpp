#include "core/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace zerva::core {

namespace {

bool keep_heap = false;

} // namespace

void keep_heap_for_short_command() {
    // Blocks up to this size come from the heap rather than a mapping of their own (which
    // free would unmap), and a free never returns the heap's top to the system.
    constexpr int kMmapThreshold = 32 << 20;
    if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 0) return;
    if (mallopt(M_TRIM_THRESHOLD, 4 * kMmapThreshold) == 0) return;
    keep_heap = true;
}

void prefault_heap(std::size_t bytes) {
    if (!keep_heap || bytes == 0 || bytes > (std::size_t{16} << 20)) return;
    // Room for the aligned huge pages below, whatever the block's start.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    bytes += kHuge;
    void* block = std::malloc(bytes);
    if (!block) return;
    // Whole pages inside the block; freed, they stay at the heap's top for what follows.
    const std::uintptr_t page = 4096;
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const auto start = (first + page - 1) & ~(page - 1);
    const auto end = (first + bytes) & ~(page - 1);
    // Where the system allows it, the aligned middle is backed by huge pages: one fault
    // each instead of 512, and a virtual machine pays for every first touch of a page.
    const auto huge_start = (first + kHuge - 1) & ~(kHuge - 1);
    const auto huge_end = end & ~(kHuge - 1);
    if (huge_end > huge_start)
        (void)::madvise(reinterpret_cast<void*>(huge_start), huge_end - huge_start, MADV_HUGEPAGE);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    std::free(block);
}

void prefault_block(void* block, std::size_t bytes) {
    if (block == nullptr || bytes < (std::size_t{1} << 20)) return;
    constexpr std::uintptr_t page = 4096;
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const auto start = (first + page - 1) & ~(page - 1);
    const auto end = (first + bytes) & ~(page - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

void bound_heap_for_server() {
    constexpr int kLimit = 1 << 20;
    (void)mallopt(M_MMAP_THRESHOLD, kLimit);
    (void)mallopt(M_TRIM_THRESHOLD, kLimit);
}

void release_free_heap(std::size_t kept) {
    if (::mallinfo2().fordblks > kept) ::malloc_trim(0);
}

} // namespace zerva::core
