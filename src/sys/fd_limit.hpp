#pragma once
// The process's limit on open descriptors.
#include <cstdint>

namespace agent::sys {

// Raises the soft limit on open descriptors to the hard one (a service starts with a soft limit
// of 1,024 while its hard limit is far higher) and returns the soft limit now in force.
std::uint64_t raiseDescriptorLimit();

}  // namespace agent::sys
