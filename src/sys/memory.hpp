#pragma once
// The process's use of the C allocator: how many heaps (arenas) it keeps, and giving free heap
// memory back to the system once the server is idle.

namespace agent::sys {

// One allocator arena for each core this process may run on, and one more: room for an I/O
// thread on each core to keep an arena of its own.
int arenasForCores();

// At most `count` allocator arenas for the whole process. By default glibc gives busy threads
// their own arenas, up to eight per core; each keeps the memory freed in it, so a server with many
// threads holds far more than it uses. Call before the second thread starts.
void limitAllocatorArenas(int count);

// Allocations of this size and more get pages of their own, returned to the system when freed:
// request bodies, answers and read buffers of connections. glibc's default moves the line up to
// the largest block freed so far (up to 32 MB), after which such blocks come from the arenas,
// whose free space stays resident; under a mix of floods that left tens of megabytes of free heap
// resident beside what the connections held.
inline constexpr int kMappedAllocationBytes = 64 * 1024;

// Blocks of kMappedAllocationBytes and more get pages of their own (see there), whatever was
// freed before. Call before the second thread starts.
void mapLargeAllocations();

// Returns the free pages of every arena to the system (the heap stays as large as it is in
// use). Takes a few milliseconds on a large heap: call it when the process is idle.
void releaseFreeMemory();

}  // namespace agent::sys
