#pragma once
// The package version of the agent.
#include <string>
#include <vector>

namespace agent::config {

// The package version as its number list: 0, 0, 0.
const std::vector<int>& packageVersion();
// The numbers in decimal joined by ".": "0.0.0".
std::string packageVersionText();

}  // namespace agent::config
