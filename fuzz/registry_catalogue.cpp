// The registry's catalogue body (YAML or JSON) and its latest-version answer. Any body is read,
// refused with "Error in <location>: <reason>", or (when it is not YAML at all) raises
// RegistryBodyError; what is read becomes API answers that are valid JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/records.hpp"
#include "apps/registry.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/registry_settings.hpp"

using namespace agent;

namespace {

const config::AppSettings& settings() { return fuzz::registrySettings(); }

bool isJson(const std::string& text) { return nlohmann::json::accept(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  std::optional<domain::Result<apps::RegistryRes, std::string>> read;
  try {
    read.emplace(apps::readCatalogueBody(settings(), body));
  } catch (const apps::RegistryBodyError&) {
  }
  if (read && !*read) {
    FUZZ_CHECK(read->error().starts_with("Error in $"));
  }
  if (read && *read) {
    const std::string base = apps::registryBaseUrl(settings());
    apps::AvailableAppsRes list;
    for (const domain::StoreApp& app : (*read)->registryApps) {
      // By the path-join rule an id that begins with "/" replaces the whole icon path.
      if (!app.storeAppId.starts_with("/")) {
        FUZZ_CHECK(app.storeAppIconUrl.starts_with(base + "/icons/"));
      }
      list.availableApps.emplace_back(app, std::nullopt);
      apps::AvailableAppFullRes full{{app, app.storeAppVersions.head.storeAppVersionInfoVersion}};
      FUZZ_CHECK(isJson(apps::renderAvailableAppFullRes(full)));
    }
    FUZZ_CHECK(isJson(apps::renderAvailableAppsRes(list)));
    std::string shown;
    apps::showsPrec(11, **read, shown);
  }

  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded()) {
    auto latest = apps::readLatestAgentVersion(doc);
    if (!latest) {
      FUZZ_CHECK(latest.error().as<domain::RegistryParseE>() != nullptr);
    }
  }
  return 0;
}
