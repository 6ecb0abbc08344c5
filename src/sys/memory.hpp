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
// The free end a heap keeps (glibc's default). glibc otherwise raises it to twice the largest
// block it ever gave back from its own mapping (up to 64 MB), and the heaps of the threads other
// than the first give back the free end of their memory only above it: releaseFreeMemory cannot
// return that end (it shrinks the first thread's heap alone).
inline constexpr int kTrimThresholdBytes = 128 * 1024;

// Fixes both thresholds for good, whatever is freed later (setting either stops glibc from
// moving both): blocks of kMappedAllocationBytes and more get pages of their own, and a heap keeps
// at most kTrimThresholdBytes of free end. Call before the second thread starts.
void fixAllocatorThresholds();

// Returns the free end of the calling thread's heap to the system, if that heap is not the first
// thread's. releaseFreeMemory gathers the free blocks of every heap into its free end but gives
// back only the first heap's end: glibc shrinks the others only when a thread frees a block that
// joins a free end of 64 KiB or more, which this does. Takes microseconds; call it on each thread
// that allocates much, after releaseFreeMemory.
void releaseThreadHeapEnd();

// Returns the free pages of every arena to the system (the heap stays as large as it is in
// use). Takes a few milliseconds on a large heap: call it when the process is idle.
void releaseFreeMemory();

}  // namespace agent::sys
