#pragma once
// Handing freed memory back to the system.

namespace relay {

// The allocator keeps what a long-lived process frees (a tunnel's stream buffers among
// it) for later use, and the process stays as large as it ever was. Once more than a
// few tunnels' worth lies free, this gives the free pages back; below that it does
// nothing, so the next tunnel need not fault them in again.
void release_free_memory();

} // namespace relay
