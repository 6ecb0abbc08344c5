/*
 * Supplies the package version and the install directories. Each directory getter asks the
 * environment again on every call and falls back to its compiled-in path, so a variable changed
 * during the run shows up in the next call. Only the version list is kept between calls.
 */
#include "config/paths.hpp"

#include <cstdlib>

namespace agent::config {
namespace {

// The directories fixed when the program is built, used when no variable moves them.
constexpr std::string_view kBinDir = "/usr/local/bin";
constexpr std::string_view kLibDir = "/usr/local/lib/quobel-agent";
constexpr std::string_view kDynLibDir = "/usr/local/lib";
constexpr std::string_view kDataDir = "/usr/local/share/quobel-agent";
constexpr std::string_view kLibexecDir = "/usr/local/libexec/quobel-agent";
constexpr std::string_view kSysconfDir = "/usr/local/etc";

std::string dirFromEnvironment(const char* variable, std::string_view fallback) {
  // A variable that is set but empty still counts as set and gives an empty path, not the
  // fallback.
  if (const char* value = std::getenv(variable)) {
    return value;
  }
  return std::string(fallback);
}

}  // namespace

const std::vector<int>& packageVersion() {
  static const std::vector<int> version{0, 0, 0};
  return version;
}

std::string packageVersionText() {
  std::string out;
  for (int n : packageVersion()) {
    // The text is empty only before the first number, so the dot goes between numbers and never at
    // either end.
    if (!out.empty()) {
      out += '.';
    }
    out += std::to_string(n);
  }
  return out;
}

std::string installBinDir() { return dirFromEnvironment("quobel_agent_bindir", kBinDir); }
std::string installLibDir() { return dirFromEnvironment("quobel_agent_libdir", kLibDir); }
std::string installDynLibDir() { return dirFromEnvironment("quobel_agent_dynlibdir", kDynLibDir); }
std::string installDataDir() { return dirFromEnvironment("quobel_agent_datadir", kDataDir); }
std::string installLibexecDir() {
  return dirFromEnvironment("quobel_agent_libexecdir", kLibexecDir);
}
std::string installSysconfDir() {
  return dirFromEnvironment("quobel_agent_sysconfdir", kSysconfDir);
}

std::string installDataFileName(std::string_view name) {
  return installDataDir() + "/" + std::string(name);
}

}  // namespace agent::config
