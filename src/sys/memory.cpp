#include "sys/memory.hpp"

#include <malloc.h>
#include <sched.h>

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

}  // namespace agent::sys
