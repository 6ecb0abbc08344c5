#include "sys/memory.hpp"

#include <malloc.h>
#include <sched.h>

#include <cstdlib>

namespace agent::sys {

// Four allowed cores give 5; a failed affinity query gives 2.
int arenasForCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return (cores > 0 ? cores : 1) + 1;
}

void limitAllocatorArenas(int count) { ::mallopt(M_ARENA_MAX, count); }

void fixAllocatorThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

void releaseFreeMemory() { ::malloc_trim(0); }

void releaseThreadHeapEnd() {
  // A block just under the mapping threshold comes from the heap, from its end when no free block
  // is as large (releaseFreeMemory has just gathered them there); freed, it joins that end, and a
  // free end of 64 KiB or more makes glibc look whether it is over the trim threshold.
  constexpr std::size_t kBlock = kMappedAllocationBytes - 4 * 1024;
  void* block = std::malloc(kBlock);
  // The compiler must not drop the pair as having no effect.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
}

}  // namespace agent::sys
