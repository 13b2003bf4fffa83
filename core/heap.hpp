#pragma once
// Page faults ahead of time for a short-lived command. Memory the heap hands out is
// faulted in a page at a time on first touch, and on a virtual machine each such fault
// costs many microseconds; a command about to fill a known amount of memory (a working
// folder's state, read and parsed) has the kernel populate it in one call instead, with
// huge pages where the system allows them.

#include <cstddef>

namespace zerva::core {

// Makes the heap grow from one region and keep what is freed, so that prefault_heap's
// pages serve later allocations. For a process that ends soon after its work; a server
// never calls it.
void keep_heap_for_short_command();

// Faults in `bytes` of heap that the next allocations will use; does nothing unless
// keep_heap_for_short_command was called.
void prefault_heap(std::size_t bytes);

} // namespace zerva::core
