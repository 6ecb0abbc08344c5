#pragma once
// Stand-ins for what the request-path target must not touch: the app-manager tool (a runner that
// answers each command with a fixed output), the registry (a fixed catalogue) and the log.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "apps/registry.hpp"
#include "sys/logger.hpp"
#include "sys/process.hpp"

namespace agent::fuzz {

class NullLogger final : public Logger {
 public:
  void log(const LogLevel&, std::string_view, std::string_view,
           const std::source_location*) override {}
};

// Two installed apps: "bitcoind" (running, configured) and "lnd" (stopped, not configured).
inline constexpr std::string_view kStatusList =
    R"({"bitcoind":{"version":"0.18.1","status":"RUNNING","tor_address":"b.onion","configured":true},)"
    R"("lnd":{"version":"0.9.0","status":"STOPPED","tor_address":"l.onion","configured":false}})";

class FakeAppMgr final : public sys::ProcessRunner {
 public:
  sys::StatusResult runStatus(const std::string&, const std::vector<std::string>& args,
                              std::string_view) override {
    if (!args.empty() && args[0] == "semver") {
      return {0, "0.2.0\n", {}};
    }
    return {0, {}, {}};
  }
  std::string runOutput(const std::string&, const std::vector<std::string>& args,
                        std::string_view) override {
    if (!args.empty() && args[0] == "list") {
      return std::string(kStatusList);
    }
    if (!args.empty() && args[0] == "info") {
      return R"({"config":{"spec":{"rpc":{"type":"string"}},"config":{"rpc":"x"}}})";
    }
    return {};
  }
  sys::ExitCode runShell(const std::string&) override { return 0; }
  sys::ExitCode runInherited(const std::string&, const std::vector<std::string>&) override {
    return 0;
  }
};

inline constexpr std::string_view kCatalogue = R"(
bitcoind:
  title: "Bitcoin Core"
  description: {short: "A node", long: "A full node"}
  icon-type: png
  version-info:
    - {version: "0.18.1", release-notes: "notes"}
    - {version: "0.17.0", release-notes: "older"}
lnd:
  title: "Lightning"
  description: {short: "LN", long: "Lightning node"}
  icon-type: svg
  version-info:
    - {version: "0.9.0", release-notes: "n"}
)";

class FakeRegistry final : public apps::RegistryClient {
 public:
  domain::Result<apps::RegistryRes, std::string> getAvailableApps(
      const config::AppSettings& settings) override {
    return apps::readCatalogueBody(settings, std::string(kCatalogue));
  }
  domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings&) override {
    return domain::AppVersion{0, 1, 0};
  }
  void downloadAgent(const config::AppSettings&, const domain::AppVersionSpecification&) override {
    throw std::runtime_error("no downloads while fuzzing");
  }
};

}  // namespace agent::fuzz
