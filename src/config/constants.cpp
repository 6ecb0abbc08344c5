/*
 * The first call parses the package version text; later calls share that one result.
 */
#include "config/constants.hpp"

#include "config/paths.hpp"

namespace agent::config {

const domain::AppVersion& agentVersion() {
  static const domain::AppVersion version = domain::appVersionFromString(packageVersionText());
  return version;
}

}  // namespace agent::config
