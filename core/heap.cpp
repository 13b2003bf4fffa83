#include "core/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace zerva::core {

namespace {

bool keep_heap = false;
// The heap below the populated huge pages of each call, held for the life of the process
// (and never read, hence volatile: the compiler would drop the allocations otherwise). A
// command reads its state a few times at most.
void* volatile kept_gaps[4] = {};
std::size_t gaps_kept = 0;

} // namespace

void keep_heap_for_short_command() {
    // Blocks up to this size come from the heap rather than a mapping of their own (which
    // free would unmap), and a free never returns the heap's top to the system.
    constexpr int kMmapThreshold = 32 << 20;
    if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 0) return;
    if (mallopt(M_TRIM_THRESHOLD, 4 * kMmapThreshold) == 0) return;
    // Every thread allocates from that one heap, so that the pages prefault_heap readies
    // serve a helper thread's allocations as well: a thread's heap of its own would be
    // fresh pages, each faulted on its first touch.
    (void)mallopt(M_ARENA_MAX, 1);
    keep_heap = true;
}

void prefault_heap(std::size_t bytes) {
    if (!keep_heap || bytes == 0 || bytes > (std::size_t{16} << 20)) return;
    // Whole huge pages, and room to align the first: where the system allows it, each is
    // populated at once instead of faulting 512 times, and on a virtual machine a first
    // touch of an ordinary page costs tens of microseconds even after a populate (the
    // host learns of the page only then).
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const std::size_t huge = (bytes + kHuge - 1) & ~(kHuge - 1);
    void* block = std::malloc(huge + kHuge);
    if (!block) return;
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const auto start = (first + kHuge - 1) & ~(kHuge - 1);
    auto* aligned = reinterpret_cast<void*>(start);
    (void)::madvise(aligned, huge, MADV_HUGEPAGE);
    (void)::madvise(aligned, huge, MADV_POPULATE_WRITE);
    // Freed, the block stays at the heap's top, which later allocations are carved from
    // front to back. The ordinary pages in front of the first huge one are held by a block
    // that is never touched, so that those allocations begin on the populated pages.
    std::free(block);
    constexpr std::size_t kHeaders = 32; // the two blocks' bookkeeping in front of each
    if (start - first > 2 * kHeaders && gaps_kept < std::size(kept_gaps))
        kept_gaps[gaps_kept++] = std::malloc(start - first - kHeaders);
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
