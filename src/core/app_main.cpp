#include "core/app_main.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace agent::core {

namespace {
constexpr std::string_view kSoftResetArg = "--soft-reset";
constexpr std::string_view kDatabaseSuffix = ".sqlite3";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
}  // namespace

bool isSoftReset(const std::vector<std::string>& args) {
  return args.size() == 1 && args.front() == kSoftResetArg;
}

std::vector<std::string> settingsFileArgs(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const auto& a : args) {
    if (a != kSoftResetArg) {
      files.push_back(a);
    }
  }
  return files;
}

std::optional<DatabaseFile> findDatabaseVersion(const std::vector<std::string>& names) {
  const std::string* found = nullptr;
  for (const auto& n : names) {
    if (endsWith(n, kDatabaseSuffix)) {
      if (found != nullptr) {
        return std::nullopt;
      }
      found = &n;
    }
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  std::string prefix = found->substr(0, found->find(kDatabaseSuffix));
  auto dash = prefix.rfind('-');
  std::string versionText = dash == std::string::npos ? prefix : prefix.substr(dash + 1);
  auto version = domain::parseAppVersionText(versionText);
  if (!version) {
    return std::nullopt;
  }
  return DatabaseFile{*found, prefix, *version};
}

std::string migratedDatabaseName(const DatabaseFile& found, const domain::AppVersion& version) {
  auto dash = found.prefix.rfind('-');
  std::string base = dash == std::string::npos ? std::string() : found.prefix.substr(0, dash + 1);
  return base + domain::renderAppVersion(version) + std::string(kDatabaseSuffix);
}

void runStartup(StartupSteps& steps, device::LineSink& out, const StartupOptions& options) {
  out.line(std::string("Spinning up application with disabled request authorization: ") +
           (options.disableAuth ? "True" : "False"));
  if (options.softReset) {
    steps.softReset();
  }

  out.line("Connecting to Internet");
  while (!steps.checkInternet()) {
    steps.pause(kInternetRetryPause);
  }
  out.line("Internet Connected");

  out.line("Checking AppMgr version");
  auto version = steps.appMgrVersion();
  if (!version || !domain::satisfiesSpec(*version, options.appMgrVersionSpec)) {
    steps.selfUpdateAppMgr(options.appMgrVersionSpec);
    auto again = steps.appMgrVersion();
    if (!again) {
      out.line("TODO retry loop. Oh god no: " + again.error());
    }
  }
  out.line("AppMgr version valid");

  out.line("Setting up Tor");
  steps.torRepair();
  out.line("Tor Setup Complete");

  out.line("Setting up SSL");
  steps.setupSsl();
  out.line("SSL Setup Complete");

  out.line("Executing migrations");
  if (auto db = findDatabaseVersion(steps.workingDirectoryNames())) {
    steps.runMigrations(db->version, options.agentVersion);
    std::string renamed = migratedDatabaseName(*db, options.agentVersion);
    if (renamed != db->name) {
      steps.renameFile(db->name, renamed);
    }
  }
  out.line("Migrations complete");

  out.line("Starting web server");
  steps.startWebServer();
  out.line("Web server running");

  out.line("Broadcasting ZeroConf");
  steps.publishZeroConf();
  out.line("ZeroConf Broadcasting");

  out.line("Kicking off self-updater daemon");
  steps.runSelfUpdateDaemon();
}

}  // namespace agent::core
