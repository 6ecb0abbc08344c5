// Settings decoding with "_env:" substitution. The input is a settings file (YAML), optionally
// followed by a NUL byte and environment assignments "NAME=value", one a line. The file is merged
// over the default settings, the environment substituted, and the result decoded; the same is
// done with the file alone. Every input decodes or fails with a message; decoded settings keep
// their derived fields consistent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "domain/version.hpp"
#include "fuzz/support/check.hpp"

using namespace agent;

namespace {

std::map<std::string, std::string> readEnvironment(std::string_view text) {
  std::map<std::string, std::string> env;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      env.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
  }
  return env;
}

void decodeAndCheck(const nlohmann::json& document) {
  auto settings = config::decodeAppSettings(document);
  if (!settings) {
    FUZZ_CHECK(!settings.error().empty());
    return;
  }
  const config::AppSettings& s = *settings;
  FUZZ_CHECK(s.settingsApHashName == config::apHashName(s.settingsApPassword.reveal()));
  FUZZ_CHECK(s.settingsApHashName.size() == 11 && s.settingsApHashName.starts_with("quobel-"));
  FUZZ_CHECK(s.settingsDatabase.databaseFile.ends_with(".sqlite3"));
  FUZZ_CHECK(config::listenHostFromText(config::listenHostText(s.settingsHost)) == s.settingsHost);
  auto spec = domain::appVersionSpecificationParser(
      domain::renderAppVersionSpecification(s.settingsAppMgrVersionSpec));
  FUZZ_CHECK(spec && *spec == s.settingsAppMgrVersionSpec);
  (void)config::describeAppSettings(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view yaml = input.substr(0, nul);
  std::map<std::string, std::string> vars = nul == std::string_view::npos
                                                ? std::map<std::string, std::string>{}
                                                : readEnvironment(input.substr(nul + 1));
  config::EnvLookup env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };

  std::string error;
  std::optional<nlohmann::json> file = config::parseYamlDocument(yaml, &error);
  if (!file) {
    return 0;
  }
  nlohmann::json merged = config::mergeSettingsValues(*file, config::embeddedSettingsValue());
  decodeAndCheck(config::substituteEnvironment(merged, env));
  decodeAndCheck(config::substituteEnvironment(*file, env));
  return 0;
}
