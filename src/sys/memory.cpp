#include "sys/memory.hpp"

#include <malloc.h>
#include <sched.h>

#include <cstdlib>

namespace agent::sys {

int arenasForCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return (cores > 0 ? cores : 1) + 1;
}

void limitAllocatorArenas(int count) { ::mallopt(M_ARENA_MAX, count); }

void keepTrimThreshold() {
  // Setting either one stops glibc from moving both.
  constexpr int kThreshold = 128 * 1024;  // glibc's default
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void releaseFreeMemory() { ::malloc_trim(0); }

void releaseThreadHeapEnd() {
  // 64 KiB is the size from which a free block makes glibc look whether the heap's end is over
  // the trim threshold; under the mapping threshold it comes from the heap, from its end when no
  // free block is as large (releaseFreeMemory has just gathered them there).
  constexpr std::size_t kBlock = 64 * 1024;
  void* block = std::malloc(kBlock);
  // The compiler must not drop the pair as having no effect.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
}

}  // namespace agent::sys
