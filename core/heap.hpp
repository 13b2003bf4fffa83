#pragma once
// Page faults ahead of time for a short-lived command. Memory the heap hands out is
// faulted in a page at a time on first touch, and on a virtual machine each such fault
// costs many microseconds; a command about to fill a known amount of memory (a working
// folder's state, read and parsed) has the kernel populate it in one call instead, with
// huge pages where the system allows them.

#include <cstddef>

namespace zerva::core {

// Makes the heap grow from one region, shared by every thread, and keep what is freed,
// so that prefault_heap's pages serve later allocations. For a process that ends soon
// after its work; a server never calls it.
void keep_heap_for_short_command();

// Faults in `bytes` of heap that the next allocations will use; does nothing unless
// keep_heap_for_short_command was called.
void prefault_heap(std::size_t bytes);

// Faults in the whole pages of a block just allocated and about to be filled, in one
// call. For a block of a megabyte or more, which a server gets as a mapping of its own
// (bound_heap_for_server): each of its pages would otherwise fault on its first write,
// and on a virtual machine that fault costs many microseconds, some ten times what the
// kernel takes to populate the page in bulk. Smaller blocks are left as they are.
void prefault_block(void* block, std::size_t bytes);

// For a server, the opposite: a free that leaves more than a little free at the top of a
// thread's heap gives it back at once, and large blocks get mappings of their own, which
// free unmaps. By default both limits rise to the largest block freed so far, and after
// one large export each thread's heap kept tens of MiB that no trim reaches (a trim
// leaves the top of a thread's heap alone).
void bound_heap_for_server();

// Hands the free pages of every thread's heap back to the system once more than `kept`
// bytes lie free. For a server after work that freed much at once: the allocator keeps
// what a thread freed for that thread's later use, and without this a server grows to
// the sum of each thread's largest past need. It walks every arena: a blocking job.
void release_free_heap(std::size_t kept);

} // namespace zerva::core
