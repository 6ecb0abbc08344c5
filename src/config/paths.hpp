#pragma once
// The package version and the install directories of the agent. Each directory can be moved at
// run time by its environment variable (quobel_agent_bindir, ...); otherwise the directory fixed
// at build time is used. Only packageVersion is used by the agent itself.
#include <string>
#include <string_view>
#include <vector>

namespace agent::config {

// The package version as its number list: 0, 0, 0.
const std::vector<int>& packageVersion();
// The numbers in decimal joined by ".": "0.0.0".
std::string packageVersionText();

std::string installBinDir();
std::string installLibDir();
std::string installDynLibDir();
std::string installDataDir();
std::string installLibexecDir();
std::string installSysconfDir();
// installDataDir() + "/" + name.
std::string installDataFileName(std::string_view name);

}  // namespace agent::config
