#include "sys/memory.hpp"

#include <malloc.h>

namespace agent::sys {

void limitAllocatorArenas(int count) { ::mallopt(M_ARENA_MAX, count); }

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace agent::sys
