#pragma once
// Stand-ins for what the request-path target must not touch: the app-manager tool (the test runner
// answering each command with a fixed output) and the registry (a fixed catalogue).
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "apps/registry.hpp"
#include "sys/process.hpp"
#include "tests/support/fake_runner.hpp"

namespace agent::fuzz {

// Two installed apps: "bitcoind" (running, configured) and "lnd" (stopped, not configured).
inline constexpr std::string_view kStatusList =
    R"({"bitcoind":{"version":"0.18.1","status":"RUNNING","tor_address":"b.onion","configured":true},)"
    R"("lnd":{"version":"0.9.0","status":"STOPPED","tor_address":"l.onion","configured":false}})";

// The tool: "semver" answers 0.2.0, "list" the two apps, "info" a configuration; anything else
// succeeds without output.
inline void answerAsAppMgr(testing::FakeRunner& runner) {
  runner.respond = [](const testing::Command& c) -> std::optional<sys::StatusResult> {
    const std::string arg = c.size() > 1 ? c[1] : std::string();
    if (arg == "semver") {
      return sys::StatusResult{0, "0.2.0\n", {}};
    }
    if (arg == "list") {
      return sys::StatusResult{0, std::string(kStatusList), {}};
    }
    if (arg == "info") {
      return sys::StatusResult{
          0, R"({"config":{"spec":{"rpc":{"type":"string"}},"config":{"rpc":"x"}}})", {}};
    }
    return sys::StatusResult{0, {}, {}};
  };
}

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
  void fetchCatalogue(const config::AppSettings&, apps::CatalogueStream& reader,
                      const http::GoneFlag&) override {
    reader.feed(kCatalogue);
  }
  domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings&, const http::GoneFlag&) override {
    return domain::AppVersion{0, 1, 0};
  }
  void downloadAgent(const config::AppSettings&, const domain::AppVersionSpecification&) override {
    throw std::runtime_error("no downloads while fuzzing");
  }
};

}  // namespace agent::fuzz
