// The readers of the app-manager tool's answers: the status list ("list -s --json"), the version
// ("semver", with its exit status) and an app's configuration ("info ID -c --json"). The first
// byte picks the reader (and, for the version, the exit status); the rest is the tool's output.
// Every output is read or refused with AppMgrParseE, and a refusal's error answer is valid JSON.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/appmgr.hpp"
#include "domain/error.hpp"
#include "domain/show.hpp"
#include "fuzz/support/check.hpp"

using namespace agent;

namespace {

// The answer a client gets for the error is one JSON object with "code" and "message".
void checkErrorAnswer(const domain::QbError& error) {
  FUZZ_CHECK(error.as<domain::AppMgrParseE>() != nullptr);
  domain::ErrorResponse answer = domain::qbErrorResponse(error);
  FUZZ_CHECK(answer.status.code >= 400 && answer.status.code < 600);
  nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  FUZZ_CHECK(body.is_object() && body.contains("code") && body.contains("message"));
}

void statusList(const std::string& output) {
  auto apps = apps::readInstalledAppsOutput(output);
  if (!apps) {
    const auto* e = apps.error().as<domain::AppMgrParseE>();
    FUZZ_CHECK(e && e->command == apps::kListLabel && e->message == domain::quotedExcerpt(output));
    checkErrorAnswer(apps.error());
    return;
  }
  nlohmann::json doc = nlohmann::json::parse(output);
  FUZZ_CHECK(doc.is_object() && doc.size() == apps->installedApps.size());
  std::set<std::string> ids;
  for (const auto& [app, status] : apps->installedApps) {
    FUZZ_CHECK(ids.insert(app.serverAppId).second);
    const nlohmann::json& record = doc.at(app.serverAppId);
    FUZZ_CHECK(record.at("tor_address").get<std::string>() == app.serverAppTorService);
    FUZZ_CHECK(record.at("configured").get<bool>() == app.serverAppIsConfigured);
    FUZZ_CHECK(record.at("status").get<std::string>() == domain::appStatusJsonText(status));
  }
  std::string shown;
  apps::showsPrec(11, *apps, shown);
}

void version(int exitCode, const std::string& output) {
  auto v = apps::readVersionOutput(sys::StatusResult{exitCode, output, {}});
  if (exitCode != 0) {
    FUZZ_CHECK(!v);
  }
  if (!v) {
    checkErrorAnswer(v.error());
  }
}

void appConfig(const std::string& output) {
  auto config = apps::readAppConfigOutput(output);
  if (!config) {
    const auto* e = config.error().as<domain::AppMgrParseE>();
    FUZZ_CHECK(e && e->command == apps::kInfoLabel && e->message == domain::quotedExcerpt(output));
    checkErrorAnswer(config.error());
    return;
  }
  FUZZ_CHECK(config->is_object() && config->size() == 2 && config->contains("spec") &&
             config->contains("config"));
  (void)config->dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (selector % 3) {
    case 0:
      statusList(output);
      break;
    case 1:
      // Exit status 0 most of the time, else a code or a signal (negative).
      version(selector < 200 ? 0 : static_cast<int>(selector) - 228, output);
      break;
    default:
      appConfig(output);
      break;
  }
  return 0;
}
